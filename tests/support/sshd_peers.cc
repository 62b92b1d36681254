/*
 * Runs loopback TCP peers for SSH tests. Each one has a listener on a kernel-chosen port and an
 * accept thread that polls in 50 ms steps and gives each connection a thread of its own. Each
 * connection is handled in one of two ways: it plays a fixed script, or it relays to a target
 * port. Every loop checks a shared stop flag between polls. So the destructors set the flag, then
 * join the accept thread (which joins its handlers), and only after that close the listening
 * socket.
 */
#include "tests/support/sshd_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace orv::test {

namespace {

int listen_loopback(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 16);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits up to 50 ms for `fd`; false when the wait ran out.
bool ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 50) > 0;
}

void reset_and_close(int fd) {
  // Linger on with a zero timeout makes close send a reset instead of a normal shutdown.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

bool send_all(int fd, const char* data, std::size_t len, const std::atomic<bool>& stop) {
  while (len > 0 && !stop) {
    // Polling before sending lets the loop notice stop while the other side is not reading.
    if (!ready(fd, POLLOUT)) continue;
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return len == 0;
}

// Accepts until `stop`, serving each connection on a thread of its own;
// the returned thread joins them all before it ends.
std::thread accept_loop(int listen_fd, std::atomic<bool>& stop, std::function<void(int)> serve) {
  return std::thread([listen_fd, &stop, serve = std::move(serve)] {
    std::vector<std::thread> served;
    while (!stop) {
      if (!ready(listen_fd, POLLIN)) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) served.emplace_back(serve, fd);
    }
    for (auto& t : served) t.join();
  });
}

}  // namespace

ScriptedPeer::ScriptedPeer(PeerScript script) : script_(std::move(script)) {
  listen_fd_ = listen_loopback(port_);
  thread_ = accept_loop(listen_fd_, stop_, [this](int fd) { serve(fd); });
}

// Reads the client's identification line and its first binary packet;
// false when the connection or the peer stopped first.
bool read_client_offer(int fd, const std::atomic<bool>& stop) {
  std::string got;
  char buf[4096];
  // The offer is complete when the line and its packet are in. After the \r\n come a 4-byte
  // big-endian packet length and then that many bytes. For example, an 11-byte line with length
  // 500 needs 11 + 4 + 500 = 515 bytes.
  auto complete = [&] {
    const auto line = got.find("\r\n");
    if (line == std::string::npos || got.size() < line + 2 + 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(got.data() + line + 2);
    const std::size_t length = (std::size_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    return got.size() >= line + 2 + 4 + length;
  };
  while (!stop && !complete()) {
    if (!ready(fd, POLLIN)) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return !stop;
}

void ScriptedPeer::serve(int fd) {
  bool ok = send_all(fd, script_.greeting.data(), script_.greeting.size(), stop_);
  if (ok && !script_.after_client_offer.empty()) {
    ok = read_client_offer(fd, stop_) &&
         send_all(fd, script_.after_client_offer.data(), script_.after_client_offer.size(), stop_);
  }
  while (ok && !stop_ && !script_.repeat.empty()) ok = send_all(fd, script_.repeat.data(), script_.repeat.size(), stop_);
  // When repeat is not empty, this point is reached only after a send failed or stop was set.
  if (script_.reset) {
    reset_and_close(fd);
    return;
  }
  char buf[4096];
  // Otherwise the connection stays open and is drained until the client closes it or the peer
  // stops.
  while (!stop_) {
    if (!ready(fd, POLLIN)) continue;
    if (recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  close(fd);
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

CuttingProxy::CuttingProxy(std::uint16_t target, std::size_t cut_after) : target_(target), cut_after_(cut_after) {
  listen_fd_ = listen_loopback(port_);
  thread_ = accept_loop(listen_fd_, stop_, [this](int fd) { relay(fd); });
}

bool CuttingProxy::cut() {
  cut_ = true;
  // Waits up to 100 × 10 ms for every relay loop to notice the flag and reset its sockets.
  for (int i = 0; i < 100 && relaying_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return relaying_ == 0;
}

void CuttingProxy::relay(int client) {
  ++relaying_;
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(target_);
  if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    reset_and_close(client);
    close(server);
    --relaying_;
    return;
  }
  std::size_t from_server = 0;
  char buf[16384];
  bool open = true;
  // With cut_after 0, the connection to the target is made and both sides are reset without
  // relaying a byte.
  if (cut_after_ == 0) open = false;
  while (open && !stop_ && !cut_) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    if (p[0].revents) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(server, buf, static_cast<std::size_t>(n), stop_)) break;
    }
    if (p[1].revents) {
      ssize_t n = recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      // Passes at most the bytes left before the limit. For example, with cut_after 100 and 90
      // already sent, only 10 bytes of a 64-byte read go through, and then the loop ends.
      std::size_t pass = std::min<std::size_t>(static_cast<std::size_t>(n), cut_after_ - from_server);
      if (!send_all(client, buf, pass, stop_)) break;
      from_server += pass;
      if (from_server >= cut_after_) open = false;
    }
  }
  reset_and_close(client);
  reset_and_close(server);
  --relaying_;
}

CuttingProxy::~CuttingProxy() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

}  // namespace orv::test
