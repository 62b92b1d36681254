/*
 * Decodes UTF-8 one scalar at a time with decode_utf8_at, and builds the other helpers on it:
 * validation, replacement of invalid sequences, control-character escaping, white-space tests and
 * trimming, and cutting by scalar count. decode_utf8_at gives a length of at least one byte even
 * for invalid input, so every loop over it advances and follows the maximal-invalid-subpart rule.
 * valid_utf8_prefix adds an eight-byte ASCII fast path before falling back to decoding.
 */
#include "console-core/text.h"

#include <cstring>

namespace orv {

namespace {

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Step decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // pos must be less than text.size(); it is not checked here.
  const unsigned char b0 = s[pos];
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  char32_t cp;
  // The range the second byte must fall in: it excludes overlong forms,
  // surrogates and values above U+10FFFF, so a sequence is refused at the
  // first byte that cannot continue it.
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF fall to the last branch and decode as one invalid
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // E0 needs A0 or more to exclude overlong three-byte forms; ED stops at 9F to exclude the
    // surrogates U+D800 to U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // F0 needs 90 or more to exclude overlong four-byte forms; F4 stops at 8F to cap values at
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementChar, 1, false};
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    // A truncated sequence covers the lead byte plus the bytes already accepted, so E2 82 at the
    // end of the text gives length 2.
    if (pos + i >= n) return {kReplacementChar, i, false};
    const unsigned char b = s[pos + i];
    if (i == 1 ? (b < lo || b > hi) : !is_continuation(b)) return {kReplacementChar, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // After the loop i is need plus one, the full length. For example, E2 82 AC builds 2, then 0x82,
  // then 0x20AC, with length 3.
  return {cp, i, true};
}

std::size_t valid_utf8_prefix(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    // Runs of ASCII are the common case in terminal output and file text.
    while (pos + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + pos, 8);
      // Any byte with its high bit set leaves the fast path; memcpy reads eight bytes at any
      // alignment.
      if (w & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= n) break;
    if (s[pos] < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8_at(text, pos);
    if (!step.valid) return pos;
    pos += step.length;
  }
  return n;
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t valid = valid_utf8_prefix(text.substr(pos));
    out.append(text.data() + pos, valid);
    pos += valid;
    if (pos >= text.size()) break;
    append_utf8(out, kReplacementChar);
    // Skips exactly the invalid subpart, at least one byte, so each subpart becomes one U+FFFD.
    pos += decode_utf8_at(text, pos).length;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

namespace {
template <class Pred>
bool any_scalar(std::string_view text, Pred pred) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    // An invalid sequence counts as a hit, so has_control_character and has_white_space return
    // true for malformed text.
    if (!step.valid || pred(step.scalar)) return true;
    pos += step.length;
  }
  return false;
}
}  // namespace

bool has_control_character(std::string_view text) { return any_scalar(text, is_control_character); }

std::string escape_control_characters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    if (!step.valid) {
      append_utf8(out, kReplacementChar);
    } else if (is_control_character(step.scalar)) {
      out += "\\x";
      // Control scalars are below 0xA0, so two hex digits always suffice.
      out.push_back(kHex[step.scalar >> 4]);
      out.push_back(kHex[step.scalar & 0xF]);
    } else {
      out.append(text.data() + pos, step.length);
    }
    pos += step.length;
  }
  return out;
}

bool has_white_space(std::string_view text) { return any_scalar(text, is_unicode_white_space); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8_at(text, begin);
    if (!step.valid || !is_unicode_white_space(step.scalar)) break;
    begin += step.length;
  }
  // Walk forward remembering where the last non-blank character ended, so
  // the end is found without decoding backwards.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_at(text, pos);
    pos += step.length;
    // Invalid sequences count as non-blank, so trimming never removes them.
    if (!step.valid || !is_unicode_white_space(step.scalar)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // Each invalid step counts as one scalar.
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) pos += decode_utf8_at(text, pos).length;
  return text.substr(0, pos);
}

}  // namespace orv
