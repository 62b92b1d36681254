// A device on 127.0.0.1 that floods: it accepts one connection, writes
// `total` bytes of a repeated chunk, then closes its side. The benchmarks'
// Telnet peer; its own CPU is measured so that a benchmark can leave it out
// of the program's.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

namespace orv::bench {

inline double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

class StreamDevice {
 public:
  StreamDevice(std::string chunk, std::uint64_t total) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, chunk = std::move(chunk), total] {
      const double cpu0 = thread_cpu();
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      for (std::uint64_t sent = 0; fd >= 0 && sent < total;) {
        const std::size_t n = std::min<std::uint64_t>(chunk.size(), total - sent);
        std::size_t off = 0;
        while (off < n) {
          ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<std::size_t>(w);
        }
        if (off < n) break;
        sent += n;
      }
      if (fd >= 0) {
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
      }
      cpu_ = thread_cpu() - cpu0;
    });
  }
  ~StreamDevice() {
    ::shutdown(listener_, SHUT_RDWR);
    join();
    ::close(listener_);
  }
  StreamDevice(const StreamDevice&) = delete;
  StreamDevice& operator=(const StreamDevice&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the device to finish; then cpu() is its thread's CPU seconds.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  double cpu() const { return cpu_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  double cpu_ = 0;
};

}  // namespace orv::bench
