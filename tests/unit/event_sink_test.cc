// The event sink: payload text of every variant, Base64, and the
// bookkeeping of "data" and "closed" with the order in which it happens.
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "console-core/audit.h"
#include "console-core/base64.h"
#include "src/console/event_sink.h"
#include "tests/support/recording_host.h"
#include "tests/support/stores_files.h"

namespace orv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters as bytes, so escape sequences in literals become raw bytes in the event.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SessionEventPayload, EveryVariantInKeyOrder) {
  struct Case {
    SessionEvent event;
    const char* payload;
  };
  const Case cases[] = {
      {ev::Data{bytes("hi\x1b[0m\r\n")}, R"({"b64":"aGkbWzBtDQo=","id":3,"type":"data"})"},
      {ev::Data{{}}, R"({"b64":"","id":3,"type":"data"})"},
      {ev::Data{{0xff, 0x00, 0xfe}}, R"({"b64":"/wD+","id":3,"type":"data"})"},
      {ev::Status{"Connecting to h:23 (Telnet, not encrypted)\u2026"},
       "{\"id\":3,\"message\":\"Connecting to h:23 (Telnet, not encrypted)\u2026\",\"type\":\"status\"}"},
      {ev::Status{"a\"b\\c/\x01\t\n"}, R"({"id":3,"message":"a\"b\\c/\u0001\t\n","type":"status"})"},
      {ev::HostKeyPinned{"10.0.0.5", 22, "ssh-ed25519", "SHA256:abc"},
       R"({"algorithm":"ssh-ed25519","fingerprint":"SHA256:abc","host":"10.0.0.5","id":3,"port":22,"type":"host_key_pinned"})"},
      {ev::HostKeyChanged{"h", 65535, "SHA256:old", "SHA256:new", "ecdsa-sha2-nistp256"},
       R"({"algorithm":"ecdsa-sha2-nistp256","expected":"SHA256:old","got":"SHA256:new","host":"h","id":3,"port":65535,"type":"host_key_changed"})"},
      {ev::Algorithms{"curve25519-sha256", "ssh-ed25519", "aes256-gcm@openssh.com", "m1", "m2"},
       R"({"cipher":"aes256-gcm@openssh.com","host_key":"ssh-ed25519","id":3,"kex":"curve25519-sha256","mac_client":"m1","mac_server":"m2","type":"algorithms"})"},
      {ev::Connected{"Telnet h:23"}, R"({"id":3,"label":"Telnet h:23","type":"connected"})"},
      {ev::Closed{"Session ended", 120, 45},
       R"({"bytes_in":120,"bytes_out":45,"id":3,"reason":"Session ended","type":"closed"})"},
      {ev::Closed{"x", 18446744073709551615ull, 0},
       R"({"bytes_in":18446744073709551615,"bytes_out":0,"id":3,"reason":"x","type":"closed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_event_payload(3, c.event), c.payload);
}

// Each vector must encode exactly and then decode back to its input.
TEST(Base64, StandardPaddedAlphabet) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
  for (auto [in, out] : vectors) {
    std::string_view s(in);
    EXPECT_EQ(base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())), out) << in;
    auto back = base64_decode(out);
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(std::string(back->begin(), back->end()), s) << out;
  }
  // Decoding refuses what is not whole padded Base64 instead of guessing.
  for (const char* bad : {"Zg", "Zm9vY", "Zg==\n", " Zg=", "Zm9v!A==", "Z===", "Zg=A"}) EXPECT_FALSE(base64_decode(bad)) << bad;
  // Long input: no line breaks anywhere.
  Bytes big(100000, 'a');
  // 100000 bytes make 33334 groups of three (the last one partial), which encode to 33334 × 4 =
  // 133336 characters.
  std::string b64 = base64_encode(big);
  EXPECT_EQ(b64.size(), 133336u);
  EXPECT_EQ(b64.find('\n'), std::string::npos);
  // The round trip is checked with the support decoder, not the one under test.
  EXPECT_EQ(test::base64_decode(b64), std::string(big.begin(), big.end()));
}

class SinkFixture : public ::testing::Test {
 protected:
  test::StoreDir dir;
  std::shared_ptr<Console> console = test::make_test_console(dir.path());
  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>(console);

