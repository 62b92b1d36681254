// The Telnet receive parser, the window-size message and the send rule, as
// pure functions of bytes.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console-core/telnet.h"

namespace orv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace telnet;

// Joins byte vectors in order. An empty list yields an empty vector, so the table below can build
// expected replies from fixed pieces and named messages.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// This is the exact reply the tests expect to a TERMINAL-TYPE SEND request: IAC SB TERMINAL-TYPE
// IS, then the type name as plain text, then IAC SE.
const Bytes kTerminalTypeIs =
    cat({{kIac, kSb, kTerminalType, kIs}, text("XTERM-256COLOR"), {kIac, kSe}});

// Keeps the two outputs of feed apart: data holds the bytes meant for the screen, and answers
// holds the bytes the receiver wants sent back to the server.
struct FeedResult {
  Bytes data;
  Bytes answers;
};

// Feeds each read separately, as the session does, and joins the outputs.
FeedResult feed_reads(TelnetReceiver& rx, const std::vector<Bytes>& reads) {
  FeedResult r;
  // r is never cleared between chunks, so feed must append to both outputs. The joined result can
  // then be compared with a single expected vector.
  for (const auto& chunk : reads) rx.feed(chunk, r.data, r.answers);
  return r;
}

// One table row: the reads fed in order, then the data and answers expected after all of them.
struct ParserCase {
  const char* name;
  std::vector<Bytes> reads;
  Bytes data;
  Bytes answers;
};

// Keeps test names short: a case prints as its name.
void PrintTo(const ParserCase& c, std::ostream* os) { *os << c.name; }

class ReceiverTable : public ::testing::TestWithParam<ParserCase> {};

// Every row gets a fresh receiver built with 100 columns and 30 rows. That is why the DO NAWS rows
// expect exactly kNaws100x30.
TEST_P(ReceiverTable, YieldsDataAndAnswers) {
  const auto& c = GetParam();
  TelnetReceiver rx(100, 30);
  auto r = feed_reads(rx, c.reads);
  EXPECT_EQ(r.data, c.data);
  EXPECT_EQ(r.answers, c.answers);
}

// This is the window-size message for the 100x30 receiver: each dimension is two big-endian bytes,
// 0,100 and 0,30. No byte equals IAC, so nothing is doubled.
const Bytes kNaws100x30{kIac, kSb, kNaws, 0, 100, 0, 30, kIac, kSe};

