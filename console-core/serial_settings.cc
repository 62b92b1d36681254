/*
 * Reads, checks and writes a port's line settings record. read_field converts one member, chosen
 * by its position in kFields, and serial_settings_from_value applies it to each member of an
 * object or each element of an array. read_serial_settings also rejects a repeated key while the
 * text is being parsed. validate_serial_settings checks the values' ranges, and
 * serial_settings_to_json writes the members in field order.
 */
#include "console-core/serial_settings.h"

#include <array>
#include <set>
#include <vector>

namespace orv {

namespace {

// Index order is the field number used by read_field and by the array form.
constexpr std::array<std::string_view, 5> kFields = {"baudRate", "dataBits", "parity", "stopBits", "flowControl"};
constexpr std::string_view kArrayExpected = "struct SerialSettings with 5 elements";

// Reads member `field` from `value` into `settings`.
Result<void> read_field(int field, const Json& value, SerialSettings& settings) {
  // Case 0 is the baud rate as a 32-bit value. Cases 1 and 3 are dataBits and stopBits, read as
  // 8-bit values. Cases 2 and 4 are parity and flowControl, read as strings.
  switch (field) {
    case 0: {
      auto v = value_to_u32(value);
      if (!v) return Result<void>::fail(v.error());
      settings.baudRate = *v;
      return {};
    }
    case 1:
    case 3: {
      auto v = value_to_u8(value);
      if (!v) return Result<void>::fail(v.error());
      (field == 1 ? settings.dataBits : settings.stopBits) = *v;
      return {};
    }
    default: {
      auto v = value_to_string(value);
      if (!v) return Result<void>::fail(v.error());
      (field == 2 ? settings.parity : settings.flowControl) = std::move(*v);
      return {};
    }
  }
}

}  // namespace

// A value-initialised record, so the defaults are the struct's own member initialisers.
SerialSettings serial_settings_default() { return SerialSettings{}; }

// Exact, case-sensitive match; "BaudRate" gives none.
std::optional<int> serial_settings_field(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i] == key) return static_cast<int>(i);
  return std::nullopt;
}

Result<SerialSettings> serial_settings_from_value(const Json& value) {
  using R = Result<SerialSettings>;
  SerialSettings settings;
  if (value.is_object()) {
    // Unlike a Profile, every one of the five members is required.
    std::array<bool, 5> seen{};
    // Members come in ascending byte order of their keys.
    for (const auto& [key, member] : value.items()) {
      const auto field = serial_settings_field(key);
      if (!field) continue;
      if (auto r = read_field(*field, member, settings); !r) return R::fail(r.error());
      seen[*field] = true;
    }
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (!seen[i]) return R::fail(missing_field_error(kFields[i]));
    return settings;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      // The array must have exactly five elements. With three, elements 0 to 2 are read first, and
      // then the read fails at index 3 with length 3.
      if (i >= value.size()) return R::fail(invalid_length_error(value.size(), kArrayExpected));
      if (auto r = read_field(static_cast<int>(i), value[i], settings); !r) return R::fail(r.error());
    }
    if (value.size() > kFields.size()) return R::fail(invalid_length_error(value.size(), kFewerElementsExpected));
    return settings;
  }
  return R::fail(invalid_type_error(value, serial_settings_type_text));
}

Result<std::optional<SerialSettings>> optional_serial_settings_from_value(const Json& value) {
  using R = Result<std::optional<SerialSettings>>;
  // Only null gives none; any other value must be a full record.
  if (value.is_null()) return R{std::nullopt};
  auto settings = serial_settings_from_value(value);
  if (!settings) return R::fail(settings.error());
  return R{std::move(*settings)};
}

Result<SerialSettings> read_serial_settings(std::string_view text) {
  using R = Result<SerialSettings>;
  std::optional<std::string> repeated;
  std::vector<std::set<std::string>> seen;
  // The parsed object keeps one value per key, so a repeated key can only be seen while parsing.
  // seen holds one key set per open object or array.
  auto parsed =
      parse_json_with(text, [&](int depth, nlohmann::json::parse_event_t event, Json& value, bool& failed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start || event == E::array_start) {
          seen.emplace_back();
        } else if (event == E::object_end || event == E::array_end) {
          seen.pop_back();
        } else if (event == E::key && depth == 1 && !repeated) {
          // Only the record's own keys count; another key is thrown away
          // however often it occurs.
          const auto& key = value.get_ref<const std::string&>();
          // Once one repeat is recorded, no later key is checked.
          if (serial_settings_field(key) && !seen.back().insert(key).second) {
            repeated = key;
            failed = true;
          }
        }
        return true;
      });
  // A repeated key is reported ahead of the parse result.
  if (repeated) return R::fail(duplicate_field_error(*repeated));
  if (!parsed) return R::fail("expected one JSON value");
  return serial_settings_from_value(*parsed);
}

Result<void> validate_serial_settings(const SerialSettings& s) {
  using R = Result<void>;
  // The range ends are allowed: 50 and 4000000 pass, and 4000001 fails. The checks run in order,
  // and only the first failure is returned.
  if (s.baudRate < 50 || s.baudRate > 4000000) return R::fail("Baud rate must be from 50 to 4,000,000.");
  if (s.dataBits < 5 || s.dataBits > 8) return R::fail("Data bits must be 5 to 8.");
  if (s.parity != "none" && s.parity != "even" && s.parity != "odd")
    return R::fail("Parity must be none, even or odd.");
  if (s.stopBits != 1 && s.stopBits != 2) return R::fail("Stop bits must be 1 or 2.");
  if (s.flowControl != "none" && s.flowControl != "hardware" && s.flowControl != "software")
    return R::fail("Flow control must be none, hardware (RTS/CTS) or software (XON/XOFF).");
  return {};
}

OrderedJson serial_settings_to_json(const SerialSettings& s) {
  OrderedJson j = OrderedJson::object();
  j["baudRate"] = s.baudRate;
  j["dataBits"] = s.dataBits;
  j["parity"] = s.parity;
  j["stopBits"] = s.stopBits;
  j["flowControl"] = s.flowControl;
  return j;
}

}  // namespace orv
