// Where the console keeps its files, and when the console window opens.
#include <gtest/gtest.h>

#include "src/shell/setup.h"

namespace orv {
namespace {

// When there is no app data folder, data goes into a fixed subfolder of the temporary folder
// argument, "/tmp" here. When there is no documents folder, logs go inside the data folder. The
// two fallbacks are independent, as the four combinations show.
TEST(ConsolePaths, FallBackToTemporaryAndDataFolders) {
  struct Case {
    std::optional<std::filesystem::path> app_data, documents;
    const char* data_dir;
    const char* logs_dir;
  };
  const Case cases[] = {
      {"/home/u/.local/share/id", "/home/u/Documents", "/home/u/.local/share/id/console",
       "/home/u/Documents/KELVO Console Logs"},
      {std::nullopt, "/home/u/Documents", "/tmp/kelvo-it/console", "/home/u/Documents/KELVO Console Logs"},
      {"/data/id", std::nullopt, "/data/id/console", "/data/id/console/KELVO Console Logs"},
      {std::nullopt, std::nullopt, "/tmp/kelvo-it/console", "/tmp/kelvo-it/console/KELVO Console Logs"},
  };
  for (const auto& c : cases) {
    auto p = resolve_console_paths(c.app_data, c.documents, "/tmp");
    EXPECT_EQ(p.data_dir, c.data_dir);
    EXPECT_EQ(p.logs_dir, c.logs_dir);
    // Whichever fallback applies, the four store files always sit directly in data_dir.
    EXPECT_EQ(p.known_hosts, p.data_dir / "known_hosts.json");
    EXPECT_EQ(p.credential_index, p.data_dir / "credential-index.json");
    EXPECT_EQ(p.profiles, p.data_dir / "profiles.json");
    EXPECT_EQ(p.audit, p.data_dir / "audit.jsonl");
  }
}

// Only arguments after args[0] are checked. One of them must equal "--console" exactly. Its
// position and any repeats don't matter, but a different case, a single dash, an added value or
// spaces all fail to match.
TEST(ConsoleSwitch, OnlyTheExactArgumentAfterTheProgramPath) {
  using Args = std::vector<std::string>;
  const std::pair<Args, bool> cases[] = {
      {{"orvanel"}, false},
      {{"orvanel", "--console"}, true},
      {{"orvanel", "--console", "--console"}, true},
      {{"orvanel", "x", "--console"}, true},
      {{"--console"}, false},  // the program path itself is not looked at
      {{"orvanel", "--Console"}, false},
      {{"orvanel", "-console"}, false},
      {{"orvanel", "--console=1"}, false},
      {{"orvanel", " --console"}, false},
      {{"orvanel", "--console "}, false},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(wants_console_window(args), expected);
}

}  // namespace
}  // namespace orv
