// A local serial port opened for one session: exclusive, raw, with the line
// settings applied, reads that wait at most 50 ms for their first byte and
// writes that give up once the port has accepted nothing for 50 ms.
//
// One SerialPort is used by one thread at a time; clone() gives a second
// handle to the same port for another thread (the session writes through
// one, its reader reads through the other).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace orv {

enum class SerialParity : std::uint8_t { None, Even, Odd };
enum class SerialFlow : std::uint8_t { None, Hardware, Software };

struct SerialLine {
  std::uint32_t baud_rate = 9600;
  std::uint8_t data_bits = 8;  // 5 to 8; any other value is taken as 8
  SerialParity parity = SerialParity::None;
  std::uint8_t stop_bits = 1;  // 2, or 1 for any other value
  SerialFlow flow = SerialFlow::None;
};

inline constexpr std::chrono::milliseconds kSerialReadTimeout{50};
inline constexpr std::chrono::milliseconds kSerialWriteTimeout{50};
inline constexpr char kSerialXon = 0x11;
inline constexpr char kSerialXoff = 0x13;

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Up to buf.size() bytes. 0 when nothing arrived within the read time-out;
  // a failure (the adapter gone, the far end closed) is the system's text.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // Writes every byte unchanged, retrying partial and interrupted writes.
  // Fails when the port accepts nothing for the write time-out; with `wait`
  // false, as soon as it accepts nothing.
  virtual Result<void> write_all(std::span<const std::uint8_t> bytes, bool wait = true) = 0;
  // A second handle to the same port.
  virtual Result<std::unique_ptr<SerialPort>> clone() const = 0;
};

// The system path of a port name as the user gives it: on Linux a name
// that begins with "/" unchanged, any other name under the /dev root. A
// name that cannot name a device there (a NUL byte, a ".." step out of the
// root) fails with a text that says why.
Result<std::string> serial_device_path(std::string_view name);

// Opens `path` so that no other program can open it while this handle (or
// a clone) lives, and applies `line`. The error is the system's text for
// the call that failed.
Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& path, const SerialLine& line);

}  // namespace orv
