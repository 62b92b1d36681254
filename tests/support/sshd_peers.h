// Broken and hostile SSH peers on 127.0.0.1: a scripted server that says
// whatever the test wants, and a proxy that resets the connection to a
// real sshd after a given number of bytes from it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace orv::test {

struct PeerScript {
  std::string greeting;   // sent right after accepting
  std::string repeat{};   // then sent again and again, when not empty
  bool reset = false;     // then reset the connection (else keep it open)
  // When not empty: sent once the client's identification line and its
  // first packet (its key-exchange offer) have come, before `repeat`.
  std::string after_client_offer{};
};

// Serves every connection it accepts with the same script.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(PeerScript script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  void serve(int fd);
  PeerScript script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Relays connections to 127.0.0.1:target and resets both sides once
// `cut_after` bytes have come from the target, or when cut() is called.
class CuttingProxy {
 public:
  CuttingProxy(std::uint16_t target, std::size_t cut_after);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;
  std::uint16_t port() const { return port_; }
  // Resets every relayed connection now (within one poll of 50 ms); true
  // once all of them are reset.
  bool cut();

 private:
  void relay(int client);
  std::uint16_t target_;
  std::size_t cut_after_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<int> relaying_{0};
  std::thread thread_;
};

}  // namespace orv::test
