// The line setting of a serial session: its record, JSON form, default,
// readers and validation. Reading does not restrict the values; only
// validate_serial_settings does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console-core/json.h"
#include "platform/result.h"

namespace orv {

struct SerialSettings {
  std::uint32_t baudRate = 9600;
  std::uint8_t dataBits = 8;
  std::string parity = "none";
  std::uint8_t stopBits = 1;
  std::string flowControl = "none";
  bool operator==(const SerialSettings&) const = default;
};

// 9600, 8, "none", 1, "none".
SerialSettings serial_settings_default();

// The expected name of the record in reader errors: "struct SerialSettings".
inline constexpr std::string_view serial_settings_type_text = "struct SerialSettings";

// Member number 0 to 4 of a JSON key (exact, case-sensitive), or none.
std::optional<int> serial_settings_field(std::string_view key);

// Reads the record from one JSON text (white space around it allowed). A
// key of the five repeated in the object is "duplicate field `{}`"; other
// keys are read and thrown away.
Result<SerialSettings> read_serial_settings(std::string_view text);

// Reads a present settings value (object or array form) under the
// connect request's and the profile reader's rules; errors are the JSON
// reader's texts.
Result<SerialSettings> serial_settings_from_value(const Json& value);
// null gives none; anything else as serial_settings_from_value.
Result<std::optional<SerialSettings>> optional_serial_settings_from_value(const Json& value);

// Fails with the message of the first rule the record breaks, the text
// shown to the user.
Result<void> validate_serial_settings(const SerialSettings& settings);

// {"baudRate":…,"dataBits":…,"parity":…,"stopBits":…,"flowControl":…}
OrderedJson serial_settings_to_json(const SerialSettings& settings);

}  // namespace orv
