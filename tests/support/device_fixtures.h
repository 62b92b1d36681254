// Device fixtures for the serial tests: sysfs trees shaped like the
// kernel's (class/tty entries, device links, USB devices with their
// interfaces, bus/usb/devices), a /dev root of links to pseudo-terminals,
// and pseudo-terminal pairs whose far end the test holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/stores_files.h"

namespace orv::test {

class SysfsTree {
 public:
  SysfsTree();
  const std::filesystem::path& root() const { return dir_.path(); }

  struct Usb {
    std::string tty;  // ttyUSB0; empty: no line (no driver has taken the adapter)
    std::uint16_t vid;
    std::uint16_t pid;
    std::optional<std::string> product;
    bool driver_bound = true;
    std::string device = "1-1";  // the USB device's sysfs name
    std::optional<std::string> serial = std::nullopt;
  };
  // A USB serial adapter and its tty.
  void add_usb(const Usb& usb);
  // A line on a PCI card (ttyS4).
  void add_pci(std::string_view tty);
  // A line on a platform UART that says nothing of its bus (ttyAMA0).
  void add_platform(std::string_view tty, std::string_view type = "1");
  // An RFCOMM line with no link up: no device behind it.
  void add_rfcomm(std::string_view tty);
  // An RFCOMM line whose link is up, through a Bluetooth adapter on USB:
  // the line's device is the link, under the adapter's hci device.
  void add_rfcomm_linked(std::string_view tty);
  // Virtual consoles and pseudo-terminal masters: no device behind them.
  void add_virtual(std::string_view tty);

  // Writes `text` to the file at `relative` under the root (creating folders).
  void write(std::string_view relative, std::string_view text) const;

 private:
  std::filesystem::path dir(std::string_view relative) const;
  void link(std::string_view relative_link, const std::filesystem::path& target) const;
  void tty_entry(std::string_view tty, const std::filesystem::path& parent, std::string_view subsystem_of_parent);
  StoreDir dir_;
  int usb_bus_ports_ = 0;
};

// A pseudo-terminal pair: the test holds the far end (the master); the
// session opens the port side by its path.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  const std::string& port_path() const { return path_; }
  int far_end() const { return master_; }
  // Writes everything to the port's far end.
  bool send(std::string_view bytes) const;
  // What the far end receives until `needle` has arrived or `limit` passed.
  std::string receive_until(std::string_view needle, int limit_ms = 10000) const;
  // Whatever arrives within `limit_ms`.
  std::string receive_for(int limit_ms) const;
  // Closes the far end, as an adapter pulled out does to the port.
  void close_far_end();

 private:
  int master_ = -1;
  std::string path_;
};

// Two virtual ports joined as a null-modem pair, the way socat makes them
// (`socat pty,raw,echo=0,link=A pty,raw,echo=0,link=B`): socat holds the
// master of each pty and, as it does, each line too. The links live in a
// folder of the pair's own.
class SocatPair {
 public:
  SocatPair();  // returns once socat has both lines open; empty paths if it never does
  ~SocatPair();
  SocatPair(const SocatPair&) = delete;
  SocatPair& operator=(const SocatPair&) = delete;
  std::filesystem::path link_a() const { return dir_ / "A"; }
  // The lines themselves (/dev/pts/N).
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  pid_t pid() const { return pid_; }

 private:
  StoreDir dir_;
  pid_t pid_ = -1;
  std::string a_, b_;
};

// A virtual port with a program behind it, the way socat makes one
// (`socat pty,raw,echo=0,link=A exec:PROGRAM,stderr`): socat holds the
// pty's master and its line, and the program it starts inherits socat's
// descriptor on the line. What the port is sent reaches the program's
// standard input; what the program writes comes back on the port.
class SocatProgram {
 public:
  // Returns once the program has started; empty paths if it never does.
  explicit SocatProgram(const std::string& program);
  ~SocatProgram();
  SocatProgram(const SocatProgram&) = delete;
  SocatProgram& operator=(const SocatProgram&) = delete;
  std::filesystem::path link_a() const { return dir_ / "A"; }
  // The line itself (/dev/pts/N).
  const std::string& a() const { return a_; }
  pid_t pid() const { return pid_; }
  // The program socat started (-1 when none did).
  pid_t program() const { return program_; }

 private:
  StoreDir dir_;
  pid_t pid_ = -1;
  pid_t program_ = -1;
  std::string a_;
};

// What a non-blocking tty descriptor receives until `needle` has arrived or
// `limit_ms` passed.
std::string receive_until(int fd, std::string_view needle, int limit_ms = 10000);

// A process of its own with many descriptors open, the kind a busy desktop
// has (a browser, a database): sockets, pipes, event counters, plain files
// and /dev/null, `descriptors` in all (as many as its limit allows, raised
// as far as this user may); then, when `line` is given, that device too,
// as its last descriptor.
class BusyProcess {
 public:
  explicit BusyProcess(std::size_t descriptors, const std::string& line = "");
  ~BusyProcess();
  BusyProcess(const BusyProcess&) = delete;
  BusyProcess& operator=(const BusyProcess&) = delete;
  pid_t pid() const { return pid_; }
  // How many it has open (0 when it could not start).
  std::size_t descriptors() const { return open_; }

 private:
  pid_t pid_ = -1;
  std::size_t open_ = 0;
};

// Whether `pid` has `path` open, as its /proc/<pid>/fd links show.
bool process_has_open(pid_t pid, const std::string& path);

// The processes `pid` started that are still its children.
std::vector<pid_t> children_of(pid_t pid);

// A /dev root of links: name -> target.
class DevRoot {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }
  void link(std::string_view name, const std::filesystem::path& target) const;

 private:
  StoreDir dir_;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace orv::test
