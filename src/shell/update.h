// The update flow: the task that checks for, downloads and verifies updates,
// the pending update it keeps, the notice in the main window's page and the
// two ways a pending update is installed (Restart, and the program's exit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "framework/framework.h"
#include "updater/updater.h"

namespace orv {

// The update waiting to be installed. The lock is held only to copy the
// version, replace the slot or empty it; never across a request, a script
// evaluation or an install.
struct Pending {
  std::mutex mutex;
  std::optional<std::pair<Update, std::vector<std::uint8_t>>> slot;
  // Installs taken out of the slot that have not failed yet (one that
  // succeeds ends the process). The exit waits for them: an update that
  // Restart has begun is no longer in the slot.
  int installing = 0;
  std::condition_variable settled;

  std::optional<std::string> version();
};

inline constexpr std::chrono::seconds kUpdateInterval{14400};
inline constexpr std::string_view kNoticeId = "kelvo-update-toast";
inline constexpr std::string_view kLaterKey = "kelvo-update-later";

// What one cycle of the task uses: a fresh updater, the offer of the notice
// and the error line (prefix and text, without the line break).
struct UpdateCycle {
  std::function<Result<Updater>()> build_updater;
  std::function<void()> offer_notice;
  std::function<void(const std::string&)> report;
};

// One cycle: build, check, compare with the pending version, download and
// verify, replace the pending update. Blocks for the requests.
void run_update_cycle(Pending& pending, const UpdateCycle& cycle);

// The updater settings of this build (test builds: the test endpoint and
// certificate), or an error when the updater plug-in gave none.
Result<UpdaterSettings> program_updater_settings(const fw::App& app);
// Test builds may shorten it for a run.
std::chrono::milliseconds update_interval();

// Never finishes: a cycle at once, then one interval after each cycle.
asio::awaitable<void> update_task(fw::App app);
// Starts update_task detached on the async runtime.
void start_update_task(const fw::App& app);

// Keeps A-Z, a-z, 0-9, "-" and "." of a version.
std::string notice_version(std::string_view version);
std::string update_notice_script(std::string_view version, std::string_view restart_address);

// Main thread. Offers the notice in the main window's page when an update
// is pending.
void inject_update_toast(const fw::App& app);
// Installs a pending update; with nothing pending it does nothing. Writes
// the install failure line itself. Without restart (the exit), it first
// waits for an install already under way, at most `install_wait`.
void apply_pending_update(const fw::App& app, bool restart);
void apply_pending_update(Pending& pending, const std::function<Result<Updater>()>& build_updater, bool restart,
                          std::chrono::milliseconds install_wait, const std::function<void()>& restart_app,
                          const std::function<void(const std::string&)>& report);
// Body of the thread that a Restart navigation starts.
void install_and_restart(fw::App app);

}  // namespace orv
