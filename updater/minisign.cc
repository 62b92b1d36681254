/*
 * Verifies minisign Ed25519 signatures with OpenSSL and provides the strict Base64 decoding they
 * need. parse_minisign_key and parse_minisign_signature decode the line-based text formats into
 * fixed-size arrays. verify_minisign then checks three things in order: the key id, the signature
 * over the data (or over its BLAKE2b-512 digest for prehashed signatures), and the global
 * signature over the signature bytes followed by the trusted comment. signed_version reads a field
 * from the trusted comment, which is authenticated only by a successful verify_minisign.
 */
#include "updater/minisign.h"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace orv {

namespace {

using R = Result<void>;

// Only the standard alphabet is accepted; '-', '_', '=', whitespace and any other byte give -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Splits off the next line (LF or CRLF); false when none is left.
bool next_line(std::string_view& text, std::string_view& line) {
  // A trailing newline yields no extra empty line: "a\n" gives "a" and then false.
  if (text.empty()) return false;
  auto nl = text.find('\n');
  line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& pk, const std::uint8_t* sig,
                    const std::uint8_t* msg, std::size_t len) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 is used with a null digest and the one-shot EVP_DigestVerify. Any OpenSSL failure
  // returns false, which the caller reports as a mismatch.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b_512(std::span<const std::uint8_t> data) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr), EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) return std::nullopt;
  // In slices, so that no length overflows what one call takes.
  constexpr std::size_t kSlice = 1 << 24;
  // 40 MiB of data is fed as 16, 16 and 8 MiB.
  for (std::size_t off = 0; off < data.size(); off += kSlice)
    if (EVP_DigestUpdate(ctx.get(), data.data() + off, std::min(kSlice, data.size() - off)) != 1)
      return std::nullopt;
  std::array<std::uint8_t, 64> out;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n != out.size()) return std::nullopt;
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // Unpadded input such as "TWE" fails here; an empty text decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // '=' is accepted only in the last quad and only in its third or fourth position. "T==="
      // therefore fails at the second character, which base64_value rejects.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Each quad gives 24 bits. For "TWE=" (19, 22, 4, pad 1) the top byte is 77 and the middle
    // byte 97, which is "Ma"; with one pad the last byte is dropped.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  using RK = Result<MinisignKey>;
  std::string_view line;
  if (!next_line(text, line)) return RK::fail("the public key is empty");
  // A leading untrusted comment is skipped; without one, the first line itself is read as the key.
  if (line.starts_with(kUntrusted) && !next_line(text, line)) return RK::fail("the public key has no key line");
  auto raw = decode_base64(line);
  if (!raw) return RK::fail("the public key is not Base64");
  // The 42 bytes are "Ed", an 8-byte key id and a 32-byte public key.
  if (raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return RK::fail("the public key is not a minisign Ed25519 key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  using RS = Result<MinisignSignature>;
  std::string_view comment, sig_line, trusted, global_line;
  if (!next_line(text, comment) || !comment.starts_with(kUntrusted))
    return RS::fail("the signature file has no untrusted comment");
  if (!next_line(text, sig_line)) return RS::fail("the signature file is truncated");
  auto raw = decode_base64(sig_line);
  if (!raw) return RS::fail("the signature is not Base64");
  // The 74 bytes are a 2-byte algorithm tag, an 8-byte key id and a 64-byte signature.
  if (raw->size() != 74) return RS::fail("the signature has the wrong length");
  MinisignSignature sig;
  // "ED" means the signature covers the BLAKE2b-512 digest of the data; "Ed" means it covers the
  // raw bytes.
  if (raw->compare(0, 2, "ED") == 0) sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") != 0) return RS::fail("the signature algorithm is not supported");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Four lines are required in all; any lines after the global signature are ignored.
  if (!next_line(text, trusted) || !next_line(text, global_line))
    return RS::fail("the signature file is truncated");
  if (!trusted.starts_with(kTrusted)) return RS::fail("the signature file has no trusted comment");
  sig.trusted_comment = std::string(trusted.substr(kTrusted.size()));
  auto global = decode_base64(global_line);
  if (!global) return RS::fail("the global signature is not Base64");
  if (global->size() != 64) return RS::fail("the global signature has the wrong length");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                             std::span<const std::uint8_t> data) {
  // The key id is checked first, so a signature from another key gets its own message naming both
  // ids.
  if (sig.key_id != key.key_id)
    return R::fail("the signature was made with key " + key_id_text(sig.key_id) + ", not with the key " +
                   key_id_text(key.key_id));
  bool ok;
  if (sig.prehashed) {
    auto digest = blake2b_512(data);
    if (!digest) return R::fail("BLAKE2b-512 is not available");
    ok = ed25519_verify(key.public_key, sig.signature.data(), digest->data(), digest->size());
  } else {
    ok = ed25519_verify(key.public_key, sig.signature.data(), data.data(), data.size());
  }
  if (!ok) return R::fail("the signature does not match the installer");
  // The global signature covers the 64 signature bytes followed by the trusted comment, so editing
  // the comment or pairing it with another signature fails the second check.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.public_key, sig.global_signature.data(), global.data(), global.size()))
    return R::fail("the trusted comment of the signature does not verify");
  return {};
}

// For "timestamp:1\tversion:0.5.0" the first field fails the match and "0.5.0" is returned.
// "subversion:0.5.0" does not match, nor does a field separated by a space. The view points into
// sig.trusted_comment, so sig must outlive it.
std::optional<std::string_view> signed_version(const MinisignSignature& sig) {
  std::string_view rest = sig.trusted_comment;
  constexpr std::string_view kField = "version:";
  while (true) {
    auto tab = rest.find('\t');
    auto field = rest.substr(0, tab);
    if (field.starts_with(kField)) return field.substr(kField.size());
    if (tab == std::string_view::npos) return std::nullopt;
    rest = rest.substr(tab + 1);
  }
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are written from the last to the first in uppercase hex, so an id whose first byte is
  // 0x01 and the rest zero prints as "0000000000000001".
  for (int i = 7; i >= 0; --i) {
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 15]);
  }
  return out;
}

}  // namespace orv
