// console_has_secret and console_forget_all against a real gnome-keyring
// of the test's own (a private session bus), so the sweep over the whole
// store sees only this test's items. Secrets are compared, never printed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "console-core/audit.h"
#include "console-core/creds.h"
#include "tests/support/private_keyring.h"
#include "tests/support/recording_host.h"
#include "tests/support/stores_files.h"

namespace orv {
namespace {

using nlohmann::json;
using test::read_bytes;

// The pointer is kept only so that registration runs during static initialisation; gtest then sets
// up the private keyring before the first test and tears it down after the last.
[[maybe_unused]] const auto* const keyring = ::testing::AddGlobalTestEnvironment(new test::PrivateKeyring);

// Saves the fixed secret "s3cret" straight through a credential entry, so the console's index
// never learns the name. A failing ASSERT here returns only from this helper, and the calling test
// goes on.
void store(const std::string& name, std::string_view service = credential_service_name()) {
  auto entry = credential_entry(name, service);
  ASSERT_TRUE(entry) << entry.error().text;
  auto stored = entry->set_secret("s3cret");
  ASSERT_TRUE(stored) << stored.error().text;
}

// True only when the read succeeds and finds a secret. A read error is recorded as a test failure
// and counts as not stored.
bool stored(const std::string& name, std::string_view service = credential_service_name()) {
  auto secret = read_secret(name, service);
  EXPECT_TRUE(secret) << secret.error();
  return secret && secret->has_value();
}

class CredentialCommands : public ::testing::Test {
 protected:
  // The keyring is this process's alone; each test starts with it empty.
  void SetUp() override {
    // Every target the service enumerates is removed. Delete results are discarded; only the
    // enumeration itself must succeed.
    auto targets = enumerate_credential_targets(credential_service_name());
    ASSERT_TRUE(targets) << targets.error().text;
    for (const auto& t : *targets) (void)delete_credential_target(t);
  }

  // Members are initialised in declaration order: the store folder must exist before the console
  // built on its path, and the console before the host that wraps it.
  test::StoreDir dir;
  std::shared_ptr<Console> console = test::make_test_console(dir.path());
  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>(console);

