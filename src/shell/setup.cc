/*
 * Sets the application up once the framework has built it. It resolves the console's file paths,
 * creates and registers the shared Console state, opens the main window with its navigation and
 * page-load hooks, opens or focuses the console window when asked, then starts the update task.
 * Both windows get policy actions that open external addresses with the system and run
 * install-and-restart on a detached thread.
 */
#include "src/shell/setup.h"

#include <iostream>
#include <thread>

#include "console-core/creds.h"
#include "console-core/known_hosts.h"
#include "settings.h"
#include "src/console/console_state.h"
#include "src/shell/config.h"
#include "src/shell/policies.h"
#include "src/shell/update.h"

namespace orv {

ConsolePaths resolve_console_paths(const std::optional<std::filesystem::path>& app_data,
                                   const std::optional<std::filesystem::path>& documents,
                                   const std::filesystem::path& temp) {
  ConsolePaths p;
  // Without an app-data folder the data lives under the temporary folder; a temp of /tmp gives
  // /tmp/kelvo-it/console.
  p.data_dir = (app_data ? *app_data : temp / "kelvo-it") / "console";
  // Session logs go under the documents folder when it is known, else inside the data folder
  // itself.
  std::filesystem::path log_base = documents ? *documents : p.data_dir;
  p.known_hosts = p.data_dir / "known_hosts.json";
  p.credential_index = p.data_dir / "credential-index.json";
  p.profiles = p.data_dir / "profiles.json";
  p.audit = p.data_dir / "audit.jsonl";
  p.logs_dir = log_base / "KELVO Console Logs";
  return p;
}

bool wants_console_window(const std::vector<std::string>& args) {
  // Index 0 is the program path and is skipped.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--console") return true;
  return false;
}

namespace {

PolicyActions policy_actions(const fw::App& app) {
  PolicyActions a;
  a.open_external = [app](const std::string& url) { (void)app.open_with_system(url); };
  // The thread gets its own copy of the app, so the install runs apart from the navigation
  // callback that triggered it.
  a.start_install_and_restart = [app] { std::thread(install_and_restart, app).detach(); };
  return a;
}

}  // namespace

void on_main_page_load(const fw::App& app, const fw::Webview& view, fw::PageLoadEvent event) {
  if (event == fw::PageLoadEvent::Finished) inject_update_toast(app);
}

fw::WindowSettings main_window_settings(const fw::App& app) {
  fw::WindowSettings w;
  w.label = "main";
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1280;
  w.height = 800;
  w.min_width = 960;
  w.min_height = 600;
  w.center = true;
  auto actions = policy_actions(app);
  // Copied into the navigation callback so that the policy keeps its own host string.
  std::string maker_host = settings::kMakerHost;
  w.on_navigation = [actions, maker_host](const fw::Url& url) {
    return main_navigation_policy(url, maker_host, actions);
  };
  w.on_new_window = [actions](const fw::Url& url, const fw::WindowFeatures& f) {
    return new_window_policy(url, f, actions);
  };
  w.on_page_load = [app](const fw::Webview& view, fw::PageLoadEvent ev) { on_main_page_load(app, view, ev); };
  return w;
}

fw::WindowSettings console_window_settings(const fw::App& app) {
  fw::WindowSettings w;
  w.label = "console";
  w.url = "console/index.html";
  w.title = "Orvanel Console (Beta)";
  w.width = 1240;
  w.height = 800;
  w.min_width = 900;
  w.min_height = 600;
  auto actions = policy_actions(app);
  w.on_navigation = [actions](const fw::Url& url) { return console_navigation_policy(url, actions); };
  return w;
}

Result<void> setup_app(fw::App& app) {
  ConsolePaths paths = resolve_console_paths(app.app_data_dir(), app.document_dir(), app.temp_dir());

  // The Console must be managed before any window can call a console command, because
  // AppConsoleHost::console fetches it from the app's state.
  auto console = std::make_shared<Console>();
  console->logs = std::make_shared<SessionLogs>();
  console->known_hosts = open_known_hosts(paths.known_hosts);
  console->credential_index_path = paths.credential_index;
  console->credential_index = load_credential_index(paths.credential_index);
  console->profiles_path = paths.profiles;
  console->audit = std::make_shared<const AuditLog>(AuditLog{paths.audit, 2000});
  console->logs_dir = paths.logs_dir;
  app.manage(console);

  auto main = app.create_window(main_window_settings(app));
  // Failing to create the main window fails setup, whereas a console window failure is only
  // printed.
  if (!main) return Result<void>::fail(main.error());

  if (wants_console_window(app.args())) {
    // An existing console window is focused rather than a second one being created.
    if (auto existing = app.get_window("console")) {
      (void)existing->set_focus();
    } else if (auto created = app.create_window(console_window_settings(app)); !created) {
      std::cerr << "console window: " << created.error() << std::endl;
    }
  }
  // Reached only when the main window exists.
  start_update_task(app);
  return {};
}

}  // namespace orv
