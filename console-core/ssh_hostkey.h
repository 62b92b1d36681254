// What an SSH session learns about the device while it connects: the
// algorithms negotiated and the host key presented, checked against the
// pinned host-key store (trust on first use, a changed key is refused).
//
// SshHandler is called from the session's own task at the end of the first
// key exchange: report_negotiated_algorithms first, then check_host_key.
// Neither ever suspends; the store lock and the file write are blocking.
#pragma once

#include <chrono>
#include <cstdint>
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
  // be pinned.
  bool check_host_key(std::span<const std::uint8_t> key_blob);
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
