// The console commands while the desktop's secret store is unlucky: its
// daemon stopped (it takes in calls and answers none), resumed, killed and
// started again by the bus with the login keyring locked, or an item
// removed by another client while a connect reads it. Each test process
// has a keyring daemon of its own on a private bus (test::PrivateKeyring),
// so stopping it holds up no other test. Secrets are compared, never
// printed.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "console-core/audit.h"
#include "console-core/creds.h"
#include "tests/support/private_keyring.h"
#include "tests/support/recording_host.h"
#include "tests/support/stores_files.h"
#include "tests/support/telnet_peer.h"

namespace orv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kLocked = "Couldn't access platform secure storage: the secret store is locked";

auto* const keyring =
    static_cast<test::PrivateKeyring*>(::testing::AddGlobalTestEnvironment(new test::PrivateKeyring));

// Polls `done` for up to `limit`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class SecretStore : public ::testing::Test {
 protected:
  test::StoreDir dir;
  std::shared_ptr<Console> console = test::make_test_console(dir.path());
  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>(console);
  // Nothing listens here: a session that does start ends at once.
  const std::uint16_t port = test::free_loopback_port();

  json ssh(const std::string& user, const std::string& password = "", bool save = false) const {
    return {{"kind", "ssh"}, {"host", "127.0.0.1"},  {"port", port},
            {"username", user}, {"password", password}, {"saveSecret", save}};
  }
  std::string name_of(const std::string& user) const { return password_credential_name(user, "127.0.0.1", port); }
  test::PendingCall start(std::string command, json args = json::object()) {
    return test::start_call(host, std::move(command), std::move(args));
  }
  test::CallOutcome call(std::string command, json args = json::object()) {
    return start(std::move(command), std::move(args)).wait();
  }
  test::CallOutcome connect(json req) { return call("console_connect", {{"req", std::move(req)}}); }
  // Saved as the page saves one: typed, with Save ticked.
  void save(const std::string& user, const std::string& password) {
    auto out = connect(ssh(user, password, true));
    ASSERT_TRUE(out.ok) << out.error;
  }
  bool has_secret(const std::string& user) {
    auto out = call("console_has_secret",
                    {{"kind", "password"}, {"username", user}, {"host", "127.0.0.1"}, {"port", port}, {"keyPath", ""}});
    EXPECT_TRUE(out.ok) << out.error;
    return out.ok && out.value == true;
  }
  bool holds(const std::string& user, const std::string& password) {
    auto secret = read_secret(name_of(user));
    return secret && *secret == std::optional<std::string>(password);
  }
};

TEST_F(SecretStore, StalledLookupsHoldUpOnlyTheConnectsThatNeedThem) {
  save("u", "pw");
  test::SecretServiceCalls calls;
  keyring->stop_daemon();
  // Four connects that read the saved password, as many as the blocking
  // pool has threads.
  std::vector<test::PendingCall> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(start("console_connect", {{"req", ssh("u")}}));
  ASSERT_TRUE(calls.wait_for("SearchItems", 4));

  // Work that needs no secret answers while they wait, well before the
  // store's 25 s time limit could free anything.
  test::TelnetPeer peer;
  struct Case {
    const char* what;
    test::PendingCall call;
  };
  Case unrelated[] = {
      {"telnet connect",
       start("console_connect", {{"req", {{"kind", "telnet"}, {"host", "127.0.0.1"}, {"port", peer.port()}}}})},
      {"ssh connect with a typed password", start("console_connect", {{"req", ssh("v", "typed")}})},
      {"port listing", start("console_ports")},
      {"profile save", start("console_profile_save", {{"profile", {{"id", ""}, {"name", "core"}, {"kind", "ssh"}, {"host", "10.0.0.1"}, {"port", 22}, {"username", "admin"}, {"auth", "password"}}}})},
  };
  for (const auto& c : unrelated) {
    auto out = c.call.wait(15s);
    EXPECT_TRUE(out.replied) << c.what << " waited for the stalled secret store";
    EXPECT_TRUE(out.ok) << c.what << ": " << out.error;
  }
  for (const auto& w : waiting) EXPECT_FALSE(w.replied()) << "a connect read the saved password from a stopped store";

  keyring->resume_daemon();
  for (const auto& w : waiting) {
    auto out = w.wait(20s);
    EXPECT_TRUE(out.ok) << "once the store answers, a waiting connect starts its session: " << out.error;
  }
}

