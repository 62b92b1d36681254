/*
 * Turns a host key's wire encoding into the texts shown and stored for it, and implements
 * SshHandler's checks against the pinned store. check_host_key runs judge_host_key, then
 * pin_host_key only for a key with no pin, then accept_host_key. The first two both go through
 * host_key_verdict, which reads the pins through change_known_hosts and writes a pin only when
 * allowed. Findings go into the shared HandshakeState under its mutex, which
 * snapshot_handshake_state copies out.
 */
#include "console-core/ssh_hostkey.h"

#include <openssl/sha.h>

#include "console-core/base64.h"

namespace orv {

namespace {

// Only the ASCII names SSH uses for key types; anything else means the
// blob is not a key we can name.
bool is_key_type_name(std::string_view name) {
  // Accepts 1 to 64 characters from '!' to '~' other than ','. Bytes outside that range fail
  // whether char is signed or not: high bytes are then negative and fall under the first test.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (c <= ' ' || c > '~' || c == ',') return false;
  }
  return true;
}

}  // namespace

std::string host_key_fingerprint(std::span<const std::uint8_t> key_blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The 32-byte digest encodes to 44 Base64 characters ending in one '=', which the loop strips to
  // give the unpadded form.
  SHA256(key_blob.data(), key_blob.size(), digest);
  std::string b64 = base64_encode(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string host_key_algorithm(std::span<const std::uint8_t> key_blob) {
  if (key_blob.size() < 4) return {};
  // The blob begins with a big-endian 32-bit length followed by that many name bytes: 00 00 00 0b
  // then "ssh-ed25519" gives len 11. Comparing against size() - 4 avoids the overflow that len + 4
  // could cause.
  std::size_t len = (std::size_t{key_blob[0]} << 24) | (std::size_t{key_blob[1]} << 16) |
                    (std::size_t{key_blob[2]} << 8) | std::size_t{key_blob[3]};
  if (len > key_blob.size() - 4) return {};
  std::string name(reinterpret_cast<const char*>(key_blob.data() + 4), len);
  if (!is_key_type_name(name)) return {};
  return name;
}

std::string host_key_line(std::span<const std::uint8_t> key_blob) {
  std::string algorithm = host_key_algorithm(key_blob);
  if (algorithm.empty()) return {};
  return algorithm + " " + base64_encode(key_blob);
}

std::string pin_added_text(std::chrono::system_clock::time_point now) {
  // floor rounds a time before the epoch down, so every negative count becomes "0".
  auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs < 0) return "0";
  return std::to_string(secs);
}

HandshakeSnapshot snapshot_handshake_state(HandshakeState& state) {
  std::lock_guard lock(state.mutex);
  return HandshakeSnapshot{state.presented, state.changed, state.negotiated, state.unchecked};
}

void SshHandler::report_negotiated_algorithms(std::string_view kex, std::string_view host_key,
                                              std::string_view cipher, std::string_view mac_client,
                                              std::string_view mac_server) {
  // The strings are built before the lock is taken. The sink is called with the lock held and only
  // when nothing was recorded yet; every call, re-keys included, replaces the recorded names.
  NegotiatedAlgorithms names{std::string(kex), std::string(host_key), std::string(cipher),
                             std::string(mac_client), std::string(mac_server)};
  std::lock_guard lock(state->mutex);
  if (!state->negotiated && sink) {
    (*sink)(ev::Algorithms{names.kex, names.host_key, names.cipher, names.mac_client, names.mac_server});
  }
  state->negotiated = std::move(names);
}

namespace {

PresentedKey presented_key(std::span<const std::uint8_t> key_blob) {
  return PresentedKey{host_key_algorithm(key_blob), host_key_fingerprint(key_blob)};
}

// The pins' verdict on the key; with `may_pin`, a key without a pin is
// pinned (unless `abandoned` says so first), which waits for the file's
// lock. Without it nothing is changed, and nothing waits.
HostKeyVerdict host_key_verdict(const SshHandler& h, std::span<const std::uint8_t> key_blob, bool may_pin,
                                const std::function<bool()>& abandoned) {
  HostKeyVerdict verdict;
  verdict.key = presented_key(key_blob);
  // Pins are looked up by the host-and-port key from known_host_key; the Pin carries algorithm,
  // fingerprint, OpenSSH line and the current time.
  const std::string key = known_host_key(h.host, h.port);
  const Pin pin{verdict.key.algorithm, verdict.key.fingerprint, host_key_line(key_blob),
                pin_added_text(std::chrono::system_clock::now())};
  bool unreadable = false;
  // A new pin is decided on again under the file's lock (change_known_hosts
  // asks again there).
  const auto changed = change_known_hosts(
      *h.known_hosts,
      [&](const PinMap& pins) -> std::optional<PinChange> {
        // Each run of the callback overwrites verdict, so the value returned is the decision of
        // its last run. Returning none leaves the store unchanged.
        auto it = pins.find(key);
        if (it == pins.end()) {
          // abandoned is asked only when a pin would be written; a key that is already pinned is
          // still judged.
          if (may_pin && abandoned && abandoned()) {
            verdict.kind = HostKeyVerdict::Kind::unchecked;
            verdict.why = "disconnected";
            return std::nullopt;
          }
          verdict.kind = HostKeyVerdict::Kind::new_key;
          // Without may_pin the key is reported new but nothing is written, so judge_host_key
          // never changes the store.
          if (!may_pin) return std::nullopt;
          return PinChange{key, pin};
        }
        verdict.kind = it->second.fingerprint == verdict.key.fingerprint ? HostKeyVerdict::Kind::same
                                                                          : HostKeyVerdict::Kind::changed;
        verdict.pinned = it->second.fingerprint;
        return std::nullopt;
      },
      &unreadable);
  // An unreadable store overrides the callback's decision. If the call still succeeded, the reason
  // is the store's text for its path; if it failed, it is the call's own error.
  if (unreadable) {
    verdict.kind = HostKeyVerdict::Kind::unchecked;
    // Why the pins could not be read, as the store told it.
    verdict.why = changed ? unreadable_known_hosts_text(h.known_hosts->path) : changed.error();
  }
  return verdict;
}

}  // namespace

bool SshHandler::check_host_key(std::span<const std::uint8_t> key_blob) {
  HostKeyVerdict verdict = judge_host_key(key_blob);
  // Only a new key goes on to pin_host_key, whose fresh read under the lock may return same or
  // changed when another connection pinned first.
  if (verdict.kind == HostKeyVerdict::Kind::new_key) verdict = pin_host_key(key_blob);
  return accept_host_key(verdict);
}

HostKeyVerdict SshHandler::judge_host_key(std::span<const std::uint8_t> key_blob) {
  {
    std::lock_guard lock(state->mutex);
    // Recorded before any judgement, so a snapshot shows the presented key even when it is refused
    // or cannot be checked.
    state->presented = presented_key(key_blob);
  }
  return host_key_verdict(*this, key_blob, false, {});
}

HostKeyVerdict SshHandler::pin_host_key(std::span<const std::uint8_t> key_blob, const std::function<bool()>& abandoned) {
  return host_key_verdict(*this, key_blob, true, abandoned);
}

bool SshHandler::accept_host_key(const HostKeyVerdict& verdict) {
  const PresentedKey& presented = verdict.key;
  switch (verdict.kind) {
    case HostKeyVerdict::Kind::same:
      return true;
    case HostKeyVerdict::Kind::changed:
      {
        // The state is written under the lock, but the sink is called after the lock is released.
        std::lock_guard lock(state->mutex);
        state->changed = ChangedKey{verdict.pinned, presented.fingerprint};
      }
      if (sink) (*sink)(ev::HostKeyChanged{host, port, verdict.pinned, presented.fingerprint, presented.algorithm});
      return false;
    case HostKeyVerdict::Kind::new_key:
      if (sink) (*sink)(ev::HostKeyPinned{host, port, presented.algorithm, presented.fingerprint});
      return true;
    case HostKeyVerdict::Kind::unchecked: {
      std::lock_guard lock(state->mutex);
      state->unchecked = verdict.why;
      return false;
    }
  }
  return false;
}

}  // namespace orv
