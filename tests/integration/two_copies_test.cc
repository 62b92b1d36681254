// Two copies of the program on one data folder, as a second start of the
// program makes: two real processes (store_copy) saving profiles, pins and
// saved secrets' names into the same files at the same moment. No save may
// fail or be lost, and no temporary file may be left behind.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "console-core/creds.h"
#include "console-core/known_hosts.h"
#include "console-core/profiles.h"
#include "tests/support/private_keyring.h"
#include "tests/support/stores_files.h"

extern char** environ;

namespace orv {
namespace {

[[maybe_unused]] const auto* const keyring = ::testing::AddGlobalTestEnvironment(new test::PrivateKeyring);

pid_t spawn_copy(const std::filesystem::path& dir, const std::string& name, const std::string& service) {
  const std::string program = ORV_STORE_COPY;
  std::vector<std::string> args = {program, dir.string(), name, service};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

TEST(TwoCopies, SavesOfTwoProcessesOnOneDataFolderAreAllKept) {
  test::StoreDir dir;
  const std::string service = "orvtest." + std::to_string(::getpid()) + ".copies.console";
  const pid_t a = spawn_copy(dir.path(), "a", service);
  const pid_t b = spawn_copy(dir.path(), "b", service);
  // Both are waiting for this: their saves start together.
  test::write_bytes(dir / "go", "");
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a copy reported failures (above)";
  }

  std::set<std::string> profiles, expected_profiles;
  for (const auto& p : read_profiles(dir / "profiles.json")) profiles.insert(p.name);
  std::set<std::string> pins, expected_pins;
  for (const auto& [key, pin] : load_known_hosts(dir / "known_hosts.json")) pins.insert(key);
  CredentialIndex expected_names;
  for (const std::string copy : {"a", "b"}) {
    for (int i = 0; i < 150; ++i) expected_profiles.insert(copy + "-" + std::to_string(i));
    for (int i = 0; i < 10; ++i) expected_pins.insert(copy + "-host-" + std::to_string(i));
    for (int i = 0; i < 59; ++i) expected_names.insert(password_credential_name(copy, "h" + std::to_string(i), 22));
  }
  EXPECT_EQ(profiles, expected_profiles);
  EXPECT_EQ(pins, expected_pins);
  EXPECT_EQ(load_credential_index(dir / "credential-index.json"), expected_names);
  EXPECT_EQ(test::folder_listing(dir.path()),
            "audit.jsonl credential-index.json credential-index.json.lock go known_hosts.json known_hosts.json.lock "
            "profiles.json profiles.json.lock");

  auto targets = enumerate_credential_targets(service);
  ASSERT_TRUE(targets) << targets.error().text;
  for (const auto& t : *targets)
    if (t.ends_with("." + service)) (void)delete_credential_target(t);
}

}  // namespace
}  // namespace orv
