// Telnet peers on 127.0.0.1 for tests: a scripted server that the test
// drives byte by byte, and the real busybox telnetd.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace orv::test {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
inline constexpr milliseconds kPeerWait{20000};

Bytes bytes_of(std::string_view s);

// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_loopback_port();

// Listens on 127.0.0.1 at a free port and serves one connection.
class TelnetPeer {
 public:
  TelnetPeer();
  ~TelnetPeer();
  TelnetPeer(const TelnetPeer&) = delete;
  TelnetPeer& operator=(const TelnetPeer&) = delete;

  std::uint16_t port() const { return port_; }
  bool accept(milliseconds limit = kPeerWait);
  // Writes all of `b`; false when the connection is gone.
  bool send(const Bytes& b);
  bool send(std::string_view s) { return send(bytes_of(s)); }
  // Reads until `pred` holds for everything received so far.
  bool wait_received(const std::function<bool(const Bytes&)>& pred, milliseconds limit = kPeerWait);
  bool wait_contains(const Bytes& needle, milliseconds limit = kPeerWait);
  // Reads until the session closes its end; true when it did.
  bool wait_eof(milliseconds limit = kPeerWait);
  const Bytes& received() const { return received_; }
  void clear_received() { received_.clear(); }
  void close_connection();
  int connection_fd() const { return conn_; }

 private:
  int listener_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  Bytes received_;
  bool eof_ = false;
};

bool contains(const Bytes& haystack, const Bytes& needle);

// busybox telnetd in the foreground on a free loopback port, a shell per
// connection. Stopped when destroyed.
class BusyboxTelnetd {
 public:
  BusyboxTelnetd();
  ~BusyboxTelnetd();
  BusyboxTelnetd(const BusyboxTelnetd&) = delete;
  BusyboxTelnetd& operator=(const BusyboxTelnetd&) = delete;
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace orv::test
