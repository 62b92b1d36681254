/*
 * Builds a ConnectReq from a JSON object, or from an array whose elements come in field order.
 * Member names map through kKeys to field numbers 1 to 14, and read_member stores each value with
 * its own reader. check_connect_texts then looks for control characters in the texts each kind
 * uses.
 */
#include "src/console/connect_request.h"

#include <array>

#include "console-core/text.h"

namespace orv {

namespace {

// The key at index i names field i + 1, and this is also the order the array form expects.
constexpr std::array<std::string_view, kConnectReqMembers> kKeys = {
    "kind",     "host",   "port",       "username", "auth", "password", "keyPath",
    "passphrase", "saveSecret", "comPort", "serial", "cols", "rows", "deviceId"};

template <class T>
Result<void> assign(T& member, Result<T> r) {
  // On failure the member keeps its earlier value and the reader's text is passed on.
  if (!r) return Result<void>::fail(r.error());
  member = std::move(r).value();
  return {};
}

// Reads member `field` (1 to 14) from `v`; fails with the reader's text.
Result<void> read_member(ConnectReq& req, int field, const Json& v) {
  switch (field) {
    case 1: return assign(req.kind, value_to_string(v));
    case 2: return assign(req.host, value_to_string(v));
    case 3: return assign(req.port, value_to_u16(v));
    case 4: return assign(req.username, value_to_string(v));
    case 5: return assign(req.auth, value_to_string(v));
    case 6: return assign(req.password, value_to_optional_string(v));
    case 7: return assign(req.keyPath, value_to_string(v));
    case 8: return assign(req.passphrase, value_to_optional_string(v));
    case 9: return assign(req.saveSecret, value_to_bool(v));
    case 10: return assign(req.comPort, value_to_string(v));
    case 11: return assign(req.serial, optional_serial_settings_from_value(v));
    case 12: return assign(req.cols, value_to_u32(v));
    case 13: return assign(req.rows, value_to_u32(v));
    case 14: return assign(req.deviceId, value_to_optional_string(v));
    // Not reached for fields 1 to 14.
    default: return {};
  }
}

}  // namespace

std::optional<int> connect_req_field(std::string_view name) {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == name) return static_cast<int>(i) + 1;
  return std::nullopt;
}

Result<void> check_connect_texts(const ConnectReq& req) {
  using R = Result<void>;
  // A text is judged after trimming its white space, so only what remains after trimming counts.
  auto bad = [](std::string_view text) { return has_control_character(trim_white_space(text)); };
  if (req.kind == "telnet" && bad(req.host)) return R::fail("Enter the host.");
  if (req.kind == "ssh") {
    if (bad(req.host) || bad(req.username)) return R::fail("Enter the host and username.");
    if (req.auth == "key" && bad(req.keyPath)) return R::fail("Choose a key file.");
  }
  // Serial settings are judged before the port name is.
  if (req.kind == "serial" && validate_serial_settings(req.serial.value_or(serial_settings_default())) &&
      has_control_character(req.comPort))
    return R::fail("Choose a COM port.");
  return {};
}

Result<ConnectReq> connect_req_from_value(const Json& value) {
  ConnectReq req;
  if (value.is_object()) {
    // Objects are held ordered by key, so members are examined in
    // ascending byte order of their names and a repeated name has already
    // kept only its last value.
    bool has_kind = false;
    for (const auto& [key, member] : value.items()) {
      auto field = connect_req_field(key);
      // Unknown member names are skipped rather than refused.
      if (!field) continue;
      if (auto read = read_member(req, *field, member); !read) return Result<ConnectReq>::fail(read.error());
      has_kind = has_kind || *field == 1;
    }
    // Only "kind" is required; any other member that is absent keeps ConnectReq's default.
    if (!has_kind) return Result<ConnectReq>::fail(missing_field_error("kind"));
    return req;
  }
  if (value.is_array()) {
    // An empty array fails, but a one-element array is accepted and sets only kind.
    if (value.empty())
      return Result<ConnectReq>::fail(
          invalid_length_error(0, std::string(connect_req_type_text) + " with 14 elements"));
    int field = 1;
    for (const auto& element : value) {
      // A 15th element fails the whole request and reports the array's full size: 15 elements
      // report length 15.
      if (field > kConnectReqMembers)
        return Result<ConnectReq>::fail(invalid_length_error(value.size(), kFewerElementsExpected));
      if (auto read = read_member(req, field, element); !read) return Result<ConnectReq>::fail(read.error());
      ++field;
    }
    return req;
  }
  // Anything that is neither an object nor an array is refused with its own type named.
  return Result<ConnectReq>::fail(invalid_type_error(value, connect_req_type_text));
}

}  // namespace orv
