#include "console-core/ssh.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive lives here, but works for clients
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "console-core/base64.h"
#include "console-core/ssh_config.h"
#include "console-core/ssh_hostkey.h"
#include "console-core/tcp_connect.h"

namespace orv {

std::string ssh_error_text(const SshError& error) {
  struct Text {
    std::string operator()(const ssh_err::HostKeyChanged& e) const {
      return "WARNING: the host key changed (pinned " + e.pinned + ", now " + e.presented +
             "). Connection refused. If the device was replaced or re-keyed, confirm the new fingerprint with its "
             "owner, then remove the old key and reconnect.";
    }
    std::string operator()(const ssh_err::OutdatedAlgorithms& e) const {
      return "This device only offers outdated SSH algorithms (for example SHA-1 ssh-rsa, DH group1 or CBC "
             "ciphers), which KELVO doesn't allow. Update the device's SSH settings. (" +
             e.text + ")";
    }
    std::string operator()(const ssh_err::AuthFailed&) const {
      return "Sign-in to the device failed. Check the username, password or key.";
    }
    std::string operator()(const ssh_err::KeyFile& e) const { return "Couldn't read the key file: " + e.text; }
    std::string operator()(const ssh_err::Connect& e) const { return "Couldn't connect: " + e.text; }
    std::string operator()(const ssh_err::RsaSha1Only&) const {
      return "The server only accepts RSA keys signed with SHA-1 (ssh-rsa), which KELVO doesn't allow. Use an "
             "Ed25519 key or update the server.";
    }
  };
  return std::visit(Text{}, error);
}

bool is_outdated_algorithms_error(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("no common") != std::string::npos;
}

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace exp = asio::experimental;
constexpr auto kAsTuple = exp::as_tuple(asio::use_awaitable);

constexpr std::uint64_t kRekeyBytes = 1ull << 30;
constexpr std::uint32_t kRekeySeconds = 3600;

// What libssh says on its debug channel while one of our calls runs. The
// library tells some things nowhere else: the method names it negotiated
// (the host-key algorithm above all), the device's "server-sig-algs" list,
// and why a key file could not be loaded.
struct LibraryReport {
  std::optional<std::array<std::string, 10>> negotiated;  // not yet passed on
  std::optional<std::string> server_sig_algs;
  std::string last_warning;
};

void on_library_log(int priority, const char* /*function*/, const char* line, void* userdata) {
  auto* report = static_cast<LibraryReport*>(userdata);
  if (report == nullptr || line == nullptr) return;
  std::string_view text(line);
  if (priority <= SSH_LOG_WARN) {
    std::size_t colon = text.find(": ");
    report->last_warning = std::string(colon == std::string_view::npos ? text : text.substr(colon + 2));
  }
  if (auto names = parse_negotiated_line(text)) {
    report->negotiated = std::move(names);
  } else if (auto algs = parse_server_sig_algs_line(text)) {
    report->server_sig_algs = std::move(algs);
  }
}

// libssh's log level, callback and its user data are per thread. Each call
// into the library routes the lines of this thread to the session making
// the call, and silences the library again afterwards.
class LibraryCall {
 public:
  explicit LibraryCall(LibraryReport& report) {
    thread_local bool installed = false;
    if (!installed) {
      ssh_set_log_callback(&on_library_log);
      installed = true;
    }
    ssh_set_log_userdata(&report);
    ssh_set_log_level(SSH_LOG_DEBUG);
  }
  ~LibraryCall() {
    ssh_set_log_level(SSH_LOG_NOLOG);
    ssh_set_log_userdata(nullptr);
  }
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

// Interrupts the relay loop's wait on its socket, for a command or for the
// keepalive. The wait is the socket's own (one operation, nothing else to
// cancel when data comes), so waking means cancelling it. Shared with
// handlers that may run after the session has gone: they find `socket`
// cleared and do nothing.
struct RelayWaker {
  tcp::socket* socket = nullptr;
  bool waiting = false;
  void wake() {
    if (socket && waiting) {
      asio::error_code ignored;
      socket->cancel(ignored);
    }
  }
};

// The session's wait for its next command. The receive stays pending from
// one pass of the relay loop to the next and is never cancelled (Asio 1.22
// leaves a channel whose receive was cancelled refusing try_send until the
// next receive starts). Shared with the pending receive, which may outlive
// the session.
struct CommandInbox : std::enable_shared_from_this<CommandInbox> {
  explicit CommandInbox(std::shared_ptr<RelayWaker> waker) : waker(std::move(waker)) {}
  std::shared_ptr<RelayWaker> waker;
  std::optional<std::pair<asio::error_code, SessionCommand>> command;
  bool pending = false;

