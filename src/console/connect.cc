#include "src/console/connect.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/post.hpp>

#include "console-core/audit.h"
#include "console-core/creds.h"
#include "console-core/serial.h"
#include "console-core/serial_settings.h"
#include "console-core/session_backend.h"
#include "console-core/ssh.h"
#include "console-core/telnet.h"
#include "console-core/text.h"
#include "platform/async_runtime.h"
#include "platform/lane.h"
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

// One connect from its id to its reply. A connect whose secret must come
// from the secret store waits for it without holding a thread; what
// remains then runs on the blocking pool, as the start did.
struct Connect {
  std::shared_ptr<Console> console;
  std::uint32_t id = 0;
  std::string host;  // trimmed
  std::string label;
  EventSink sink;
  FlowGateHandle gate;
  ConnectReq req;
  std::function<void(IdResult)> done;
};
using ConnectPtr = std::shared_ptr<Connect>;

// What follows a secret's settling runs on the blocking pool, never on the
// store client's thread or in a store's lane, which others wait behind.
void go_on(std::function<void(SecretRead)> then, SecretRead secret) {
  asio::post(blocking_pool(), [then = std::move(then), secret = std::move(secret)]() mutable { then(std::move(secret)); });
}

// Adds a saved secret's name to the index in the index's own lane, in order
// with the index's commands: the write may wait for another copy's lock,
// which must hold up no other connect and nothing else of the pools. `done`
// gets the outcome in the lane (or here, when the lane is full: the name is
// then kept in memory, for the next good write).
void index_saved_name(const std::shared_ptr<Console>& console, const std::string& name,
                      std::function<void(Result<void>)> done) {
  auto held = std::make_shared<std::function<void(Result<void>)>>(std::move(done));
  const bool queued = store_lane(Store::credential_index).post([console, name, held] {
    (*held)(change_credential_index(console->credential_index_ref(), name));
  });
  if (queued) return;
  keep_unsaved_credential(console->credential_index_ref(), name);
  (*held)(Result<void>::fail(std::string(kStoreBusy)));
}

// Settles the secret under `name`: the typed one (saved first when asked),
// else the saved one. `then` gets none when nothing is typed or saved, or
// the store's failure text; it runs on the blocking pool or on the
// calling thread.
void settle_secret(const ConnectPtr& c, std::string name, std::optional<std::string> typed, bool save,
                   std::function<void(SecretRead)> then) {
  if (typed && !save) return then(SecretRead{std::move(typed)});
  if (typed) {
    std::string secret = *typed;
    auto stored = [console = c->console, name, typed = std::move(typed),
                   then = std::move(then)](Result<void> stored) mutable {
      if (!stored) return go_on(std::move(then), SecretRead::fail(stored.error()));
      index_saved_name(console, name, [typed = std::move(typed), then = std::move(then)](Result<void> indexed) mutable {
        go_on(std::move(then), indexed ? SecretRead{std::move(typed)} : SecretRead::fail(indexed.error()));
      });
    };
    // A store that answered too late may hold the secret all the same.
    auto stored_late = [console = c->console, name] { index_saved_name(console, name, [](Result<void>) {}); };
    return store_secret_async(name, std::move(secret), std::move(stored), std::move(stored_late));
  }
  read_secret_async(std::move(name), [then = std::move(then)](SecretRead secret) mutable {
    go_on(std::move(then), std::move(secret));
  });
}

// Registers the session under its id; the back end gets the inbox.
std::shared_ptr<SessionInbox> register_session(const Connect& c, std::string kind, std::size_t capacity) {
  auto [inbox, sender] = make_session_inbox(capacity);
  std::lock_guard lock(c.console->sessions_mutex);
  c.console->sessions.insert_or_assign(c.id, Session{std::move(sender), std::move(kind), c.label});
  return inbox;
}

// The common end: the "connect" activity entry and the reply.
void finish(const ConnectPtr& c, const Result<void>& started) {
  if (!started) return c->done(IdResult::fail(started.error()));
  std::optional<std::string> note;
  if (c->req.deviceId) note = "device " + *c->req.deviceId;
  post_audit(c->console->audit,
             AuditEntry{unix_time_text(), "connect", c->req.kind, c->label, std::nullopt, std::nullopt, std::move(note)});
  c->done(c->id);
}

Result<void> start_telnet(const Connect& c) {
  if (c.host.empty()) return Result<void>::fail("Enter the host.");
  TelnetSessionArgs args;
  args.host = c.host;
  args.commands = register_session(c, "telnet", kCommandQueueCapacity);
  args.sink = c.sink;
  args.port = c.req.port ? c.req.port : 23;
  args.cols = static_cast<std::uint16_t>(c.req.cols);
  args.rows = static_cast<std::uint16_t>(c.req.rows);
  args.gate = c.gate;
  start_telnet_session(std::move(args));
  return Result<void>::success();
}

