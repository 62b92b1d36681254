#include "src/console/connect.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "console-core/audit.h"
#include "console-core/creds.h"
#include "console-core/serial_settings.h"
#include "console-core/telnet.h"
#include "console-core/text.h"
#include "platform/async_runtime.h"
#include "src/console/console_state.h"
#include "src/console/event_sink.h"
#include "src/console/serial_backend.h"
#include "src/console/ssh_backend.h"

namespace orv {

namespace {

using IdResult = Result<std::uint32_t>;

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
      auto saved = save_secret(
          CredentialIndexRef{console.credential_index_mutex, console.credential_index, console.credential_index_path},
          name, *typed);
      if (!saved) return Result<std::optional<std::string>>::fail(saved.error());
    }
    return typed;
  }
  return read_secret(name);
}

std::shared_ptr<CommandChannel> new_command_channel() {
  return std::make_shared<CommandChannel>(runtime().get_executor(), kCommandChannelCapacity);
}

void insert_session(Console& console, std::uint32_t id, Session session) {
  std::lock_guard lock(console.sessions_mutex);
  console.sessions.insert_or_assign(id, std::move(session));
}

}  // namespace

Result<std::uint32_t> connect_session(const HostHandle& host, Console& console, ConnectReq req) {
  const std::uint32_t id = console.next_id.fetch_add(1);
  const bool serial = req.kind == "serial";
  const std::string host_name = trimmed(req.host);
  const std::string label = serial ? req.comPort : host_name + ":" + std::to_string(req.port);
  EventSink sink = make_event_sink(host, req.kind, label, console.logs, console.audit, id);

  if (req.kind == "telnet") {
    if (host_name.empty()) return IdResult::fail("Enter the host.");
    const std::uint16_t port = req.port ? req.port : 23;
    auto channel = new_command_channel();
    insert_session(console, id, Session{SessionSender{AsyncSender(channel)}, "telnet", label});
    spawn_telnet_session(TelnetSessionArgs{host_name, std::move(channel), sink, port,
                                           static_cast<std::uint16_t>(req.cols), static_cast<std::uint16_t>(req.rows)});
  } else if (req.kind == "ssh") {
    const std::string user = trimmed(req.username);
    if (host_name.empty() || user.empty()) return IdResult::fail("Enter the host and username.");
    const std::uint16_t port = req.port ? req.port : 22;
    SshAuth auth;
    if (req.auth == "key") {
      const std::string key_path = trimmed(req.keyPath);
      if (key_path.empty()) return IdResult::fail("Choose a key file.");
      auto passphrase =
          settle_secret(console, passphrase_credential_name(key_path), typed_secret(req.passphrase), req.saveSecret);
      if (!passphrase) return IdResult::fail(passphrase.error());
      auth = ssh_auth::Key{key_path, std::move(*passphrase)};  // none: the key is used without one
    } else {
      auto password = settle_secret(console, password_credential_name(user, host_name, port),
                                    typed_secret(req.password), req.saveSecret);
      if (!password) return IdResult::fail(password.error());
      if (!*password) return IdResult::fail(no_saved_password_error());
      auth = ssh_auth::Password{std::move(**password)};
    }
    if (!ssh_backend_available()) return IdResult::fail(std::string(kSshUnavailable));
    auto channel = new_command_channel();
    SshSessionArgs args;
    args.host = host_name;
    args.username = user;
    args.auth = std::move(auth);
    args.timeout = std::chrono::seconds(20);
    args.cols = req.cols;
    args.rows = req.rows;
    args.port = port;
    args.known_hosts = console.known_hosts;
    args.commands = channel;
    args.sink = sink;
    insert_session(console, id, Session{SessionSender{AsyncSender(std::move(channel))}, "ssh", label});
    start_ssh_backend(std::move(args));
  } else if (serial) {
    const SerialSettings settings = req.serial.value_or(serial_settings_default());
    if (auto message = validate_serial_settings(settings)) return IdResult::fail(*message);
    if (req.comPort.empty()) return IdResult::fail("Choose a COM port.");
    auto [tx, rx] = make_thread_channel<SessionCommand>();
    insert_session(console, id, Session{SessionSender{std::move(tx)}, "serial", label});
    start_serial_session(
        SerialSessionArgs{std::move(rx), req.comPort, settings, sink, host->flow_gate(kConsoleWindowLabel)});
  } else {
    return IdResult::fail("Unknown connection type.");
  }

  std::optional<std::string> note;
  if (req.deviceId) note = "device " + *req.deviceId;
  if (console.audit)
    (void)append_audit(*console.audit, AuditEntry{unix_time_text(), "connect", req.kind, label, std::nullopt,
                                               std::nullopt, std::move(note)});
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
