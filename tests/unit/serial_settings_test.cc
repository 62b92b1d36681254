/*
 * Exercises SerialSettings: the default (9600, 8, none, 1, none) and its compact JSON,
 * validate_serial_settings, which reports only the first broken rule, and the readers.
 * serial_settings_from_value takes an object or a five-element array and checks only types and
 * integer widths, leaving value ranges to validation. optional_serial_settings_from_value maps
 * null to none, and read_serial_settings parses text, rejecting a duplicate record key or trailing
 * text.
 */
#include "console-core/serial_settings.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// Builds the aggregate in field order: baudRate, dataBits, parity, stopBits, flowControl.
SerialSettings settings(std::uint32_t baud, std::uint8_t data, std::string parity, std::uint8_t stop,
                        std::string flow) {
  return SerialSettings{baud, data, std::move(parity), stop, std::move(flow)};
}

TEST(SerialSettings, DefaultAndJsonForm) {
  EXPECT_EQ(serial_settings_default(), settings(9600, 8, "none", 1, "none"));
  // Keys are written in field order, with no spaces.
  EXPECT_EQ(write_json(serial_settings_to_json(serial_settings_default())),
            R"({"baudRate":9600,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"none"})");
}

// Rules, checked in field order: baud rate 50 to 4,000,000 inclusive (50 and 4000000 pass, 49 and
// 4000001 fail); data bits 5 to 8; parity exactly "none", "even" or "odd", with no case folding or
// trimming ("none " fails); stop bits 1 or 2; flow control "none", "hardware" or "software" in
// lower case.
TEST(SerialSettings, ValidationTakesTheFirstRuleThatFails) {
  const std::string baud = "Baud rate must be from 50 to 4,000,000.";
  const std::string data = "Data bits must be 5 to 8.";
  const std::string parity = "Parity must be none, even or odd.";
  const std::string stop = "Stop bits must be 1 or 2.";
  const std::string flow = "Flow control must be none, hardware (RTS/CTS) or software (XON/XOFF).";
  struct Case {
    SerialSettings s;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {settings(50, 8, "none", 1, "none"), std::nullopt},
      {settings(4000000, 5, "even", 2, "hardware"), std::nullopt},
      {settings(115200, 7, "odd", 1, "software"), std::nullopt},
      {settings(49, 8, "none", 1, "none"), baud},
      {settings(4000001, 8, "none", 1, "none"), baud},
      {settings(0, 8, "none", 1, "none"), baud},
      {settings(9600, 4, "none", 1, "none"), data},
      {settings(9600, 9, "none", 1, "none"), data},
      {settings(9600, 8, "Even", 1, "none"), parity},
      {settings(9600, 8, "none ", 1, "none"), parity},
      {settings(9600, 8, "none", 0, "none"), stop},
      {settings(9600, 8, "none", 3, "none"), stop},
      {settings(9600, 8, "none", 1, "rts/cts"), flow},
      {settings(9600, 8, "none", 1, "Hardware"), flow},
      // Only the first broken rule is reported.
      {settings(10, 8, "mark", 1, "none"), baud},
      {settings(9600, 0, "mark", 0, "x"), data},
  };
  for (const auto& c : cases) {
    const auto valid = validate_serial_settings(c.s);
    // Success maps to nullopt, so one comparison covers both outcomes; the uint8_t fields are cast
    // to int because they would otherwise print as characters.
    EXPECT_EQ(valid ? std::nullopt : std::optional<std::string>(valid.error()), c.message)
        << c.s.baudRate << " " << int(c.s.dataBits) << " " << c.s.parity << " " << int(c.s.stopBits) << " "
        << c.s.flowControl;
  }
}

