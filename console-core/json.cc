/*
 * Writes JSON through nlohmann's dump, with invalid UTF-8 replaced, and uses its own string
 * escaper when the text is already valid UTF-8. Parses through parse_json_with, which refuses a
 * byte order mark and lets a callback mark the text unreadable; parse_json_strict uses that
 * callback to refuse repeated keys, tracked by a stack of seen-key sets. Also builds the reader's
 * error texts and the integer readers behind them.
 */
#include "console-core/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "console-core/text.h"

namespace orv {

namespace {

// With replace, dump writes invalid UTF-8 as U+FFFD instead of throwing.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

template <class T>
Result<T> fail(std::string text) {
  return Result<T>::fail(std::move(text));
}

// The shortest digits that read back to the same value, written out
// without an exponent and always with a decimal point (22.0, 0.1,
// 18446744073709552000.0).
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that round-trip: 22.0 becomes
  // "2.2e+01".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // std::stoi accepts the sign, so "+01" gives 1 and "-01" gives -1.
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // digits holds d.ddd with the point after the first digit; move it.
  const int point = 1 + exponent;
  // If the point falls before the first digit, zeros are added: 0.1 is "1e-01" with point 0,
  // giving "0.1", and 0.001 has point -2, giving "0.001".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // Otherwise the point splits the digits: "15" with point 1 gives "1.5".
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// The text of a string inside an error message: quoted, with quotes,
// backslashes and control characters escaped.
std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_at(text, pos);
    const char32_t c = step.scalar;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else if (step.valid) {
          // Valid characters are copied as their original bytes; an invalid sequence is written
          // once as U+FFFD.
          out.append(text.data() + pos, step.length);
        } else {
          append_utf8(out, kReplacementChar);
        }
    }
    pos += step.length;
  }
  out += '"';
  return out;
}

template <class T>
Result<T> value_to_unsigned(const Json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // An integer that is in the 64-bit range but too big for T is an invalid value, not a type
    // error: 300 read as u8 fails this way.
    if (v > std::numeric_limits<T>::max()) return fail<T>(invalid_value_error(value, expected));
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    // Signed here means negative: nlohmann holds non-negative integers as unsigned.
    const auto v = value.get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
      return fail<T>(invalid_value_error(value, expected));
    return static_cast<T>(v);
  }
  // Floating-point numbers, including integers too large to be held as integers, and all
  // non-numbers reach this line.
  return fail<T>(invalid_type_error(value, expected));
}

}  // namespace

// ---- writing ----

std::string write_json(const Json& value) { return value.dump(-1, ' ', false, kReplace); }
std::string write_json(const OrderedJson& value) { return value.dump(-1, ' ', false, kReplace); }
std::string write_json_pretty(const Json& value) { return value.dump(2, ' ', false, kReplace); }
std::string write_json_pretty(const OrderedJson& value) { return value.dump(2, ' ', false, kReplace); }
void append_json_string(std::string& out, std::string_view text) {
  // The document writer handles replacing invalid UTF-8; valid text, the
  // normal case, is escaped here by the same rules without building a value.
  if (!is_valid_utf8(text)) {
    out += write_json(Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // `run` marks the start of the bytes not yet copied; plain bytes are copied in blocks when an
  // escape or the end is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Every byte from 0x20 up, except the quote and the backslash, is left as is, including the
    // bytes of multi-byte UTF-8 characters.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // Copies the bytes after the last escape.
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string write_json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// ---- parsing ----

bool starts_with_bom(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }

std::optional<Json> parse_json_with(
    std::string_view text,
    const std::function<bool(int, nlohmann::json::parse_event_t, Json&, bool&)>& callback) {
  // nlohmann skips a byte order mark by itself; here it makes the text unreadable.
  if (starts_with_bom(text)) return std::nullopt;
  bool failed = false;
  Json parsed;
  if (callback) {
    parsed = Json::parse(
        text.begin(), text.end(),
        [&](int depth, nlohmann::json::parse_event_t event, Json& value) {
          return callback(depth, event, value, failed);
        },
        /*allow_exceptions=*/false);
  } else {
    parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  }
  if (failed || parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<Json> parse_json(std::string_view text) { return parse_json_with(text, {}); }

std::optional<Json> parse_json_strict(std::string_view text, const RepeatedKeyRule& refuse) {
  // One set of seen keys per open object or array, innermost last; arrays
  // get an unused entry so that the stack follows the nesting.
  std::vector<std::set<std::string>> seen;
  return parse_json_with(text, [&](int depth, nlohmann::json::parse_event_t event, Json& value, bool& failed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        seen.emplace_back();
        break;
      case E::object_end:
      case E::array_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case E::key:
        if (!seen.empty()) {
          const auto& key = value.get_ref<const std::string&>();
          // A key already in the innermost object's set fails the parse if there is no rule or the
          // rule refuses it at this depth. Otherwise parsing goes on and nlohmann keeps the last
          // value, so {"a":1,"a":2} is refused with no rule given.
          if (!seen.back().insert(key).second && (!refuse || refuse(depth, key))) failed = true;
        }
        break;
      case E::value:
        break;
    }
    // Returning true keeps every value; refusal works only through `failed`.
    return true;
  });
}

// ---- reader texts ----

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + quoted_for_message(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      // A discarded value falls out of the switch to "unit value".
      break;
  }
  return "unit value";
}

std::string invalid_type_error(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string invalid_value_error(const Json& value, std::string_view expected) {
  return "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string missing_field_error(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field_error(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}

std::string invalid_length_error(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// ---- value readers ----

Result<std::string> value_to_string(const Json& value) {
  if (!value.is_string()) return fail<std::string>(invalid_type_error(value, "a string"));
  return value.get<std::string>();
}

Result<std::optional<std::string>> value_to_optional_string(const Json& value) {
  using R = std::optional<std::string>;
  // JSON null reads as an empty optional, not as an error.
  if (value.is_null()) return R{};
  if (!value.is_string()) return fail<R>(invalid_type_error(value, "a string"));
  return R{value.get<std::string>()};
}

Result<bool> value_to_bool(const Json& value) {
  if (!value.is_boolean()) return fail<bool>(invalid_type_error(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint8_t> value_to_u8(const Json& value) { return value_to_unsigned<std::uint8_t>(value, "u8"); }
Result<std::uint16_t> value_to_u16(const Json& value) { return value_to_unsigned<std::uint16_t>(value, "u16"); }
Result<std::uint32_t> value_to_u32(const Json& value) { return value_to_unsigned<std::uint32_t>(value, "u32"); }
Result<std::uint64_t> value_to_u64(const Json& value) { return value_to_unsigned<std::uint64_t>(value, "u64"); }

}  // namespace orv
