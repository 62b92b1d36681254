// The built-in configuration handed to the framework at start-up.
#include <gtest/gtest.h>

#include <set>

#include "src/shell/config.h"
#include "updater/updater.h"

namespace orv {
namespace {

// The key set must equal the listed set exactly, so adding or removing a bundled file means
// updating this list. Every asset must also have a nonzero size.
TEST(BuiltInConfiguration, NamesVersionAssetsAndPermissions) {
  fw::Context ctx = build_context();
  EXPECT_EQ(ctx.product_name, "Orvanel");
  EXPECT_EQ(ctx.version, "0.4.1");
  EXPECT_FALSE(ctx.identifier.empty());
  EXPECT_FALSE(ctx.window_icon_png.empty());

  // Collecting the keys into a set makes the comparison ignore the order of ctx.assets.
  std::set<std::string> keys;
  for (const auto& a : ctx.assets) {
    EXPECT_GT(a.size, 0u) << a.key;
    keys.insert(std::string(a.key));
  }
  EXPECT_EQ(keys, (std::set<std::string>{"/index.html", "/kelvo-mark.png", "/console/index.html",
                                         "/console/console.js", "/console/console.css", "/console/vendor/xterm.js",
                                         "/console/vendor/xterm.css", "/console/vendor/addon-fit.js",
                                         "/console/vendor/XTERM-LICENSE"}));

  // The core set for local pages of the two windows, and nothing else: no
  // link-opener or updater permission anywhere.
  ASSERT_EQ(ctx.capabilities.size(), 1u);
  // One capability covers both windows. Its permission list must be exactly the core default set.
  const auto& cap = ctx.capabilities[0];
  EXPECT_EQ(cap.windows, (std::vector<std::string>{"main", "console"}));
  EXPECT_TRUE(cap.local_only);
  EXPECT_EQ(cap.permissions, std::vector<std::string>{"core:default"});
}

// Reads the built-in updater block through the same reader the updater uses. If the block is
// rejected, the reader's error text is printed.
TEST(BuiltInConfiguration, UpdaterSettingsAreUsable) {
  auto s = read_updater_settings(build_context().plugins["updater"]);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s->endpoints.size(), 1u);
  EXPECT_TRUE(s->endpoints[0].starts_with("https://"));
  EXPECT_TRUE(s->endpoints[0].ends_with("/download/windows/latest.json"));
  // The public key text is checked only by its length.
  EXPECT_EQ(s->pubkey.size(), 152u);
  EXPECT_TRUE(s->require_signed_version);
  EXPECT_EQ(s->install_mode, "passive");
}

// Each text lacks one thing the reader requires: endpoints that are absent, empty, not https or
// not strings; a pubkey that is absent or empty; or an object at the top.
TEST(UpdaterSettings, RefusesWhatTheUpdaterCannotUse) {
  const char* bad[] = {
      R"({"pubkey":"k"})",
      R"({"endpoints":[],"pubkey":"k"})",
      R"({"endpoints":["http://example.com/latest.json"],"pubkey":"k"})",
      R"({"endpoints":[1],"pubkey":"k"})",
      R"({"endpoints":["https://example.com/latest.json"]})",
      R"({"endpoints":["https://example.com/latest.json"],"pubkey":""})",
      R"([])",
  };
  for (const char* text : bad) EXPECT_FALSE(read_updater_settings(nlohmann::json::parse(text)).ok()) << text;
}

}  // namespace
}  // namespace orv
