/*
 * Simulates a serial driver's transmit side with counters: write adds taken bytes to pending_, and
 * advance turns the time since last_ into whole characters moved from pending_ to sent_ at a tenth
 * of the baud rate, never past the hold. Each public method calls advance first, so counts match
 * the current time. In simulated time only pass moves the clock, so elapsed time is exactly what
 * the waits have spent.
 */
#include "tests/support/uart_double.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

namespace orv::test {

// Ten bits a character: 9600 baud gives 960 bytes a second, about 1.04 ms a character.
UartDouble::UartDouble(std::uint32_t baud_rate, Time time)
    : bytes_per_second_(baud_rate / 10.0), time_(time), start_(Clock::now()), simulated_(start_), last_(start_) {}

UartDouble::Clock::time_point UartDouble::now() { return time_ == Time::Real ? Clock::now() : simulated_; }

void UartDouble::pass(Clock::duration d) {
  if (d <= Clock::duration::zero()) return;
  if (time_ == Time::Real)
    std::this_thread::sleep_for(d);
  else
    simulated_ += d;
}

// Bytes still allowed before the hold; with the default hold at size_t's maximum the limit does
// not come into play.
std::size_t UartDouble::sendable() const { return sent_ >= hold_after_ ? 0 : hold_after_ - sent_; }

void UartDouble::advance() {
  const auto t = now();
  const double dt = std::chrono::duration<double>(t - last_).count();
  last_ = t;
  if (pending_ == 0 || sendable() == 0) {
    credit_ = 0;  // an idle or held line banks no time
    return;
  }
  // credit_ carries the fraction of a character between calls: at 960 bytes/s, 2.5 ms adds 2.4,
  // two bytes leave and 0.4 stays.
  credit_ += dt * bytes_per_second_;
  const auto whole = static_cast<std::size_t>(std::floor(credit_));
  const std::size_t n = std::min({pending_, sendable(), whole});
  pending_ -= n;
  sent_ += n;
  credit_ -= static_cast<double>(n);
  // Once the buffer is empty or the hold reached, leftover credit is dropped so a later write does
  // not start with a burst.
  if (pending_ == 0 || sendable() == 0) credit_ = 0;
}

long UartDouble::write(const std::uint8_t* bytes, std::size_t size, int& error) {
  advance();
  // The buffer takes what fits; a full buffer gives EAGAIN without taking anything.
  const std::size_t room = kBuffer - pending_;
  if (room == 0) {
    error = EAGAIN;
    return -1;
  }
  const std::size_t take = std::min(size, room);
  taken_.insert(taken_.end(), bytes, bytes + take);
  pending_ += take;
  return static_cast<long>(take);
}

int UartDouble::wait_for_room(std::chrono::milliseconds limit, int&) {
  advance();
  if (pending_ < kWakeChars) return 1;
  // Room counts only below 256 pending, so 255 is the goal: with 300 pending, 45 bytes must leave.
  const std::size_t needed = pending_ - (kWakeChars - 1);
  if (needed <= sendable()) {
    // Time for those bytes less the credit already earned; the extra microsecond covers the cast
    // rounding down, so the next advance sees the last byte go.
    const double seconds = (static_cast<double>(needed) - credit_) / bytes_per_second_;
    const auto until_room = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
                            std::chrono::microseconds(1);
    if (until_room <= limit) {
      pass(until_room);
      advance();
      return pending_ < kWakeChars ? 1 : 0;
    }
  }
  // When the hold stops the line short of the threshold, or room would come after the limit, the
  // whole limit passes and the answer reflects what left meanwhile.
  pass(limit);
  advance();
  return pending_ < kWakeChars ? 1 : 0;
}

std::optional<std::size_t> UartDouble::pending() {
  advance();
  return pending_;
}

std::size_t UartDouble::sent() {
  advance();
  return sent_;
}

void UartDouble::drain() {
  advance();
  // Nothing to do when empty, and a line held before all pending bytes can go is left as it is.
  if (pending_ == 0 || sendable() < pending_) return;
  const double seconds = (static_cast<double>(pending_) - credit_) / bytes_per_second_;
  pass(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
       std::chrono::microseconds(1));
  advance();
}

}  // namespace orv::test
