/*
 * Drives one SSH session against a test server. The constructor pairs an inbox with its sender,
 * and start() fills in the session arguments. It then spawns run_ssh_session on the session
 * executor and keeps a future for the outcome. The other methods read results back from the event
 * log or from that future. Set gate and known_hosts before start(), since it reads them into the
 * arguments.
 */
#include "tests/support/sshd_session.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "tests/support/sshd_server.h"

namespace orv::test {

SshClient::SshClient(std::shared_ptr<KnownHosts> kh) : known_hosts(std::move(kh)) {
  auto [in, tx] = make_session_inbox();
  inbox = std::move(in);
  sender_.emplace(std::move(tx));
}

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
  args.commands = inbox;
  args.sink = log.sink();
  args.gate = gate;
  // The client holds the report so that the reference passed to run_ssh_session below lives as
  // long as the client.
  report_ = std::make_shared<SessionReport>(args.sink);
  future_ = asio::co_spawn(session_executor(), run_ssh_session(std::move(args), *report_, timings), asio::use_future);
}

bool SshClient::send(std::string_view text) { return send(CmdData{std::vector<std::uint8_t>(text.begin(), text.end())}); }

// Returns false once drop_sender has run, or when the sender's send returns false.
bool SshClient::send(SessionCommand cmd) { return sender_ && sender_->send(std::move(cmd)); }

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
    // A timeout is not cached, so a later call waits again.
    if (future_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      return ssh_err::Connect{"the session did not end"};
    }
    // get() can run only once, so the outcome is cached for later calls. nullopt means the session
    // succeeded.
    auto r = future_.get();
    if (r)
      result_.emplace(std::nullopt);
    else
      result_.emplace(r.error());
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
  // pred is checked before the first sleep, so a true result returns at once. After that it is
  // polled every 10 ms.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::shared_ptr<KnownHosts> known_hosts_at(const std::filesystem::path& path) {
  // Only the path is set; nothing is read from the file here.
  auto kh = std::make_shared<KnownHosts>();
  kh->path = path;
  return kh;
}

}  // namespace orv::test
