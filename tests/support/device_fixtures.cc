/*
 * Builds test fixtures for serial lines: a sysfs-like folder tree of USB, PCI, platform, Bluetooth
 * and virtual tty entries under root(), pty pairs, lines made by a socat child, and a child
 * process that holds many descriptors open. The tree methods go through dir, link and write, which
 * create missing parent folders, so entries can be added in any order. tty_entry ties a device
 * folder to class/tty with symlinks both ways. The process fixtures learn that a child holds a
 * line by reading its /proc fd links, and each destructor kills its child with SIGKILL and reaps
 * it.
 */
#include "tests/support/device_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace orv::test {

namespace fs = std::filesystem;

namespace {
// Formats an id as four lowercase hex digits, e.g. 0x0a12 gives "0a12"; the 8-byte buffer leaves
// room for the terminator.
std::string hex4(std::uint16_t v) {
  char s[8];
  std::snprintf(s, sizeof s, "%04x", v);
  return s;
}
}  // namespace

// Creates the bus and class folders first, so subsystem and driver symlinks made later point at
// folders that exist.
SysfsTree::SysfsTree() {
  for (const char* bus : {"bus/usb", "bus/pci", "bus/usb-serial", "bus/platform", "class/tty", "class/bluetooth",
                          "bus/usb/devices", "bus/usb/drivers/ftdi_sio"})
    fs::create_directories(dir(bus));
}

// Creates the folder as well as naming it, so callers can use the result as a parent at once;
// asking again for an existing folder does nothing more.
fs::path SysfsTree::dir(std::string_view relative) const {
  fs::path p = root() / relative;
  fs::create_directories(p);
  return p;
}

// Only the link's parents are created; create_directory_symlink throws if the link already exists,
// so each link name can be made once.
void SysfsTree::link(std::string_view relative_link, const fs::path& target) const {
  fs::path l = root() / relative_link;
  fs::create_directories(l.parent_path());
  fs::create_directory_symlink(target, l);
}

void SysfsTree::write(std::string_view relative, std::string_view text) const {
  fs::path p = root() / relative;
  fs::create_directories(p.parent_path());
  write_bytes(p, text);
}

// Lays a tty out as parent/tty/NAME with subsystem pointing at class/tty, device pointing back at
// the parent, and class/tty/NAME pointing at the entry; the unnamed third parameter is not used.
void SysfsTree::tty_entry(std::string_view tty, const fs::path& parent, std::string_view) {
  fs::path entry = parent / "tty" / tty;
  fs::create_directories(entry);
  fs::create_directory_symlink(root() / "class/tty", entry / "subsystem");
  fs::create_directory_symlink(parent, entry / "device");
  link("class/tty/" + std::string(tty), entry);
}

// The device folder sits under a fixed PCI host-controller path with one interface DEVICE:1.0;
// product and serial files appear only when given, and the driver link only when driver_bound is
// set.
void SysfsTree::add_usb(const Usb& usb) {
  const fs::path device = dir("devices/pci0000:00/0000:00:14.0/usb1/" + usb.device);
  fs::create_directory_symlink(root() / "bus/usb", device / "subsystem");
  write_bytes(device / "idVendor", hex4(usb.vid) + "\n");
  write_bytes(device / "idProduct", hex4(usb.pid) + "\n");
  if (usb.product) write_bytes(device / "product", *usb.product + "\n");
  if (usb.serial) write_bytes(device / "serial", *usb.serial + "\n");
  const fs::path interface = device / (usb.device + ":1.0");
  fs::create_directories(interface);
  fs::create_directory_symlink(root() / "bus/usb", interface / "subsystem");
  if (usb.driver_bound) fs::create_directory_symlink(root() / "bus/usb/drivers/ftdi_sio", interface / "driver");
  link("bus/usb/devices/" + usb.device, device);
  link("bus/usb/devices/" + usb.device + ":1.0", interface);
  if (usb.tty.empty()) return;  // no driver, no line
  const fs::path serial_port = interface / usb.tty;
  fs::create_directories(serial_port);
  fs::create_directory_symlink(root() / "bus/usb-serial", serial_port / "subsystem");
  tty_entry(usb.tty, serial_port, "usb-serial");
}

