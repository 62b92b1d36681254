// Resolving a host and connecting to it within a time limit, for the
// session back ends that run on TCP.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace orv {

struct TcpConnectResult {
  std::optional<asio::ip::tcp::socket> socket;  // set on success
  std::string error;                            // the system's text, or "timed out"
  bool timed_out = false;
};

// Tries each resolved address in the resolver's order; the first that
// accepts wins. Name resolution cannot be interrupted, so when the limit
// wins the caller goes on at once and the attempt finishes on its own in
// the background. Run it on the session's own executor (a strand when the
// runtime runs the session), so cancelling never races with completion.
asio::awaitable<TcpConnectResult> connect_tcp_until(const asio::any_io_executor& ex, std::string host,
                                                    std::uint16_t port,
                                                    std::chrono::steady_clock::time_point deadline);

}  // namespace orv
