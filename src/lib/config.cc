/*
 * Builds the framework configuration: product identity, updater plug-in settings, embedded assets,
 * permission definitions, one capability and the window icon. The core definitions are made once
 * on first use and then shared, and build_context copies them before appending the opener and
 * updater definitions, which no capability grants. Identifiers take the form "core:<name>:default"
 * and commands the form "plugin:<name>|<command>".
 */
#include "src/lib/config.h"

#include "settings.h"

namespace orv {

std::vector<fw::Asset> embedded_assets();        // generated from ui/
std::vector<unsigned char> window_icon_png();  // generated from icons/

namespace {

// Example: group("resources", {"close"}) gives the identifier "core:resources:default" with the
// single command "plugin:resources|close" and no includes.
fw::PermissionDef group(std::string name, std::initializer_list<const char*> commands) {
  fw::PermissionDef def;
  def.identifier = "core:" + name + ":default";
  for (const char* c : commands) def.commands.push_back("plugin:" + name + "|" + c);
  return def;
}

std::vector<fw::PermissionDef> make_core_defs() {
  std::vector<fw::PermissionDef> defs = {
      group("app", {"version", "name", "identifier", "bundle_type", "framework_version",
                    "supports_multiple_windows", "register_listener", "remove_listener"}),
      group("event", {"emit", "emit_to", "listen", "unlisten"}),
      group("image", {"new", "from_bytes", "from_path", "rgba", "size"}),
      group("menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                     "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                     "set_enabled", "set_accelerator", "set_as_windows_menu", "set_as_help_menu", "is_checked",
                     "set_checked", "set_icon"}),
      group("path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                     "is_absolute"}),
      group("resources", {"close"}),
      group("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                     "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
                     "set_icon_with_template"}),
      group("webview", {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}),
      group("window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                       "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                       "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                       "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                       "cursor_position", "theme", "is_always_on_top", "is_always_on_bottom", "is_skip_taskbar",
                       "toggle_maximize"}),
  };
  // The aggregate "core:default" carries no commands of its own; it includes the nine group
  // identifiers in order, and it is the one set the capability grants.
  fw::PermissionDef all;
  all.identifier = "core:default";
  for (const auto& d : defs) all.includes.push_back(d.identifier);
  defs.push_back(std::move(all));
  return defs;
}

}  // namespace

const std::vector<fw::PermissionDef>& core_permission_defs() {
  // A function-local static: initialised once, even under concurrent first calls, then returned by
  // reference.
  static const auto defs = make_core_defs();
  return defs;
}

fw::Context build_context() {
  fw::Context ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(kVersion);
  ctx.identifier = settings::kAppIdentifier;

  // plugins starts as an empty JSON object so that the updater entry becomes one key of it.
  ctx.plugins = nlohmann::json::object();
  ctx.plugins["updater"] = {
      {"endpoints", nlohmann::json::array({settings::kUpdateEndpoint})},
      {"pubkey", settings::kUpdatePubkey},
      {"requireSignedVersion", true},
      {"windows", {{"installMode", "passive"}}},
  };

  ctx.assets = embedded_assets();

  ctx.permission_defs = core_permission_defs();
  ctx.permission_defs.push_back({"opener:default", {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}, {}});
  ctx.permission_defs.push_back({"updater:default",
                                 {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                                  "plugin:updater|download_and_install"},
                                 {}});

  // Both windows get the core set, for pages of the local origin only.
  // Nothing of the link opener or the updater is granted to any window.
  ctx.capabilities.push_back({"default", {"main", "console"}, true, {"core:default"}});

  ctx.window_icon_png = window_icon_png();
  // Only a non-empty setting adds the extra certificate file and the host it is meant for.
  if (*settings::kTestTrustedCert) {
    ctx.test_trusted_cert_file = settings::kTestTrustedCert;
    ctx.test_trusted_host = settings::kMakerHost;
  }
  return ctx;
}

}  // namespace orv