Result<void> start_ssh_session_with(const Connect& c, const std::string& user, std::uint16_t port, SshAuth auth) {
  SshSessionArgs args;
  args.host = c.host;
  args.username = user;
  args.auth = std::move(auth);
  args.timeout = std::chrono::seconds(20);
  args.cols = c.req.cols;
  args.rows = c.req.rows;
  args.port = port;
  args.known_hosts = c.console->known_hosts;
  args.commands = register_session(c, "ssh", kCommandQueueCapacity);
  args.sink = c.sink;
  args.gate = c.gate;
  start_ssh_session(std::move(args));
  return Result<void>::success();
}

void connect_ssh(const ConnectPtr& c) {
  const ConnectReq& req = c->req;
  std::string user = trimmed(req.username);
  if (c->host.empty() || user.empty()) return finish(c, Result<void>::fail("Enter the host and username."));
  const std::uint16_t port = req.port ? req.port : 22;
  if (req.auth == "key") {
    std::string key_path = trimmed(req.keyPath);
    if (key_path.empty()) return finish(c, Result<void>::fail("Choose a key file."));
    std::string name = passphrase_credential_name(key_path);
    return settle_secret(c, std::move(name), typed_secret(req.passphrase), req.saveSecret,
                         [c, user = std::move(user), port, key_path = std::move(key_path)](SecretRead passphrase) {
                           if (!passphrase) return finish(c, Result<void>::fail(passphrase.error()));
                           // none: the key is used without one
                           finish(c, start_ssh_session_with(*c, user, port, ssh_auth::Key{key_path, std::move(*passphrase)}));
                         });
  }
  std::string name = password_credential_name(user, c->host, port);
  settle_secret(c, std::move(name), typed_secret(req.password), req.saveSecret,
                [c, user = std::move(user), port](SecretRead password) {
                  if (!password) return finish(c, Result<void>::fail(password.error()));
                  if (!*password) return finish(c, Result<void>::fail(no_saved_password_error()));
                  finish(c, start_ssh_session_with(*c, user, port, ssh_auth::Password{std::move(**password)}));
                });
}

Result<void> start_serial(const Connect& c) {
  SerialSessionArgs args;
  args.settings = c.req.serial.value_or(serial_settings_default());
  if (auto valid = validate_serial_settings(args.settings); !valid) return Result<void>::fail(valid.error());
  if (c.req.comPort.empty()) return Result<void>::fail("Choose a COM port.");
  args.commands = register_session(c, "serial", kUnboundedQueue);
  args.port = c.req.comPort;
  args.sink = c.sink;
  args.gate = c.gate;
  start_serial_session(std::move(args));
  return Result<void>::success();
}

}  // namespace

void connect_session(const HostHandle& host, std::shared_ptr<Console> console, ConnectReq req,
                     std::function<void(IdResult)> done) {
  const std::uint32_t id = console->next_id.fetch_add(1);
  const auto kind = parse_session_kind(req.kind);
  const std::string host_name = trimmed(req.host);
  const std::string label =
      kind == SessionKind::Serial ? req.comPort : host_name + ":" + std::to_string(req.port);
  EventSink sink = make_event_sink(host, req.kind, label, console->logs, console->audit, id);
  if (!kind) return done(IdResult::fail("Unknown connection type."));
  if (auto texts = check_connect_texts(req); !texts) return done(IdResult::fail(texts.error()));

  FlowGateHandle gate = host->flow_gate("console");
  auto c = std::make_shared<Connect>(Connect{std::move(console), id, host_name, label, std::move(sink), std::move(gate),
                                             std::move(req), std::move(done)});
  switch (*kind) {
    case SessionKind::Ssh:
      return connect_ssh(c);
    case SessionKind::Telnet:
      return finish(c, start_telnet(*c));
    case SessionKind::Serial:
      return finish(c, start_serial(*c));
  }
}

Result<std::uint32_t> connect_session(const HostHandle& host, std::shared_ptr<Console> console, ConnectReq req) {
  std::promise<IdResult> outcome;
  auto id = outcome.get_future();
  connect_session(host, std::move(console), std::move(req), [&outcome](IdResult r) { outcome.set_value(std::move(r)); });
  return id.get();
}

void console_connect(CommandContext& ctx) {
  auto req = ctx.record<ConnectReq>("req", connect_req_from_value);
  if (!req) return;
  auto console = ctx.enter();
  if (!console) return;
  auto reply = std::make_shared<Reply>(ctx.take_reply());
  connect_session(ctx.host(), std::move(console), std::move(*req), [reply](IdResult id) {
    if (id)
      reply->resolve(*id);
    else
      reply->reject(id.error());
  });
}

}  // namespace orv