TEST_F(SecretStore, LockedStoreIsNeitherEmptyNorForgotten) {
  // Saved, as by an earlier run of the program, before this process asked
  // the store anything; then the daemon ends and the bus starts it again
  // on the next call, with the login keyring locked and no prompt that
  // could unlock it.
  for (const auto& [user, password] : {std::pair{"a", "pw-a"}, std::pair{"b", "pw-b"}}) {
    const std::string name = name_of(user);
    ASSERT_EQ(std::system(("printf %s " + std::string(password) + " | secret-tool store --label=x service '" +
                           credential_service_name() + "' target '" + name + "." + credential_service_name() +
                           "' user '" + name + "' xdg:schema org.orvanel.GenericCredential")
                              .c_str()),
              0);
  }
  console->credential_index = {name_of("a"), name_of("b")};
  ASSERT_TRUE(write_credential_index(console->credential_index_path, console->credential_index));
  const std::string index_file = test::read_bytes(console->credential_index_path);
  keyring->kill_daemon();

  auto read = connect(ssh("a"));
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.error, kLocked) << "a locked store is not one with nothing saved";
  EXPECT_TRUE(has_secret("a")) << "the hint sees a saved password in a locked store";
  EXPECT_FALSE(has_secret("c"));

  auto forget = call("console_forget_all");
  EXPECT_FALSE(forget.ok) << "forget_all replied " << forget.value.dump();
  EXPECT_EQ(forget.error, kLocked);
  EXPECT_EQ(test::read_bytes(console->credential_index_path), index_file);
  EXPECT_EQ(console->credential_index, (CredentialIndex{name_of("a"), name_of("b")}));
  EXPECT_TRUE(read_audit(console->audit->path).empty());

  // Unlocked again by a daemon that replaced the locked one under this
  // process's connection: both secrets are still there, and now go.
  keyring->restart_unlocked();
  EXPECT_TRUE(holds("a", "pw-a"));
  EXPECT_TRUE(holds("b", "pw-b"));
  forget = call("console_forget_all");
  ASSERT_TRUE(forget.ok) << forget.error;
  EXPECT_EQ(forget.value, 2);
  EXPECT_EQ(test::read_bytes(console->credential_index_path), "[]");
  EXPECT_FALSE(has_secret("a"));
  EXPECT_FALSE(has_secret("b"));
}

TEST_F(SecretStore, SaveThatTimedOutIsIndexedOnceTheStoreAnswers) {
  EXPECT_FALSE(has_secret("u"));  // the connection to the store is open
  test::SecretServiceCalls calls;
  keyring->stop_daemon();
  auto saving = start("console_connect", {{"req", ssh("u", "pw", true)}});
  ASSERT_TRUE(calls.wait_for("CreateItem", 1));
  // The one wait on the store's own time limit in this test.
  auto out = saving.wait(90s);
  ASSERT_TRUE(out.replied);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "Couldn't access platform secure storage: Timeout was reached");

  // The stopped daemon made the save when it ran again.
  keyring->resume_daemon();
  EXPECT_TRUE(holds("u", "pw"));
  const CredentialIndex listed{name_of("u")};
  EXPECT_TRUE(eventually([&] { return load_credential_index(console->credential_index_path) == listed; }, 30s))
      << "credential-index.json does not list the saved password";
  std::lock_guard lock(console->credential_index_mutex);
  EXPECT_EQ(console->credential_index, CredentialIndex{name_of("u")});
}

TEST_F(SecretStore, SecretRemovedWhileAConnectReadsItReadsAsNone) {
  save("u", "pw");
  const std::string target = name_of("u") + "." + credential_service_name();
  const std::string found = [&] {
    std::string out;
    if (FILE* p = ::popen(("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                           "--method org.freedesktop.Secret.Service.SearchItems \"{'target': '" + target + "'}\"")
                              .c_str(),
                          "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  }();
  const auto at = found.find("'/org/freedesktop/secrets/collection/");
  ASSERT_NE(at, std::string::npos) << found;
  const std::string item_path = found.substr(at + 1, found.find('\'', at + 1) - at - 1);

  test::SecretServiceCalls calls;
  keyring->stop_daemon();
  auto reading = start("console_connect", {{"req", ssh("u")}});
  ASSERT_TRUE(calls.wait_for("SearchItems", 1));
  // Another client removes the item after the search has gone out and
  // before the connect can load what it finds.
  ASSERT_EQ(std::system(("gdbus call --session --dest org.freedesktop.secrets --object-path " + item_path +
                         " --method org.freedesktop.Secret.Item.Delete >/dev/null 2>&1 &")
                            .c_str()),
            0);
  ASSERT_TRUE(calls.wait_for("Delete", 1));
  keyring->resume_daemon();

  auto out = reading.wait(20s);
  ASSERT_TRUE(out.replied);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, no_saved_password_error());
}

}  // namespace
}  // namespace orv
