/*
 * A flag, guarded by a mutex, that back ends poll, wait on, or queue resume callbacks against,
 * with open() releasing every queued callback.
 */
#include "console-core/flow_gate.h"

#include <utility>

namespace orv {

void FlowGate::close() {
  std::lock_guard lock(mu_);
  open_.store(false, std::memory_order_release);
}

void FlowGate::open() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mu_);
    open_.store(true, std::memory_order_release);
    // Taking the waiters under the lock and running them after it lets a callback call when_open
    // without deadlocking.
    ready.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& fn : ready) fn();
}

void FlowGate::when_open(std::function<void()> resume) {
  {
    std::lock_guard lock(mu_);
    if (!open_.load(std::memory_order_acquire)) {
      waiters_.push_back(std::move(resume));
      return;
    }
  }
  resume();
}

bool FlowGate::wait_open_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return open_.load(std::memory_order_acquire); });
}

}  // namespace orv
