// The console state: the session table, the session-log table and the
// handles and paths of the console's stores. Built once by the setup step
// and never released.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "console-core/audit.h"
#include "console-core/creds.h"
#include "console-core/known_hosts.h"
#include "console-core/session_types.h"
#include "console-core/thread_channel.h"

namespace orv {

// Sending end of an SSH or Telnet session's bounded channel. Sending never
// waits; destroying the sender closes the channel, which ends the session's
// wait for commands.
class AsyncSender {
 public:
  explicit AsyncSender(std::shared_ptr<CommandChannel> ch) : ch_(std::move(ch)) {}
  AsyncSender(AsyncSender&&) noexcept = default;
  AsyncSender& operator=(AsyncSender&& o) noexcept {
    if (this != &o) {
      close();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~AsyncSender() { close(); }
  // false when the channel is full or closed.
  bool try_send(SessionCommand cmd) const { return ch_ && ch_->try_send(asio::error_code{}, std::move(cmd)); }

 private:
  void close() {
    if (ch_) ch_->close();
    ch_.reset();
  }
  std::shared_ptr<CommandChannel> ch_;
};

using SerialSender = ThreadSender<SessionCommand>;

struct SessionSender {
  std::variant<AsyncSender, SerialSender> tx;
  // Never waits. false when the command could not be queued.
  bool send(SessionCommand cmd) const {
    return std::visit(
        [&](const auto& s) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, AsyncSender>)
            return s.try_send(std::move(cmd));
          else
            return s.send(std::move(cmd));
        },
        tx);
  }
};

struct Session {
  SessionSender tx;
  std::string kind;
  std::string label;
};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using LogFile = std::unique_ptr<std::FILE, FileCloser>;

struct SessionLog {
  LogFile file;
  std::optional<std::filesystem::path> path;
};

struct SessionLogs {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, SessionLog> map;
};

struct Console {
  std::mutex sessions_mutex;
  std::unordered_map<std::uint32_t, Session> sessions;
  std::shared_ptr<SessionLogs> logs;
  std::shared_ptr<KnownHosts> known_hosts;
  std::filesystem::path credential_index_path;
  std::mutex credential_index_mutex;
  CredentialIndex credential_index;
  std::filesystem::path profiles_path;
  std::shared_ptr<const AuditLog> audit;
  std::filesystem::path logs_dir;
  std::atomic<std::uint32_t> next_id{1};
};

}  // namespace orv
