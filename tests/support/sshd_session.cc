#include "tests/support/sshd_session.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "platform/async_runtime.h"
#include "tests/support/sshd_server.h"

namespace orv::test {

SshClient::SshClient(std::shared_ptr<KnownHosts> kh)
    : commands(std::make_shared<CommandChannel>(runtime().get_executor(), kCommandChannelCapacity)),
      known_hosts(std::move(kh)) {}

void SshClient::start(std::uint16_t port, SshAuth auth, SshTimings timings, std::chrono::milliseconds timeout) {
  SshSessionArgs args;
  args.host = "127.0.0.1";
  args.username = ensure_test_user().name;
  args.auth = std::move(auth);
  args.timeout = timeout;
  args.cols = 120;
  args.rows = 40;
  args.port = port;
  args.known_hosts = known_hosts;
  args.commands = commands;
  args.sink = log.sink();
  future_ = asio::co_spawn(asio::make_strand(runtime().get_executor()), run_ssh_session(std::move(args), timings),
                           asio::use_future);
}

bool SshClient::send(std::string_view text) { return send(CmdData{std::vector<std::uint8_t>(text.begin(), text.end())}); }

bool SshClient::send(SessionCommand cmd) { return commands->try_send(asio::error_code{}, std::move(cmd)); }

bool SshClient::wait_connected(std::chrono::milliseconds limit) const {
  return log.wait_for(
      [](const EventLog::Events& evs) {
        for (const auto& e : evs)
          if (std::holds_alternative<ev::Connected>(e) || std::holds_alternative<ev::Closed>(e)) return true;
        return false;
      },
      limit) &&
         first_event<ev::Connected>(log.events()).has_value();
}

std::optional<SshError> SshClient::result(std::chrono::milliseconds limit) {
  if (!result_) {
    if (future_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      return ssh_err::Connect{"the session did not end"};
    }
    result_ = future_.get();
  }
  return *result_;
}

std::vector<std::string> SshClient::event_types() const {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    out.push_back(std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, ev::Data>) return "data";
          if constexpr (std::is_same_v<T, ev::Status>) return "status";
          if constexpr (std::is_same_v<T, ev::HostKeyPinned>) return "host_key_pinned";
          if constexpr (std::is_same_v<T, ev::HostKeyChanged>) return "host_key_changed";
          if constexpr (std::is_same_v<T, ev::Algorithms>) return "algorithms";
          if constexpr (std::is_same_v<T, ev::Connected>) return "connected";
          if constexpr (std::is_same_v<T, ev::Closed>) return "closed";
        },
        e));
  }
  return out;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::shared_ptr<KnownHosts> known_hosts_at(const std::filesystem::path& path) {
  auto kh = std::make_shared<KnownHosts>();
  kh->path = path;
  return kh;
}

}  // namespace orv::test