// Every PCI tty shares one card folder, so its subsystem link is made only when absent; the tty's
// type file holds 4.
void SysfsTree::add_pci(std::string_view tty) {
  const fs::path card = dir("devices/pci0000:00/0000:00:16.3");
  if (!fs::exists(card / "subsystem")) fs::create_directory_symlink(root() / "bus/pci", card / "subsystem");
  tty_entry(tty, card, "pci");
  write_bytes(card / "tty" / tty / "type", "4\n");
}

// Each platform tty gets its own serial-TTY folder, and the given type is written into the tty's
// type file.
void SysfsTree::add_platform(std::string_view tty, std::string_view type) {
  const fs::path uart = dir("devices/platform/serial-" + std::string(tty));
  fs::create_directory_symlink(root() / "bus/platform", uart / "subsystem");
  tty_entry(tty, uart, "platform");
  write_bytes(uart / "tty" / tty / "type", std::string(type) + "\n");
}

void SysfsTree::add_rfcomm(std::string_view tty) { add_virtual(tty); }

// Adds a USB device 1-5 with no tty line, then hci0 and hci0:12 folders below its interface, and
// puts the tty under hci0:12 so its device chain runs through Bluetooth to USB.
void SysfsTree::add_rfcomm_linked(std::string_view tty) {
  add_usb({"", 0x0a12, 0x0001, "Bluetooth Dongle", true, "1-5", std::nullopt});
  const fs::path hci = dir("devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/bluetooth/hci0");
  fs::create_directory_symlink(root() / "class/bluetooth", hci / "subsystem");
  const fs::path link = dir("devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/bluetooth/hci0/hci0:12");
  fs::create_directory_symlink(root() / "class/bluetooth", link / "subsystem");
  tty_entry(tty, link, "bluetooth");
}

void SysfsTree::add_virtual(std::string_view tty) {
  const fs::path entry = dir("devices/virtual/tty/" + std::string(tty));
  fs::create_directory_symlink(root() / "class/tty", entry / "subsystem");
  link("class/tty/" + std::string(tty), entry);
}

