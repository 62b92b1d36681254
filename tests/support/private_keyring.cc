/*
 * Sets up a private session bus and an unlocked keyring daemon for a test run by pointing the XDG
 * folders at a fresh temporary folder, forking dbus-daemon and piping a password into
 * gnome-keyring-daemon; TearDown ends both and removes the folder. The daemon controls look up the
 * daemon by asking the bus who owns the secrets name, so each call acts on whichever daemon serves
 * the bus at that moment. stopped_ is shared by stop, resume, kill and TearDown so that a stopped
 * daemon is continued before it is told to end. SecretServiceCalls spawns dbus-monitor with its
 * output on a pipe, and a reader thread records member names under a mutex that count and wait_for
 * read.
 */
#include "tests/support/private_keyring.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

extern char** environ;

namespace orv::test {

namespace {

// Runs the command through the shell and returns all of its standard output, or an empty string
// when popen fails; a line longer than the buffer arrives in pieces that are appended in order.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Polls `done` for up to `limit`; true once it held.
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // Checks `done` every 10 ms and gives up only once the deadline has passed while it is still
  // false.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Matches the text that dbus-send prints, so a failed or silent dbus-send counts as no owner.
bool has_owner() {
  return output_of("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                   "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null")
             .find("boolean true") != std::string::npos;
}

// The process state letter of /proc/PID/stat ('T' when stopped).
char state_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The state letter comes two characters after the last ')', because the command name in
  // parentheses may itself hold ')': for "42 (a)b) T 1", the last ')' is at 7 and the letter 'T'
  // is at 9. A missing file or short text gives '?'.
  const auto end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

}  // namespace

void PrivateKeyring::SetUp() {
  // mkdtemp fills in the XXXXXX in place, so tmpl holds the created folder's path afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orv-keyring-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  std::filesystem::create_directories(dir_ / "data");
  std::filesystem::create_directories(dir_ / "runtime");
  // owner_all alone leaves the runtime folder at mode 0700.
  std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
  // A daemon the bus starts gets the bus's environment: this keyring
  // folder, and no display on which a prompt could wait for a person.
  const std::string out = output_of(
      "env -u DISPLAY -u WAYLAND_DISPLAY dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1");
  // Both --print flags write to standard output: the address on the first line and the PID on the
  // next, which stol reads up to its newline.
  const auto line_end = out.find('\n');
  ASSERT_NE(line_end, std::string::npos) << "dbus-daemon gave: " << out;
  const std::string address = out.substr(0, line_end);
  bus_pid_ = static_cast<pid_t>(std::stol(out.substr(line_end + 1)));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // Setting the address in this process's environment lets the later shell commands and spawned
  // tools reach the private bus; printf %s feeds the password to --unlock on standard input with
  // no trailing newline.
  const int rc = std::system(
      "printf %s orvanel-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
  ASSERT_EQ(rc, 0) << "gnome-keyring-daemon did not start";
}

void PrivateKeyring::TearDown() {
  // A stopped daemon would not see its bus leave.
  if (stopped_ > 0) ::kill(stopped_, SIGCONT);
  // The daemon is found through the bus, so it has to be looked up before the bus is terminated.
  if (bus_pid_ > 0) {
    if (const pid_t daemon = daemon_pid(); daemon > 0) ::kill(daemon, SIGTERM);
    ::kill(bus_pid_, SIGTERM);
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing during teardown.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

pid_t PrivateKeyring::daemon_pid() const {
  const std::string out =
      output_of("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null");
  const auto at = out.find("uint32 ");
  // The PID follows "uint32 " in the reply (7 characters skipped); no such text gives -1.
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(out.substr(at + 7)));
}

void PrivateKeyring::stop_daemon() {
  const pid_t pid = daemon_pid();
  ASSERT_GT(pid, 0) << "no keyring daemon on the bus";
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  stopped_ = pid;
  // SIGSTOP takes effect asynchronously, so the state is polled until it reads 'T'.
  ASSERT_TRUE(poll_until([pid] { return state_of(pid) == 'T'; })) << "the keyring daemon did not stop";
}

void PrivateKeyring::resume_daemon() {
  ASSERT_GT(stopped_, 0) << "no keyring daemon was stopped";
  ASSERT_EQ(::kill(stopped_, SIGCONT), 0);
  // Clearing stopped_ keeps TearDown from sending SIGCONT a second time.
  stopped_ = -1;
}

void PrivateKeyring::kill_daemon() {
  const pid_t pid = daemon_pid();
  ASSERT_GT(pid, 0) << "no keyring daemon on the bus";
  ::kill(pid, SIGKILL);
  // SIGKILL ends a stopped process as well, so a stopped daemon is no longer tracked once it is
  // killed.
  if (stopped_ == pid) stopped_ = -1;
  // Waiting until the name has no owner means the next call to the name makes the bus start a new
  // daemon.
  ASSERT_TRUE(poll_until([] { return !has_owner(); })) << "the killed keyring daemon stayed on the bus";
}

void PrivateKeyring::restart_unlocked() {
  kill_daemon();
  // --replace: the bus may have started a locked one for a caller meanwhile.
  const int rc = std::system(
      "printf %s orvanel-test | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null 2>&1");
  ASSERT_EQ(rc, 0) << "gnome-keyring-daemon did not start again";
  // Waits until the new daemon has claimed the secrets name.
  ASSERT_TRUE(poll_until(has_owner)) << "the restarted keyring daemon is not on the bus";
}

SecretServiceCalls::SecretServiceCalls() {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe for dbus-monitor";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end; both original descriptors are closed in the
  // child.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  char arg0[] = "dbus-monitor";
  char arg1[] = "--session";
  // The match rule limits the monitor to method calls on paths under /org/freedesktop/secrets.
  char arg2[] = "type='method_call',path_namespace='/org/freedesktop/secrets'";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  const int rc = ::posix_spawnp(&pid_, "dbus-monitor", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // With pid_ at -1, the destructor sends no signal.
    pid_ = -1;
    ADD_FAILURE() << "dbus-monitor did not start";
    return;
  }
  // The reader thread takes ownership of the read end.
  reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
  // The bus tells a new monitor that it lost its name; calls after that
  // are seen.
  std::unique_lock lock(mu_);
  // monitoring_ is set by read_lines; on a timeout the failure is recorded and the object stays
  // usable.
  if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return monitoring_; }))
    ADD_FAILURE() << "dbus-monitor did not begin monitoring";
}

SecretServiceCalls::~SecretServiceCalls() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Ending dbus-monitor closes the pipe, so fgets returns null and the reader thread exits;
  // joining first would block.
  if (reader_.joinable()) reader_.join();
}

