// Broken and hostile peers: whatever they send, and wherever the
// connection breaks, the attempt ends with one of the error texts or the
// session with a closing reason, within the time limit, and no event
// carries the secret.
#include <gtest/gtest.h>

#include "console-core/ssh.h"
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
    if (expected_prefix) EXPECT_TRUE(text.starts_with(expected_prefix)) << text;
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

}  // namespace
}  // namespace orv
