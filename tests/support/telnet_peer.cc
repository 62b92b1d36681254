/*
 * Runs the network side of telnet tests over loopback TCP. A helper binds port 0 so the kernel
 * chooses the port. The scripted peer accepts one connection and appends every received byte to
 * one buffer, which waits test against a predicate under a deadline until the buffer is cleared.
 * The telnetd launcher forks busybox on a port found free and polls /proc/net/tcp until the port
 * listens, the child exits or the wait runs out.
 */
#include "tests/support/telnet_peer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left as a poll timeout, clamped to 0 so a passed deadline polls without waiting.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Binding to port 0 lets the kernel pick a free port, read back with getsockname; returns the
// listening socket, or -1 after a failed bind or listen, in which case *port is left as it was.
int listen_loopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// true when /proc/net/tcp shows 127.0.0.1:port in the LISTEN state.
bool loopback_listening(std::uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char want[32];
  // The local address column of /proc/net/tcp is hex, with the port as four uppercase digits, so
  // the wanted text is built in that form.
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(f, line)) {
    if (line.find(want) == std::string::npos) continue;
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    // find alone could also match the remote column, so the local column is compared whole and the
    // state must be the listen code.
    if (local == want && state == "0A") return true;
  }
  return false;
}

}  // namespace

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

std::uint16_t free_loopback_port() {
  std::uint16_t port = 0;
  // When binding fails the port stays 0, which is what the caller gets.
  int fd = listen_loopback(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

TelnetPeer::TelnetPeer() { listener_ = listen_loopback(&port_); }

TelnetPeer::~TelnetPeer() {
  close_connection();
  if (listener_ >= 0) ::close(listener_);
}

bool TelnetPeer::accept(milliseconds limit) {
  pollfd p{listener_, POLLIN, 0};
  // Anything but exactly one ready descriptor, a timeout or an error, counts as no connection.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_ >= 0;
}

bool TelnetPeer::send(const Bytes& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; a short
    // send loops on the rest and EINTR retries.
    ssize_t n = ::send(conn_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool TelnetPeer::wait_received(const std::function<bool(const Bytes&)>& pred, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // The predicate is checked before each read, so bytes kept from earlier calls can satisfy it at
  // once.
  while (!pred(received_)) {
    if (eof_ || conn_ < 0) return false;
    pollfd p{conn_, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r == 0) return false;
    if (r < 0 && errno == EINTR) continue;
    std::uint8_t buf[65536];
    ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
    // A closed peer and a read error both set eof_ and end the wait with one last check of what
    // arrived; later waits then read nothing and answer from the stored bytes alone.
    if (n <= 0) {
      eof_ = true;
      return pred(received_);
    }
    received_.insert(received_.end(), buf, buf + n);
  }
  return true;
}

bool TelnetPeer::wait_contains(const Bytes& needle, milliseconds limit) {
  return wait_received([&](const Bytes& got) { return contains(got, needle); }, limit);
}

bool TelnetPeer::wait_eof(milliseconds limit) {
  // eof_ is set only inside wait_received, so this is true once the session has closed, or stays
  // false when the limit runs out first.
  wait_received([&](const Bytes&) { return eof_; }, limit);
  return eof_;
}

void TelnetPeer::close_connection() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
}

BusyboxTelnetd::BusyboxTelnetd() {
  port_ = free_loopback_port();
  const std::string port = std::to_string(port_);
  // The child runs telnetd with -F, in the foreground, so pid_ is the daemon itself and can be
  // signalled and reaped; 127 marks an exec that failed.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl(ORV_BUSYBOX, ORV_BUSYBOX, "telnetd", "-F", "-p", port.c_str(), "-b", "127.0.0.1", "-l", "/bin/sh",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto deadline = Clock::now() + kPeerWait;
  // Ready once the port shows as listening; a child that has already exited ends the wait with
  // pid_ at -1, so the destructor does not signal a reaped process. Neither within kPeerWait
  // leaves ready_ false.
  while (Clock::now() < deadline) {
    if (loopback_listening(port_)) {
      ready_ = true;
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));  // polling a condition, with a deadline
  }
}

BusyboxTelnetd::~BusyboxTelnetd() {
  // SIGTERM, then a blocking waitpid, so the child is reaped before the object is gone.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace orv::test