// The slave end is closed at once, leaving path_ as the way to reach it; the master is made
// non-blocking so send and receive can wait with poll instead.
PtyPair::PtyPair() {
  int slave = -1;
  char name[128];
  if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
  path_ = name;
  ::close(slave);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() { close_far_end(); }

// Setting master_ to -1 keeps the destructor from closing the descriptor a second time.
void PtyPair::close_far_end() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

// Writes every byte, waiting up to 10 s with poll whenever nothing was taken; an error other than
// EAGAIN or EINTR, or a poll that times out, gives false.
bool PtyPair::send(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{master_, POLLOUT, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
  }
  return true;
}

std::string PtyPair::receive_until(std::string_view needle, int limit_ms) const {
  return test::receive_until(master_, needle, limit_ms);
}

// Returns what was read when needle appears or limit_ms runs out, so the result may run past the
// needle or lack it; the time left is recomputed each pass, keeping the total wait within the
// limit.
std::string receive_until(int fd, std::string_view needle, int limit_ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (got.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A hard read error ends the wait, but end-of-file or a hang-up only pauses 10 ms, so the loop
    // keeps waiting until the deadline.
    if (n > 0)
      got.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
      break;
    else if (n == 0 || (p.revents & POLLHUP))
      ::usleep(10000);  // no opener on the other side yet
  }
  return got;
}

// Uses a 7-byte needle that the stream is not expected to hold, so this reads for the whole of
// limit_ms and returns everything.
std::string PtyPair::receive_for(int limit_ms) const { return receive_until(std::string_view("\xff\xfe\xfd-never", 7), limit_ms); }

namespace {

// Starts socat with `addresses`, with nothing of this process's open in it
// (a pty master among that would make it the line's device) and /dev/null
// for its input and output.
pid_t start_socat(const std::vector<std::string>& addresses) {
  // argv points into the strings of args, which stay in scope through execvp.
  std::vector<std::string> args = {"socat"};
  args.insert(args.end(), addresses.begin(), addresses.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // close_range closes every descriptor from 3 up; /dev/null then replaces stdin and stdout, while
  // stderr is kept.
  if (pid == 0) {
    ::close_range(3, ~0u, 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execvp("socat", argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits (at most 10 s) until `pid` has the line behind `link` open, and
// gives the line's path; empty if it never does.
std::string line_held_by(pid_t pid, const fs::path& link, std::chrono::steady_clock::time_point until) {
  // canonical fails until socat has made the link, so the loop retries every 5 ms; the deadline is
  // passed in, so several calls share one limit.
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    const fs::path line = fs::canonical(link, ec);
    if (!ec && process_has_open(pid, line)) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// A pid of 0 or below is ignored, so fixtures whose start failed can still be destroyed.
void end_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

// B is looked for only after A, within the same 10 s; a_ and b_ are set only when both are held,
// so an empty a_ means the pair did not start.
SocatPair::SocatPair() {
  pid_ = start_socat({"pty,raw,echo=0,link=" + (dir_ / "A").string(), "pty,raw,echo=0,link=" + (dir_ / "B").string()});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string a = line_held_by(pid_, dir_ / "A", until);
  std::string b = a.empty() ? std::string() : line_held_by(pid_, dir_ / "B", until);
  if (b.empty()) return;
  a_ = std::move(a);
  b_ = std::move(b);
}

SocatPair::~SocatPair() { end_process(pid_); }

SocatProgram::SocatProgram(const std::string& program) {
  // The program's process is found as the child of socat that has line A open, polled every 5 ms
  // until the shared deadline; if none is found a_ and program_ stay unset.
  pid_ = start_socat({"pty,raw,echo=0,link=" + (dir_ / "A").string(), "exec:" + program + ",stderr"});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string a = line_held_by(pid_, dir_ / "A", until);
  while (!a.empty() && std::chrono::steady_clock::now() < until) {
    for (pid_t child : children_of(pid_))
      if (process_has_open(child, a)) {
        program_ = child;
        a_ = std::move(a);
        return;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// socat ends its program when it ends.
SocatProgram::~SocatProgram() { end_process(pid_); }

BusyProcess::BusyProcess(std::size_t descriptors, const std::string& line) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here: the parent may run threads.
    // Nothing of the parent's stays open: a pty master among them would
    // make this process that line's device.
    const auto keep = static_cast<unsigned>(ready[1]);
    // Keeps only 0–2 and ready[1]: e.g. with keep 5 it closes 3 and 4, then 6 upward.
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0u, 0);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Sixteen descriptors are left spare; the hard limit is raised only when too low, and the soft
    // limit is then set to the hard one.
    const rlim_t wanted = descriptors + 16;
    if (limit.rlim_max < wanted) {
      const rlimit raised{wanted, wanted};
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::size_t room = limit.rlim_cur > 16 ? limit.rlim_cur - 16 : 0;
    std::size_t n = 0;
    // Cycles through five kinds; a socketpair or pipe adds two, so the count can pass the target
    // by one: asking for 4 opens eventfd (1), socketpair (3), pipe (5). The loop stops early when
    // an open fails.
    for (std::size_t i = 0; n < std::min(descriptors, room); ++i) {
      int fds[2] = {-1, -1};
      switch (i % 5) {
        case 0: fds[0] = ::eventfd(0, 0); break;
        case 1: ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds); break;
        case 2: ::pipe(fds); break;
        case 3: fds[0] = ::open("/etc/hosts", O_RDONLY); break;
        default: fds[0] = ::open("/dev/null", O_RDWR); break;
      }
      if (fds[0] < 0) break;
      n += fds[1] < 0 ? 1 : 2;
    }
    if (!line.empty() && ::open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0) ++n;
    // The count goes through the pipe as a fixed 8 bytes, and the child then waits in pause until
    // it is killed.
    const std::uint64_t count = n;
    (void)::write(ready[1], &count, sizeof count);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  std::uint64_t count = 0;
  // open_ is set only when fork succeeded and all 8 bytes arrived.
  if (pid_ > 0 && ::read(ready[0], &count, sizeof count) == sizeof count) open_ = count;
  ::close(ready[0]);
}

BusyProcess::~BusyProcess() { end_process(pid_); }

// Compares each fd link target to path exactly, so path must be the resolved name; an unreadable
// fd folder gives false.
bool process_has_open(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  return false;
}

// Reads the children list of the process's main thread, one pid per number.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child = 0; in >> child;) out.push_back(child);
  return out;
}

void DevRoot::link(std::string_view name, const fs::path& target) const {
  fs::create_symlink(target, dir_.path() / name);
}

// The destructor restores the earlier value or unsets the variable if there was none; name_ keeps
// the pointer, so name must outlive this object.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* v = std::getenv(name)) old_ = v;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_, old_->c_str(), 1);
  else
    ::unsetenv(name_);
}

}  // namespace orv::test
