// What an SSH session learns about the device while it connects: the
// algorithms negotiated and the host key presented, checked against the
// pinned host-key store (trust on first use, a changed key is refused).
//
// SshHandler is called from the session's own task at the end of the first
// key exchange: report_negotiated_algorithms first, then the host-key
// check. None of its calls suspends. Only the pin of a new key waits (for
// known_hosts.json's lock, which another copy of the program may hold for
// up to the lock's wait): a session does that step in the known hosts'
// lane and the others on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "console-core/known_hosts.h"
#include "console-core/session_types.h"

namespace orv {

struct PresentedKey {
  std::string algorithm;
  std::string fingerprint;
  bool operator==(const PresentedKey&) const = default;
};

struct ChangedKey {
  std::string expected;  // fingerprint of the pinned key
  std::string got;       // fingerprint of the presented key
  bool operator==(const ChangedKey&) const = default;
};

struct NegotiatedAlgorithms {
  std::string kex;
  std::string host_key;
  std::string cipher;
  std::string mac_client;  // client to server
  std::string mac_server;  // server to client
  bool operator==(const NegotiatedAlgorithms&) const = default;
};

// What the pins say of a presented key.
struct HostKeyVerdict {
  enum class Kind {
    same,       // the pinned key
    changed,    // not the pinned key: refused
    new_key,    // no pin yet (judge_host_key), or pinned now (pin_host_key)
    unchecked,  // the pins could not be read, or the pin was abandoned
  };
  Kind kind = Kind::unchecked;
  PresentedKey key;
  std::string pinned;  // changed: the pinned key's fingerprint
  std::string why;     // unchecked: why the pins could not be read
};

// A copy of a HandshakeState, detached from its lock.
struct HandshakeSnapshot {
  std::optional<PresentedKey> presented;
  std::optional<ChangedKey> changed;
  std::optional<NegotiatedAlgorithms> negotiated;
  std::optional<std::string> unchecked;  // why the key could not be checked at all
};

struct HandshakeState {
  std::mutex mutex;
  std::optional<PresentedKey> presented;
  std::optional<ChangedKey> changed;
  std::optional<NegotiatedAlgorithms> negotiated;
  std::optional<std::string> unchecked;
};

HandshakeSnapshot snapshot_handshake_state(HandshakeState& state);

struct SshHandler {
  std::string host;
  std::uint16_t port;
  std::shared_ptr<KnownHosts> known_hosts;
  EventSink sink;
  std::shared_ptr<HandshakeState> state;

  // The first call of a session reports "algorithms" (under the state's
  // lock, so the sink must never touch this state); later calls (re-keys)
  // only record the names.
  void report_negotiated_algorithms(std::string_view kex, std::string_view host_key, std::string_view cipher,
                                    std::string_view mac_client, std::string_view mac_server);

  // `key_blob` is the host key's wire encoding. true accepts it: the same
  // fingerprint as the pin, or no pin yet (then it is pinned and saved).
  // false refuses a key that differs from the pin; store and file are left
  // as they were. false too, with the state's `unchecked` reason, while the
  // store is unreadable: every key would look new, and a changed one would
  // be pinned. The three steps below, one after the other, on the calling
  // thread: a new key's pin waits there for the file's lock.
  bool check_host_key(std::span<const std::uint8_t> key_blob);

  // Records the presented key in the state and judges it by the pins as
  // this process holds them (brought up to date from the file), without
  // the file's lock: new_key when no pin is there yet.
  HostKeyVerdict judge_host_key(std::span<const std::uint8_t> key_blob);
  // Pins the key unless a pin is there, decided again on the file as read
  // under its lock: of two first connections, in this process or another,
  // the second is judged by the pin the first one wrote. Waits for the
  // lock; a lock or write that fails keeps the pin in memory (the next
  // good save writes it). `abandoned`, when given, is asked right before
  // the pin is made: true makes none (unchecked). Touches neither the
  // state nor the sink, so it may run on any thread.
  HostKeyVerdict pin_host_key(std::span<const std::uint8_t> key_blob, const std::function<bool()>& abandoned = {});
  // Records the verdict in the state and reports it ("host_key_changed",
  // "host_key_pinned"); true accepts the key.
  bool accept_host_key(const HostKeyVerdict& verdict);
};

// The texts made of a host key's wire encoding.

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the blob.
std::string host_key_fingerprint(std::span<const std::uint8_t> key_blob);

// The key type named at the start of the blob ("ssh-rsa" for every RSA key,
// whatever hash it signs with); empty when the blob does not start with a
// well-formed name.
std::string host_key_algorithm(std::span<const std::uint8_t> key_blob);

// The OpenSSH public-key line: algorithm, a blank, the padded Base64 of the
// blob. Empty when the blob names no algorithm.
std::string host_key_line(std::span<const std::uint8_t> key_blob);

// Whole Unix seconds; "0" for a clock before 1970.
std::string pin_added_text(std::chrono::system_clock::time_point now);

}  // namespace orv
