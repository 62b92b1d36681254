/*
 * Covers the log helpers. log_file_label turns free text into a short label for file names, and
 * session_log_file_name builds names from that label, whole seconds and an optional counter.
 * clean_log_text strips terminal escape sequences, turns each CR into LF and writes invalid UTF-8
 * as U+FFFD. The last test checks clean_log_text against std::regex_replace with kLogEscapePattern
 * on random text, so the hand-written remover must choose the same matches as the pattern.
 */
#include "console-core/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace orv {
namespace {

// Each disallowed character becomes one hyphen, then blanks and hyphens are trimmed from both
// ends, the result is cut to 40 characters, and an empty result becomes "console". Trimming comes
// before the cut: 39 a's plus "-x" keep their hyphen at position 40, while a hyphen, 45 c's and a
// hyphen leave 40 c's.
TEST(LogFileLabel, Rules) {
  struct Case {
    std::string text;
    std::string label;
  };
  const Case cases[] = {
      {"a b/c:d", "a-b-c-d"},
      {"fe80::1", "fe80--1"},
      {"\xc3\xa9", "console"},
      {"---", "console"},
      {"", "console"},
      {"  COM3  ", "COM3"},
      {"10.0.0.1", "10.0.0.1"},
      {"user@host\\x_y", "user-host-x_y"},
      {"a\xc3\xa9\xf0\x9f\x94\x91z", "a--z"},  // one "-" per character, not per byte
      {"a\xff\xfe" "b", "a--b"},
      {"\t\x01tab", "tab"},
      {std::string(39, 'a') + "-x", std::string(39, 'a') + "-"},
      {std::string(100, 'b'), std::string(40, 'b')},
      {"-" + std::string(45, 'c') + "-", std::string(40, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(log_file_label(c.text), c.label) << c.text;
}

TEST(SessionLogFileName, Form) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // The time is 999 ms past a whole second; only whole seconds reach the name, so half a second
  // earlier gives the same name.
  const auto at = system_clock::time_point(seconds(1700000000)) + std::chrono::milliseconds(999);
  EXPECT_EQ(session_log_file_name("10.0.0.1", at), "kelvo-console-10.0.0.1-1700000000.log");
  EXPECT_EQ(session_log_file_name("COM3", at), "kelvo-console-COM3-1700000000.log");
  EXPECT_EQ(session_log_file_name("", at), "kelvo-console-console-1700000000.log");
  EXPECT_EQ(session_log_file_name("h:22", at), session_log_file_name("h:22", at - std::chrono::milliseconds(500)));
  // A time before the epoch is written as 0, the same as the epoch itself.
  EXPECT_EQ(session_log_file_name("x", system_clock::time_point(seconds(-5))), "kelvo-console-x-0.log");
  EXPECT_EQ(session_log_file_name("x", system_clock::time_point(seconds(0))), "kelvo-console-x-0.log");
  // Further names of one label and second, for when the first is taken.
  EXPECT_EQ(session_log_file_name("10.0.0.1:22", at, 1), "kelvo-console-10.0.0.1-22-1700000000.log");
  EXPECT_EQ(session_log_file_name("10.0.0.1:22", at, 2), "kelvo-console-10.0.0.1-22-1700000000-2.log");
  EXPECT_EQ(session_log_file_name("x", system_clock::time_point(seconds(-5)), 3), "kelvo-console-x-0-3.log");
}

// An OSC command runs to the first BEL, even across an ESC backslash or other sequences, and with
// no BEL after it, it stays as written; unfinished or unlisted sequences are kept. A CR becomes LF
// unless an LF follows it, even one that follows only once a sequence is removed, and each invalid
// byte or cut-short sequence becomes one U+FFFD.
TEST(CleanLogText, Cases) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"colours and CR LF", "ls\r\n\x1b[01;34mdir\x1b[0m\r\n", "ls\ndir\n"},
      {"title ended by BEL", "\x1b]0;title\x07prompt$ ", "prompt$ "},
      {"title ended by ESC backslash stays", "\x1b]0;title\x1b\\prompt$ ", "\x1b]0;title\x1b\\prompt$ "},
      {"title ended by a later BEL", "\x1b]0;t\x1b\\x\x1b[1m\ny\x07z", "z"},
      {"first BEL ends the command", "\x1b]0;a\x07" "b\x07", "b\x07"},
      {"parameter outside the set", "\x1b[>0c", "\x1b[>0c"},
      {"lone ESC", "a\x1b", "a\x1b"},
      {"ESC 7 and ESC M", "\x1b" "7\x1bM", "\x1b" "7\x1bM"},
      {"intermediate characters", "\x1b[1 q\x1b[?25h\x1b[?1049l", ""},
      {"character sets and keypad", "\x1b(B\x1b)0\x1b=\x1b>x", "x"},
      {"character set needs a letter or digit", "\x1b(%", "\x1b(%"},
      {"control sequence without final", "\x1b[12;", "\x1b[12;"},
      {"alternatives tried in order", "\x1b[=", "\x1b[="},
      {"cut ESC before ESC", "\x1b\x1b[0m", "\x1b"},
      {"lone CR", "a\rb", "a\nb"},
      {"CR CR LF", "a\r\r\nb", "a\n\nb"},
      {"LF CR", "a\n\rb", "a\n\nb"},
      {"CR at the end", "a\r", "a\n"},
      {"CR and LF joined by a removed sequence", "a\r\x1b[0m\nb", "a\nb"},
      {"CR inside a removed command", "\x1b]t\r\n\x07x", "x"},
      {"invalid byte", "\xc3\x28", "\xef\xbf\xbd("},
      {"truncated sequence", "a\xe2\x82", "a\xef\xbf\xbd"},
      {"each invalid byte", "\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate encoding", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"valid text kept", "caf\xc3\xa9 \xf0\x9f\x94\x91", "caf\xc3\xa9 \xf0\x9f\x94\x91"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"invalid byte inside a command", "\x1b]\xff\x07x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_log_text(c.in), c.out) << c.name;
}

TEST(CleanLogText, ChunksAreCleanedOnTheirOwn) {
  // Each call keeps no state from the last: the trailing CR becomes LF, so the next chunk's LF
  // adds a second one, and an escape split across calls is left in both parts.
  EXPECT_EQ(clean_log_text("a\r") + clean_log_text("\nb"), "a\n\nb");
  EXPECT_EQ(clean_log_text("x\x1b[0") + clean_log_text("1mz"), "x\x1b[01mz");
  // A character split between chunks: a replacement at the end of the first
  // text and at the start of the second.
  EXPECT_EQ(clean_log_text("a\xc3"), "a\xef\xbf\xbd");
  EXPECT_EQ(clean_log_text("\xa9z"), "\xef\xbf\xbdz");
}

// Escape removal agrees with a backtracking engine running the same
// pattern leftmost-first, on text mixing every alternative with near misses.
TEST(CleanLogText, MatchesTheSamePatternInAnotherEngine) {
  // std::regex defaults to the ECMAScript grammar, which tries alternatives in order at the
  // leftmost match position, the behaviour the hand-written remover must reproduce.
  const std::regex re{std::string(kLogEscapePattern)};
  // The pieces mix sequence starts, parameters, final characters and near misses, so random joins
  // form complete, cut-short and misleading sequences.
  const std::vector<std::string> pieces = {
      "\x1b[", "\x1b]", "\x1b(", "\x1b)", "\x1b=", "\x1b>", "\x1b", "\x07", "0", "1;", "?", " ", "/",
      "m", "A", "~", "x", "\n", "[", "]", "B", "(", "%", "\x1b\\"};
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    // Keeps 15 bits from bit 16 up, so values run 0 to 32767.
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Each text joins 1 to 24 pieces.
    const int n = 1 + next() % 24;
    for (int i = 0; i < n; ++i) text += pieces[next() % pieces.size()];
    const std::string expected = std::regex_replace(text, re, "");
    EXPECT_EQ(clean_log_text(text), expected) << "input bytes: " << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace orv
