// UTF-8 helpers shared by the stores, the session-log text and the readers
// of user input. Everything here is pure and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded step of a UTF-8 text: the scalar value and how many bytes it
// took. An invalid or truncated sequence decodes as kReplacementChar over
// its maximal invalid subpart (at least one byte), as Unicode recommends.
struct Utf8Step {
  char32_t scalar;
  std::size_t length;
  bool valid;
};
Utf8Step decode_utf8_at(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);
// Length of the longest valid prefix (the offset of the first invalid byte).
std::size_t valid_utf8_prefix(std::string_view text);

// The text with every maximal invalid subpart replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t scalar);

// Characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Characters of the Unicode category Cc: U+0000 to U+001F and U+007F to
// U+009F.
bool is_control_character(char32_t c);
// True when the text holds a control character (or an invalid sequence)
// anywhere. Texts handed to C interfaces must not: a NUL would end them
// early, so the device reached would not be the one named.
bool has_control_character(std::string_view text);
// A text that came from a device (an SSH identification or disconnect
// text, a library message quoting one) made safe to show: every control
// character (C0, DEL, C1) is written as a visible escape "\x" and two
// lower-case hex digits, and every invalid sequence as U+FFFD. A terminal
// that is handed the result obeys nothing in it; the rest is unchanged.
std::string escape_control_characters(std::string_view text);
// True when the text holds a Unicode white-space character anywhere.
bool has_white_space(std::string_view text);

// Removes Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

// Only the ASCII letters A to Z change.
std::string ascii_lower(std::string_view text);

// The first `count` scalar values (the whole text when it has fewer).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace orv