void SecretServiceCalls::read_lines(int fd) {
  FILE* in = ::fdopen(fd, "r");
  if (!in) {
    ::close(fd);
    return;
  }
  char buf[4096];
  while (std::fgets(buf, sizeof buf, in)) {
    const std::string line(buf);
    std::lock_guard lock(mu_);
    // The NameLost signal marks the point from which calls are being seen.
    if (line.rfind("signal", 0) == 0 && line.find("member=NameLost") != std::string::npos) monitoring_ = true;
    const auto at = line.find("member=");
    if (line.rfind("method call", 0) == 0 && at != std::string::npos) {
      // The member name runs from after "member=" to the end of the line, with the line ending
      // stripped.
      auto member = line.substr(at + 7);
      while (!member.empty() && (member.back() == '\n' || member.back() == '\r')) member.pop_back();
      members_.push_back(member);
    }
    // Notifies on every line, so both the constructor's wait and wait_for check their conditions
    // again.
    cv_.notify_all();
  }
  std::fclose(in);
}

int SecretServiceCalls::count(std::string_view member) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& m : members_) n += m == member;
  return n;
}

bool SecretServiceCalls::wait_for(std::string_view member, int times, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The whole list is recounted on each wakeup; this returns true at once when enough calls were
  // already seen, and false on timeout.
  return cv_.wait_for(lock, limit, [&] {
    int n = 0;
    for (const auto& m : members_) n += m == member;
    return n >= times;
  });
}

}  // namespace orv::test