INSTANTIATE_TEST_SUITE_P(
    Telnet, ReceiverTable,
    ::testing::Values(
        ParserCase{"PlainDataKeepsNulAndCr", {{'a', 0, 13, 10, 'b'}}, {'a', 0, 13, 10, 'b'}, {}},
        ParserCase{"IacIacIsOneDataByte", {{'x', kIac, kIac, 'y'}}, {'x', 255, 'y'}, {}},
        ParserCase{"NopAndGaVanishWithoutAnswer", {{'a', kIac, 241, 'b', kIac, 249, 'c'}}, text("abc"), {}},
        ParserCase{"StraySeIsDropped", {{kIac, kSe, 'a'}}, text("a"), {}},
        ParserCase{"WillEcho", {{kIac, kWill, kEcho}}, {}, {kIac, kDo, kEcho}},
        ParserCase{"WillSuppressGoAhead", {{kIac, kWill, kSuppressGoAhead}}, {}, {kIac, kDo, kSuppressGoAhead}},
        ParserCase{"WillTerminalTypeRefused", {{kIac, kWill, kTerminalType}}, {}, {kIac, kDont, kTerminalType}},
        ParserCase{"WontAnything", {{kIac, kWont, kSuppressGoAhead}}, {}, {kIac, kDont, kSuppressGoAhead}},
        ParserCase{"DoEchoRefused", {{kIac, kDo, kEcho}}, {}, {kIac, kWont, kEcho}},
        ParserCase{"DoSuppressGoAhead", {{kIac, kDo, kSuppressGoAhead}}, {}, {kIac, kWill, kSuppressGoAhead}},
        ParserCase{"DoTerminalType", {{kIac, kDo, kTerminalType}}, {}, {kIac, kWill, kTerminalType}},
        ParserCase{"DoUnknownRefused", {{kIac, kDo, 5}}, {}, {kIac, kWont, 5}},
        ParserCase{"DontNaws", {{kIac, kDont, kNaws}}, {}, {kIac, kWont, kNaws}},
        ParserCase{"DoNawsSendsArgumentSize", {{kIac, kDo, kNaws}}, {}, cat({{kIac, kWill, kNaws}, kNaws100x30})},
        ParserCase{"RepeatedRequestAnsweredEachTime",
                   {{kIac, kDo, kNaws, kIac, kDo, kNaws}},
                   {},
                   cat({{kIac, kWill, kNaws}, kNaws100x30, {kIac, kWill, kNaws}, kNaws100x30})},
        ParserCase{"IacSplitFromVerb", {{'a', kIac}, {kWill, kEcho, 'b'}}, text("ab"), {kIac, kDo, kEcho}},
        ParserCase{"VerbSplitFromOption", {{kIac, kWill}, {kEcho}}, {}, {kIac, kDo, kEcho}},
        ParserCase{"IacIacSplit", {{kIac}, {kIac}}, {255}, {}},
        ParserCase{"TerminalTypeSend",
                   {{'a', kIac, kSb, kTerminalType, kSend, kIac, kSe, 'b'}},
                   text("ab"),
                   kTerminalTypeIs},
        ParserCase{"TerminalTypeSendWithDoubledIacTail",
                   {{kIac, kSb, kTerminalType, kSend, kIac, kIac, kIac, kSe}},
                   {},
                   kTerminalTypeIs},
        ParserCase{"TerminalTypeSendSplitEverywhere",
                   {{kIac}, {kSb}, {kTerminalType}, {kSend}, {kIac}, {kSe}},
                   {},
                   kTerminalTypeIs},
        ParserCase{"OtherSubnegotiationDropped", {{kIac, kSb, kNaws, 1, 2, kIac, kSe, 'z'}}, text("z"), {}},
        ParserCase{"ShortSubnegotiationDropped", {{kIac, kSb, kTerminalType, kIac, kSe}}, {}, {}},
        ParserCase{"TerminalTypeIsFromServerDropped",
                   {{kIac, kSb, kTerminalType, kIs, 'V', 'T', kIac, kSe}},
                   {},
                   {}},
        ParserCase{"IacInsideSubnegotiationOtherThanSeStaysInSub",
                   {{kIac, kSb, kTerminalType, kIac, kSend, kIac, kSe}},
                   {},
                   kTerminalTypeIs}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the saved parser fields directly. A command cut at any byte must resume in the next read
// with its state and verb intact.
TEST(TelnetReceiver, VerbAndStateCarryAcrossReads) {
  TelnetReceiver rx(100, 30);
  Bytes data, answers;
  rx.feed(Bytes{'q', kIac, kDo}, data, answers);
  EXPECT_EQ(rx.state, TelnetReceiver::State::Option);
  EXPECT_EQ(rx.verb, kDo);
  rx.feed(Bytes{5, kIac, kSb, kTerminalType, kSend, kIac}, data, answers);
  // DO 5 was answered; now inside a subnegotiation, just after an IAC.
  EXPECT_EQ(rx.state, TelnetReceiver::State::SubIac);
  // The test expects verb to hold kIac once the parser has seen an IAC inside a subnegotiation.
  EXPECT_EQ(rx.verb, kIac);
  // sub collects the subnegotiation body after IAC SB, here the option and its SEND code. It does
  // not include the closing IAC SE.
  EXPECT_EQ(rx.sub, (Bytes{kTerminalType, kSend}));
  EXPECT_EQ(answers, (Bytes{kIac, kWont, 5}));
  EXPECT_EQ(data, text("q"));
}

// Size changes before NAWS is enabled are only stored. The first DO NAWS then reports the latest
// stored size, not the one given to the constructor.
TEST(TelnetReceiver, NawsUsesLatestSizeAndStaysOn) {
  TelnetReceiver rx(100, 30);
  Bytes data, answers;
  rx.resize(70000, 40);  // before DO NAWS: only remembered
  EXPECT_FALSE(rx.naws);
  // The expected 4464 is 70000 minus 65536, the low 16 bits of the width. Height 40 fits and stays
  // 40.
  EXPECT_EQ(rx.cols, 4464);
  rx.feed(Bytes{kIac, kDo, kNaws}, data, answers);
  EXPECT_TRUE(rx.naws);
  EXPECT_EQ(answers, cat({{kIac, kWill, kNaws}, naws_message(4464, 40)}));
  answers.clear();
  rx.feed(Bytes{kIac, kDont, kNaws}, data, answers);
  EXPECT_EQ(answers, (Bytes{kIac, kWont, kNaws}));
  // DONT NAWS still gets a WONT reply, yet the test expects the naws flag to stay set.
  EXPECT_TRUE(rx.naws);
  EXPECT_TRUE(data.empty());
}

// A SEND subnegotiation is opened and never closed, then fed eight reads of 1 MiB each. sub must
// never grow past kSubnegotiationLimit.
TEST(TelnetReceiver, EndlessSubnegotiationStaysBounded) {
  TelnetReceiver rx(100, 30);
  Bytes data, answers;
  rx.feed(Bytes{kIac, kSb, kTerminalType, kSend}, data, answers);
  Bytes junk(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) {
    rx.feed(junk, data, answers);
    ASSERT_LE(rx.sub.size(), kSubnegotiationLimit);
  }
  // Capacity is checked as well as size, so the buffer may not keep a large allocation and merely
  // trim its length.
  EXPECT_LE(rx.sub.capacity(), 2 * kSubnegotiationLimit);
  // The cut tail does not change the outcome: the start decides the answer.
  rx.feed(Bytes{kIac, kSe, 'o', 'k'}, data, answers);
  EXPECT_EQ(answers, kTerminalTypeIs);
  EXPECT_EQ(data, text("ok"));
}

// Hostile input (IAC at every position, random commands, unterminated
// subnegotiations) must give the same result however it is split into reads.
TEST(TelnetReceiver, RandomInputIsIndependentOfReadBoundaries) {
  // A fixed seed makes every round repeat exactly, so a failing round number can be reproduced.
  std::mt19937 gen(12345);
  // kIac appears three times out of seventeen entries, so IAC comes up about three times as often
  // as any other byte. This keeps the parser mostly inside commands and subnegotiations.
  const std::uint8_t alphabet[] = {kIac, kIac, kIac, kWill, kWont, kDo, kDont, kSb, kSe, 241,
                                   kEcho, kSuppressGoAhead, kTerminalType, kNaws, 0, 13, 'a'};
  for (int round = 0; round < 50; ++round) {
    Bytes input(4096);
    for (auto& b : input) b = alphabet[gen() % sizeof alphabet];
    TelnetReceiver whole(80, 24);
    Bytes wd, wa;
    whole.feed(input, wd, wa);

    TelnetReceiver split(80, 24);
    Bytes sd, sa;
    for (std::size_t pos = 0; pos < input.size();) {
      // Chunks are 1 to 7 bytes long, clamped to what is left. For example, with 3 bytes left and
      // a draw of 6, n becomes 3.
      std::size_t n = std::min<std::size_t>(1 + gen() % 7, input.size() - pos);
      split.feed(std::span(input.data() + pos, n), sd, sa);
      pos += n;
    }
    ASSERT_EQ(wd, sd) << "round " << round;
    ASSERT_EQ(wa, sa) << "round " << round;
    // The final parser state must also match, not just the outputs. A split run may not end
    // mid-command when the whole run did not.
    ASSERT_EQ(whole.state, split.state);
    ASSERT_LE(whole.sub.size(), kSubnegotiationLimit);
  }
}

// Each case pairs a width and height with the full NAWS message expected from naws_message.
struct NawsCase {
  std::uint16_t width, height;
  Bytes expected;
};

// Every 255 byte inside the size fields is doubled. For example, 0xff01 gives 255 255 1 and 0x02ff
// gives 2 255 255. 4464 is 0x1170, so it encodes as 0x11 0x70.
TEST(NawsMessage, EncodesBigEndianWithIacDoubled) {
  const NawsCase cases[] = {
      {100, 30, {kIac, kSb, kNaws, 0, 100, 0, 30, kIac, kSe}},
      {255, 30, {kIac, kSb, kNaws, 0, 255, 255, 0, 30, kIac, kSe}},
      {0xff01, 0x02ff, {kIac, kSb, kNaws, 255, 255, 1, 2, 255, 255, kIac, kSe}},
      {0xffff, 0xffff, {kIac, kSb, kNaws, 255, 255, 255, 255, 255, 255, 255, 255, kIac, kSe}},
      {4464, 0, {kIac, kSb, kNaws, 0x11, 0x70, 0, 0, kIac, kSe}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(naws_message(c.width, c.height), c.expected) << c.width << "x" << c.height;
  }
}

struct SendCase {
  const char* name;
  Bytes typed;
  Bytes wire;
};

// On the send side, a CR not followed by LF gets a NUL after it, CR LF passes unchanged, and each
// 255 byte is doubled. In "\r\r\n" only the first CR is followed by a byte other than LF, so only
// it gains the NUL.
TEST(TelnetSendRule, TranslatesCrAndIac) {
  const SendCase cases[] = {
      {"lone CR at end", text("ab\r"), {'a', 'b', 13, 0}},
      {"CR LF unchanged", text("ab\r\n"), text("ab\r\n")},
      {"CR before other byte", text("a\rb"), {'a', 13, 0, 'b'}},
      {"CR CR LF", text("\r\r\n"), {13, 0, 13, 10}},
      {"IAC doubled", {255}, {255, 255}},
      {"LF alone unchanged", text("\n"), text("\n")},
      {"NUL passes", {0, 'x'}, {0, 'x'}},
      {"empty", {}, {}},
  };
  // The case name is streamed into the failure message, so a mismatch shows which input failed.
  for (const auto& c : cases) EXPECT_EQ(telnet_send_bytes(c.typed), c.wire) << c.name;
}

}  // namespace
}  // namespace orv