  void receive_next(const std::shared_ptr<CommandChannel>& channel, const asio::any_io_executor& ex) {
    if (pending || !channel) return;
    pending = true;
    channel->async_receive(
        asio::bind_executor(ex, [self = shared_from_this()](asio::error_code ec, SessionCommand cmd) {
          self->pending = false;
          self->command.emplace(ec, std::move(cmd));
          self->waker->wake();
        }));
  }
};

struct ConnectFailure {
  std::string text;
  bool timed_out = false;
  bool no_common_algorithm = false;
};

class Session {
 public:
  Session(const asio::any_io_executor& ex, SshSessionArgs& args, const SshTimings& timings)
      : ex_(ex), args_(args), timings_(timings), socket_(ex), io_timer_(ex), keepalive_timer_(ex) {}

  ~Session() { release(); }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<std::optional<SshError>> run();

  // After an unexpected failure: closes a running session with "Connection
  // lost", or turns the failure into the attempt's error.
  std::optional<SshError> end_after_failure(const char* what) {
    if (closed_sent_) return std::nullopt;
    if (running_) {
      closed_sent_ = true;
      (*args_.sink)(ev::Closed{"Connection lost", bytes_in_, bytes_out_});
      return std::nullopt;
    }
    return ssh_err::Connect{what};
  }

 private:
  template <class F>
  auto call(F&& f) {
    LibraryCall scope(report_);
    auto result = f();
    pass_on_rekey();
    return result;
  }

  // A re-key on a running connection only records the new names.
  void pass_on_rekey() {
    if (first_kex_done_ && report_.negotiated && handler_) {
      const auto& n = *report_.negotiated;
      handler_->report_negotiated_algorithms(n[0], n[1], n[2], n[4], n[5]);
      report_.negotiated.reset();
    }
  }

  std::string library_error() const {
    const char* text = session_ ? ssh_get_error(session_) : nullptr;
    return text && *text ? std::string(text) : std::string("the connection failed");
  }

  void on_received() {
    unanswered_ = 0;
    keepalive_due_ = Clock::now() + timings_.keepalive_interval;
  }

  // Waits until the socket can be read, or written while the library has
  // output queued, or until `until`. false when `until` came first.
  asio::awaitable<bool> wait_socket(Clock::time_point until) {
    io_timer_.expires_at(until);
    const bool want_write = session_ && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING);
    if (want_write) {
      auto [order, e1, e2, e3] =
          co_await exp::make_parallel_group(socket_.async_wait(tcp::socket::wait_read, exp::deferred),
                                            socket_.async_wait(tcp::socket::wait_write, exp::deferred),
                                            io_timer_.async_wait(exp::deferred))
              .async_wait(exp::wait_for_one(), asio::use_awaitable);
      if (order[0] == 0) on_received();
      co_return order[0] != 2;
    }
    auto [order, e1, e2] = co_await exp::make_parallel_group(socket_.async_wait(tcp::socket::wait_read, exp::deferred),
                                                             io_timer_.async_wait(exp::deferred))
                               .async_wait(exp::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) on_received();
    co_return order[0] == 0;
  }

  // Calls a non-blocking libssh operation until it stops asking to be
  // called again. `timed_out` is set when `until` passed first.
  template <class F>
  asio::awaitable<int> drive(F&& op, int again, Clock::time_point until, bool& timed_out) {
    while (true) {
      int rc = call(op);
      if (rc != again) co_return rc;
      if (!co_await wait_socket(until)) {
        timed_out = true;
        co_return rc;
      }
    }
  }
  template <class F>
  asio::awaitable<int> drive(F&& op, int again) {
    bool ignored = false;
    co_return co_await drive(std::forward<F>(op), again, Clock::time_point::max(), ignored);
  }

