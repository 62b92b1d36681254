#include "src/console/connect.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "console-core/audit.h"
#include "console-core/creds.h"
#include "console-core/serial.h"
#include "console-core/serial_settings.h"
#include "console-core/session_backend.h"
#include "console-core/ssh.h"
#include "console-core/telnet.h"
#include "console-core/text.h"
#include "src/console/console_state.h"
#include "src/console/event_sink.h"

namespace orv {

namespace {

using IdResult = Result<std::uint32_t>;

enum class SessionKind { Ssh, Telnet, Serial };

// Compared byte for byte: "SSH" and "ssh " are no kinds.
std::optional<SessionKind> parse_session_kind(std::string_view kind) {
  if (kind == "ssh") return SessionKind::Ssh;
  if (kind == "telnet") return SessionKind::Telnet;
  if (kind == "serial") return SessionKind::Serial;
  return std::nullopt;
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// A secret counts as typed only when present and not empty; it is then used
// exactly as sent.
std::optional<std::string> typed_secret(const std::optional<std::string>& s) {
  if (s && !s->empty()) return s;
  return std::nullopt;
}

// Settles the secret under `name`: the typed one (saved first when asked),
// else the saved one. Returns none when nothing is typed or saved, or the
// store's failure text.
Result<std::optional<std::string>> settle_secret(Console& console, const std::string& name,
                                                 const std::optional<std::string>& typed, bool save) {
  if (typed) {
    if (save) {
      auto saved = save_secret(console.credential_index_ref(), name, *typed);
      if (!saved) return Result<std::optional<std::string>>::fail(saved.error());
    }
    return typed;
  }
  return read_secret(name);
}

// What every start function needs besides the request.
struct Start {
  Console& console;
  std::uint32_t id;
  const std::string& host;  // trimmed
  const std::string& label;
  const EventSink& sink;
  FlowGateHandle gate;
};

// Registers the session under its id; the back end gets the inbox.
std::shared_ptr<SessionInbox> register_session(const Start& s, std::string kind, std::size_t capacity) {
  auto [inbox, sender] = make_session_inbox(capacity);
  std::lock_guard lock(s.console.sessions_mutex);
  s.console.sessions.insert_or_assign(s.id, Session{std::move(sender), std::move(kind), s.label});
  return inbox;
}

Result<void> start_telnet(const Start& s, const ConnectReq& req) {
  if (s.host.empty()) return Result<void>::fail("Enter the host.");
  TelnetSessionArgs args;
  args.host = s.host;
  args.commands = register_session(s, "telnet", kCommandQueueCapacity);
  args.sink = s.sink;
  args.port = req.port ? req.port : 23;
  args.cols = static_cast<std::uint16_t>(req.cols);
  args.rows = static_cast<std::uint16_t>(req.rows);
  args.gate = s.gate;
  start_telnet_session(std::move(args));
  return Result<void>::success();
}

Result<void> start_ssh(const Start& s, const ConnectReq& req) {
  const std::string user = trimmed(req.username);
  if (s.host.empty() || user.empty()) return Result<void>::fail("Enter the host and username.");
  const std::uint16_t port = req.port ? req.port : 22;
  SshAuth auth;
  if (req.auth == "key") {
    const std::string key_path = trimmed(req.keyPath);
    if (key_path.empty()) return Result<void>::fail("Choose a key file.");
    auto passphrase = settle_secret(s.console, passphrase_credential_name(key_path), typed_secret(req.passphrase),
                                    req.saveSecret);
    if (!passphrase) return Result<void>::fail(passphrase.error());
    auth = ssh_auth::Key{key_path, std::move(*passphrase)};  // none: the key is used without one
  } else {
    auto password = settle_secret(s.console, password_credential_name(user, s.host, port),
                                  typed_secret(req.password), req.saveSecret);
    if (!password) return Result<void>::fail(password.error());
    if (!*password) return Result<void>::fail(no_saved_password_error());
    auth = ssh_auth::Password{std::move(**password)};
  }
  SshSessionArgs args;
  args.host = s.host;
  args.username = user;
  args.auth = std::move(auth);
  args.timeout = std::chrono::seconds(20);
  args.cols = req.cols;
  args.rows = req.rows;
  args.port = port;
  args.known_hosts = s.console.known_hosts;
  args.commands = register_session(s, "ssh", kCommandQueueCapacity);
  args.sink = s.sink;
  args.gate = s.gate;
  start_ssh_session(std::move(args));
  return Result<void>::success();
}

Result<void> start_serial(const Start& s, const ConnectReq& req) {
  SerialSessionArgs args;
  args.settings = req.serial.value_or(serial_settings_default());
  if (auto valid = validate_serial_settings(args.settings); !valid) return Result<void>::fail(valid.error());
  if (req.comPort.empty()) return Result<void>::fail("Choose a COM port.");
  args.commands = register_session(s, "serial", kUnboundedQueue);
  args.port = req.comPort;
  args.sink = s.sink;
  args.gate = s.gate;
  start_serial_session(std::move(args));
  return Result<void>::success();
}

}  // namespace

Result<std::uint32_t> connect_session(const HostHandle& host, Console& console, ConnectReq req) {
  const std::uint32_t id = console.next_id.fetch_add(1);
  const auto kind = parse_session_kind(req.kind);
  const std::string host_name = trimmed(req.host);
  const std::string label =
      kind == SessionKind::Serial ? req.comPort : host_name + ":" + std::to_string(req.port);
  EventSink sink = make_event_sink(host, req.kind, label, console.logs, console.audit, id);
  if (!kind) return IdResult::fail("Unknown connection type.");
  if (auto texts = check_connect_texts(req); !texts) return IdResult::fail(texts.error());

  const Start start{console, id, host_name, label, sink, host->flow_gate("console")};
  Result<void> started = [&] {
    switch (*kind) {
      case SessionKind::Ssh:
        return start_ssh(start, req);
      case SessionKind::Telnet:
        return start_telnet(start, req);
      case SessionKind::Serial:
        return start_serial(start, req);
    }
    return Result<void>::fail("Unknown connection type.");
  }();
  if (!started) return IdResult::fail(started.error());

  std::optional<std::string> note;
  if (req.deviceId) note = "device " + *req.deviceId;
  post_audit(console.audit,
             AuditEntry{unix_time_text(), "connect", req.kind, label, std::nullopt, std::nullopt, std::move(note)});
  return id;
}

void console_connect(CommandContext& ctx) {
  auto req = ctx.record<ConnectReq>("req", connect_req_from_value);
  if (!req) return;
  auto console = ctx.enter();
  if (!console) return;
  auto id = connect_session(ctx.host(), *console, std::move(*req));
  if (id)
    ctx.resolve(*id);
  else
    ctx.reject(id.error());
}

}  // namespace orv
