// What every session back end (SSH, Telnet, serial) keeps to, and the pieces
// they share.
//
// The contract:
// - Arguments. Each back end has one args record (`SshSessionArgs`,
//   `TelnetSessionArgs`, `SerialSessionArgs`), moved whole into it. Every
//   record carries `commands` (the back end's end of the session's
//   SessionInbox), `sink` (the session's EventSink) and `gate` (the FlowGate
//   of the window the events go to; null means never closed).
// - Start. `start_<kind>_session(args)` returns at once and keeps no
//   handle. SSH and Telnet run as one task on a session executor of their
//   own (one thread at a time, see session_executor); serial runs on a
//   thread of its own. Nothing but the start function starts a back end.
// - Reports. A back end reports only through its SessionReport, which wraps
//   the sink: exactly one Closed, always the last report, and nothing after
//   it. The back end's task reports its own Closed for every ending,
//   failures before the session was connected included; its one exception
//   boundary (spawn_session_task for a task, spawn_session_thread for a
//   threaded back end) closes with "Connection lost" if nothing did, and
//   finishes the inbox.
// - Commands. The console holds a SessionSender, the back end the
//   SessionInbox behind it. Data and Resize queue (256 entries for SSH and
//   Telnet; serial's queue has no bound). Close is a signal beside the
//   queue: it always lands, also when the queue is full, and the back end
//   then ends with "Disconnected" at once, whatever it was doing
//   (connecting, waiting to write, paused by its gate): what was queued
//   before it still counts and goes out as far as the device takes it
//   without waiting, and nothing more is read. (A serial port instead
//   throws away what it has not sent: console-core/serial.h.) The same happens when
//   every sender is gone. Once the back end has ended, sends fail.
// - Back pressure. Before each read of its socket or port a back end asks
//   its gate; while the gate is closed it reads nothing and goes on
//   handling commands and keepalives. (A serial line without flow control
//   cannot hold its device and reads on: serial_reader_loop.) Tasks resume through `when_open`
//   (posting to their executor), threads through `wait_open_for`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "console-core/flow_gate.h"
#include "console-core/session_types.h"

namespace orv {

inline constexpr std::size_t kCommandQueueCapacity = 256;
inline constexpr std::size_t kUnboundedQueue = std::numeric_limits<std::size_t>::max();

// The commands on their way to one session. The console's side sends and
// never waits; the back end's side takes them in order. Any thread.
class SessionInbox {
 public:
  explicit SessionInbox(std::size_t capacity = kCommandQueueCapacity) : capacity_(capacity) {}

  // Console side. false when the queue is full or the back end has ended.
  // A Close goes to disconnect().
  bool send(SessionCommand command);
  // The close signal. Lands unless the back end has already ended.
  bool disconnect();
  void add_sender();
  void drop_sender();  // the last one gone counts as a Close

  // Back-end side. The oldest queued command; once the queue is empty, a
  // Close when one was asked for or every sender is gone.
  std::optional<SessionCommand> take();
  bool ending() const;
  std::size_t queued() const;
  // Threaded back ends: waits up to `limit` for what take() would give.
  std::optional<SessionCommand> wait_for(std::chrono::milliseconds limit);
  // Task back ends: `wake` is called once, on a sender's thread, when
  // something arrives after arm(); it must only post. arm() returns false
  // (and arms nothing) when there is something to take already; with
  // `any` false only a Close wakes.
  void set_waker(std::function<void()> wake);
  bool arm(bool any);
  void disarm();
  // The back end has ended: later sends fail, the waker is let go.
  void finish();

 private:
  bool ready_locked(bool any) const { return closing_ || senders_gone_ || (any && !queue_.empty()); }
  void notify(std::unique_lock<std::mutex>& lock, bool any);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SessionCommand> queue_;
  std::function<void()> wake_;
  int senders_ = 0;
  bool senders_gone_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool armed_ = false;
  bool armed_any_ = false;
};

// The console's end of a session's inbox. Move-only; destroying the last
// sender of a session ends it with "Disconnected".
class SessionSender {
 public:
  explicit SessionSender(std::shared_ptr<SessionInbox> inbox);
  SessionSender(SessionSender&& o) noexcept : inbox_(std::move(o.inbox_)) {}
  SessionSender& operator=(SessionSender&& o) noexcept;
  SessionSender(const SessionSender&) = delete;
  SessionSender& operator=(const SessionSender&) = delete;
  ~SessionSender() { reset(); }
  // Never waits. false when the command could not be queued.
  bool send(SessionCommand command) const { return inbox_ && inbox_->send(std::move(command)); }

