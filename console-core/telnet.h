// The Telnet back end: one coroutine per session on the async runtime. It
// negotiates just enough for an interactive terminal (the server echoes and
// suppresses go-ahead; we offer a terminal type and our window size), strips
// the protocol from what the device sends and reports the rest as Data.
//
// It keeps the back-end contract of console-core/session_backend.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "console-core/flow_gate.h"
#include "console-core/session_backend.h"
#include "console-core/session_types.h"

namespace orv {

struct TelnetSessionArgs {
  std::string host;  // already trimmed
  std::shared_ptr<SessionInbox> commands;
  EventSink sink;
  std::uint16_t port = 23;  // 0 has already been replaced
  std::uint16_t cols = 100;
  std::uint16_t rows = 30;
  FlowGateHandle gate;  // null: never closed
};

namespace telnet {
inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;
inline constexpr std::uint8_t kEcho = 1;
inline constexpr std::uint8_t kSuppressGoAhead = 3;
inline constexpr std::uint8_t kTerminalType = 24;
inline constexpr std::uint8_t kNaws = 31;
inline constexpr std::uint8_t kSend = 1;
inline constexpr std::uint8_t kIs = 0;

// Only the first two bytes of a subnegotiation ever decide an answer, so the
// rest of an overlong one is dropped instead of stored: a peer that never
// sends IAC SE cannot make the session grow.
inline constexpr std::size_t kSubnegotiationLimit = 256;
}  // namespace telnet

// The receive side of one session: a pure state machine, bytes in, device
// data and negotiation answers out. Its state carries over from one read to
// the next, so a command split across reads is handled like an unsplit one.
class TelnetReceiver {
 public:
  enum class State : std::uint8_t { Data, Command, Option, Sub, SubIac };

  TelnetReceiver(std::uint16_t cols, std::uint16_t rows) : cols(cols), rows(rows) {}

  // Appends the device data of `bytes` to `data` and the answers it calls
  // for to `answers`.
  void feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data,
            std::vector<std::uint8_t>& answers);

  // Keeps the low 16 bits of each value. Sends nothing by itself.
  void resize(std::uint32_t new_cols, std::uint32_t new_rows) {
    cols = static_cast<std::uint16_t>(new_cols);
    rows = static_cast<std::uint16_t>(new_rows);
  }

  State state = State::Data;
  std::uint8_t verb = 0;  // the byte handled last
  std::vector<std::uint8_t> sub;  // at most kSubnegotiationLimit bytes
  bool naws = false;  // set by DO NAWS, never cleared
  std::uint16_t cols;
  std::uint16_t rows;

 private:
  void answer_option(std::uint8_t option, std::vector<std::uint8_t>& answers);
  void end_subnegotiation(std::vector<std::uint8_t>& answers);
};

// IAC SB NAWS, width and height big-endian with any 255 doubled, IAC SE.
std::vector<std::uint8_t> naws_message(std::uint16_t width, std::uint16_t height);

// What the page typed, in Telnet form: a CR not followed by LF within the
// same chunk becomes CR NUL, and 255 is doubled.
std::vector<std::uint8_t> telnet_send_bytes(std::span<const std::uint8_t> typed);

// Starts the session's task on a session executor without keeping a handle.
void start_telnet_session(TelnetSessionArgs args);

}  // namespace orv
