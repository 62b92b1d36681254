// The SSH back end of the console: one coroutine per session on the async
// runtime, libssh in non-blocking mode underneath, the socket watched by Asio.
//
// run_ssh_session connects (time-limited), checks and pins the host key,
// signs in, opens a shell on a pty and relays bytes until the session ends.
// Everything that happens once the shell has been requested, and a Close
// before that, ends with a Closed event sent by run_ssh_session itself;
// anything that fails earlier comes back as an SshError, which the
// session's task reports. start_ssh_session keeps the back-end contract of
// console-core/session_backend.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "console-core/flow_gate.h"
#include "console-core/known_hosts.h"
#include "console-core/session_backend.h"
#include "console-core/session_types.h"
#include "platform/result.h"

namespace orv {

namespace ssh_auth {
struct Password {
  std::string password;
};
struct Key {
  std::string path;
  std::optional<std::string> passphrase;  // none: the key file is used as it is
};
}  // namespace ssh_auth

// The sign-in choice, already resolved against saved secrets by the caller.
using SshAuth = std::variant<ssh_auth::Password, ssh_auth::Key>;

struct SshSessionArgs {
  std::string host;
  std::string username;
  SshAuth auth;
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};  // whole connect, up to the host-key check
  std::uint32_t cols = 100;
  std::uint32_t rows = 30;
  std::uint16_t port = 22;
  std::shared_ptr<KnownHosts> known_hosts;
  std::shared_ptr<SessionInbox> commands;
  EventSink sink;
  FlowGateHandle gate;  // null: never closed
};

// Timings a running session relies on. The defaults are the shipped values;
// tests shorten them to see a dead peer or a missing extension quickly.
struct SshTimings {
  std::chrono::milliseconds keepalive_interval{std::chrono::seconds(30)};
  unsigned keepalive_max_unanswered = 3;
  std::chrono::milliseconds sig_algs_wait{std::chrono::seconds(1)};
};

namespace ssh_err {
struct HostKeyChanged {
  std::string pinned;     // fingerprint of the pinned key
  std::string presented;  // fingerprint of the key the device showed
};
struct OutdatedAlgorithms {
  std::string text;  // the library's negotiation message, case kept
};
struct AuthFailed {};
struct KeyFile {
  std::string text;  // the key loader's message
};
struct Connect {
  std::string text;
};
struct RsaSha1Only {};
}  // namespace ssh_err

// Why a session did not reach its shell.
using SshError = std::variant<ssh_err::HostKeyChanged, ssh_err::OutdatedAlgorithms, ssh_err::AuthFailed,
                              ssh_err::KeyFile, ssh_err::Connect, ssh_err::RsaSha1Only>;

// The user-facing text of an SshError, shown unchanged as a status and as
// the session's closing reason.
std::string ssh_error_text(const SshError& error);

// true when the lower-cased text contains "no common".
bool is_outdated_algorithms_error(std::string_view text);

// Runs one session to its end, reporting through `report`. Returns a value
// once the session sent its Closed event; returns the error (no Closed sent)
// when it failed before the shell was requested. Must run on an executor
// that runs one handler at a time: the libssh session it owns is used from
// one thread at a time.
asio::awaitable<Expected<void, SshError>> run_ssh_session(SshSessionArgs args, SessionReport& report,
                                                          SshTimings timings = {});

// Starts the session's task on a session executor without keeping a handle:
// run_ssh_session, then an SshError reported as a Status and as the Closed
// reason with zero byte counts.
void start_ssh_session(SshSessionArgs args, SshTimings timings = {});

}  // namespace orv
