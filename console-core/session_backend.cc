/*
 * Carries commands down to a session and reports up from it, and runs the session's body.
 * SessionInbox keeps queued commands under one mutex, with a Close and the loss of every sender as
 * flags beside the queue; it wakes a threaded back end through its condition variable and a task
 * back end through a waker that runs at most once per arm(). SessionSender counts itself on the
 * inbox, SessionReport lets exactly one Closed through, and the spawn helpers close and finish
 * whatever a body leaves open. SessionBell turns inbox wakes, gate openings and its timer into the
 * end of one socket or deadline wait.
 */
#include "console-core/session_backend.h"

#include <poll.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace orv {

// ---- SessionInbox

bool SessionInbox::send(SessionCommand command) {
  // A Close skips the capacity check, so it lands even when the queue is full.
  if (std::holds_alternative<CmdClose>(command)) return disconnect();
  std::unique_lock lock(mu_);
  // With capacity 256, a 257th Data or Resize is refused until the back end takes one;
  // kUnboundedQueue is never reached.
  if (finished_ || queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(command));
  // A queued command wakes a waker armed with `any`, but not one armed for a Close only.
  notify(lock, true);
  return true;
}

bool SessionInbox::disconnect() {
  std::unique_lock lock(mu_);
  if (finished_) return false;
  closing_ = true;
  notify(lock, false);
  return true;
}

void SessionInbox::add_sender() {
  std::lock_guard lock(mu_);
  ++senders_;
}

void SessionInbox::drop_sender() {
  std::unique_lock lock(mu_);
  // Only the drop that takes the count to zero marks the senders gone.
  if (--senders_ > 0) return;
  senders_gone_ = true;
  notify(lock, false);
}

// The waker is copied and the mutex released before it is called, so it runs without the inbox's
// lock held; armed_ is cleared first, so one arm() yields at most one wake.
void SessionInbox::notify(std::unique_lock<std::mutex>& lock, bool any) {
  cv_.notify_all();
  if (!armed_ || (any && !armed_any_)) return;
  armed_ = false;
  std::function<void()> wake = wake_;
  lock.unlock();
  if (wake) wake();
}

// GCC 12 takes the moved-from variant's vector for uninitialized here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<SessionCommand> SessionInbox::take() {
  std::lock_guard lock(mu_);
  std::optional<SessionCommand> next;
  // Queued commands come out before the Close, so what was sent before a disconnect is still
  // handed over.
  if (!queue_.empty()) {
    next.emplace(std::move(queue_.front()));
    queue_.pop_front();
  } else if (closing_ || senders_gone_) {
    next.emplace(CmdClose{});
  }
  return next;
}
#pragma GCC diagnostic pop

bool SessionInbox::ending() const {
  std::lock_guard lock(mu_);
  return closing_ || senders_gone_;
}

std::size_t SessionInbox::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::optional<SessionCommand> SessionInbox::wait_for(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mu_);
    // On timeout nothing is ready and take() returns none.
    cv_.wait_for(lock, limit, [&] { return ready_locked(true); });
  }
  return take();
}

void SessionInbox::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

bool SessionInbox::arm(bool any) {
  std::lock_guard lock(mu_);
  // Refusing to arm when something is ready keeps the caller from sleeping past it.
  if (ready_locked(any)) return false;
  armed_ = true;
  armed_any_ = any;
  return true;
}

void SessionInbox::disarm() {
  std::lock_guard lock(mu_);
  armed_ = false;
}

void SessionInbox::finish() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    armed_ = false;
    queue_.clear();
    // Moved to a local so the waker and its captures are destroyed after the mutex is released.
    wake = std::move(wake_);
    wake_ = nullptr;
  }
}

// ---- SessionSender

SessionSender::SessionSender(std::shared_ptr<SessionInbox> inbox) : inbox_(std::move(inbox)) {
  if (inbox_) inbox_->add_sender();
}

