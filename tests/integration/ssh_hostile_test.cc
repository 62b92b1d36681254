// Broken and hostile peers: whatever they send, and wherever the
// connection breaks, the attempt ends with one of the error texts or the
// session with a closing reason, within the time limit, and no event
// carries the secret.
#include <gtest/gtest.h>

#include "console-core/ssh.h"
#include "console-core/text.h"
#include "tests/support/sshd_peers.h"
#include "tests/support/sshd_server.h"
#include "tests/support/sshd_session.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::EventLog;
using test::SshClient;

const std::string kSecret = "hostile-Test-secret-9";

// Every text the session may end with, as the prefix it starts with.
bool is_known_ending(const std::string& text) {
  const char* prefixes[] = {
      "WARNING: the host key changed (pinned ",
      "This device only offers outdated SSH algorithms",
      "Sign-in to the device failed. Check the username, password or key.",
      "Couldn't read the key file: ",
      "Couldn't connect: ",
      "The server only accepts RSA keys signed with SHA-1",
  };
  for (const char* p : prefixes)
    if (text.starts_with(p)) return true;
  return false;
}

std::string event_text(const SessionEvent& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ev::Data>) return std::string(x.data.begin(), x.data.end());
        if constexpr (std::is_same_v<T, ev::Status>) return x.message;
        if constexpr (std::is_same_v<T, ev::Closed>) return x.reason;
        if constexpr (std::is_same_v<T, ev::Connected>) return x.label;
        if constexpr (std::is_same_v<T, ev::HostKeyPinned>) return x.fingerprint;
        if constexpr (std::is_same_v<T, ev::HostKeyChanged>) return x.expected + x.got;
        if constexpr (std::is_same_v<T, ev::Algorithms>) return x.kex + x.host_key + x.cipher;
      },
      e);
}

// Runs one attempt with password kSecret and checks how it ended.
void expect_clean_ending(SshClient& c, std::chrono::milliseconds limit, const char* expected_prefix = nullptr) {
  const auto started = std::chrono::steady_clock::now();
  auto result = c.result(limit + 10s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, limit + 3s);
  auto events = c.log.events();
  if (result) {
    const std::string text = ssh_error_text(*result);
    EXPECT_TRUE(is_known_ending(text)) << text;
    if (expected_prefix) {
      EXPECT_TRUE(text.starts_with(expected_prefix)) << text;
    }
    EXPECT_FALSE(test::first_event<ev::Closed>(events)) << "a failed attempt leaves the closing to its task";
  } else {
    ASSERT_FALSE(events.empty());
    auto* closed = std::get_if<ev::Closed>(&events.back());
    ASSERT_TRUE(closed);
    EXPECT_EQ(c.log.count_if([](const SessionEvent& e) { return std::holds_alternative<ev::Closed>(e); }), 1u);
  }
  for (const auto& e : events) EXPECT_EQ(event_text(e).find(kSecret), std::string::npos);
}

class HostilePeer : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::shared_ptr<KnownHosts> known_hosts = test::known_hosts_at(dir.path() / "known_hosts.json");
};

struct ScriptCase {
  const char* name;
  test::PeerScript script;
  const char* expected_prefix;
};

// Keeps test names short: a case prints as its name.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class ScriptedServer : public HostilePeer, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptedServer, EndsTheAttemptCleanly) {
  test::ScriptedPeer peer(GetParam().script);
  SshClient c(known_hosts);
  const auto limit = 2s;
  c.start(peer.port(), ssh_auth::Password{kSecret}, {}, limit);
  expect_clean_ending(c, limit, GetParam().expected_prefix);
}

const std::string kBanner = "SSH-2.0-OpenSSH_9.2p1\r\n";

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptedServer,
    ::testing::Values(
        ScriptCase{"NotSshAtAll", {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "", false},
                   "Couldn't connect: "},
        ScriptCase{"HugeBanner", {"SSH-2.0-" + std::string(1 << 20, 'A'), "", false}, "Couldn't connect: "},
        ScriptCase{"EndlessLinesBeforeTheBanner", {"", "not a banner yet\r\n", false}, "Couldn't connect: timed out"},
        ScriptCase{"ResetOnAccept", {"", "", true}, "Couldn't connect: "},
        ScriptCase{"ResetAfterTheBanner", {kBanner, "", true}, "Couldn't connect: "},
        ScriptCase{"GarbageAfterTheBanner", {kBanner + std::string(70000, '\xff'), "", false}, "Couldn't connect: "},
        ScriptCase{"EndlessStreamAfterTheBanner", {kBanner, std::string(4096, '\x07'), false}, "Couldn't connect: "},
        ScriptCase{"SilentAfterTheBanner", {kBanner, "", false}, "Couldn't connect: timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

// A real server whose connection is reset after so many of its bytes:
// the cuts fall into the banner, the key exchange, the sign-in, the
// channel set-up and the running shell.
class CutConnection : public HostilePeer, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CutConnection, EndsWithAKnownTextOrReason) {
  test::SshdServer server;
  test::CuttingProxy proxy(server.port(), GetParam());
  SshClient c(known_hosts);
  const auto limit = 5s;
  c.start(proxy.port(), ssh_auth::Password{kSecret}, {}, limit);
  expect_clean_ending(c, limit);
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutConnection,
                         ::testing::Values(0, 10, 30, 200, 1200, 1500, 1700, 1800, 1900, 2000, 4000),
                         [](const auto& info) { return "After" + std::to_string(info.param) + "Bytes"; });

// The same cuts with the right password, so that they also fall into a
// running session.
class CutRunningSession : public HostilePeer, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CutRunningSession, EndsWithAKnownTextOrReason) {
  test::SshdServer server;
  test::CuttingProxy proxy(server.port(), GetParam());
  SshClient c(known_hosts);
  const auto limit = 5s;
  c.start(proxy.port(), ssh_auth::Password{test::ensure_test_user().password}, {}, limit);
  if (c.wait_connected()) c.send("while :; do echo running; done\n");
  auto result = c.result(30s);
  if (!result) {
    auto closed = test::first_event<ev::Closed>(c.log.events());
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->reason == "Session ended" || closed->reason == "Connection lost") << closed->reason;
  } else {
    EXPECT_TRUE(is_known_ending(ssh_error_text(*result))) << ssh_error_text(*result);
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutRunningSession, ::testing::Values(2000, 2400, 2800, 3200, 3500, 4500, 20000, 200000),
                         [](const auto& info) { return "After" + std::to_string(info.param) + "Bytes"; });