 private:
  void reset();
  std::shared_ptr<SessionInbox> inbox_;
};

// A new inbox and its first sender.
std::pair<std::shared_ptr<SessionInbox>, SessionSender> make_session_inbox(
    std::size_t capacity = kCommandQueueCapacity);

// The back end's side of its sink, with the session's byte counters. Any
// thread; the counters are atomic for a reader thread's sake.
class SessionReport {
 public:
  explicit SessionReport(EventSink sink) : sink_(std::move(sink)) {}
  SessionReport(const SessionReport&) = delete;
  SessionReport& operator=(const SessionReport&) = delete;

  // Dropped once Closed was reported. Use close() for the Closed itself.
  void operator()(SessionEvent event);
  // Reports Closed {reason, bytes_in, bytes_out} unless one was reported.
  void close(std::string reason);
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  std::atomic<std::uint64_t> bytes_in{0};
  std::atomic<std::uint64_t> bytes_out{0};

 private:
  EventSink sink_;
  std::atomic<bool> closed_{false};
};

// An executor for one session's task: the task's handlers all run on one
// thread, so a busy relay does not hop between processors. Sessions are
// spread over a few such threads.
asio::any_io_executor session_executor();

// Starts `body` on `ex` without keeping a handle: the task's one exception
// boundary. When the body ends, by returning or by throwing, the session
// is closed with "Connection lost" if it had not reported Closed, and the
// inbox is finished.
void spawn_session_task(const asio::any_io_executor& ex, std::shared_ptr<SessionReport> report,
                        std::shared_ptr<SessionInbox> inbox, asio::awaitable<void> body);

// The same for a back end on a thread of its own: starts `body` on a new
// thread that nobody joins. A thread that cannot be started closes the
// session with "Connection lost" too.
void spawn_session_thread(std::shared_ptr<SessionReport> report, std::shared_ptr<SessionInbox> inbox,
                          std::function<void()> body);

// The fair choice of a relay between its device and its commands: each
// pass looks first at one of the two, chosen at random.
class FairChoice {
 public:
  FairChoice() : coin_(std::random_device{}()) {}
  // {commands first?, then the other}: true stands for the commands.
  std::array<bool, 2> order() {
    const bool commands_first = coin_() & 1;
    return {commands_first, !commands_first};
  }

 private:
  std::minstd_rand coin_;
};

// How a task's session sleeps: until its socket is ready, its deadline
// passes, or it is rung (a command or a Close arrived, its gate opened, its
// keepalive is due). The callers look again at everything after a wait, so
// a wait may end early. Lives on the session's executor; rings from other
// threads are posted there. Shared with handlers that may outlive the
// session: stop() makes them do nothing.
// Whether the connection under `socket` was reset or hung up, looked at
// without waiting. A session held back by its page's gate reads nothing, so
// this is how it sees a dead connection before the gate opens. Urgent data
// is read and dropped on the way: it is never part of the stream the session
// reads (not in line), and left pending it would end every wait for an error
// at once.
bool connection_broken(asio::ip::tcp::socket& socket);

class SessionBell : public std::enable_shared_from_this<SessionBell> {
 public:
  using Clock = std::chrono::steady_clock;
  SessionBell(const asio::any_io_executor& ex, std::shared_ptr<SessionInbox> inbox, FlowGateHandle gate);

  // Registers with the inbox; call once, on the executor.
  void start();
  void stop();

  // `commands`: whether queued commands end the wait (a Close always
  // does). `read`/`write`: which readiness of the socket ends it.
  // `errors`: an error or hang-up on the socket (a reset connection) ends
  // it too, also when neither readiness is asked for; the caller must
  // then act on the socket, or the next wait ends at once again.
  asio::awaitable<void> wait(asio::ip::tcp::socket* socket, bool read, bool write, Clock::time_point until,
                             bool commands, bool errors = false);
  // Rings now; on the executor.
  void ring();
  // Rings from any thread.
  void ring_soon();

  // true when the gate lets the session read now; otherwise arranges to be
  // rung when it opens.
  bool may_read();
  // A Close was asked for, or every sender is gone.
  bool ending() const { return inbox_ && inbox_->ending(); }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<SessionInbox> inbox_;
  FlowGateHandle gate_;
  asio::steady_timer timer_;
  asio::ip::tcp::socket* socket_ = nullptr;
  bool waiting_ = false;
  bool rung_ = false;
  bool stopped_ = false;
  bool watching_gate_ = false;
};

}  // namespace orv
