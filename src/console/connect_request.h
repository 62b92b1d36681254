// The connect request: the one argument ("req") of console_connect, read
// from the JSON object the page sends or from an array in member order.
// Reading only turns JSON into the record; what the members mean and every
// test of content belong to console_connect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console-core/json.h"
#include "console-core/serial_settings.h"
#include "platform/result.h"

namespace orv {

// Members in declaration order, which is also the element order of the
// array form.
struct ConnectReq {
  std::string kind;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string auth;
  std::optional<std::string> password;
  std::string keyPath;
  std::optional<std::string> passphrase;
  bool saveSecret = false;
  std::string comPort;
  std::optional<SerialSettings> serial;
  std::uint32_t cols = 100;
  std::uint32_t rows = 30;
  std::optional<std::string> deviceId;
};

inline constexpr int kConnectReqMembers = 14;

// The expected name of the record in reader errors.
inline constexpr std::string_view connect_req_type_text = "struct ConnectReq";

// Member number 1 to 14 of a key (exact, case-sensitive), or none.
std::optional<int> connect_req_field(std::string_view name);

// Passes unless a text that reaches a C interface holds a control
// character (a NUL would end it early there, so the device reached would
// not be the one named): the trimmed host, user name and key path, and
// the COM port name as sent, each for the kinds that use it. Fails with
// the text console_connect gives for a missing value of that member.
Result<void> check_connect_texts(const ConnectReq& req);

// The record, or the reader's error text (the detail of the
// invalid-argument error for "req").
Result<ConnectReq> connect_req_from_value(const Json& value);

}  // namespace orv