// What a device writes into its identification line or its disconnect
// text comes back quoted in the library's error text; the status and the
// closing reason carry it with every control character made visible, so
// the terminal that shows them obeys none of it.
std::string plain_packet(const std::string& payload) {
  // Before the key exchange a packet is length, padding length, payload
  // and at least 4 bytes of padding, 8-byte aligned.
  std::size_t pad = 8 - (5 + payload.size()) % 8;
  if (pad < 4) pad += 8;
  const std::uint32_t length = static_cast<std::uint32_t>(1 + payload.size() + pad);
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  out.push_back(static_cast<char>(pad));
  out += payload;
  out.append(pad, '\0');
  return out;
}

std::string ssh_string(const std::string& text) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out + text;
}

// Clears the screen, plants a link, moves the cursor; then C1 controls
// (CSI as U+009B, NEL), DEL, a bare CR and an invalid byte.
const std::string kHostileText =
    "\x1b[2J\x1b]8;;https://example.invalid/\x07" "click\x1b]8;;\x07\x1b[1;1H"
    "\xc2\x9b" "31m\xc2\x85\x7f\rend\xff";

struct CraftedCase {
  const char* name;
  test::PeerScript script;
  std::string tail;  // how the end of the text must read
};

void PrintTo(const CraftedCase& c, std::ostream* os) { *os << c.name; }

class CraftedDeviceText : public HostilePeer, public ::testing::WithParamInterface<CraftedCase> {};

TEST_P(CraftedDeviceText, ReachesStatusAndReasonWithItsControlsVisible) {
  test::ScriptedPeer peer(GetParam().script);
  EventLog log;
  auto [inbox, sender] = make_session_inbox();
  SshSessionArgs args;
  args.host = "127.0.0.1";
  args.username = "admin";
  args.auth = ssh_auth::Password{kSecret};
  args.timeout = 5s;
  args.port = peer.port();
  args.known_hosts = known_hosts;
  args.commands = inbox;
  args.sink = log.sink();
  start_ssh_session(std::move(args));
  auto closed = log.wait_closed(15s);
  ASSERT_TRUE(closed);
  auto status = test::first_event<ev::Status>(log.events());
  std::vector<std::string> texts = {closed->reason};
  for (const auto& e : log.events())
    if (auto* st = std::get_if<ev::Status>(&e)) texts.push_back(st->message);
  ASSERT_EQ(texts.size(), 3u) << "the connecting status, the failure's status, the reason";
  EXPECT_EQ(texts[2], closed->reason);
  for (const auto& text : texts) EXPECT_FALSE(has_control_character(text)) << text;
  // What the device said is still there to read, made visible.
  EXPECT_TRUE(closed->reason.starts_with("Couldn't connect: ")) << closed->reason;
  EXPECT_NE(closed->reason.find("\\x1b[2J\\x1b]8;;https://example.invalid/\\x07click"), std::string::npos)
      << closed->reason;
  EXPECT_NE(closed->reason.find(GetParam().tail), std::string::npos) << closed->reason;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CraftedDeviceText,
    ::testing::Values(
        // libssh quotes an identification line of an unknown version (up
        // to a CR, where it ends the line).
        CraftedCase{"IdentificationLine",
                    {.greeting = "SSH-1.5-" + kHostileText + "\r\n"},
                    "\\x1b[1;1H\\x9b31m\\x85\\x7f"},
        // ... and the description of a disconnect that answers its
        // key-exchange offer (once it is sent: libssh replaces the text
        // with its own when a write of its own is still pending).
        CraftedCase{"DisconnectText",
                    {.greeting = kBanner,
                     .after_client_offer = plain_packet(std::string(1, '\x01') + std::string("\0\0\0\x02", 4) +
                                                        ssh_string(kHostileText) + ssh_string("en"))},
                    "\\x1b[1;1H\\x9b31m\\x85\\x7f\\x0dend\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv
