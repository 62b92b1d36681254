/*
 * Updates the program in the background. A coroutine loop on the async runtime runs one update
 * cycle per interval on the blocking pool; each cycle checks, downloads into the shared Pending
 * slot and asks the main window to show a restart notice. The downloaded update waits in Pending
 * until the notice's Restart button (install_and_restart) or the app's exit (apply_pending_update
 * without restart) takes it out and installs it. Pending's mutex guards the slot and the count of
 * installs under way, and its condition variable lets the exit path wait for an install that has
 * started. Failures are written as single lines to standard error.
 */
#include "src/shell/update.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async_runtime.h"
#include "settings.h"
#include "src/shell/policies.h"

namespace orv {

// Returns only the held update's version, or none when the slot is empty.
std::optional<std::string> Pending::version() {
  std::lock_guard lock(mutex);
  if (!slot) return std::nullopt;
  return slot->first.version;
}

namespace {

void write_line(const std::string& line) {
  // One write per line: lines of several threads never interleave.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Flushed at once so that the line is out even if the process ends right after.
  std::fflush(stderr);
}

Result<Updater> build_program_updater(const fw::App& app) {
  auto settings = program_updater_settings(app);
  if (!settings) return Result<Updater>::fail(settings.error());
  // The callback given to the updater flushes all C output streams.
  return Updater::build(std::move(*settings), app.version(), app.args(), [] { std::fflush(nullptr); },
                        app.launch_environment());
}

// Test-only environment overrides: outside a test build, or for a variable that is unset or empty,
// the result is null.
const char* test_env(const char* name) {
  if (!settings::kTestBuild) return nullptr;
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

void run_update_cycle(Pending& pending, const UpdateCycle& cycle) {
  auto updater = cycle.build_updater();
  // Each cycle builds a fresh updater, so its settings are read again every time.
  if (!updater) return cycle.report("updater unavailable: " + updater.error());

  // Starts as a failure only so that it exists before the try; it is always overwritten.
  Result<std::optional<Update>> checked = Result<std::optional<Update>>::fail("");
  try {
    checked = updater->check();
  } catch (const std::exception& e) {
    checked = Result<std::optional<Update>>::fail(e.what());
  }
  if (!checked) return cycle.report("update check failed: " + checked.error());
  // No update is available, so nothing is reported.
  if (!*checked) return;
  Update update = std::move(**checked);

  // An update whose version is already held is not downloaded again; only the notice is offered
  // once more.
  if (auto held = pending.version(); held && *held == update.version) return cycle.offer_notice();

  Result<std::vector<std::uint8_t>> bytes = Result<std::vector<std::uint8_t>>::fail("");
  try {
    bytes = updater->download(update);
  } catch (const std::exception& e) {
    bytes = Result<std::vector<std::uint8_t>>::fail(e.what());
  }
  if (!bytes) return cycle.report("update download failed: " + bytes.error());
  {
    std::lock_guard lock(pending.mutex);
    // A new download replaces whatever the slot held, under the same lock that installs take.
    pending.slot.emplace(std::move(update), std::move(*bytes));
  }
  // The notice is offered after the lock has been released.
  cycle.offer_notice();
}

Result<UpdaterSettings> program_updater_settings(const fw::App& app) {
  auto configured = app.state<UpdaterSettings>();
  if (!configured) return Result<UpdaterSettings>::fail("the updater has no settings");
  UpdaterSettings s = *configured;
  // Test builds swap in the test certificate and may take the endpoint and key from the
  // environment; other builds use the configured settings unchanged.
  if (settings::kTestBuild) {
    s.ca_file = settings::kTestTrustedCert;
    if (const char* endpoint = test_env("ORV_TEST_UPDATE_ENDPOINT")) s.endpoints = {endpoint};
    if (const char* pubkey = test_env("ORV_TEST_UPDATE_PUBKEY")) s.pubkey = pubkey;
  }
  return s;
}

std::chrono::milliseconds update_interval() {
  if (const char* text = test_env("ORV_TEST_UPDATE_INTERVAL")) {
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    // Accepted only when the whole text is a number above 0 and below a million seconds: "2.5"
    // gives 2500 ms, while "2s", "0" or "-1" fall back to kUpdateInterval.
    if (end && *end == 0 && seconds > 0 && seconds < 1e6)
      return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  }
  return kUpdateInterval;
}

asio::awaitable<void> update_task(fw::App app) {
  // Without a Pending state the loop still runs each interval but performs no cycles.
  auto pending = app.state<Pending>();
  // The notice is posted through the app rather than shown from the pool thread.
  UpdateCycle cycle{
      [app] { return build_program_updater(app); },
      [app] { app.post([app] { inject_update_toast(app); }); },
      write_line,
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Makes the clean-up of earlier installers happen on the first pass only; std::exchange reads
  // the flag and clears it in one step.
  bool first = true;
  for (;;) {
    // The requests block; they run on the pool for blocking work so that
    // the sessions' workers stay free.
    co_await asio::co_spawn(
        blocking_pool(),
        [&]() -> asio::awaitable<void> {
          // The task's exception boundary: a cycle that throws is reported
          // and the next one still comes.
          try {
            // What an install cut off with an earlier run of the program
            // left in the temporary folder.
            if (std::exchange(first, false)) remove_cut_off_installers(installer_temp_dir());
            if (pending) run_update_cycle(*pending, cycle);
          } catch (const std::exception& e) {
            write_line(std::string("update check failed: ") + e.what());
          } catch (...) {
          }
          co_return;
        },
        asio::use_awaitable);
    // The interval is read again on each pass, and the wait starts only after the cycle has
    // finished, so cycles never overlap.
    timer.expires_after(update_interval());
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void start_update_task(const fw::App& app) {
  // Reports an exception that escaped the task; the loop has then ended and no further cycles run.
  asio::co_spawn(runtime(), update_task(app), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      write_line(std::string("update check failed: ") + ex.what());
    } catch (...) {
    }
  });
}

// Keeps only ASCII letters, digits, '-' and '.', so the result can sit inside the notice script's
// string literals; "1.2.3 (beta)" becomes "1.2.3beta".
std::string notice_version(std::string_view version) {
  std::string out;
  for (char c : version)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')
      out.push_back(c);
  return out;
}

// The script does nothing when the page's session storage records Later for this version or a
// toast is already shown. Both arguments are pasted in unescaped, and inject_update_toast passes
// the filtered version.
std::string update_notice_script(std::string_view version, std::string_view restart_address) {
  std::string v(version);
  std::string restart(restart_address);
  return "(function () {\n"
         "  try { if (window.sessionStorage.getItem(\"kelvo-update-later\") === \"" + v + "\") return; } catch (e) {}\n"
         "  if (document.getElementById(\"kelvo-update-toast\")) return;\n"
         "  var toast = document.createElement(\"div\");\n"
         "  toast.id = \"kelvo-update-toast\";\n"
         "  toast.setAttribute(\"role\", \"status\");\n"
         "  toast.style.cssText = \"position:fixed;right:16px;bottom:16px;z-index:2147483647;display:flex;"
         "align-items:center;gap:10px;padding:10px 12px;border-radius:12px;background:#101018;border:1px solid #3b2f63;"
         "color:#fff;font:13px 'Segoe UI',system-ui,sans-serif;box-shadow:0 8px 28px rgba(0,0,0,.45)\";\n"
         "  var text = document.createElement(\"span\");\n"
         "  text.textContent = \"Update ready (v" + v + "). Restart to finish.\";\n"
         "  toast.appendChild(text);\n"
         "  var restart = document.createElement(\"button\");\n"
         "  restart.textContent = \"Restart\";\n"
         "  restart.style.cssText = \"background:#8b5cf6;color:#fff;border:0;border-radius:8px;padding:6px 12px;"
         "font-weight:600;cursor:pointer\";\n"
         "  restart.addEventListener(\"click\", function () { window.location.href = \"" + restart + "\"; });\n"
         "  var later = document.createElement(\"button\");\n"
         "  later.textContent = \"Later\";\n"
         "  later.setAttribute(\"aria-label\", \"Install the update when Orvanel closes\");\n"
         "  later.style.cssText = \"background:transparent;color:#a1a1aa;border:0;padding:6px 4px;cursor:pointer\";\n"
         "  later.addEventListener(\"click\", function () {\n"
         "    try { window.sessionStorage.setItem(\"kelvo-update-later\", \"" + v + "\"); } catch (e) {}\n"
         "    toast.remove();\n"
         "  });\n"
         "  toast.appendChild(restart);\n"
         "  toast.appendChild(later);\n"
         "  (document.body || document.documentElement).appendChild(toast);\n"
         "})();\n";
}

void inject_update_toast(const fw::App& app) {
  auto pending = app.state<Pending>();
  if (!pending) return;
  auto version = pending->version();
  auto main = app.get_window("main");
  if (!version || !main) return;
  // The notice's Restart button navigates to the restart path on the maker origin.
  std::string restart = settings::maker_origin() + std::string(kRestartPath);
  (void)main->eval(update_notice_script(notice_version(*version), restart));
}

// Takes the held update out of the slot and installs it, counting it in installing while it runs;
// restart is true for the Restart button and false at exit.
void apply_pending_update(Pending& pending, const std::function<Result<Updater>()>& build_updater, bool restart,
                          std::chrono::milliseconds install_wait, const std::function<void()>& restart_app,
                          const std::function<void(const std::string&)>& report) {
  std::optional<std::pair<Update, std::vector<std::uint8_t>>> taken;
  {
    std::unique_lock lock(pending.mutex);
    // At exit: an install that Restart began ends the process once its
    // installer has started; until it has, leaving here would end the
    // process under it. When it fails, what a download put in the slot
    // meanwhile is installed instead.
    if (!restart && !pending.slot && pending.installing > 0 &&
        !pending.settled.wait_for(lock, install_wait, [&] { return pending.slot || pending.installing == 0; }))
      return report("update install failed: the installer was not started within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(install_wait).count()) + " s");
    // Emptying the slot means a second caller finds nothing to install.
    taken.swap(pending.slot);
    // installing counts installs between taking the slot and settle; the exit path waits on it.
    if (taken) ++pending.installing;
  }
  if (!taken) return;
  // Lowers the count, then wakes any exit path waiting on settled.
  auto settle = [&] {
    {
      std::lock_guard lock(pending.mutex);
      --pending.installing;
    }
    pending.settled.notify_all();
  };
  auto updater = build_updater();
  if (!updater) {
    settle();
    return report("update install failed: " + updater.error());
  }
  auto installed = updater->install(taken->first, taken->second);
  // The update and its bytes are released before settle wakes a waiting exit path.
  taken.reset();
  settle();
  if (!installed) return report("update install failed: " + installed.error());
  // Restarts only after a successful install, and only on the Restart path.
  if (restart && restart_app) restart_app();
}

void apply_pending_update(const fw::App& app, bool restart) {
  auto pending = app.state<Pending>();
  if (!pending) return;
  // The updater's own limit for writing and starting the installer, and a
  // little for the start's retries.
  auto settings = program_updater_settings(app);
  // Example: an install_seconds of 60 gives a 65 s wait; without settings the default UpdateLimits
  // is used.
  auto wait = std::chrono::seconds((settings ? settings->limits : UpdateLimits{}).install_seconds + 5);
  apply_pending_update(
      *pending, [&app] { return build_program_updater(app); }, restart, wait, [&app] { app.restart(); }, write_line);
}

// Runs on the detached thread started by the Restart navigation.
void install_and_restart(fw::App app) { apply_pending_update(app, true); }

}  // namespace orv