  EventSink sink(std::uint32_t id) {
    return make_event_sink(host, "telnet", "10.0.0.1:23", console->logs, console->audit, id);
  }
  std::filesystem::path open_log(std::uint32_t id) {
    auto path = dir / ("log-" + std::to_string(id) + ".log");
    // The log is unbuffered, so bytes the sink writes are in the file at once and read_bytes sees
    // them without a flush.
    std::FILE* f = std::fopen(path.c_str(), "ab");
    std::setvbuf(f, nullptr, _IONBF, 0);
    // The log is registered under the logs mutex, which is the lock the sink uses, and it replaces
    // any earlier log for the same id.
    std::lock_guard lock(console->logs->mutex);
    console->logs->map.insert_or_assign(id, SessionLog{LogFile(f), path});
    return path;
  }
  void add_session(std::uint32_t id) {
    // The inbox is dropped; the session only has to exist in the map so that "closed" can remove
    // it.
    auto [inbox, sender] = make_session_inbox();
    std::lock_guard lock(console->sessions_mutex);
    console->sessions.insert_or_assign(id, Session{std::move(sender), "telnet", "10.0.0.1:23"});
  }
};

// The log gets line endings without carriage returns and no terminal escape sequences, while the
// page gets the raw bytes as Base64; an empty chunk and a session with no log are still emitted.
TEST_F(SinkFixture, DataGoesCleanedToTheLogAndRawToThePage) {
  auto logged = open_log(7);
  auto s = sink(7);
  (*s)(ev::Data{bytes("ls\r\n\x1b[01;34mdir\x1b[0m\r\n")});
  (*s)(ev::Data{{}});
  (*sink(8))(ev::Data{bytes("other session, no log")});
  EXPECT_EQ(test::read_bytes(logged), "ls\ndir\n");
  auto sent = host->emitted();
  // Three events are expected: two from session 7 and one from session 8.
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& e : sent) {
    EXPECT_EQ(e.label, "console");
    EXPECT_EQ(e.event, "console://event");
  }
  EXPECT_EQ(test::base64_decode(sent[0].json()["b64"].get<std::string>()), "ls\r\n\x1b[01;34mdir\x1b[0m\r\n");
  EXPECT_EQ(sent[1].payload, R"({"b64":"","id":7,"type":"data"})");
  EXPECT_EQ(sent[2].json()["id"], 8);
}

// The order is observed from inside on_emit: by the time "closed" is emitted, the disconnect entry
// has been posted, log 5 has been closed and removed, and session 5 has been dropped, while
// session 6 and its log are left alone.
TEST_F(SinkFixture, ClosedWritesActivityThenClosesLogThenDropsSessionThenEmits) {
  auto logged = open_log(5);
  open_log(6);
  add_session(5);
  add_session(6);
  bool checked = false;
  host->on_emit = [&](const test::Emitted& e) {
    if (e.json()["type"] != "closed") return;
    checked = true;
    // Posted, so a listing of the log shows it, though its write may
    // still wait.
    auto entries = read_audit_newest_with_posted(console->audit->path, 10);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, "disconnect");
    {
      std::lock_guard lock(console->logs->mutex);
      EXPECT_EQ(console->logs->map.count(5), 0u);
      EXPECT_EQ(console->logs->map.count(6), 1u);  // only its own log
    }
    std::lock_guard lock(console->sessions_mutex);
    EXPECT_EQ(console->sessions.count(5), 0u);
    EXPECT_EQ(console->sessions.count(6), 1u);
  };
  (*sink(5))(ev::Closed{"Session ended", 120, 45});
  // checked shows that the emit happened inside the call, so the checks above actually ran.
  EXPECT_TRUE(checked);

  // Posted audit writes may still be pending, so the test waits up to 20 s before reading the file
  // directly.
  EXPECT_TRUE(wait_for_posted_audit(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  auto entries = read_audit(console->audit->path);
  ASSERT_EQ(entries.size(), 1u);
  const AuditEntry& a = entries[0];
  // The sink fills in the timestamp; the kind, target and byte counts come from the sink's
  // arguments and the Closed event.
  EXPECT_FALSE(a.at.empty());
  EXPECT_EQ(a.kind, "telnet");
  EXPECT_EQ(a.target, "10.0.0.1:23");
  EXPECT_EQ(a.bytes_in, 120u);
  EXPECT_EQ(a.bytes_out, 45u);
  EXPECT_EQ(a.note, "Session ended");
  EXPECT_EQ(host->emitted().back().payload,
            R"({"bytes_in":120,"bytes_out":45,"id":5,"reason":"Session ended","type":"closed"})");

  // A report after "closed" is still sent; its data finds no log.
  (*sink(5))(ev::Data{bytes("late")});
  // The log was removed when the session closed, so the late data reaches only the page: two
  // events in all.
  EXPECT_EQ(test::read_bytes(logged), "");
  EXPECT_EQ(host->emitted().size(), 2u);
}

}  // namespace
}  // namespace orv