  asio::awaitable<std::optional<ConnectFailure>> connect(Clock::time_point deadline);
  std::optional<std::string> configure();
  asio::awaitable<std::optional<SshError>> sign_in();
  asio::awaitable<std::optional<SshError>> open_shell();
  asio::awaitable<std::string> relay();
  asio::awaitable<bool> write_all(const std::vector<std::uint8_t>& bytes);
  bool service_channel();
  asio::awaitable<bool> take_command();
  bool keepalive_tick();
  void arm_keepalive_timer(Clock::time_point at);

  static int on_channel_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int /*is_stderr*/,
                             void* userdata) {
    auto* self = static_cast<Session*>(userdata);
    ++self->messages_;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::vector<std::uint8_t> chunk(bytes, bytes + len);
    if (self->running_) {
      self->bytes_in_ += len;
      (*self->args_.sink)(ev::Data{std::move(chunk)});
    } else {
      self->early_.push_back(std::move(chunk));
    }
    return static_cast<int>(len);
  }
  static void on_channel_eof(ssh_session, ssh_channel, void* userdata) {
    static_cast<Session*>(userdata)->remote_ended_ = true;
  }
  static void on_channel_close(ssh_session, ssh_channel, void* userdata) {
    static_cast<Session*>(userdata)->remote_ended_ = true;
  }

  void release() {
    if (waker_) waker_->socket = nullptr;
    if (channel_) {
      LibraryCall scope(report_);
      ssh_channel_free(channel_);
      channel_ = nullptr;
    }
    if (session_) {
      LibraryCall scope(report_);
      ssh_free(session_);  // closes the library's duplicate of the socket
      session_ = nullptr;
    }
    asio::error_code ignored;
    socket_.close(ignored);
  }

  asio::any_io_executor ex_;
  SshSessionArgs& args_;
  SshTimings timings_;
  tcp::socket socket_;  // watched by Asio; libssh reads and writes a duplicate of it
  asio::steady_timer io_timer_;
  asio::steady_timer keepalive_timer_;
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct channel_callbacks_{};
  LibraryReport report_;
  std::shared_ptr<HandshakeState> state_;
  std::shared_ptr<SshHandler> handler_;
  bool first_kex_done_ = false;
  bool running_ = false;
  bool remote_ended_ = false;
  ssh_counter_struct socket_counter_{};  // what the library moved through the socket
  std::uint64_t messages_ = 0;            // channel data messages passed on
  std::vector<std::vector<std::uint8_t>> early_;  // output that came before "connected" went out
  std::uint64_t bytes_in_ = 0;
  std::uint64_t bytes_out_ = 0;
  Clock::time_point keepalive_due_ = Clock::time_point::max();
  unsigned unanswered_ = 0;
  std::shared_ptr<RelayWaker> waker_;
  std::shared_ptr<CommandInbox> inbox_;
  std::string end_reason_;  // set once the running session must end
  bool closed_sent_ = false;
};

