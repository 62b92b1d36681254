// Back pressure from a window's page to the sessions that report to it.
//
// The delivery side (the console host, on the window's thread or any other)
// closes the gate while the page has more delivered-but-unconsumed payload
// than its budget, and opens it again once the page has caught up. A back
// end checks the gate before it reads its socket or port again; while the
// gate is closed it leaves the device's bytes in the kernel (TCP window,
// serial line), so nothing is dropped, and it goes on handling commands and
// keepalives. A gate that nobody closes costs one atomic load per read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orv {

class FlowGate {
 public:
  // Delivery side. Any thread.
  void close();
  void open();

  // Back-end side. Any thread.
  bool is_open() const { return open_.load(std::memory_order_acquire); }
  // Runs `resume` once: at once, on the calling thread, when the gate is
  // open now; otherwise on the thread that opens it. `resume` must only
  // post work (to a strand or executor), never do it inline.
  void when_open(std::function<void()> resume);
  // For back ends on threads of their own: waits until the gate is open or
  // `limit` has passed; true when open.
  bool wait_open_for(std::chrono::milliseconds limit);

 private:
  std::atomic<bool> open_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> waiters_;
};

using FlowGateHandle = std::shared_ptr<FlowGate>;

}  // namespace orv
