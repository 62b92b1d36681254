// Runs run_ssh_session against a test server the way start_ssh_session does
// (a session executor, a 256-entry inbox), and records everything the
// session reports.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "console-core/ssh.h"
#include "tests/support/session_events.h"

namespace orv::test {

struct SshClient {
  explicit SshClient(std::shared_ptr<KnownHosts> known_hosts);

  // Starts the session as the test user on 127.0.0.1.
  void start(std::uint16_t port, SshAuth auth, SshTimings timings = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

  bool send(std::string_view text);
  bool send(SessionCommand cmd);

  bool wait_connected(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The session's result once it has ended; fails the test after `limit`.
  std::optional<SshError> result(std::chrono::milliseconds limit = std::chrono::seconds(40));
  // "algorithms", "host_key_pinned", ... in the order reported.
  std::vector<std::string> event_types() const;

  // What dropping the console's sender does.
  void drop_sender() { sender_.reset(); }

  EventLog log;
  std::shared_ptr<SessionInbox> inbox;
  std::shared_ptr<KnownHosts> known_hosts;
  FlowGateHandle gate;  // handed to the session when set before start()

 private:
  std::optional<SessionSender> sender_;
  std::shared_ptr<SessionReport> report_;
  std::future<Expected<void, SshError>> future_;
  std::optional<std::optional<SshError>> result_;
};

// Polls `pred` until it holds; false after `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A store whose file lives at `path`.
std::shared_ptr<KnownHosts> known_hosts_at(const std::filesystem::path& path);

template <class T>
std::optional<T> first_event(const EventLog::Events& events) {
  for (const auto& e : events)
    if (auto* x = std::get_if<T>(&e)) return *x;
  return std::nullopt;
}

}  // namespace orv::test
