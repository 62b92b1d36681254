// A model of a serial adapter's driver behind the tty layer, standing in for
// the real calls of a write at the platform seam (TtyWriter). It keeps the
// rules a pseudo-terminal hides:
// - a transmit buffer of 4096 bytes, what 8250 and USB-serial drivers keep;
//   write(2) takes what fits and says EAGAIN when nothing does;
// - the buffer drains at the line's rate, 10 bits a character (8N1);
// - poll reports room only once fewer than 256 bytes are pending (the tty
//   layer's wake-up threshold), however much room there is;
// - TIOCOUTQ gives the pending count.
// Time is either the steady clock, the double sleeping through its waits
// (for benchmarks), or a clock of its own that a wait moves on at once (for
// tests: a 64 KiB paste at 9600 baud is 68 s of line time).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "platform/serial_port.h"

namespace orv::test {

class UartDouble final : public TtyWriter {
 public:
  enum class Time { Real, Simulated };
  static constexpr std::size_t kBuffer = 4096;
  static constexpr std::size_t kWakeChars = 256;

  UartDouble(std::uint32_t baud_rate, Time time);

  long write(const std::uint8_t* bytes, std::size_t size, int& error) override;
  int wait_for_room(std::chrono::milliseconds limit, int& error) override;
  std::optional<std::size_t> pending() override;
  Clock::time_point now() override;

  // The line stops (CTS held low, an XOFF) once it has sent `bytes`.
  void hold_after(std::size_t bytes) { hold_after_ = bytes; }
  // Everything the driver took, in order.
  const std::vector<std::uint8_t>& taken() const { return taken_; }
  // Bytes that have left on the line so far.
  std::size_t sent();
  // Time since the double was made.
  Clock::duration elapsed() { return now() - start_; }
  // Lets the line send what is pending (unless it is held).
  void drain();

 private:
  void advance();
  void pass(Clock::duration d);
  // The bytes the line can still send before its hold.
  std::size_t sendable() const;

  const double bytes_per_second_;
  const Time time_;
  Clock::time_point start_;
  Clock::time_point simulated_;
  Clock::time_point last_;
  double credit_ = 0;  // line time not yet spent on a whole character
  std::size_t pending_ = 0;
  std::size_t sent_ = 0;
  std::size_t hold_after_ = std::numeric_limits<std::size_t>::max();
  std::vector<std::uint8_t> taken_;
};

}  // namespace orv::test
