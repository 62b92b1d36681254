// The SSH back end of the console: one coroutine per session on the async
// runtime, libssh in non-blocking mode underneath, the socket watched by Asio.
//
// run_ssh_session connects (time-limited), checks and pins the host key,
// signs in, opens a shell on a pty and relays bytes until the session ends.
// Everything that happens once the shell has been requested ends with a
// Closed event sent by run_ssh_session itself; anything that fails earlier
// comes back as an SshError and the caller reports it (ssh_session_task).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "console-core/known_hosts.h"
#include "console-core/session_types.h"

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
  std::shared_ptr<CommandChannel> commands;  // the session reads from it; senders close it
  EventSink sink;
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

// Runs one session to its end. Returns nothing once the session ran and sent
// its Closed event; returns the error (no Closed sent) when it failed before
// the shell was requested. Must run on one strand: the libssh session it
// owns is used from one thread at a time.
asio::awaitable<std::optional<SshError>> run_ssh_session(SshSessionArgs args, SshTimings timings = {});

}  // namespace orv
