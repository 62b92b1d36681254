#include <gtest/gtest.h>

#include <map>
#include <set>

#include "framework/permissions.h"

namespace {

// The extra definitions are appended after the core ones, and the result is built from both lists
// together.
fw::Permissions build(std::vector<fw::Capability> caps, std::vector<fw::PermissionDef> extra = {}) {
  auto defs = fw::core_permission_defs();
  defs.insert(defs.end(), extra.begin(), extra.end());
  auto p = fw::Permissions::build(caps, defs);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  // On failure the error is recorded and an empty Permissions is returned, so the test can go on
  // to its checks.
  return p.ok() ? std::move(*p) : fw::Permissions();
}

struct CheckCase {
  const char* label;
  const char* origin;
  const char* command;
  bool allowed;
};

TEST(Permissions, AllowListPerWindowAndOrigin) {
  auto p = build({
      {"windows", {"main", "console"}, true, {"core:default"}},
      {"remote", {"remote"}, false, {"core:app:default"}},
      {"links", {"links"}, true, {"opener:default"}},
  }, {{"opener:allow-open-url", {"plugin:opener|open_url"}, {}},
      {"opener:default", {}, {"opener:allow-open-url"}}});
  // Each case is a window label, an origin, a command and whether the command should be allowed.
  const CheckCase cases[] = {
      {"console", "app://localhost", "plugin:event|listen", true},
      {"main", "app://localhost", "plugin:app|version", true},
      {"main", "app://localhost", "plugin:window|title", true},
      {"main", "app://localhost", "plugin:menu|set_as_app_menu", true},
      // Only the framework's own origin is local.
      {"main", "https://app.kelvo.example", "plugin:event|listen", false},
      {"main", "http://localhost:1420", "plugin:app|version", false},
      {"main", "https://localhost", "plugin:app|version", false},
      {"main", "null", "plugin:app|version", false},
      // Nothing outside the granted set, and labels match exactly.
      {"main", "app://localhost", "plugin:opener|open_url", false},
      {"main", "app://localhost", "plugin:updater|check", false},
      {"main", "app://localhost", "plugin:event|listen ", false},
      {"main", "app://localhost", "plugin:event|Listen", false},
      {"Main", "app://localhost", "plugin:event|listen", false},
      {"other", "app://localhost", "plugin:event|listen", false},
      // A capability that is not local-only holds for any origin, and
      // only for its own permissions.
      {"remote", "https://x.example", "plugin:app|version", true},
      {"remote", "https://x.example", "plugin:event|listen", false},
      // Includes are followed.
      {"links", "app://localhost", "plugin:opener|open_url", true},
      {"links", "https://x.example", "plugin:opener|open_url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.origin + " " + c.command);
    auto r = p.check(c.label, c.origin, c.command);
    EXPECT_EQ(r.ok(), c.allowed);
    if (!r.ok()) {
      // A refusal names the command, the window label in quotes and the origin.
      EXPECT_EQ(r.error(), std::string(c.command) + " not allowed on window \"" + c.label + "\" for origin " +
                               c.origin);
    }
  }
}

// Each core group's default grants the listed number of distinct commands, all prefixed
// "plugin:<group>|".
TEST(Permissions, DefaultCoreSetHasEveryGroup) {
  const std::map<std::string, std::size_t> sizes = {
      {"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
      {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
  };
  auto defs = fw::core_permission_defs();
  std::map<std::string, const fw::PermissionDef*> by_id;
  for (const auto& d : defs) by_id[d.identifier] = &d;
  ASSERT_TRUE(by_id.count("core:default"));
  std::set<std::string> all;
  for (const auto& [group, size] : sizes) {
    SCOPED_TRACE(group);
    auto it = by_id.find("core:" + group + ":default");
    ASSERT_NE(it, by_id.end());
    // A set is used so that duplicates in a definition do not inflate the count.
    std::set<std::string> unique(it->second->commands.begin(), it->second->commands.end());
    EXPECT_EQ(unique.size(), size);
    // rfind with position 0 is a starts-with test.
    for (const auto& c : unique) EXPECT_EQ(c.rfind("plugin:" + group + "|", 0), 0u) << c;
    all.insert(unique.begin(), unique.end());
  }
  // 8+4+5+22+8+1+12+4+28 = 92, so no command is counted in two groups.
  EXPECT_EQ(all.size(), 92u);
  // "core:default" grants exactly that set.
  auto p = build({{"w", {"w"}, true, {"core:default"}}});
  // core:default must allow every command from the group defaults, including the event and app
  // commands listed below.
  for (const auto& c : all) EXPECT_TRUE(p.check("w", "app://localhost", c).ok()) << c;
  for (const char* c : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
                        "plugin:app|name", "plugin:app|version"})
    EXPECT_TRUE(all.count(c)) << c;
}

// The configured core:app:default replaces the core one, so app|name is allowed but app|version is
// not, while the other groups that core:default brings in are unaffected.
TEST(Permissions, DefinitionsOfTheConfigurationReplaceOnesOfTheSameName) {
  auto p = build({{"w", {"w"}, true, {"core:default"}}}, {{"core:app:default", {"plugin:app|name"}, {}}});
  EXPECT_TRUE(p.check("w", "app://localhost", "plugin:app|name").ok());
  EXPECT_FALSE(p.check("w", "app://localhost", "plugin:app|version").ok());
  EXPECT_TRUE(p.check("w", "app://localhost", "plugin:event|listen").ok());
}

// An unknown id is reported against the capability even when only a definition refers to it; the
// cycle a → b → a is reported at a.
TEST(Permissions, BuildFailsForUnknownOrCyclicPermissions) {
  struct Case {
    std::vector<fw::Capability> caps;
    std::vector<fw::PermissionDef> defs;
    const char* error;
  };
  const Case cases[] = {
      {{{"cap", {"main"}, true, {"core:nothing"}}}, {}, "unknown permission `core:nothing` in capability `cap`"},
      {{{"cap", {"main"}, true, {"a"}}}, {{"a", {}, {"b"}}}, "unknown permission `b` in capability `cap`"},
      {{{"cap", {"main"}, true, {"a"}}}, {{"a", {"x"}, {"b"}}, {"b", {}, {"a"}}}, "permission `a` includes itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto defs = fw::core_permission_defs();
    defs.insert(defs.end(), c.defs.begin(), c.defs.end());
    auto p = fw::Permissions::build(c.caps, defs);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), c.error);
  }
  // An include reached twice without a cycle is fine.
  auto defs = fw::core_permission_defs();
  // "both" reaches core:app:default directly and again through core:default, and the capability
  // also lists core:default; these repeats are not treated as a cycle.
  defs.push_back({"both", {}, {"core:app:default", "core:default"}});
  EXPECT_TRUE(fw::Permissions::build({{"cap", {"main"}, true, {"both", "core:default"}}}, defs).ok());
}

}  // namespace
