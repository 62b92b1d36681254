#include "console-core/ssh.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive lives here, but works for clients
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "console-core/base64.h"
#include "console-core/ssh_config.h"
#include "console-core/ssh_hostkey.h"
#include "console-core/store_file.h"
#include "console-core/tcp_connect.h"
#include "console-core/text.h"
#include "platform/atomic_file.h"

namespace orv {

std::string ssh_error_text(const SshError& error) {
  // The detail texts are the library's, and the library quotes what the
  // device sent (its identification line, its disconnect text) verbatim:
  // they reach the terminal, which would obey any control in them.
  struct Text {
    std::string operator()(const ssh_err::HostKeyChanged& e) const {
      return "WARNING: the host key changed (pinned " + e.pinned + ", now " + e.presented +
             "). Connection refused. If the device was replaced or re-keyed, confirm the new fingerprint with its "
             "owner, then remove the old key and reconnect.";
    }
    std::string operator()(const ssh_err::OutdatedAlgorithms& e) const {
      return "This device only offers outdated SSH algorithms (for example SHA-1 ssh-rsa, DH group1 or CBC "
             "ciphers), which KELVO doesn't allow. Update the device's SSH settings. (" +
             escape_control_characters(e.text) + ")";
    }
    std::string operator()(const ssh_err::AuthFailed&) const {
      return "Sign-in to the device failed. Check the username, password or key.";
    }
    std::string operator()(const ssh_err::KeyFile& e) const {
      return "Couldn't read the key file: " + escape_control_characters(e.text);
    }
    std::string operator()(const ssh_err::Connect& e) const {
      return "Couldn't connect: " + escape_control_characters(e.text);
    }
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

constexpr std::uint64_t kRekeyBytes = 1ull << 30;
constexpr std::uint32_t kRekeySeconds = 3600;

// What libssh says on its log channel while one of our calls runs. The
// library tells some things nowhere else: the method names it negotiated
// (the host-key algorithm above all), the device's "server-sig-algs" list,
// and why a key file could not be loaded.
struct LibraryReport {
  std::optional<std::array<std::string, 10>> negotiated;  // not yet passed on
  std::optional<std::string> server_sig_algs;
  std::string last_warning;
};

// A C callback from inside libssh: an exception boundary.
void on_library_log(int priority, const char* /*function*/, const char* line, void* userdata) noexcept try {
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
} catch (...) {
  // A line lost to memory exhaustion only loses what it would have told.
}

// libssh's log level, callback and its user data are per thread. Each call
// into the library routes the lines of this thread to the session making
// the call, at the session's level, and silences the library again
// afterwards.
class LibraryCall {
 public:
  LibraryCall(LibraryReport& report, int level) {
    thread_local bool installed = false;
    if (!installed) {
      ssh_set_log_callback(&on_library_log);
      installed = true;
    }
    ssh_set_log_userdata(&report);
    ssh_set_log_level(level);
  }
  ~LibraryCall() {
    ssh_set_log_level(SSH_LOG_NOLOG);
    ssh_set_log_userdata(nullptr);
  }
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

// The library's own bound on a private-key file.
constexpr off_t kKeyFileLimit = 4 * 1024 * 1024;

// The whole key file at `path`, or why it cannot be a key file. The open
// never waits: a FIFO there has no writer to wait for, and anything but a
// regular file is refused, as the stores refuse it.
Result<std::string> key_file_text(const std::string& path) {
  using R = Result<std::string>;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return R::fail(io_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return R::fail(io_error_text(errno));
  if (S_ISDIR(st.st_mode)) return R::fail(io_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return R::fail("it is not a regular file");
  if (st.st_size > kKeyFileLimit) return R::fail("it is larger than 4 MiB, too large for a key file");
  std::string text;
  // Reserved whole, so that no copy of the key is left behind by a growing buffer.
  text.reserve(static_cast<std::size_t>(kKeyFileLimit) + 1);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(buf, sizeof buf);
      OPENSSL_cleanse(text.data(), text.size());
      return R::fail(io_error_text(errno));
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kKeyFileLimit)) {
      OPENSSL_cleanse(buf, sizeof buf);
      OPENSSL_cleanse(text.data(), text.size());
      return R::fail("it is larger than 4 MiB, too large for a key file");
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return text;
}

// Why the connection could not be made, for run() to classify.
struct ConnectFailure {
  enum class Kind { Failed, TimedOut, NoCommonAlgorithm, Disconnected };
  Kind kind = Kind::Failed;
  std::string text;
};

// Output that is passed on in one Data report: what one pass over the
// socket brought, up to this many bytes.
constexpr std::size_t kDataReportBytes = 64 * 1024;

class Session {
 public:
  Session(const asio::any_io_executor& ex, SshSessionArgs& args, SessionReport& out, const SshTimings& timings)
      : ex_(ex),
        args_(args),
        out_(out),
        timings_(timings),
        socket_(ex),
        keepalive_timer_(ex),
        bell_(std::make_shared<SessionBell>(ex, args.commands, args.gate)) {}

  ~Session() { release(); }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<Expected<void, SshError>> run();

 private:
  template <class F>
  auto call(F&& f) {
    LibraryCall scope(report_, library_level_);
    const std::uint64_t before = socket_counter_.in_bytes;
    auto result = f();
    if (socket_counter_.in_bytes != before) on_received();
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

  // The library asks to be told of writability after every write, until
  // a call of its own sees the socket writable, whether or not anything
  // is still queued: fine while it is called after each wait anyway.
  bool write_pending() const { return session_ && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING); }
  // Bytes the library holds for the device that the socket did not take.
  bool output_queued() const { return session_ && (ssh_get_status(session_) & SSH_WRITE_PENDING); }

  // Sleeps until the socket can be read (when `read`), or written while
  // the library has output queued, or until `until`, or a Close. Sets
  // disconnected_ on a Close.
  asio::awaitable<void> wait_socket(Clock::time_point until, bool read = true) {
    co_await bell_->wait(&socket_, read, write_pending(), until, false);
    if (bell_->ending()) disconnected_ = true;
  }

  // Calls a non-blocking libssh operation until it stops asking to be
  // called again. `timed_out` is set when `until` passed first; the call
  // also stops when a Close arrives (disconnected_).
  template <class F>
  asio::awaitable<int> drive(F&& op, int again, Clock::time_point until, bool& timed_out) {
    while (true) {
      int rc = call(op);
      if (rc != again) co_return rc;
      co_await wait_socket(until);
      if (disconnected_) co_return rc;
      if (Clock::now() >= until) {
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

  asio::awaitable<Expected<void, ConnectFailure>> connect(Clock::time_point deadline);
  asio::awaitable<Expected<void, ConnectFailure>> check_host_key(std::vector<std::uint8_t> blob,
                                                                 Clock::time_point deadline);
  asio::awaitable<Result<std::string>> read_key_file(const std::string& path);
  Result<void> configure();
  asio::awaitable<Expected<void, SshError>> sign_in();
  asio::awaitable<Expected<void, SshError>> open_shell();
  asio::awaitable<std::string> relay();
  asio::awaitable<bool> write_all(const std::vector<std::uint8_t>& bytes);
  bool service_channel();
  asio::awaitable<bool> take_command();
  bool keepalive_tick();
  void arm_keepalive_timer(Clock::time_point at);
  void flush_data();
  void flush_output();
  bool held_connection_ended();

  // C callbacks from inside libssh calls: each is an exception boundary.
  static int on_channel_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int /*is_stderr*/,
                             void* userdata) noexcept {
    auto* self = static_cast<Session*>(userdata);
    try {
      ++self->messages_;
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      // Flushed before it would outgrow its reserve, so that no report's
      // buffer is ever reallocated.
      if (self->running_ && self->pending_.size() + len > kDataReportBytes) self->flush_data();
      self->pending_.insert(self->pending_.end(), bytes, bytes + len);
    } catch (...) {
      self->end_reason_ = "Connection lost";
    }
    return static_cast<int>(len);
  }
  static void on_channel_eof(ssh_session, ssh_channel, void* userdata) noexcept {
    static_cast<Session*>(userdata)->remote_ended_ = true;
  }
  static void on_channel_close(ssh_session, ssh_channel, void* userdata) noexcept {
    static_cast<Session*>(userdata)->remote_ended_ = true;
  }

  void release() {
    bell_->stop();
    keepalive_timer_.cancel();
    if (channel_) {
      LibraryCall scope(report_, library_level_);
      ssh_channel_free(channel_);
      channel_ = nullptr;
    }
    if (session_) {
      LibraryCall scope(report_, library_level_);
      ssh_free(session_);
      session_ = nullptr;
    }
    release_library_socket();
    asio::error_code ignored;
    socket_.close(ignored);
  }

  // libssh closes the descriptor it was given on some paths (a transport
  // error, the device's disconnect) and forgets it unclosed on others (its
  // own disconnect, which leaves a descriptor set through the options to
  // its owner). Closed here only if the number still names this
  // connection's socket: once libssh has closed it, another thread may
  // have been given the same number for a file of its own.
  void release_library_socket() {
    if (library_fd_ < 0) return;
    struct stat ours {}, theirs {};
    if (::fstat(socket_.native_handle(), &ours) == 0 && ::fstat(library_fd_, &theirs) == 0 &&
        ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino) {
      ::close(library_fd_);
    }
    library_fd_ = -1;
  }

  asio::any_io_executor ex_;
  SshSessionArgs& args_;
  SessionReport& out_;
  SshTimings timings_;
  tcp::socket socket_;  // watched by Asio; libssh reads and writes a duplicate of it
  int library_fd_ = -1;  // that duplicate, while it may still be open
  asio::steady_timer keepalive_timer_;
  std::shared_ptr<SessionBell> bell_;
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct channel_callbacks_{};
  LibraryReport report_;
  std::shared_ptr<HandshakeState> state_;
  std::shared_ptr<SshHandler> handler_;
  bool first_kex_done_ = false;
  // What the library tells during the session's calls. Only its debug
  // lines carry the device's "server-sig-algs", which comes with the first
  // key exchange, so they are on until the sign-in is done. After that its
  // informational lines are enough: they name what every later key
  // exchange negotiated (the host-key algorithm, which nothing else tells,
  // with the rest), while the debug channel formats several lines for each
  // packet of a flood.
  int library_level_ = SSH_LOG_DEBUG;
  bool running_ = false;
  bool remote_ended_ = false;
  bool draining_ = false;  // the connection broke: read what is left, gate or not
  bool disconnected_ = false;  // a Close came before the shell was open
  ssh_counter_struct socket_counter_{};  // what the library moved through the socket
  std::uint64_t messages_ = 0;            // channel data messages passed on
  std::vector<std::uint8_t> pending_;     // output not yet reported (all of it until "connected")
  Clock::time_point keepalive_due_ = Clock::time_point::max();
  unsigned unanswered_ = 0;
  std::string end_reason_;  // set once the running session must end
};

Result<void> Session::configure() {
  const SshClientAlgorithms& algos = ssh_client_algorithms();
  int fd = ::dup(socket_.native_handle());
  if (fd < 0) return Result<void>::fail("Couldn't create a socket handle");
  library_fd_ = fd;
  session_ = ssh_new();
  if (!session_) return Result<void>::fail("Couldn't create an SSH session");
  const int no = 0;
  const int off = 0;
  const std::uint64_t rekey_bytes = kRekeyBytes;
  const std::uint32_t rekey_seconds = kRekeySeconds;
  bool ok = true;
  auto set = [&](ssh_options_e option, const void* value) {
    if (ok && ssh_options_set(session_, option, value) != 0) ok = false;
  };
  LibraryCall scope(report_, library_level_);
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
  if (!ok) return Result<void>::fail(library_error());
  ssh_set_blocking(session_, 0);
  ssh_set_counters(session_, &socket_counter_, nullptr);
  return Result<void>::success();
}

asio::awaitable<Expected<void, ConnectFailure>> Session::connect(Clock::time_point deadline) {
  using Kind = ConnectFailure::Kind;
  {
    auto tcp = co_await connect_tcp_until(ex_, args_.host, args_.port, deadline, *bell_);
    if (!tcp) {
      switch (tcp.error().kind) {
        case TcpConnectError::Kind::TimedOut:
          co_return ConnectFailure{Kind::TimedOut, tcp.error().text};
        case TcpConnectError::Kind::Disconnected:
          co_return ConnectFailure{Kind::Disconnected, ""};
        case TcpConnectError::Kind::Failed:
          co_return ConnectFailure{Kind::Failed, tcp.error().text};
      }
    }
    socket_ = std::move(*tcp);
  }
  on_received();
  asio::error_code ignored;
  // libssh writes from inside its calls and must never block the session's
  // thread on a full socket buffer.
  socket_.non_blocking(true, ignored);
  if (auto configured = configure(); !configured) co_return ConnectFailure{Kind::Failed, configured.error()};

  bool timed_out = false;
  int rc = co_await drive([&] { return ssh_connect(session_); }, SSH_AGAIN, deadline, timed_out);
  if (disconnected_) co_return ConnectFailure{Kind::Disconnected, ""};
  if (timed_out) co_return ConnectFailure{Kind::TimedOut, "timed out"};
  if (rc != SSH_OK) {
    std::string text = library_error();
    // libssh's own message when a method list has no name in common.
    const bool no_common = text.find("no match for method") != std::string::npos;
    co_return ConnectFailure{no_common ? Kind::NoCommonAlgorithm : Kind::Failed, text};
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
    LibraryCall scope(report_, library_level_);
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
  if (blob.empty()) co_return ConnectFailure{Kind::Failed, "the device's host key could not be read"};
  co_return co_await check_host_key(std::move(blob), deadline);
}

// A new key's pin waits for known_hosts.json's lock, which another copy of
// the program may hold: it is decided in the known hosts' lane, so that the
// wait holds up no other session of this thread, and a Close or the time
// limit ends the wait (the pin is then not made). The verdict is reported
// from here, before anything else of the session.
asio::awaitable<Expected<void, ConnectFailure>> Session::check_host_key(std::vector<std::uint8_t> blob,
                                                                        Clock::time_point deadline) {
  using Kind = ConnectFailure::Kind;
  HostKeyVerdict verdict = handler_->judge_host_key(blob);
  if (verdict.kind == HostKeyVerdict::Kind::new_key) {
    struct Pinning {
      std::mutex mutex;
      std::optional<HostKeyVerdict> verdict;
      std::atomic<bool> abandoned{false};
    };
    auto pinning = std::make_shared<Pinning>();
    const bool queued = known_hosts_lane().post([pinning, handler = handler_, blob = std::move(blob), bell = bell_] {
      HostKeyVerdict pinned = handler->pin_host_key(blob, [&] { return pinning->abandoned.load(); });
      {
        std::lock_guard lock(pinning->mutex);
        pinning->verdict = std::move(pinned);
      }
      bell->ring_soon();
    });
    if (!queued) {
      verdict.kind = HostKeyVerdict::Kind::unchecked;
      verdict.why = std::string(kStoreBusy);
    }
    while (queued) {
      {
        std::lock_guard lock(pinning->mutex);
        if (pinning->verdict) {
          verdict = std::move(*pinning->verdict);
          break;
        }
      }
      if (bell_->ending() || Clock::now() >= deadline) {
        pinning->abandoned = true;
        if (bell_->ending()) co_return ConnectFailure{Kind::Disconnected, ""};
        co_return ConnectFailure{Kind::TimedOut, "timed out"};
      }
      co_await bell_->wait(nullptr, false, false, deadline, false);
    }
  }
  if (!handler_->accept_host_key(verdict)) co_return ConnectFailure{Kind::Failed, "the host key was refused"};
  co_return Expected<void, ConnectFailure>();
}

asio::awaitable<Expected<void, SshError>> Session::sign_in() {
  int rc = SSH_AUTH_ERROR;
  if (const auto* password = std::get_if<ssh_auth::Password>(&args_.auth)) {
    rc = co_await drive([&] { return ssh_userauth_password(session_, nullptr, password->password.c_str()); },
                        SSH_AUTH_AGAIN);
  } else {
    const auto& key_auth = std::get<ssh_auth::Key>(args_.auth);
    auto text = co_await read_key_file(key_auth.path);
    if (bell_->ending()) co_return ssh_err::Connect{"disconnected"};  // run() reports the Close
    if (!text) co_return ssh_err::KeyFile{text.error()};
    ssh_key key = nullptr;
    report_.last_warning.clear();
    int loaded = call([&] {
      return ssh_pki_import_privkey_base64(text->c_str(), key_auth.passphrase ? key_auth.passphrase->c_str() : nullptr,
                                           nullptr, nullptr, &key);
    });
    OPENSSL_cleanse(text->data(), text->size());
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
          co_await bell_->wait(nullptr, false, false, until, false);
          break;
        }
        co_await wait_socket(until);
        if (bell_->ending()) co_return ssh_err::Connect{"disconnected"};  // run() reports the Close
        waited_out = Clock::now() >= until;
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
      co_return Expected<void, SshError>();
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
      co_return ssh_err::AuthFailed{};
    default:
      co_return ssh_err::Connect{library_error()};
  }
}

// The key file is the user's path, which may lie on a mount that stops
// answering: it is read on a thread of its own, so that a read that hangs
// holds up only this session, never the other sessions of this thread,
// and a Close ends the wait (the thread finishes unwatched).
asio::awaitable<Result<std::string>> Session::read_key_file(const std::string& path) {
  struct Read {
    std::mutex mutex;
    std::optional<Result<std::string>> result;
  };
  auto read = std::make_shared<Read>();
  try {
    std::thread([read, path, bell = bell_] {
      auto text = key_file_text(path);
      {
        std::lock_guard lock(read->mutex);
        read->result = std::move(text);
      }
      bell->ring_soon();
    }).detach();
  } catch (const std::system_error& e) {
    co_return Result<std::string>::fail(io_error_text(e.code()));
  }
  for (;;) {
    {
      std::lock_guard lock(read->mutex);
      if (read->result) co_return std::move(*read->result);
    }
    if (bell_->ending()) co_return Result<std::string>::fail("disconnected");
    co_await bell_->wait(nullptr, false, false, Clock::time_point::max(), false);
  }
}

asio::awaitable<Expected<void, SshError>> Session::open_shell() {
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
  auto request = [&](auto&& op) -> asio::awaitable<Expected<void, SshError>> {
    int r = co_await drive(op, SSH_AGAIN);
    if (r == SSH_OK) co_return Expected<void, SshError>();
    if (ssh_get_error_code(session_) == SSH_REQUEST_DENIED && ssh_is_connected(session_))
      co_return Expected<void, SshError>();
    co_return ssh_err::Connect{library_error()};
  };
  const int cols = static_cast<int>(std::min<std::uint32_t>(args_.cols, INT32_MAX));
  const int rows = static_cast<int>(std::min<std::uint32_t>(args_.rows, INT32_MAX));
  auto pty = co_await request([&] { return ssh_channel_request_pty_size(channel_, "xterm-256color", cols, rows); });
  if (!pty) co_return pty;
  co_return co_await request([&] { return ssh_channel_request_shell(channel_); });
}

bool Session::keepalive_tick() {
  const auto now = Clock::now();
  if (now < keepalive_due_) return true;
  // While the gate holds reading back, what waits in the socket shows the
  // device is alive.
  asio::error_code ec;
  if (socket_.available(ec) > 0 && !ec) {
    on_received();
    return true;
  }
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

void Session::flush_data() {
  if (pending_.empty()) return;
  out_.bytes_in.fetch_add(pending_.size(), std::memory_order_relaxed);
  std::vector<std::uint8_t> chunk;
  chunk.reserve(kDataReportBytes);
  chunk.swap(pending_);
  out_(ev::Data{std::move(chunk)});
}

// Lets the library read what the device sent (and write what is queued)
// until the socket has nothing more or a report's worth has come; false
// when nothing came. Reads only while the gate is open and no Close is
// pending.
bool Session::service_channel() {
  if (bell_->ending() || (!draining_ && !bell_->may_read())) return false;
  bool got = false;
  const std::uint64_t start = socket_counter_.in_bytes;
  while (end_reason_.empty()) {
    const std::uint64_t before = socket_counter_.in_bytes;
    int rc = call([&] { return ssh_channel_poll(channel_, 0); });
    const bool read = socket_counter_.in_bytes != before;
    got = got || read;
    if (rc == SSH_ERROR || rc == SSH_EOF || remote_ended_ || !ssh_is_connected(session_)) {
      end_reason_ = "Session ended";
    }
    if (!read || socket_counter_.in_bytes - start >= kDataReportBytes) break;
  }
  flush_data();
  return got || !end_reason_.empty();
}

// The library writes only from inside its calls, and while the gate holds
// reading back nothing else calls it: what it queued for the device (typed
// keys, a keepalive) goes out from here. The call may read a little of the
// device's output on the way, which is passed on like any other.
void Session::flush_output() {
  if (!output_queued()) return;
  call([&] { return ssh_blocking_flush(session_, 0); });
  flush_data();
}

// While the gate holds reading back, the library does not look at the
// socket, so a reset connection would go unseen until the gate opens; what
// the device sent before it is then still read and passed on.
bool Session::held_connection_ended() { return !ssh_is_connected(session_) || connection_broken(socket_); }

asio::awaitable<bool> Session::write_all(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    int n = call([&] { return ssh_channel_write(channel_, bytes.data() + done, chunk); });
    flush_data();
    if (n < 0) co_return false;
    done += static_cast<std::size_t>(n);
    if (done == bytes.size()) break;
    // The device's window is full: wait for it to open, still watching for
    // a device that stopped answering altogether, and for a Close.
    if (!ssh_is_connected(session_) || remote_ended_) co_return false;
    if (!keepalive_tick()) co_return false;
    co_await bell_->wait(&socket_, true, write_pending(), keepalive_due_, false);
    if (bell_->ending()) break;  // the relay takes the Close next
  }
  co_return true;
}

asio::awaitable<bool> Session::take_command() {
  std::optional<SessionCommand> cmd = args_.commands->take();
  if (!cmd) co_return false;
  if (auto* data = std::get_if<CmdData>(&*cmd)) {
    out_.bytes_out.fetch_add(data->bytes.size(), std::memory_order_relaxed);
    if (!data->bytes.empty() && !co_await write_all(data->bytes)) end_reason_ = "Connection lost";
  } else if (auto* size = std::get_if<CmdResize>(&*cmd)) {
    const int cols = static_cast<int>(std::min<std::uint32_t>(size->cols, INT32_MAX));
    const int rows = static_cast<int>(std::min<std::uint32_t>(size->rows, INT32_MAX));
    call([&] { return ssh_channel_change_pty_size(channel_, cols, rows); });
  } else {
    end_reason_ = "Disconnected";
  }
  co_return true;
}

// Fires at the keepalive's due time (which received data keeps moving on)
// and then rings the relay, which does the keepalive's work.
void Session::arm_keepalive_timer(Clock::time_point at) {
  keepalive_timer_.expires_at(at);
  keepalive_timer_.async_wait([this, bell = bell_](asio::error_code ec) {
    if (ec) return;  // the relay is over; `this` may be gone
    const auto now = Clock::now();
    if (now < keepalive_due_) {
      arm_keepalive_timer(keepalive_due_);
    } else {
      bell->ring();
      arm_keepalive_timer(now + timings_.keepalive_interval);
    }
  });
}

asio::awaitable<std::string> Session::relay() {
  arm_keepalive_timer(keepalive_due_);
  FairChoice choice;
  while (end_reason_.empty()) {
    if (!keepalive_tick()) {
      end_reason_ = "Session ended";
      break;
    }
    // Look at both sides without waiting, starting with a random one, and
    // take one step of the first that has something.
    bool progressed = false;
    for (bool commands : choice.order()) {
      if (commands)
        progressed = co_await take_command();
      else
        progressed = service_channel();
      if (progressed || !end_reason_.empty()) break;
    }
    if (progressed) continue;

    // Nothing ready: sleep until the device, a command, the gate or the
    // keepalive, or an error or hang-up on the socket. While the gate holds
    // reading back the socket's readability is not waited for (nothing
    // would read it), nor its writability unless bytes wait to go out:
    // the library's pending-output flag stays set while nobody calls it,
    // and the socket is nearly always writable.
    const bool reading = draining_ || (!bell_->ending() && bell_->may_read());
    if (!reading) {
      if (held_connection_ended()) {
        draining_ = true;
        continue;
      }
      flush_output();
    }
    co_await bell_->wait(&socket_, reading, output_queued(), Clock::time_point::max(), true, true);
  }
  keepalive_timer_.cancel();
  co_return end_reason_;
}

asio::awaitable<Expected<void, SshError>> Session::run() {
  using Kind = ConnectFailure::Kind;
  bell_->start();
  out_(ev::Status{"Connecting to " + args_.host + ":" + std::to_string(args_.port) + "\u2026"});
  state_ = std::make_shared<HandshakeState>();
  handler_ = std::make_shared<SshHandler>(SshHandler{args_.host, args_.port, args_.known_hosts, args_.sink, state_});
  // The limit runs from here to the accepted host key.
  const auto deadline = Clock::now() + args_.timeout;

  // A Close before the shell is open ends the attempt at once; the
  // session reports that ending itself.
  auto disconnected = [&]() -> Expected<void, SshError> {
    out_.close("Disconnected");
    return {};
  };
  if (auto connected = co_await connect(deadline); !connected) {
    const ConnectFailure& failure = connected.error();
    if (failure.kind == Kind::Disconnected) co_return disconnected();
    if (failure.kind == Kind::TimedOut) co_return ssh_err::Connect{"timed out"};
    HandshakeSnapshot snap = snapshot_handshake_state(*state_);
    if (snap.changed) co_return ssh_err::HostKeyChanged{snap.changed->expected, snap.changed->got};
    if (snap.unchecked) co_return ssh_err::Connect{*snap.unchecked};
    if (failure.kind == Kind::NoCommonAlgorithm || is_outdated_algorithms_error(failure.text))
      co_return ssh_err::OutdatedAlgorithms{failure.text};
    co_return ssh_err::Connect{failure.text};
  }
  auto signed_in = co_await sign_in();
  if (disconnected_ || bell_->ending()) co_return disconnected();
  if (!signed_in) co_return signed_in;
  library_level_ = SSH_LOG_INFO;
  auto shell = co_await open_shell();
  if (disconnected_ || bell_->ending()) co_return disconnected();
  if (!shell) co_return shell;

  out_(ev::Connected{"SSH " + args_.username + "@" + args_.host + ":" + std::to_string(args_.port)});
  running_ = true;
  flush_data();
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
  out_.close(reason);
  co_return Expected<void, SshError>();
}

}  // namespace

asio::awaitable<Expected<void, SshError>> run_ssh_session(SshSessionArgs args, SessionReport& report,
                                                          SshTimings timings) {
  const auto ex = co_await asio::this_coro::executor;
  Session session(ex, args, report, timings);
  co_return co_await session.run();
}

namespace {

asio::awaitable<void> ssh_session_task(SshSessionArgs args, std::shared_ptr<SessionReport> report,
                                       SshTimings timings) {
  auto result = co_await run_ssh_session(std::move(args), *report, timings);
  if (!result) {
    (*report)(ev::Status{ssh_error_text(result.error())});
    report->close(ssh_error_text(result.error()));
  }
}

}  // namespace

void start_ssh_session(SshSessionArgs args, SshTimings timings) {
  auto report = std::make_shared<SessionReport>(args.sink);
  auto inbox = args.commands;
  spawn_session_task(session_executor(), report, std::move(inbox), ssh_session_task(std::move(args), report, timings));
}

}  // namespace orv
