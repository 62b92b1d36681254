#include "src/shell/update.h"

namespace orv {

Result<void> apply_pending_update(const fw::App& app, bool restart) {
  auto pending = app.state<Pending>();
  if (!pending) return {};
  std::optional<PendingUpdate> update;
  {
    std::lock_guard lock(pending->mutex);
    update.swap(pending->update);
  }
  if (!update) return {};
  // Nothing in this build downloads updates, so nothing can be pending.
  return Result<void>::fail("no installer for this platform");
}

void inject_update_toast(const fw::App& app, const fw::Webview&) {
  auto pending = app.state<Pending>();
  if (!pending) return;
  std::lock_guard lock(pending->mutex);
  if (!pending->update) return;
}

}  // namespace orv