// The value reader serves the connect request and the profile reader.
TEST(SerialSettings, ReadFromValue) {
  // A set read expects success with those values; otherwise error holds the exact expected text.
  struct Case {
    std::string json;
    std::optional<SerialSettings> read;
    std::string error;
  };
  // Integers must fit their field's width: 300 exceeds u8, 4294967296 is one past the u32 maximum,
  // and -5 is negative. 7.0 is rejected as a floating point number even though it is whole.
  const Case cases[] = {
      {R"({"baudRate":115200,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"hardware"})",
       settings(115200, 8, "none", 1, "hardware"), ""},
      {R"([115200, 8, "none", 1, "hardware"])", settings(115200, 8, "none", 1, "hardware"), ""},
      // An extra key is ignored; a missing one is named in field order.
      {R"({"baudRate":1,"dataBits":2,"parity":"p","stopBits":3,"flowControl":"f","Parity":[{}]})",
       settings(1, 2, "p", 3, "f"), ""},
      {R"({"baudRate":1,"dataBits":2,"parity":"p","stopBits":3,"extra":1})", std::nullopt,
       "missing field `flowControl`"},
      {R"({})", std::nullopt, "missing field `baudRate`"},
      {R"({"stopBits":1,"parity":"none"})", std::nullopt, "missing field `baudRate`"},
      // Reading does not restrict values; validation does.
      {R"([9600, 9, "mark", 0, "x"])", settings(9600, 9, "mark", 0, "x"), ""},
      {R"({"baudRate":9600,"dataBits":300,"parity":"none","stopBits":1,"flowControl":"none"})", std::nullopt,
       "invalid value: integer `300`, expected u8"},
      {R"({"baudRate":9600,"dataBits":7.0,"parity":"none","stopBits":1,"flowControl":"none"})", std::nullopt,
       "invalid type: floating point `7.0`, expected u8"},
      {R"({"baudRate":4294967296,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"none"})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"baudRate":-5,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"none"})", std::nullopt,
       "invalid value: integer `-5`, expected u32"},
      {R"({"baudRate":9600,"dataBits":8,"parity":null,"stopBits":1,"flowControl":"none"})", std::nullopt,
       "invalid type: null, expected a string"},
      // Members are examined in byte order of their keys: flowControl
      // before parity before stopBits.
      {R"({"stopBits":"x","parity":1,"flowControl":true})", std::nullopt,
       "invalid type: boolean `true`, expected a string"},
      {R"([9600, 8, "none", 1])", std::nullopt, "invalid length 4, expected struct SerialSettings with 5 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct SerialSettings with 5 elements"},
      // A bad element is reported before the missing ones.
      {R"(["fast"])", std::nullopt, "invalid type: string \"fast\", expected u32"},
      {R"([9600, 8, "none", 1, "none", 0])", std::nullopt, "invalid length 6, expected fewer elements in array"},
      {R"("9600")", std::nullopt, "invalid type: string \"9600\", expected struct SerialSettings"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct SerialSettings"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected struct SerialSettings"},
  };
  for (const auto& c : cases) {
    const auto r = serial_settings_from_value(Json::parse(c.json));
    if (c.read) {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(*r, *c.read) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

// A null value is a successful read of "no settings"; an object still has to be complete.
TEST(SerialSettings, OptionalValueNullIsNone) {
  EXPECT_EQ(*optional_serial_settings_from_value(Json(nullptr)), std::nullopt);
  EXPECT_EQ(*optional_serial_settings_from_value(Json::parse(R"([1,2,"a",3,"b"])")), settings(1, 2, "a", 3, "b"));
  EXPECT_EQ(optional_serial_settings_from_value(Json::object()).error(), "missing field `baudRate`");
}

// read_serial_settings parses text: blanks around it are allowed, a repeated key inside the record
// fails with "duplicate field", and empty or blank text, trailing text and a sixth element all
// fail.
TEST(SerialSettings, ReadFromText) {
  struct Case {
    std::string text;
    std::optional<SerialSettings> read;
    std::string error;  // empty: any error
  };
  const Case cases[] = {
      {" \n{\"baudRate\":300,\"dataBits\":7,\"parity\":\"even\",\"stopBits\":2,\"flowControl\":\"none\"}\t",
       settings(300, 7, "even", 2, "none"), ""},
      {R"({"baudRate":300,"baudRate":300,"dataBits":7,"parity":"even","stopBits":2,"flowControl":"none"})",
       std::nullopt, "duplicate field `baudRate`"},
      // A repeated key outside the record is thrown away like any other.
      {R"({"x":1,"x":2,"baudRate":300,"dataBits":7,"parity":"even","stopBits":2,"flowControl":"none"})",
       settings(300, 7, "even", 2, "none"), ""},
      {"", std::nullopt, ""},
      {"  ", std::nullopt, ""},
      {R"([300, 7, "even", 2, "none"] x)", std::nullopt, ""},
      {R"([300, 7, "even", 2, "none", 1])", std::nullopt, ""},
      {R"([300, 7, "even", 2])", std::nullopt, "invalid length 4, expected struct SerialSettings with 5 elements"},
  };
  for (const auto& c : cases) {
    const auto r = read_serial_settings(c.text);
    if (c.read) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.read);
    } else {
      ASSERT_FALSE(r) << c.text;
      // An empty expected error checks only that reading failed, not its wording.
      if (!c.error.empty()) {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace orv
