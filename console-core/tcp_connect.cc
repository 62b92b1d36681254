#include "console-core/tcp_connect.h"

#include <memory>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace orv {

namespace {

using tcp = asio::ip::tcp;
namespace exp = asio::experimental;
constexpr auto kAsTuple = exp::as_tuple(asio::use_awaitable);

// Shared between the caller and the coroutine that makes the connection,
// which may outlive the caller's wait.
struct ConnectAttempt {
  explicit ConnectAttempt(const asio::any_io_executor& ex) : socket(ex), done(ex, 1) {}
  tcp::socket socket;
  std::string error;
  exp::concurrent_channel<void(asio::error_code, bool)> done;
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
      a->socket.close(ignored);
      auto [cec] = co_await a->socket.async_connect(entry.endpoint(), kAsTuple);
      if (!cec) {
        a->error.clear();
        break;
      }
      a->error = cec.message();
      if (cec == asio::error::operation_aborted) break;
    }
  }
  a->done.try_send(asio::error_code{}, true);
}

}  // namespace

asio::awaitable<TcpConnectResult> connect_tcp_until(const asio::any_io_executor& ex, std::string host,
                                                    std::uint16_t port,
                                                    std::chrono::steady_clock::time_point deadline) {
  auto attempt = std::make_shared<ConnectAttempt>(ex);
  asio::co_spawn(ex, make_connection(attempt, std::move(host), port),
                 asio::bind_cancellation_slot(attempt->cancel.slot(), [attempt](std::exception_ptr) {}));
  asio::steady_timer limit(ex, deadline);
  auto [order, done_ec, done_flag, limit_ec] =
      co_await exp::make_parallel_group(attempt->done.async_receive(exp::deferred), limit.async_wait(exp::deferred))
          .async_wait(exp::wait_for_one(), asio::use_awaitable);
  TcpConnectResult result;
  if (order[0] == 1) {
    attempt->cancel.emit(asio::cancellation_type::terminal);
    result.error = "timed out";
    result.timed_out = true;
  } else if (!attempt->error.empty()) {
    result.error = attempt->error;
  } else {
    result.socket.emplace(std::move(attempt->socket));
  }
  co_return result;
}

}  // namespace orv
