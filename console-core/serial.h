// The serial back end: a session on a local serial port, on two threads of
// its own. The session thread (run_serial_session) opens and configures the
// port, reports Connected, writes what the user types and watches for the
// end; the reader thread (serial_reader_loop) reads the port and reports
// what arrives as Data. It keeps the back-end contract of
// console-core/session_backend.h; there is no Status report, the first
// report is Connected or Closed, and the Closed comes after the reader
// thread has been joined, so no Data can follow it. A Close ends a write
// in progress; whatever the session's end, output the port has taken but
// not sent is thrown away, and Data still queued behind a Close is counted
// but not written.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "console-core/flow_gate.h"
#include "console-core/serial_settings.h"
#include "console-core/session_backend.h"
#include "console-core/session_types.h"
#include "platform/serial_port.h"

namespace orv {

struct SerialSessionArgs {
  std::shared_ptr<SessionInbox> commands;  // no bound on its queue
  std::string port;         // the name as the user gave it, not trimmed
  SerialSettings settings;  // the default already put in where the request had none
  EventSink sink;
  FlowGateHandle gate;  // the page's back pressure; null: never held
};

inline constexpr std::string_view kSerialWriteFailed = "Port write failed (unplugged?)";
inline constexpr std::string_view kSerialDisconnected = "Disconnected";
inline constexpr std::string_view kSerialPortClosed = "Port closed";
inline constexpr std::size_t kSerialReadChunk = 4096;
// How much of the device's output a line without flow control keeps for a
// page that has fallen behind: far beyond what 115200 baud fills in minutes
// (about 11 KiB/s), yet a bound when a device floods at 4 Mbaud.
inline constexpr std::size_t kSerialPageQueueBytes = 64u << 20;

// What the two threads of one session share besides their report (whose
// bytes_in the reader alone adds to).
struct SerialReaderState {
  std::atomic<bool> stop{false};      // set by the session thread when it ends
  std::atomic<bool> finished{false};  // set by the reader as its last act
};

// Starts run_serial_session on a thread of its own, never joined. When no
// thread can be made the session closes at once with the system's text.
void start_serial_session(SerialSessionArgs args);

// The session thread's body. Never throws; its last act is the Closed report.
void run_serial_session(SerialSessionArgs args);

// The reader thread's body: reads up to 4096 bytes at a time until the stop
// flag is set or a read fails. While the gate is closed, a line with flow
// control (`flow` hardware or software) leaves the port's bytes in the
// kernel, and the line holds the device. A line without it cannot hold the
// device, whose bytes the kernel would drop once its buffer is full: it
// goes on reading, reports each chunk to the session log at once and keeps
// the page's copy in a queue of its own (at most kSerialPageQueueBytes;
// beyond that the page's copy is skipped, and the page gets one
// serial_skipped_notice for each run of skipped bytes in its place).
void serial_reader_loop(std::unique_ptr<SerialPort> port, std::shared_ptr<SerialReaderState> state,
                        std::shared_ptr<SessionReport> report, FlowGateHandle gate, SerialFlow flow);

// The grey line the terminal shows where `bytes` of output were skipped.
std::string serial_skipped_notice(std::uint64_t bytes);

// "COM3 9600 8N1", "COM7 115200 8E2 RTS/CTS".
std::string serial_label(std::string_view port, const SerialSettings& settings);

// The platform's line settings for a validated record.
SerialLine serial_line(const SerialSettings& settings);

// "Couldn't open {port}: {error}. It may be in use by another app, or the driver may be missing."
std::string serial_open_error_text(std::string_view port, std::string_view error);

}  // namespace orv
