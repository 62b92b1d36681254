/*
 * Starts and stops a real sshd for tests. Helpers fork and exec programs with a chosen stdin and
 * stdout, generate keys with ssh-keygen and find free loopback ports. SshdServer writes a
 * configuration and host keys into its own temporary folder, runs sshd in the foreground and waits
 * for its log to report listening. Per-connection sshd processes leave the listener's process
 * group, so signals reach them by walking parent links in /proc. The test user is set up once per
 * process, under a file lock shared by concurrent test programs.
 */
#include "tests/support/sshd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orv::test {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  fs::permissions(p, perms);
}

pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd, bool own_group) {
  std::vector<char*> args;
  // argv is built before fork, so the child makes only system calls until execv.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (own_group) {
      setpgid(0, 0);
      // A test that dies leaves no server behind.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
    }
    int null_fd = open("/dev/null", O_RDWR);
    dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
    dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1);
    // stderr goes to the same place as stdout, so `output` captures both.
    dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever of them runs first.
  if (pid > 0 && own_group) setpgid(pid, pid);
  return pid;
}

int run_with_input(const std::vector<std::string>& argv, const std::string& input, std::string* output) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the other pipe ends out of the child; dup2 onto 0, 1 and 2 clears the flag on
  // the copies.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  pid_t pid = spawn(argv, in_pipe[0], out_pipe[1], false);
  // The parent closes the child's ends, so the read below sees end of file once the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return -1;
  }
  if (!input.empty()) (void)!write(in_pipe[1], input.data(), input.size());
  // Closing the write end gives the child end of file on its input.
  close(in_pipe[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = out;
  // A child killed by a signal also yields -1, the same as a failed pipe or fork.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

int loopback_socket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int run_program(const std::vector<std::string>& argv, std::string* output) {
  return run_with_input(argv, "", output);
}

const TestUser& ensure_test_user() {
  // Built once per process. Without root, the user is only named, not created.
  static const TestUser user = [] {
    TestUser u{"orvtest", "orv-Test-pass1"};
    if (geteuid() != 0) return u;
    // Several test programs may start at once: one of them creates it.
    int lock = open("/tmp/orv-test-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock >= 0) flock(lock, LOCK_EX);
    if (getpwnam(u.name.c_str()) == nullptr) {
      run_program({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", u.name});
    }
    // The password is set on each process's first call, so an existing user with another password
    // can still sign in.
    run_with_input({"/usr/sbin/chpasswd"}, u.name + ":" + u.password + "\n", nullptr);
    if (lock >= 0) close(lock);
    return u;
  }();
  // This check runs on every call, so each test that needs the user fails without root, not just
  // the first.
  if (geteuid() != 0) ADD_FAILURE() << "the SSH tests need root to create their test user";
  return user;
}

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "orv-ssh-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  // sshd reads authorized_keys as the test user.
  fs::permissions(path_, fs::perms(0755));
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void make_user_key(const fs::path& path, const std::string& type, const std::string& passphrase) {
  std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "", "-f",
                                path.string()};
  // The size flags go right after "-t type", giving ssh-keygen -q -t rsa -b 2048 -N ...
  if (type == "rsa") argv.insert(argv.begin() + 4, {"-b", "2048"});
  std::error_code ec;
  // The old files are removed first, because ssh-keygen asks before overwriting and its input here
  // is /dev/null.
  fs::remove(path, ec);
  fs::remove(path.string() + ".pub", ec);
  ASSERT_EQ(run_program(argv), 0) << "ssh-keygen " << type;
}

// Binding port 0 lets the kernel choose. The port is released on close, so another process may
// take it before it is used.
std::uint16_t free_port() {
  int fd = loopback_socket();
  std::uint16_t port = bound_port(fd);
  close(fd);
  return port;
}

SshdServer::SshdServer(SshdOptions options) {
  const TestUser& user = ensure_test_user();
  mkdir("/run/sshd", 0755);  // sshd's privilege-separation folder
  key_types_ = options.host_key_types;
  std::ostringstream config;
  port_ = options.port ? options.port : free_port();
  config << "Port " << port_ << "\n"
         << "ListenAddress 127.0.0.1\n";
  for (const auto& type : key_types_) {
    fs::path key = host_key_file(type);
    if (!options.host_keys_from.empty()) {
      // Copied keys keep their file names, so the source folder must hold ssh_host_<type>_key and
      // its .pub for each type.
      fs::copy_file(options.host_keys_from / key.filename(), key);
      fs::copy_file(options.host_keys_from / (key.filename().string() + ".pub"), key.string() + ".pub");
      fs::permissions(key, fs::perms(0600));
    } else {
      std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-f", key.string()};
      if (type == "rsa") argv.insert(argv.begin() + 4, {"-b", "2048"});
      if (run_program(argv) != 0) ADD_FAILURE() << "ssh-keygen host key " << type;
    }
    config << "HostKey " << key.string() << "\n";
  }
  std::string keys;
  // Each key gets its own line; a newline is added only when one is missing.
  for (const auto& k : options.authorized_keys) keys += k + (k.ends_with('\n') ? "" : "\n");
  write_file(dir() / "authorized_keys", keys);
  config << "PidFile none\n"
         << "UsePAM no\n"
         << "PasswordAuthentication yes\n"
         << "KbdInteractiveAuthentication no\n"
         << "PubkeyAuthentication yes\n"
         << "AuthorizedKeysFile " << (dir() / "authorized_keys").string() << "\n"
         << "StrictModes no\n"
         << "PermitRootLogin no\n"
         << "AllowUsers " << user.name << "\n"
         << "LogLevel DEBUG3\n"
         << "PrintMotd no\n"
         << "PrintLastLog no\n"
         << "UseDNS no\n"
         << "MaxAuthTries 20\n"
         << "MaxStartups 300\n";
  for (const auto& line : options.config) config << line << "\n";
  write_file(dir() / "sshd_config", config.str());

  // -D keeps sshd in the foreground, so pid_ is the listener itself. -E sends its log to sshd.log,
  // which wait_for_log reads.
  pid_ = spawn({"/usr/sbin/sshd", "-D", "-f", (dir() / "sshd_config").string(), "-E", (dir() / "sshd.log").string()},
               -1, -1, true);
  // This log line shows sshd has bound its port. A failure is reported to the test, but the object
  // is still constructed.
  if (!wait_for_log("Server listening on 127.0.0.1 port " + std::to_string(port_))) {
    ADD_FAILURE() << "sshd did not start:\n" << log();
  }
}

SshdServer::~SshdServer() {
  if (pid_ > 0) {
    // SIGCONT is sent first so that processes stopped by pause() act on the SIGTERM.
    signal_all(SIGCONT);
    signal_all(SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

fs::path SshdServer::host_key_file(const std::string& type) const { return dir() / ("ssh_host_" + type + "_key"); }

std::string SshdServer::host_public_key() const {
  // at(0) throws when no host key types were given.
  std::string text = read_file(host_key_file(key_types_.at(0)).string() + ".pub");
  // "type base64 comment": the pinned line holds no comment.
  std::istringstream in(text);
  std::string type, b64;
  in >> type >> b64;
  return type + " " + b64;
}

std::string SshdServer::log() const { return read_file(dir() / "sshd.log"); }

bool SshdServer::wait_for_log(const std::string& needle, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Rereads the whole log every 20 ms, and checks once more after the deadline.
  while (std::chrono::steady_clock::now() < until) {
    if (log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return log().find(needle) != std::string::npos;
}

// sshd starts a new session for every connection, so its processes are
// found by descent from the listener, not by process group.
void SshdServer::signal_all(int sig) {
  if (pid_ <= 0) return;
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = read_file(entry.path() / "stat");
    // The command name in parentheses may itself contain spaces or ')'. So the fields are read
    // after the last ')': the state, then the parent pid.
    auto close_paren = stat.rfind(')');
    // A process that exits during the scan reads as empty and is skipped here.
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> targets;
  for (const auto& [pid, ppid] : parent) {
    // Walks up the parent links until it reaches the listener, pid 1 or an unknown parent. For
    // example, 300 → 200 → pid_ matches, and pid_ itself matches at once.
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == pid_) {
        targets.push_back(pid);
        break;
      }
    }
  }
  for (pid_t p : targets) kill(p, sig);
}
void SshdServer::pause() { signal_all(SIGSTOP); }
void SshdServer::resume() { signal_all(SIGCONT); }

SilentListener::SilentListener() {
  fd_ = loopback_socket();
  // Nothing ever accepts, so the kernel completes handshakes until the backlog of 16 is full.
  listen(fd_, 16);
  port_ = bound_port(fd_);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace orv::test
