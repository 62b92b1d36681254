#include "console-core/ssh_hostkey.h"

#include <openssl/sha.h>

#include "console-core/base64.h"

namespace orv {

namespace {

// Only the ASCII names SSH uses for key types; anything else means the
// blob is not a key we can name.
bool is_key_type_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (c <= ' ' || c > '~' || c == ',') return false;
  }
  return true;
}

}  // namespace

std::string host_key_fingerprint(std::span<const std::uint8_t> key_blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(key_blob.data(), key_blob.size(), digest);
  std::string b64 = base64_encode(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string host_key_algorithm(std::span<const std::uint8_t> key_blob) {
  if (key_blob.size() < 4) return {};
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
  NegotiatedAlgorithms names{std::string(kex), std::string(host_key), std::string(cipher),
                             std::string(mac_client), std::string(mac_server)};
  std::lock_guard lock(state->mutex);
  if (!state->negotiated && sink) {
    (*sink)(ev::Algorithms{names.kex, names.host_key, names.cipher, names.mac_client, names.mac_server});
  }
  state->negotiated = std::move(names);
}

bool SshHandler::check_host_key(std::span<const std::uint8_t> key_blob) {
  const std::string fingerprint = host_key_fingerprint(key_blob);
  const std::string algorithm = host_key_algorithm(key_blob);
  {
    std::lock_guard lock(state->mutex);
    state->presented = PresentedKey{algorithm, fingerprint};
  }

  // A new pin is decided on again under the file's lock: of two first
  // connections at the same moment, in this process or another, the
  // second is checked against the pin the first one wrote.
  enum class Outcome { Same, Changed, New, Unchecked };
  Outcome outcome = Outcome::Unchecked;
  std::string pinned;
  const std::string key = known_host_key(host, port);
  const Pin pin{algorithm, fingerprint, host_key_line(key_blob), pin_added_text(std::chrono::system_clock::now())};
  bool unreadable = false;
  // A failed save keeps the pin in memory; the next good save writes it.
  const auto changed = change_known_hosts(
      *known_hosts,
      [&](const PinMap& pins) -> std::optional<PinChange> {
        auto it = pins.find(key);
        if (it == pins.end()) {
          outcome = Outcome::New;
          return PinChange{key, pin};
        }
        outcome = it->second.fingerprint == fingerprint ? Outcome::Same : Outcome::Changed;
        pinned = it->second.fingerprint;
        return std::nullopt;
      },
      &unreadable);
  if (unreadable) outcome = Outcome::Unchecked;

  switch (outcome) {
    case Outcome::Same:
      return true;
    case Outcome::Changed:
      {
        std::lock_guard lock(state->mutex);
        state->changed = ChangedKey{pinned, fingerprint};
      }
      if (sink) (*sink)(ev::HostKeyChanged{host, port, pinned, fingerprint, algorithm});
      return false;
    case Outcome::New:
      if (sink) (*sink)(ev::HostKeyPinned{host, port, algorithm, fingerprint});
      return true;
    case Outcome::Unchecked: {
      std::lock_guard lock(state->mutex);
      // Why the pins could not be read, as the store told it.
      state->unchecked = changed ? unreadable_known_hosts_text(known_hosts->path) : changed.error();
      return false;
    }
  }
  return false;
}

}  // namespace orv
