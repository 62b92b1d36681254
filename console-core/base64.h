// Standard Base64 (the RFC 4648 alphabet, '=' padding, no line breaks), on
// OpenSSL: session output to the page, host-key lines and fingerprints, and
// the key blobs libssh hands over as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace orv {

// Characters in the Base64 text of `n` bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return 4 * ((n + 2) / 3); }

// Writes the Base64 of `bytes` at `out`, which must have room for
// base64_encoded_size(bytes.size()) characters plus one: OpenSSL ends the
// text with a NUL. For callers that build the text into a larger buffer.
void base64_encode_into(char* out, std::span<const std::uint8_t> bytes);

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Fails on anything that is not whole padded Base64.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace orv