  test::CallOutcome call(std::string name, json args = json::object()) {
    auto out = test::invoke(host, std::move(name), std::move(args));
    EXPECT_TRUE(out.handled && out.replied);
    return out;
  }
  // A failed command is recorded, and get<bool> throws if the reply value is not a boolean.
  bool has(std::string kind, std::string user, std::string host_name, std::uint16_t port, std::string key) {
    auto out = call("console_has_secret",
                    {{"kind", kind}, {"username", user}, {"host", host_name}, {"port", port}, {"keyPath", key}});
    EXPECT_TRUE(out.ok) << out.error;
    return out.value.get<bool>();
  }
  // Sets the in-memory index and writes the same names to the index file, so the two agree before
  // the command runs.
  void index(CredentialIndex names) {
    console->credential_index = std::move(names);
    ASSERT_TRUE(write_credential_index(console->credential_index_path, console->credential_index));
  }
};

TEST_F(CredentialCommands, HasSecretBuildsTheNameFromTheArgumentsAsReceived) {
  // Saved outside the index: found all the same.
  store(password_credential_name("Admin", "switch1", 22));
  // The leading blank belongs to the key path and is kept in the name; the lookups below never
  // trim it.
  store(passphrase_credential_name(" /keys/core"));
  // The host's letter case does not matter: "Switch1" and, below, "SWITCH1" both find the item
  // saved under "switch1".
  EXPECT_TRUE(has("password", "Admin", "Switch1", 22, ""));
  // An empty kind is looked up as a password, so the key path plays no part.
  EXPECT_TRUE(has("", "Admin", "SWITCH1", 22, "/keys/core"));
  EXPECT_TRUE(has("Key", "Admin", "switch1", 22, " /keys/core"));  // not "key": the password name
  // The user name's letter case does matter.
  EXPECT_FALSE(has("password", "admin", "switch1", 22, ""));
  // A trailing blank on the host is kept and yields another name.
  EXPECT_FALSE(has("password", "Admin", "switch1 ", 22, ""));
  // Port 0 is just another port, not a wildcard.
  EXPECT_FALSE(has("password", "Admin", "switch1", 0, ""));
  // For "key" only the key path counts; the empty user, host and port still find the passphrase.
  EXPECT_TRUE(has("key", "", "", 0, " /keys/core"));
  // Without its leading blank the key path names no saved passphrase.
  EXPECT_FALSE(has("key", "Admin", "switch1", 22, "/keys/core"));
  // A name the store refuses (too long) reads as false.
  EXPECT_FALSE(has("key", "", "", 0, std::string(600, 'k')));
  // So does one it cannot hold whole: cut at its NUL it would name the
  // secret of /keys/core.
  EXPECT_FALSE(has("key", "", "", 0, std::string(" /keys/core.") + credential_service_name() + std::string(1, '\0')));
  // has_secret reads only the store. It neither reads nor creates the index file.
  EXPECT_FALSE(std::filesystem::exists(console->credential_index_path));
}

TEST_F(CredentialCommands, ForgetAllWithNothingSaved) {
  auto out = call("console_forget_all");
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.value, 0);
  // Even with nothing to remove, the index is written out as an empty list.
  EXPECT_EQ(read_bytes(console->credential_index_path), "[]");
  // The audit entry is posted asynchronously, so the test waits up to 20 s for it before reading
  // the log.
  EXPECT_TRUE(wait_for_posted_audit(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  const auto log = read_audit(console->audit->path);
  ASSERT_EQ(log.size(), 1u);
  // The timestamp is copied from the entry itself, since it cannot be known in advance.
  EXPECT_EQ(log[0], (AuditEntry{log[0].at, "forget_all", "credentials", "", std::nullopt, std::nullopt,
                                "0 saved credentials removed from Windows Credential Manager"}));
}

// The count is the two indexed names plus the one unindexed item found by the sweep: 2 + 1 = 3.
// The indexed name that was never saved still counts, and the name that is both indexed and saved
// counts once.
TEST_F(CredentialCommands, ForgetAllCountsIndexedNamesAndSweepsTheRest) {
  const std::string kept_name = "ssh-password:a@h:22";
  const std::string gone_name = "ssh-password:b@h:22";
  const std::string unindexed = "key-passphrase:/k";
  store(kept_name);
  store(unindexed);
  index({kept_name, gone_name});
  // Not the console's: another letter case of the service, and an item of
  // another program whose target has the console's ending.
  std::string other_case = credential_service_name();
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (auto& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  store("x", other_case);
  // This target has the console's ending but carries another program's attributes, so the sweep
  // must leave it in place.
  const std::string foreign_target = "y." + credential_service_name();
  // secret-tool reads the secret from stdin; printf %s writes it without a trailing newline.
  ASSERT_EQ(std::system(("printf %s other | secret-tool store --label=other target '" + foreign_target +
                         "' app other-program")
                            .c_str()),
            0);

  auto out = call("console_forget_all");
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.value, 3);
  EXPECT_FALSE(stored(kept_name));
  EXPECT_FALSE(stored(unindexed));
  EXPECT_TRUE(stored("x", other_case));
  EXPECT_EQ(std::system(("secret-tool lookup target '" + foreign_target + "' app other-program >/dev/null").c_str()),
            0);
  EXPECT_EQ(read_bytes(console->credential_index_path), "[]");
  EXPECT_TRUE(console->credential_index.empty());
  EXPECT_TRUE(wait_for_posted_audit(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  const auto log = read_audit(console->audit->path);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].note, "3 saved credentials removed from Windows Credential Manager");
}

// The second name, at 602 characters, exceeds the store's 513-character limit for the user
// attribute. Removal goes in index order, so the first name is gone, the third is untouched, and
// neither the index nor the audit log changes.
TEST_F(CredentialCommands, ForgetAllStopsAtAStoreFailure) {
  const std::string first = "a-first";
  const std::string second = "b-" + std::string(600, 'x');  // longer than the store takes
  const std::string third = "c-third";
  store(first);
  store(third);
  index({first, second, third});
  const std::string index_file = read_bytes(console->credential_index_path);
  // The log is seeded with one line, so an unchanged file shows that nothing was appended.
  test::write_bytes(console->audit->path, "{\"at\":\"1\",\"action\":\"a\",\"kind\":\"k\",\"target\":\"t\"}\n");
  const std::string log_file = read_bytes(console->audit->path);

  auto out = call("console_forget_all");
  EXPECT_FALSE(out.ok);
  // The store's own error text reaches the caller unchanged.
  EXPECT_EQ(out.error, "Attribute 'user' is longer than platform limit of 513 chars");
  EXPECT_FALSE(stored(first));
  EXPECT_TRUE(stored(third));
  EXPECT_EQ(read_bytes(console->credential_index_path), index_file);
  EXPECT_EQ(console->credential_index.size(), 3u);
  EXPECT_EQ(read_bytes(console->audit->path), log_file);
}

}  // namespace
}  // namespace orv
