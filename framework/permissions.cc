/*
 * Resolves permission definitions into per-capability grants and answers whether a window and
 * origin may call a command. build indexes the definitions by identifier, then expands each
 * capability's permissions depth-first through their includes into one flat set of commands,
 * copying the capability's windows and local_only flag into a Grant. check then walks those grants
 * at call time, so no include is followed again after build. core_permission_defs supplies the
 * framework's own definitions, and permission_refusal forms the refusal text that check also
 * returns.
 */
#include "framework/permissions.h"

#include <algorithm>
#include <map>

namespace fw {
namespace {

// A core group: each command becomes "plugin:<name>|<command>" in the group's default permission.
struct Group {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// The default core set. Only some of these have an implementation; the
// others are permitted but answer that they are not implemented.
const std::vector<Group>& core_groups() {
  // A function-local static, built once on first call and shared by every later call.
  static const std::vector<Group> groups = {
      {"app",
       {"version", "name", "identifier", "bundle_type", "framework_version", "supports_multiple_windows",
        "register_listener", "remove_listener"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",       "append",    "prepend",       "insert",       "remove",           "remove_at",
        "items",     "get",       "popup",         "create_default", "set_as_app_menu", "set_as_window_menu",
        "text",      "set_text",  "is_enabled",    "set_enabled",  "set_accelerator",  "set_as_windows_menu",
        "set_as_help_menu", "is_checked", "set_checked", "set_icon"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click", "set_icon_from_path"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
        "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
        "theme", "is_always_on_top", "is_visible_on_all_workspaces", "is_content_protected",
        "toggle_maximize"}},
  };
  return groups;
}

}  // namespace

// Example: group "event" yields "core:event:default" with "plugin:event|listen" and its siblings;
// "core:default" holds no commands itself, only includes each group's default, and is appended
// last.
std::vector<PermissionDef> core_permission_defs() {
  std::vector<PermissionDef> defs;
  PermissionDef all{"core:default", {}, {}};
  for (const auto& g : core_groups()) {
    PermissionDef def{"core:" + std::string(g.name) + ":default", {}, {}};
    for (auto c : g.commands) def.commands.push_back("plugin:" + std::string(g.name) + "|" + std::string(c));
    all.includes.push_back(def.identifier);
    defs.push_back(std::move(def));
  }
  defs.push_back(std::move(all));
  return defs;
}

std::string permission_refusal(std::string_view command, std::string_view label, std::string_view origin) {
  return std::string(command) + " not allowed on window \"" + std::string(label) + "\" for origin " +
         std::string(origin);
}

Result<Permissions> Permissions::build(const std::vector<Capability>& capabilities,
                                       const std::vector<PermissionDef>& defs) {
  // The pointers refer into `defs`, so they are only used while build runs.
  std::map<std::string, const PermissionDef*, std::less<>> by_id;
  for (const auto& d : defs) by_id[d.identifier] = &d;  // a later definition replaces an earlier one

  Permissions out;
  for (const auto& cap : capabilities) {
    // Every capability yields exactly one grant, even one that lists no permissions.
    Grant grant{cap.windows, cap.local_only, {}};
    std::string failure;
    // Depth-first expansion; `path` holds the includes being expanded so a
    // cycle is reported instead of recursing forever.
    std::vector<std::string> path;
    // Unlike `path`, `done` keeps ids fully expanded in this capability, so a permission reached
    // through two includes is expanded once and is not taken for a cycle.
    std::set<std::string> done;
    // A generic lambda that receives itself in order to recurse; it returns false after setting
    // `failure`.
    auto expand = [&](auto&& self, const std::string& id) -> bool {
      // Checked before `done`, since an id enters `done` only after its own includes have all
      // expanded.
      if (std::find(path.begin(), path.end(), id) != path.end()) {
        failure = "permission `" + id + "` includes itself";
        return false;
      }
      if (done.count(id)) return true;
      auto it = by_id.find(id);
      if (it == by_id.end()) {
        failure = "unknown permission `" + id + "` in capability `" + cap.identifier + "`";
        return false;
      }
      path.push_back(id);
      for (const auto& c : it->second->commands) grant.commands.insert(c);
      for (const auto& inc : it->second->includes)
        if (!self(self, inc)) return false;
      path.pop_back();
      done.insert(id);
      return true;
    };
    // The first failure ends the whole build, and the grants made so far are discarded.
    for (const auto& p : cap.permissions)
      if (!expand(expand, p)) return Result<Permissions>::fail(failure);
    out.grants_.push_back(std::move(grant));
  }
  return out;
}

Result<void> Permissions::check(std::string_view label, std::string_view origin, std::string_view command) const {
  // Only an exact match with kLocalOrigin counts as local.
  const bool local = origin == kLocalOrigin;
  for (const auto& g : grants_) {
    if (g.local_only && !local) continue;
    // Window labels are compared exactly, with no pattern matching.
    if (std::find(g.windows.begin(), g.windows.end(), label) == g.windows.end()) continue;
    // Any one grant that covers the window, origin and command is enough; with no grants at all,
    // every call is refused.
    if (g.commands.find(command) != g.commands.end()) return {};
  }
  return Result<void>::fail(permission_refusal(command, label, origin));
}

}  // namespace fw
