#include "console-core/base64.h"

#include <algorithm>
#include <climits>

#include <openssl/evp.h>

namespace orv {

void base64_encode_into(char* out, std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock takes an int length; feed it slices that are a multiple
  // of three bytes so that the pieces join without padding in between.
  constexpr std::size_t kSlice = (INT_MAX / 4 / 3) * 3;
  std::size_t done = 0;
  *out = '\0';
  while (done < bytes.size()) {
    const std::size_t n = std::min(kSlice, bytes.size() - done);
    out += EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), bytes.data() + done, static_cast<int>(n));
    done += n;
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(base64_encoded_size(bytes.size()) + 1, '\0');
  base64_encode_into(out.data(), bytes);
  out.pop_back();
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.empty()) return std::vector<std::uint8_t>{};
  // EVP_DecodeBlock would skip blanks and accept a short last group; this
  // text comes whole from a library or the page, so anything else is damage.
  // It also takes a third '=' for a group of one character.
  const std::size_t pad = text.find('=');
  const bool bad_padding =
      pad != std::string_view::npos && (pad + 2 < text.size() || text.find_first_not_of('=', pad) != std::string_view::npos);
  if (text.size() % 4 != 0 || text.size() > INT_MAX || bad_padding ||
      std::any_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }))
    return Result<std::vector<std::uint8_t>>::fail("not Base64");
  std::vector<std::uint8_t> out(3 * (text.size() / 4));
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return Result<std::vector<std::uint8_t>>::fail("not Base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t len = static_cast<std::size_t>(n);
  if (text.back() == '=') --len;
  if (text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace orv
