/*
 * Connects to a host before a deadline by spawning a separate coroutine that resolves the name and
 * connects, while the caller checks its progress between waits on the session bell. The two share
 * one ConnectAttempt through a shared_ptr, so the attempt can keep running after the caller has
 * returned. The connecting side sets done and rings the bell. On each wake the caller checks done,
 * the bell's ending flag and the clock. If it gives up, it emits a terminal cancellation and
 * returns TimedOut or Disconnected; otherwise it returns the socket or the last connect error
 * text.
 */
#include "console-core/tcp_connect.h"

#include <memory>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace orv {

namespace {

using tcp = asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Shared between the caller and the coroutine that makes the connection,
// which may outlive the caller's wait. Both run on the session's executor.
struct ConnectAttempt {
  explicit ConnectAttempt(const asio::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;
  std::string error;
  bool done = false;
  // Weak, so an attempt still running after the session is gone does not keep the bell alive; the
  // ring is then skipped.
  std::weak_ptr<SessionBell> bell;
  asio::cancellation_signal cancel;
};

asio::awaitable<void> make_connection(std::shared_ptr<ConnectAttempt> a, std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kAsTuple);
  if (rec) {
    a->error = rec.message();
  } else if (results.empty()) {
    a->error = "could not resolve to any address";
  } else {
    for (const auto& entry : results) {
      asio::error_code ignored;
      // Resets a socket left open by the previous failed endpoint before trying the next one; the
      // error from closing a socket that is not yet open is ignored.
      a->socket.close(ignored);
      auto [cec] = co_await a->socket.async_connect(entry.endpoint(), kAsTuple);
      if (!cec) {
        a->error.clear();
        break;
      }
      a->error = cec.message();
      // Aborted means the caller's cancellation arrived, so no later address is tried.
      if (cec == asio::error::operation_aborted) break;
    }
  }
  a->done = true;
  if (auto bell = a->bell.lock()) bell->ring();
}

}  // namespace

asio::awaitable<Expected<tcp::socket, TcpConnectError>> connect_tcp_until(
    const asio::any_io_executor& ex, std::string host, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline, SessionBell& bell) {
  using Kind = TcpConnectError::Kind;
  auto attempt = std::make_shared<ConnectAttempt>(ex);
  attempt->bell = bell.weak_from_this();
  asio::co_spawn(ex, make_connection(attempt, std::move(host), port),
                 asio::bind_cancellation_slot(attempt->cancel.slot(), [attempt](std::exception_ptr) {}));
  while (!attempt->done) {
    std::optional<TcpConnectError> abandoned;
    if (bell.ending())
      abandoned = TcpConnectError{Kind::Disconnected, ""};
    else if (std::chrono::steady_clock::now() >= deadline)
      abandoned = TcpConnectError{Kind::TimedOut, "timed out"};
    if (abandoned) {
      attempt->cancel.emit(asio::cancellation_type::terminal);
      co_return *abandoned;
    }
    // Wakes on a ring or at the deadline; the loop then checks done, ending and the clock again.
    co_await bell.wait(nullptr, false, false, deadline, false);
  }
  if (!attempt->error.empty()) co_return TcpConnectError{Kind::Failed, attempt->error};
  co_return std::move(attempt->socket);
}

}  // namespace orv
