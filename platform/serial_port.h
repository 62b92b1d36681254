// A local serial port opened for one session: exclusive, raw, with the line
// settings applied, reads that wait at most 50 ms for their first byte and
// writes that give up once the port has made no progress for 50 ms (a pty:
// once its far end has gone).
//
// One SerialPort is used by one thread at a time; clone() gives a second
// handle to the same port for another thread (the session writes through
// one, its reader reads through the other).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// Asked before every wait of a write: true ends the write at once.
using SerialWriteStop = std::function<bool()>;

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Up to buf.size() bytes. 0 when nothing arrived within the read time-out
  // (with `wait` false: when nothing is buffered now); a failure (the
  // adapter gone, the far end closed) is the system's text.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf, bool wait = true) = 0;
  // Writes every byte unchanged, retrying partial and interrupted writes;
  // see write_through for when it gives up.
  virtual Result<void> write_all(std::span<const std::uint8_t> bytes, const SerialWriteStop& stop = {}) = 0;
  // Throws away what was written but has not gone out yet, so that closing
  // the port does not wait for the driver to drain it.
  virtual void discard_output() = 0;
  // A second handle to the same port.
  virtual Result<std::unique_ptr<SerialPort>> clone() const = 0;
};

// The calls a write makes on a tty, so that a model of a driver can stand in
// for one: write(2) on a non-blocking descriptor, poll(2) for POLLOUT and
// the TIOCOUTQ count of what the driver holds but has not sent. A real
// driver buffers a few KiB and, like every tty, reports room to poll only
// once fewer than 256 bytes are pending, which at 9600 baud takes seconds.
class TtyWriter {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TtyWriter() = default;
  // Bytes taken (> 0), or -1 with the error in `error` (EAGAIN: no room now).
  virtual long write(const std::uint8_t* bytes, std::size_t size, int& error) = 0;
  // Waits at most `limit` for room: > 0 room, 0 none, -1 with `error`
  // (EIO when the far end has hung up).
  virtual int wait_for_room(std::chrono::milliseconds limit, int& error) = 0;
  // The bytes written but not sent yet; none when the driver cannot say
  // (a pty's line, whose TIOCOUTQ always reads 0).
  virtual std::optional<std::size_t> pending() = 0;
  virtual Clock::time_point now() = 0;
};

// Writes every byte through `tty`. A write is judged by its progress, not by
// poll: while the driver shows bytes pending, it fails when, for
// `idle_limit`, no write took a byte and that count did not go down. A tty
// that shows nothing pending while it takes nothing (a pty: its far end
// reads slowly, or has sent XOFF) cannot show progress, so it has no time
// limit: it fails only once its far end hangs up or a call fails. `stop`
// (when given) is asked before each wait; when it says true the write ends
// at once and fails.
Result<void> write_through(TtyWriter& tty, std::span<const std::uint8_t> bytes, const SerialWriteStop& stop = {},
                           std::chrono::milliseconds idle_limit = kSerialWriteTimeout);

// How long a write on a line of `baud_rate` may see no progress: the write
// time-out, or the time two characters take on a line slower than 200 baud
// (at 50 baud one character takes 200 ms).
std::chrono::milliseconds serial_write_idle_limit(std::uint32_t baud_rate);

// The system path of a port name as the user gives it: on Linux a name
// that begins with "/" unchanged, any other name under the /dev root. A
// name that cannot name a device there (a NUL byte, a ".." step out of the
// root) fails with a text that says why.
Result<std::string> serial_device_path(std::string_view name);

// Opens `path` and applies `line`, holding the port while this handle (or a
// clone) lives, by claims that all end with this program however it ends:
// on a real adapter no other program but root's can open it meanwhile; a
// pseudo-terminal line, which outlives any one program's claim of the
// kernel's, is held by the locks that other programs take and check. A
// port that another process holds (its UUCP lock file names a live
// process, or it has the device open) is refused with the system's busy
// text. Otherwise the error is the system's text for the call that failed.
Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& path, const SerialLine& line);

}  // namespace orv
