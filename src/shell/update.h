// The downloaded update that waits to be installed, and the two points where
// the shell hands over to it: the notice in the main window's page and the
// install on exit or on Restart.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.h"

namespace orv {

struct PendingUpdate {
  std::string version;
  std::vector<std::uint8_t> installer;
};

struct Pending {
  std::mutex mutex;
  std::optional<PendingUpdate> update;
};

// Installs a pending update (and restarts when asked). With nothing pending
// it does nothing.
Result<void> apply_pending_update(const fw::App& app, bool restart);
// Shows the update notice in the main window's page when an update is pending.
void inject_update_toast(const fw::App& app, const fw::Webview& webview);

}  // namespace orv
