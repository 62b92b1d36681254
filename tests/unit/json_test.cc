/*
 * Covers the console-core JSON helpers: the string and document writers, the lenient and strict
 * parsers, and the readers that turn a Json value into typed results or error texts. The writers
 * escape only the quote, the backslash and controls below 0x20, write invalid UTF-8 as U+FFFD, and
 * order object keys by the container type. Json sorts keys and OrderedJson keeps insertion order.
 * Reader errors embed describe_json_value's wording, so the error cases also check how values are
 * described.
 */
#include "console-core/json.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// Shorthand that turns text straight into a Json; every call in these tests passes valid JSON.
Json J(std::string_view text) { return Json::parse(text); }

// Each case is checked twice: as a bare string, and as a member value inside an object, so both
// writers must escape identically.
TEST(JsonWrite, EscapesOnlyWhatTheFormatEscapes) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x94\x91", "\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x94\x91\""},
      // Invalid UTF-8 never fails a write; it is written as U+FFFD.
      {"a\xff", "\"a\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json_string(c.text), c.written);
    // Json{{"k", text}} builds a one-member object; its compact form wraps the expected string as
    // {"k":...} with no blanks.
    EXPECT_EQ(write_json(Json{{"k", c.text}}), "{\"k\":" + c.written + "}");
  }
}

// The string writer used on hot paths must agree byte for byte with the
// document writer, on every byte value and on random text, valid or not.
TEST(JsonWrite, StringWriterAgreesWithDocumentWriter) {
  std::vector<std::string> texts;
  // Every byte value appears once, each followed by a plain character, so lead bytes and controls
  // are also tried before ordinary text.
  for (int b = 0; b < 256; ++b) texts.push_back(std::string(1, static_cast<char>(b)) + "x");
  // A fixed seed makes the 2000 random texts identical on every run.
  std::uint32_t seed = 99;
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    // The length is taken before this text's draws, so lengths run 0 to 23; the first text, from
    // seed 99, has 99 % 24 = 3 bytes.
    const int n = static_cast<int>(seed % 24);
    for (int k = 0; k < n; ++k) {
      // Linear congruential step; the unsigned 32-bit arithmetic wraps modulo 2^32.
      seed = seed * 1103515245 + 12345;
      // Mostly text, some controls, quotes, backslashes and multi-byte starts.
      const char pool[] = "ab \"\\/\n\t\x01\x1f\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91\xff";
      // `sizeof pool - 1` leaves out the terminating NUL, and bits 16 and up are used because the
      // low bits of this generator repeat with short periods.
      t += pool[(seed >> 16) % (sizeof pool - 1)];
    }
    texts.push_back(t);
  }
  // dump(-1, ' ', false, replace) means no indentation, no escaping of non-ASCII, and invalid
  // UTF-8 replaced instead of raising an error.
  for (const auto& t : texts)
    EXPECT_EQ(write_json_string(t), Json(t).dump(-1, ' ', false, Json::error_handler_t::replace))
        << testing::PrintToString(t);
}

// OrderedJson keeps insertion order, so z is written before a, and the largest unsigned 64-bit
// value must print in full, not as floating point.
TEST(JsonWrite, CompactAndPrettyLayouts) {
  OrderedJson doc = OrderedJson::object();
  doc["z"] = 1u;
  doc["a"] = OrderedJson::array();
  doc["m"] = OrderedJson::object();
  doc["n"] = nullptr;
  doc["s"] = OrderedJson::object();
  doc["s"]["x"] = 18446744073709551615ull;
  doc["s"]["y"] = "q";
  doc["l"] = OrderedJson::array({"a", 2u});

  EXPECT_EQ(write_json(doc),
            R"({"z":1,"a":[],"m":{},"n":null,"s":{"x":18446744073709551615,"y":"q"},"l":["a",2]})");
  // The pretty form indents two spaces per level and puts a blank after each colon, while empty
  // containers stay on one line.
  EXPECT_EQ(write_json_pretty(doc),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [],\n"
            "  \"m\": {},\n"
            "  \"n\": null,\n"
            "  \"s\": {\n"
            "    \"x\": 18446744073709551615,\n"
            "    \"y\": \"q\"\n"
            "  },\n"
            "  \"l\": [\n"
            "    \"a\",\n"
            "    2\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_json_pretty(OrderedJson::object()), "{}");
  EXPECT_EQ(write_json_pretty(OrderedJson::array()), "[]");
  // The sorted form writes keys in ascending byte order.
  EXPECT_EQ(write_json(Json{{"b", 1}, {"B", 2}, {"a", 3}, {"[", 4}}), R"({"B":2,"[":4,"a":3,"b":1})");
}

// `readable` is whether parse_json yields a value: only space, tab, CR and LF count as white
// space, exactly one document is allowed, no byte order mark, no invalid UTF-8 in strings, and no
// number too large for a double.
TEST(JsonParse, DocumentRules) {
  struct Case {
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {" \t\r\n[1] \t\r\n", true},
      {"\xEF\xBB\xBF[1]", false},  // byte order mark
      {"[1] x", false},            // trailing text
      {"[1][2]", false},
      {"\f[1]", false},  // form feed is not JSON white space
      {"", false},
      {"[1", false},
      {"[\"\xff\"]", false},
      {"[1e400]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).has_value(), c.readable) << c.text;
}

TEST(JsonParse, RepeatedKeys) {
  // The lenient reader keeps the last value.
  const auto last = parse_json(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
  ASSERT_TRUE(last);
  // Both repeats resolve to their last value, including the nested c, and object equality does not
  // depend on member order.
  EXPECT_EQ(*last, J(R"({"a":3,"b":{"c":2}})"));

  // The strict reader refuses a repeat in any object, nested ones too.
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2},"c":[{"a":1},{"a":2}]})"));
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":1})"));
  EXPECT_FALSE(parse_json_strict(R"([{"x":{"c":1,"c":2}}])"));

  // A rule limits where repeats count.
  const RepeatedKeyRule members_only = [](int depth, const std::string& key) { return depth == 2 && key == "k"; };
  EXPECT_TRUE(parse_json_strict(R"({"k":1,"k":2})", members_only));
  EXPECT_FALSE(parse_json_strict(R"({"e":{"k":1,"k":2}})", members_only));
  EXPECT_TRUE(parse_json_strict(R"({"e":{"j":1,"j":2}})", members_only));
}

