// minisign signatures, verified with OpenSSL's Ed25519 and BLAKE2b-512.
//
// A public key is the text of a minisign public-key file (or only its key
// line); a signature is the text of a .minisig file. Both the legacy
// algorithm "Ed" (the signature covers the file itself) and the prehashed
// "ED" (it covers the file's BLAKE2b-512 digest) are accepted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace orv {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, 32> public_key;
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, 64> signature;
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature;
};

// Standard Base64 with padding; anything else (white space included) fails.
std::optional<std::string> decode_base64(std::string_view text);

Result<MinisignKey> parse_minisign_key(std::string_view key_file_text);
Result<MinisignSignature> parse_minisign_signature(std::string_view sig_file_text);

// The signature must be by `key` (same key id), verify over `data`, and its
// global signature must verify over the signature and the trusted comment.
Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                             std::span<const std::uint8_t> data);

// The value of the trusted comment's tab-separated "version:" field.
std::optional<std::string_view> signed_version(const MinisignSignature& sig);

// Key id as minisign prints it (16 upper-case hex digits, last byte first).
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace orv