std::optional<std::string> Session::configure() {
  const SshClientAlgorithms& algos = ssh_client_algorithms();
  int fd = ::dup(socket_.native_handle());
  if (fd < 0) return std::string("Couldn't create a socket handle");
  session_ = ssh_new();
  if (!session_) {
    ::close(fd);
    return std::string("Couldn't create an SSH session");
  }
  const int no = 0;
  const int off = 0;
  const std::uint64_t rekey_bytes = kRekeyBytes;
  const std::uint32_t rekey_seconds = kRekeySeconds;
  bool ok = true;
  auto set = [&](ssh_options_e option, const void* value) {
    if (ok && ssh_options_set(session_, option, value) != 0) ok = false;
  };
  LibraryCall scope(report_);
  // The session reads no ssh_config and no known_hosts files: the policy
  // here is the whole configuration, and libssh would otherwise reorder the
  // host-key list after what those files hold.
  set(SSH_OPTIONS_PROCESS_CONFIG, &no);
  set(SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  set(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  set(SSH_OPTIONS_FD, &fd);
  set(SSH_OPTIONS_USER, args_.username.c_str());
  set(SSH_OPTIONS_KEY_EXCHANGE, algos.kex.c_str());
  set(SSH_OPTIONS_HOSTKEYS, algos.host_keys.c_str());
  set(SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, algos.host_keys.c_str());
  set(SSH_OPTIONS_CIPHERS_C_S, algos.ciphers.c_str());
  set(SSH_OPTIONS_CIPHERS_S_C, algos.ciphers.c_str());
  set(SSH_OPTIONS_HMAC_C_S, algos.macs.c_str());
  set(SSH_OPTIONS_HMAC_S_C, algos.macs.c_str());
  set(SSH_OPTIONS_COMPRESSION_C_S, algos.compression.c_str());
  set(SSH_OPTIONS_COMPRESSION_S_C, algos.compression.c_str());
  set(SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
  set(SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
  set(SSH_OPTIONS_NODELAY, &off);
  if (!ok) {
    std::string text = library_error();
    return text;
  }
  ssh_set_blocking(session_, 0);
  ssh_set_counters(session_, &socket_counter_, nullptr);
  return std::nullopt;
}

asio::awaitable<std::optional<ConnectFailure>> Session::connect(Clock::time_point deadline) {
  {
    auto tcp_result = co_await connect_tcp_until(ex_, args_.host, args_.port, deadline);
    if (!tcp_result.socket) co_return ConnectFailure{tcp_result.error, tcp_result.timed_out};
    socket_ = std::move(*tcp_result.socket);
  }
  on_received();
  asio::error_code ignored;
  // libssh writes from inside its calls and must never block the runtime's
  // thread on a full socket buffer.
  socket_.non_blocking(true, ignored);
  if (auto error = configure()) co_return ConnectFailure{*error};

  bool timed_out = false;
  int rc = co_await drive([&] { return ssh_connect(session_); }, SSH_AGAIN, deadline, timed_out);
  if (timed_out) co_return ConnectFailure{"timed out", true};
  if (rc != SSH_OK) {
    std::string text = library_error();
    // libssh's own message when a method list has no name in common.
    bool no_common = text.find("no match for method") != std::string::npos;
    co_return ConnectFailure{text, false, no_common};
  }

  // The key exchange is done and the connection encrypted: report what was
  // negotiated, then check the host key before anything else is sent.
  if (report_.negotiated) {
    const auto& n = *report_.negotiated;
    handler_->report_negotiated_algorithms(n[0], n[1], n[2], n[4], n[5]);
    report_.negotiated.reset();
  } else {
    // Not reached with libssh 0.10, which always reports its choice; the
    // host-key algorithm is then unknown rather than guessed.
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    handler_->report_negotiated_algorithms(text(ssh_get_kex_algo(session_)), "", text(ssh_get_cipher_out(session_)),
                                           text(ssh_get_hmac_out(session_)), text(ssh_get_hmac_in(session_)));
  }
  first_kex_done_ = true;

  ssh_key key = nullptr;
  char* b64 = nullptr;
  {
    LibraryCall scope(report_);
    if (ssh_get_server_publickey(session_, &key) == SSH_OK) ssh_pki_export_pubkey_base64(key, &b64);
  }
  std::vector<std::uint8_t> blob;
  if (b64) {
    // Text libssh made from the key it received; if it cannot be read back
    // the empty blob names no key and the check refuses it.
    if (auto decoded = base64_decode(b64)) blob = std::move(*decoded);
  }
  if (b64) ssh_string_free_char(b64);
  if (key) ssh_key_free(key);
  if (blob.empty()) co_return ConnectFailure{"the device's host key could not be read"};
  if (!handler_->check_host_key(blob)) co_return ConnectFailure{"the host key was refused"};
  co_return std::nullopt;
}

asio::awaitable<std::optional<SshError>> Session::sign_in() {
  int rc = SSH_AUTH_ERROR;
  if (const auto* password = std::get_if<ssh_auth::Password>(&args_.auth)) {
    rc = co_await drive([&] { return ssh_userauth_password(session_, nullptr, password->password.c_str()); },
                        SSH_AUTH_AGAIN);
  } else {
    const auto& key_auth = std::get<ssh_auth::Key>(args_.auth);
    ssh_key key = nullptr;
    report_.last_warning.clear();
    int loaded = call([&] {
      return ssh_pki_import_privkey_file(key_auth.path.c_str(),
                                         key_auth.passphrase ? key_auth.passphrase->c_str() : nullptr, nullptr,
                                         nullptr, &key);
    });
    if (loaded != SSH_OK || key == nullptr) {
      std::string text = report_.last_warning.empty() ? std::string("the key could not be loaded")
                                                      : report_.last_warning;
      co_return ssh_err::KeyFile{text};
    }
    std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> owned(key, &ssh_key_free);
    const auto type = ssh_key_type(key);
    if (type == SSH_KEYTYPE_RSA || type == SSH_KEYTYPE_RSA_CERT01) {
      // The device's "server-sig-algs" comes in its extension message right
      // after the key exchange. Asking for the sign-in service makes the
      // library read on until it has both; at most 1 second is spent here.
      const Clock::time_point until = Clock::now() + timings_.sig_algs_wait;
      bool waited_out = false;
      while (!report_.server_sig_algs && !waited_out) {
        int sr = call([&] { return ssh_service_request(session_, "ssh-userauth"); });
        if (sr == SSH_ERROR) co_return ssh_err::Connect{library_error()};
        if (sr == SSH_OK) {
          // Service accepted without the list: nothing more will come.
          io_timer_.expires_at(until);
          co_await io_timer_.async_wait(kAsTuple);
          break;
        }
        if (!co_await wait_socket(until)) waited_out = true;
      }
      RsaSignature choice = choose_rsa_signature(report_.server_sig_algs);
      if (choice == RsaSignature::Sha1Only) co_return ssh_err::RsaSha1Only{};
      // libssh signs with the strongest SHA-2 hash the device's list names,
      // which is the hash chosen here whenever the list names one. Without
      // such a name it would sign with SHA-1, which the accepted-types
      // option forbids: the library then declines the sign-in itself.
    }
    rc = co_await drive([&] { return ssh_userauth_publickey(session_, nullptr, key); }, SSH_AUTH_AGAIN);
  }
  switch (rc) {
    case SSH_AUTH_SUCCESS:
      co_return std::nullopt;
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
      co_return ssh_err::AuthFailed{};
    default:
      co_return ssh_err::Connect{library_error()};
  }
}

asio::awaitable<std::optional<SshError>> Session::open_shell() {
  channel_ = call([&] { return ssh_channel_new(session_); });
  if (!channel_) co_return ssh_err::Connect{library_error()};
  int rc = co_await drive([&] { return ssh_channel_open_session(channel_); }, SSH_AGAIN);
  if (rc != SSH_OK) co_return ssh_err::Connect{library_error()};

  channel_callbacks_.userdata = this;
  channel_callbacks_.channel_data_function = &Session::on_channel_data;
  channel_callbacks_.channel_eof_function = &Session::on_channel_eof;
  channel_callbacks_.channel_close_function = &Session::on_channel_close;
  ssh_callbacks_init(&channel_callbacks_);
  ssh_set_channel_callbacks(channel_, &channel_callbacks_);

  // libssh asks for a reply to both requests and will not send the next
  // one before the answer. A device that declines either keeps the
  // channel; only a broken connection ends the attempt here.
  auto request = [&](auto&& op) -> asio::awaitable<std::optional<SshError>> {
    int r = co_await drive(op, SSH_AGAIN);
    if (r == SSH_OK) co_return std::nullopt;
    if (ssh_get_error_code(session_) == SSH_REQUEST_DENIED && ssh_is_connected(session_)) co_return std::nullopt;
    co_return ssh_err::Connect{library_error()};
  };
  const int cols = static_cast<int>(std::min<std::uint32_t>(args_.cols, INT32_MAX));
  const int rows = static_cast<int>(std::min<std::uint32_t>(args_.rows, INT32_MAX));
  if (auto e = co_await request([&] { return ssh_channel_request_pty_size(channel_, "xterm-256color", cols, rows); }))
    co_return e;
  if (auto e = co_await request([&] { return ssh_channel_request_shell(channel_); })) co_return e;
  co_return std::nullopt;
}

bool Session::keepalive_tick() {
  const auto now = Clock::now();
  if (now < keepalive_due_) return true;
  if (++unanswered_ > timings_.keepalive_max_unanswered) return false;
  // libssh sends "keepalive@openssh.com" with want-reply, and holds a
  // request that is still unanswered instead of sending another. The first
  // call collects the answer to the previous one, so the second sends.
  call([&] {
    ssh_send_keepalive(session_);
    ssh_send_keepalive(session_);
    return 0;
  });
  keepalive_due_ = now + timings_.keepalive_interval;
  return true;
}

// Lets the library read what the device sent (and write what is queued)
// until it has passed on one channel message or the socket has nothing
// more; false when nothing came.
bool Session::service_channel() {
  bool got = false;
  const std::uint64_t messages = messages_;
  while (end_reason_.empty()) {
    const std::uint64_t before = socket_counter_.in_bytes;
    int rc = call([&] { return ssh_channel_poll(channel_, 0); });
    const bool read = socket_counter_.in_bytes != before;
    if (read) {
      got = true;
      on_received();
    }
    if (rc == SSH_ERROR || rc == SSH_EOF || remote_ended_ || !ssh_is_connected(session_)) {
      end_reason_ = "Session ended";
    }
    if (!read || messages_ != messages) break;
  }
  return got || !end_reason_.empty();
}

asio::awaitable<bool> Session::write_all(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    int n = call([&] { return ssh_channel_write(channel_, bytes.data() + done, chunk); });
    if (n < 0) co_return false;
    done += static_cast<std::size_t>(n);
    if (done == bytes.size()) break;
    // The device's window is full: wait for it to open, still watching for
    // a device that stopped answering altogether.
    if (!ssh_is_connected(session_) || remote_ended_) co_return false;
    if (!keepalive_tick()) co_return false;
    co_await wait_socket(keepalive_due_);
  }
  co_return true;
}

asio::awaitable<bool> Session::take_command() {
  if (!inbox_->command) co_return false;
  auto [ec, cmd] = std::move(*inbox_->command);
  inbox_->command.reset();
  if (ec) {  // every sender is gone
    end_reason_ = "Disconnected";
    co_return true;
  }
  if (auto* data = std::get_if<CmdData>(&cmd)) {
    bytes_out_ += data->bytes.size();
    if (!data->bytes.empty() && !co_await write_all(data->bytes)) {
      end_reason_ = "Connection lost";
      co_return true;
    }
  } else if (auto* size = std::get_if<CmdResize>(&cmd)) {
    const int cols = static_cast<int>(std::min<std::uint32_t>(size->cols, INT32_MAX));
    const int rows = static_cast<int>(std::min<std::uint32_t>(size->rows, INT32_MAX));
    call([&] { return ssh_channel_change_pty_size(channel_, cols, rows); });
  } else {
    end_reason_ = "Disconnected";
    co_return true;
  }
  // Only now take the next command: while a write waits for the device,
  // commands stay in the channel, which then fills up and refuses more.
  inbox_->receive_next(args_.commands, ex_);
  co_return true;
}

// Fires at the keepalive's due time (which received data keeps moving on)
// and then wakes the relay loop, which does the keepalive's work.
void Session::arm_keepalive_timer(Clock::time_point at) {
  keepalive_timer_.expires_at(at);
  keepalive_timer_.async_wait(asio::bind_executor(ex_, [this, waker = waker_](asio::error_code ec) {
    if (ec || !waker->socket) return;  // the relay is over; `this` may be gone
    const auto now = Clock::now();
    if (now < keepalive_due_) {
      arm_keepalive_timer(keepalive_due_);
    } else {
      waker->wake();
      arm_keepalive_timer(now + timings_.keepalive_interval);
    }
  }));
}

asio::awaitable<std::string> Session::relay() {
  waker_ = std::make_shared<RelayWaker>();
  waker_->socket = &socket_;
  inbox_ = std::make_shared<CommandInbox>(waker_);
  inbox_->receive_next(args_.commands, ex_);
  if (!args_.commands) end_reason_ = "Disconnected";
  arm_keepalive_timer(keepalive_due_);
  std::minstd_rand coin(std::random_device{}());
  while (end_reason_.empty()) {
    if (!keepalive_tick()) {
      end_reason_ = "Session ended";
      break;
    }
    // Look at both sides without waiting, starting with a random one, and
    // take one step of the first that has something.
    bool progressed = false;
    if (coin() & 1) {
      progressed = co_await take_command() || service_channel();
    } else {
      progressed = service_channel() || co_await take_command();
    }
    if (progressed) continue;

    // Nothing ready: sleep until the device, a command or the keepalive
    // (these two cancel the wait).
    waker_->waiting = true;
    if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) {
      co_await exp::make_parallel_group(socket_.async_wait(tcp::socket::wait_read, exp::deferred),
                                        socket_.async_wait(tcp::socket::wait_write, exp::deferred))
          .async_wait(exp::wait_for_one(), asio::use_awaitable);
    } else {
      co_await socket_.async_wait(tcp::socket::wait_read, kAsTuple);
    }
    waker_->waiting = false;
  }
  waker_->socket = nullptr;
  keepalive_timer_.cancel();
  co_return end_reason_;
}

asio::awaitable<std::optional<SshError>> Session::run() {
  (*args_.sink)(ev::Status{"Connecting to " + args_.host + ":" + std::to_string(args_.port) + "\u2026"});
  state_ = std::make_shared<HandshakeState>();
  handler_ = std::make_shared<SshHandler>(SshHandler{args_.host, args_.port, args_.known_hosts, args_.sink, state_});
  // The limit runs from here to the accepted host key.
  const auto deadline = Clock::now() + args_.timeout;

  if (auto failure = co_await connect(deadline)) {
    if (failure->timed_out) co_return ssh_err::Connect{"timed out"};
    HandshakeSnapshot snap = snapshot_handshake_state(*state_);
    if (snap.changed) co_return ssh_err::HostKeyChanged{snap.changed->expected, snap.changed->got};
    if (failure->no_common_algorithm || is_outdated_algorithms_error(failure->text))
      co_return ssh_err::OutdatedAlgorithms{failure->text};
    co_return ssh_err::Connect{failure->text};
  }
  if (auto e = co_await sign_in()) co_return e;
  if (auto e = co_await open_shell()) co_return e;

  (*args_.sink)(ev::Connected{"SSH " + args_.username + "@" + args_.host + ":" + std::to_string(args_.port)});
  bytes_in_ = 0;
  bytes_out_ = 0;
  running_ = true;
  for (auto& chunk : std::exchange(early_, {})) {
    bytes_in_ += chunk.size();
    (*args_.sink)(ev::Data{std::move(chunk)});
  }
  if (remote_ended_) end_reason_ = "Session ended";

  std::string reason = co_await relay();
  call([&] {
    // libssh always describes its disconnect; an empty description makes
    // it fall back to its own text.
    ssh_session_set_disconnect_message(session_, "");
    ssh_disconnect(session_);
    return 0;
  });
  channel_ = nullptr;  // ssh_disconnect has freed it
  closed_sent_ = true;
  (*args_.sink)(ev::Closed{reason, bytes_in_, bytes_out_});
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<SshError>> run_ssh_session(SshSessionArgs args, SshTimings timings) {
  const auto ex = co_await asio::this_coro::executor;
  std::optional<SshError> result;
  {
    Session session(ex, args, timings);
    try {
      result = co_await session.run();
    } catch (const std::exception& e) {
      // Nothing above throws on a network failure; this is resource
      // exhaustion, which ends the session like a broken connection.
      result = session.end_after_failure(e.what());
    }
  }
  if (args.commands) args.commands->close();
  co_return result;
}

}  // namespace orv
