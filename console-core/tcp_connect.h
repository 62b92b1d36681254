// Resolving a host and connecting to it within a time limit, for the
// session back ends that run on TCP.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "console-core/session_backend.h"
#include "platform/result.h"

namespace orv {

struct TcpConnectError {
  enum class Kind { Failed, TimedOut, Disconnected };
  Kind kind;
  std::string text;  // the system's text, or "timed out"; empty for Disconnected
};

// Tries each resolved address in the resolver's order; the first that
// accepts wins. The attempt ends early when the session is asked to close
// (Disconnected). Name resolution cannot be interrupted, so when the limit
// or the Close wins the caller goes on at once and the attempt finishes on
// its own in the background. Runs on the session's executor, `ex`.
asio::awaitable<Expected<asio::ip::tcp::socket, TcpConnectError>> connect_tcp_until(
    const asio::any_io_executor& ex, std::string host, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline, SessionBell& bell);

}  // namespace orv
