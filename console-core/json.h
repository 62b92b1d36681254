// The console's JSON: one writer for everything the program writes (command
// replies, event payloads, audit lines and the stored files) and the reading
// helpers that turn parsed values into records with the reader's error
// texts.
//
// Writing: strings escape the quotation mark and the backslash, write
// U+0008, U+0009, U+000A, U+000C and U+000D as \b, \t, \n, \f and \r and
// every other character below U+0020 as \u00 and two lower-case hex
// digits; everything else, "/" and non-ASCII included, is written as UTF-8.
// Invalid UTF-8 in a text is written as U+FFFD rather than failing.
// Compact text has no white space at all. Pretty text puts one member or
// element per line, indents two spaces per level, writes ": " between key
// and value, {} and [] when empty, LF line ends and no final line feed.
//
// Reading: a JSON document is exactly one value with only space, tab, LF
// and CR as white space around it; a byte order mark, trailing text or
// invalid UTF-8 makes it unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace orv {

// Objects ordered by key in ascending byte order; a repeated key keeps its
// last value. Command arguments are held in this form, and event payloads
// written from it come out with their keys in byte order.
using Json = nlohmann::json;
// Objects in insertion order: records whose members have a fixed order.
using OrderedJson = nlohmann::ordered_json;

// ---- writing ----

std::string write_json(const Json& value);
std::string write_json(const OrderedJson& value);
std::string write_json_pretty(const Json& value);
std::string write_json_pretty(const OrderedJson& value);
// One text as a JSON string, quotes included, exactly as the writers above
// write it.
std::string write_json_string(std::string_view text);
void append_json_string(std::string& out, std::string_view text);

// ---- parsing ----

// Where a repeated key is refused. `depth` is the nesting level of the key:
// 1 for the members of a top-level object, 2 for members of an object one
// level below, and so on (an array counts as a level).
using RepeatedKeyRule = std::function<bool(int depth, const std::string& key)>;

// The one value of `text`, or none when the text is not exactly one JSON
// value. A repeated key keeps its last value.
std::optional<Json> parse_json(std::string_view text);

// As parse_json, but a key repeated within one object makes the text
// unreadable wherever `refuse` says so (everywhere when it is empty).
std::optional<Json> parse_json_strict(std::string_view text, const RepeatedKeyRule& refuse = {});

// Lower level: runs nlohmann's parser with a callback (see
// nlohmann::json::parser_callback_t) under the document rules above. The
// callback may set `failed` to make the text unreadable.
std::optional<Json> parse_json_with(std::string_view text,
                                    const std::function<bool(int depth, nlohmann::json::parse_event_t event,
                                                             Json& parsed, bool& failed)>& callback);

// True when the text starts with the UTF-8 byte order mark.
bool starts_with_bom(std::string_view text);

// ---- reader texts ----

// The description of an offending value in an error text: null, boolean
// `true`, integer `-1`, floating point `22.0`, string "a\"b", sequence, map.
std::string describe_json_value(const Json& value);

std::string invalid_type_error(const Json& value, std::string_view expected);   // invalid type: {}, expected {}
std::string invalid_value_error(const Json& value, std::string_view expected);  // invalid value: {}, expected {}
std::string missing_field_error(std::string_view field);                        // missing field `{}`
std::string duplicate_field_error(std::string_view field);                      // duplicate field `{}`
std::string invalid_length_error(std::size_t length, std::string_view expected);  // invalid length {}, expected {}

// The expected part of an error for an array holding more elements than a
// record has members.
inline constexpr std::string_view kFewerElementsExpected = "fewer elements in array";

// ---- value readers ----
// Each takes a parsed value and gives the member or the reader's error text.

// A JSON string; anything else is invalid type, expected "a string".
Result<std::string> value_to_string(const Json& value);
// null (none) or a JSON string.
Result<std::optional<std::string>> value_to_optional_string(const Json& value);
// true or false; anything else, null included, is invalid type, expected "a boolean".
Result<bool> value_to_bool(const Json& value);
// Integers in range. An integer out of range (negative or too large) is an
// invalid value; a number written with a fraction or exponent, an integer
// beyond the 64-bit range (held as floating point) or a non-number is an
// invalid type. The expected part is "u8", "u16", "u32" or "u64".
Result<std::uint8_t> value_to_u8(const Json& value);
Result<std::uint16_t> value_to_u16(const Json& value);
Result<std::uint32_t> value_to_u32(const Json& value);
Result<std::uint64_t> value_to_u64(const Json& value);

}  // namespace orv