SessionSender& SessionSender::operator=(SessionSender&& o) noexcept {
  if (this != &o) {
    // The moved-in pointer keeps its sender count as it is: the count belongs to the pointer, not
    // to the object.
    reset();
    inbox_ = std::move(o.inbox_);
  }
  return *this;
}

void SessionSender::reset() {
  if (inbox_) inbox_->drop_sender();
  inbox_.reset();
}

std::pair<std::shared_ptr<SessionInbox>, SessionSender> make_session_inbox(std::size_t capacity) {
  auto inbox = std::make_shared<SessionInbox>(capacity);
  SessionSender sender(inbox);
  return {std::move(inbox), std::move(sender)};
}

// ---- SessionReport

void SessionReport::operator()(SessionEvent event) {
  if (std::holds_alternative<ev::Closed>(event)) {
    // The exchange lets only the first Closed through even when threads race; everything after it
    // is dropped.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  } else if (closed()) {
    return;
  }
  (*sink_)(std::move(event));
}

void SessionReport::close(std::string reason) {
  // Shares the flag with operator(), so a Closed event and close() together report once.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  (*sink_)(ev::Closed{std::move(reason), bytes_in.load(), bytes_out.load()});
}

// ---- Task executors

namespace {

class SessionThreads {
 public:
  SessionThreads() {
    // Half the hardware threads, clamped to 1..4: 16 gives 4, 2 gives 1, and an unknown count (0)
    // gives 1.
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      auto& c = contexts_.emplace_back(std::make_unique<asio::io_context>(1));
      // The work guard keeps run() from returning while a context has no sessions.
      guards_.emplace_back(c->get_executor());
      std::thread([ctx = c.get()] {
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (...) {
            // A handler outside any session task threw; the sessions on
            // this thread keep running.
          }
        }
      }).detach();
    }
  }
  asio::any_io_executor next() {
    // Round robin over the contexts: with 3 contexts, calls 0, 1, 2, 3 go to contexts 0, 1, 2, 0.
    return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

asio::any_io_executor session_executor() {
  // Never destroyed: sessions run until the process ends.
  static auto* threads = new SessionThreads();
  return threads->next();
}

namespace {

// After a back end's body, however it ended. Nothing in a back end throws
// on a device's failure; an exception is resource exhaustion, which ends
// the session like a lost connection.
void end_session(SessionReport& report, SessionInbox* inbox) noexcept {
  // The function is noexcept, so a throwing close is swallowed and the inbox is still finished.
  try {
    report.close("Connection lost");
  } catch (...) {
  }
  if (inbox) inbox->finish();
}

}  // namespace

void spawn_session_task(const asio::any_io_executor& ex, std::shared_ptr<SessionReport> report,
                        std::shared_ptr<SessionInbox> inbox, asio::awaitable<void> body) {
  // The handler ignores the exception; its captures keep the report and inbox alive until the body
  // ends.
  asio::co_spawn(ex, std::move(body),
                 [report, inbox](std::exception_ptr) { end_session(*report, inbox.get()); });
}

void spawn_session_thread(std::shared_ptr<SessionReport> report, std::shared_ptr<SessionInbox> inbox,
                          std::function<void()> body) {
  // Thread creation can throw; the session is then ended at once.
  try {
    std::thread([report, inbox, body = std::move(body)] {
      try {
        body();
      } catch (...) {
      }
      end_session(*report, inbox.get());
    }).detach();
  } catch (...) {
    end_session(*report, inbox.get());
  }
}

// ---- SessionBell

namespace {
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

SessionBell::SessionBell(const asio::any_io_executor& ex, std::shared_ptr<SessionInbox> inbox, FlowGateHandle gate)
    : ex_(ex), inbox_(std::move(inbox)), gate_(std::move(gate)), timer_(ex) {}

void SessionBell::start() {
  if (!inbox_) return;
  // A weak capture, so the inbox does not keep the bell alive; the waker runs on a sender's thread
  // and only posts.
  inbox_->set_waker([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->ring_soon();
  });
}

void SessionBell::stop() {
  // Handlers that are still pending see stopped_ and do nothing.
  stopped_ = true;
  socket_ = nullptr;
  timer_.cancel();
}

void SessionBell::ring() {
  if (stopped_) return;
  // A ring outside a wait is remembered, and the next wait returns at once.
  if (!waiting_) {
    rung_ = true;
    return;
  }
  asio::error_code ignored;
  // Cancelling completes the pending socket or timer wait, which ends wait().
  if (socket_) socket_->cancel(ignored);
  timer_.cancel();
}

void SessionBell::ring_soon() {
  asio::post(ex_, [self = shared_from_this()] { self->ring(); });
}

bool SessionBell::may_read() {
  if (!gate_ || gate_->is_open()) return true;
  // Registers once until the gate's callback runs, so repeated checks do not pile up callbacks.
  if (!watching_gate_) {
    watching_gate_ = true;
    gate_->when_open([weak = weak_from_this()] {
      if (auto self = weak.lock())
        asio::post(self->ex_, [self] {
          // Cleared before ringing, so a gate that is still closed at the next check is watched
          // again.
          self->watching_gate_ = false;
          self->ring();
        });
    });
  }
  return false;
}

bool connection_broken(asio::ip::tcp::socket& socket) {
  // Timeout 0: never waits. POLLERR, POLLHUP and POLLNVAL come back without being asked for.
  pollfd p{socket.native_handle(), POLLPRI, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  if (p.revents & POLLPRI) {
    std::uint8_t byte = 0;
    asio::error_code ignored;
    // Reading the urgent byte stops it from keeping the socket ready.
    socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_out_of_band, ignored);
  }
  return false;
}

asio::awaitable<void> SessionBell::wait(asio::ip::tcp::socket* socket, bool read, bool write, Clock::time_point until,
                                        bool commands, bool errors) {
  namespace exp = asio::experimental;
  using tcp = asio::ip::tcp;
  // A ring that came before the wait ends it at once.
  if (std::exchange(rung_, false)) co_return;
  // arm() returns false when a command or Close is already waiting.
  if (inbox_ && !inbox_->arm(commands)) co_return;
  if (Clock::now() >= until) co_return;
  waiting_ = true;
  if (socket && (read || write || errors)) {
    socket_ = socket;
    // A time_point::max() until means no deadline, so no timer is started.
    const bool deadline = until != Clock::time_point::max();
    if (deadline) {
      timer_.expires_at(until);
      timer_.async_wait(asio::bind_executor(ex_, [self = shared_from_this()](asio::error_code ec) {
        // An expiry rings, which cancels the socket wait; a cancelled timer does nothing.
        if (!ec) self->ring();
      }));
    }
    // The reactor ends a read or a write wait on an error or hang-up as
    // well, so an error wait is only needed without either. It also ends
    // on urgent data.
    if (read && write) {
      co_await exp::make_parallel_group(socket->async_wait(tcp::socket::wait_read, exp::deferred),
                                        socket->async_wait(tcp::socket::wait_write, exp::deferred))
          .async_wait(exp::wait_for_one(), asio::use_awaitable);
    } else {
      co_await socket->async_wait(read    ? tcp::socket::wait_read
                                  : write ? tcp::socket::wait_write
                                          : tcp::socket::wait_error,
                                  kAsTuple);
    }
    if (deadline) timer_.cancel();
    socket_ = nullptr;
  } else {
    // Without a socket only the timer waits; with no deadline it ends only when a ring cancels it.
    timer_.expires_at(until);
    co_await timer_.async_wait(kAsTuple);
  }
  waiting_ = false;
  // Disarming keeps a command arriving between waits from calling the waker needlessly.
  if (inbox_) inbox_->disarm();
}

}  // namespace orv