TEST(JsonRead, ValueDescriptions) {
  struct Case {
    std::string json;
    std::string description;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"-1", "integer `-1`"},
      {"65536", "integer `65536`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"22.0", "floating point `22.0`"},
      {"22.5", "floating point `22.5`"},
      {"2e1", "floating point `20.0`"},
      {"0.1", "floating point `0.1`"},
      {"-1.5e-7", "floating point `-0.00000015`"},
      // Beyond the 64-bit range integers are held as floating point.
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {R"("22")", "string \"22\""},
      {R"("a\"b\\c\n\t\u0001")", R"(string "a\"b\\c\n\t\u{1}")"},
      {R"("é")", "string \"é\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_json_value(J(c.json)), c.description) << c.json;
}

// Each helper fills a fixed template, and the invalid type and invalid value texts embed the same
// value description as above.
TEST(JsonRead, ErrorTemplates) {
  EXPECT_EQ(invalid_type_error(J("1"), "a string"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(invalid_value_error(J("-1"), "u16"), "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(missing_field_error("kind"), "missing field `kind`");
  EXPECT_EQ(duplicate_field_error("id"), "duplicate field `id`");
  EXPECT_EQ(invalid_length_error(0, "struct ConnectReq with 14 elements"),
            "invalid length 0, expected struct ConnectReq with 14 elements");
}

// A number of the right kind outside the width's range gives "invalid value"; any other kind gives
// "invalid type", including whole-numbered floats such as 7.0 or 2e1.
TEST(JsonRead, UnsignedIntegers) {
  struct Case {
    std::string json;
    std::string width;
    std::string result;  // the value in decimal, or the error text
  };
  const Case cases[] = {
      {"0", "u8", "0"},
      {"255", "u8", "255"},
      {"256", "u8", "invalid value: integer `256`, expected u8"},
      {"300", "u8", "invalid value: integer `300`, expected u8"},
      {"7.0", "u8", "invalid type: floating point `7.0`, expected u8"},
      {"65535", "u16", "65535"},
      {"65536", "u16", "invalid value: integer `65536`, expected u16"},
      {"-1", "u16", "invalid value: integer `-1`, expected u16"},
      {"22.0", "u16", "invalid type: floating point `22.0`, expected u16"},
      {"22.5", "u16", "invalid type: floating point `22.5`, expected u16"},
      {"2e1", "u16", "invalid type: floating point `20.0`, expected u16"},
      {R"("22")", "u16", "invalid type: string \"22\", expected u16"},
      {"null", "u16", "invalid type: null, expected u16"},
      {"true", "u16", "invalid type: boolean `true`, expected u16"},
      {"[]", "u16", "invalid type: sequence, expected u16"},
      {"4294967295", "u32", "4294967295"},
      {"4294967296", "u32", "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", "u64", "18446744073709551615"},
      {"18446744073709551616", "u64", "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"-9223372036854775808", "u64", "invalid value: integer `-9223372036854775808`, expected u64"},
  };
  for (const auto& c : cases) {
    const Json v = J(c.json);
    // Casting through uint64 lets one to_string overload print every width as digits; a failed
    // result yields its error text instead.
    auto text = [](const auto& r) { return r ? std::to_string(static_cast<std::uint64_t>(*r)) : r.error(); };
    std::string got;
    // Exactly one width matches per case; an unknown width would leave `got` empty and fail the
    // comparison.
    if (c.width == "u8") got = text(value_to_u8(v));
    if (c.width == "u16") got = text(value_to_u16(v));
    if (c.width == "u32") got = text(value_to_u32(v));
    if (c.width == "u64") got = text(value_to_u64(v));
    EXPECT_EQ(got, c.result) << c.json << " as " << c.width;
  }
}

// Only a JSON string converts to a string and only true or false to a bool: null, numbers and the
// string "true" are refused as invalid type.
TEST(JsonRead, TextsAndBooleans) {
  EXPECT_EQ(*value_to_string(J(R"("")")), "");
  EXPECT_EQ(value_to_string(J("null")).error(), "invalid type: null, expected a string");
  EXPECT_EQ(value_to_string(J("5")).error(), "invalid type: integer `5`, expected a string");

  // Dereferencing gives the inner optional, which is nullopt for null and so differs from the
  // empty string in the next check.
  EXPECT_EQ(*value_to_optional_string(J("null")), std::nullopt);
  EXPECT_EQ(*value_to_optional_string(J(R"("")")), std::optional<std::string>(""));
  EXPECT_EQ(value_to_optional_string(J("5")).error(), "invalid type: integer `5`, expected a string");

  EXPECT_EQ(*value_to_bool(J("false")), false);
  EXPECT_EQ(value_to_bool(J("null")).error(), "invalid type: null, expected a boolean");
  EXPECT_EQ(value_to_bool(J("1")).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(value_to_bool(J(R"("true")")).error(), "invalid type: string \"true\", expected a boolean");
}

}  // namespace
}  // namespace orv
