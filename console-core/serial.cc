#include "console-core/serial.h"

#include <array>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "console-core/text.h"

namespace orv {

namespace {

// The most the session thread waits for a command before it looks whether
// the reader has ended.
constexpr std::chrono::milliseconds kCommandWait{200};

const FlowGateHandle& gate_or_open(const FlowGateHandle& gate) {
  static const FlowGateHandle always_open = std::make_shared<FlowGate>();
  return gate ? gate : always_open;
}

// Stops and joins the reader however the session thread leaves its loop.
class ReaderThread {
 public:
  ReaderThread(std::shared_ptr<SerialReaderState> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}
  ~ReaderThread() { join(); }
  bool finished() const { return state_->finished.load(std::memory_order_acquire); }
  void join() {
    state_->stop.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<SerialReaderState> state_;
  std::thread thread_;
};

// Everything up to the Closed report; gives its reason. The port is closed
// before the report, so a page that reconnects as soon as it sees the
// session closed finds the port free.
std::string serial_session_body(SerialSessionArgs& args, const std::shared_ptr<SessionReport>& report) {
  if (auto valid = validate_serial_settings(args.settings); !valid) return valid.error();

  auto path = serial_device_path(args.port);
  auto port = path ? open_serial_port(*path, serial_line(args.settings))
                   : Result<std::unique_ptr<SerialPort>>::fail(path.error());
  if (!port) return serial_open_error_text(args.port, trim_white_space(port.error()));

  (*report)(ev::Connected{serial_label(args.port, args.settings)});

  auto clone = (*port)->clone();
  if (!clone) return clone.error();
  auto state = std::make_shared<SerialReaderState>();
  std::thread thread;
  try {
    thread = std::thread(serial_reader_loop, std::move(*clone), state, report, args.gate);
  } catch (const std::system_error& e) {
    return e.what();
  }
  ReaderThread reader(state, std::move(thread));

  std::string reason;
  while (reason.empty()) {
    auto command = args.commands->wait_for(kCommandWait);
    if (command) {
      if (auto* data = std::get_if<CmdData>(&*command)) {
        report->bytes_out.fetch_add(data->bytes.size());
        // Once a Close is waiting, what was typed before it goes out as far
        // as the port takes it now, and the session ends.
        const bool ending = args.commands->ending();
        if (!(*port)->write_all(data->bytes, !ending) && !ending) reason = kSerialWriteFailed;
      } else if (std::holds_alternative<CmdClose>(*command)) {
        reason = kSerialDisconnected;
      }
    }
    if (reason.empty() && reader.finished()) reason = kSerialPortClosed;
  }
  reader.join();
  return reason;
}

}  // namespace

SerialLine serial_line(const SerialSettings& s) {
  SerialLine line;
  line.baud_rate = s.baudRate;
  line.data_bits = s.dataBits;
  line.parity = s.parity == "odd" ? SerialParity::Odd : s.parity == "even" ? SerialParity::Even : SerialParity::None;
  line.stop_bits = s.stopBits;
  line.flow = s.flowControl == "hardware"   ? SerialFlow::Hardware
              : s.flowControl == "software" ? SerialFlow::Software
                                            : SerialFlow::None;
  return line;
}

std::string serial_label(std::string_view port, const SerialSettings& s) {
  std::string parity(utf8_prefix(s.parity, 1));
  if (parity.empty()) parity = "N";
  if (parity.size() == 1 && parity[0] >= 'a' && parity[0] <= 'z') parity[0] = static_cast<char>(parity[0] - 'a' + 'A');
  std::string label(port);
  label += ' ';
  label += std::to_string(s.baudRate) + " " + std::to_string(s.dataBits) + parity + std::to_string(s.stopBits);
  if (s.flowControl == "hardware") label += " RTS/CTS";
  if (s.flowControl == "software") label += " XON/XOFF";
  return label;
}

std::string serial_open_error_text(std::string_view port, std::string_view error) {
  std::string text = "Couldn't open ";
  text.append(port).append(": ").append(error);
  text += ". It may be in use by another app, or the driver may be missing.";
  return text;
}

void serial_reader_loop(std::unique_ptr<SerialPort> port, std::shared_ptr<SerialReaderState> state,
                        std::shared_ptr<SessionReport> report, FlowGateHandle gate) {
  const FlowGateHandle& flow = gate_or_open(gate);
  try {
    std::array<std::uint8_t, kSerialReadChunk> buffer{};
    while (!state->stop.load(std::memory_order_acquire)) {
      // While the page catches up the bytes wait in the kernel; the stop
      // flag is still looked at every read time-out.
      if (!flow->is_open()) {
        flow->wait_open_for(kSerialReadTimeout);
        continue;
      }
      auto n = port->read(buffer);
      if (!n) break;
      if (*n == 0) continue;
      report->bytes_in.fetch_add(*n, std::memory_order_relaxed);
      (*report)(ev::Data{std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n))});
    }
  } catch (...) {
    // The reader's end is its only report: the session thread sees it and
    // closes the session.
  }
  port.reset();
  report.reset();
  state->finished.store(true, std::memory_order_release);
}

void run_serial_session(SerialSessionArgs args) {
  auto report = std::make_shared<SessionReport>(args.sink);
  // The thread's one exception boundary.
  std::string reason = "Connection lost";
  try {
    reason = serial_session_body(args, report);
  } catch (...) {
  }
  if (args.commands) args.commands->finish();
  try {
    report->close(std::move(reason));
  } catch (...) {
  }
}

void start_serial_session(SerialSessionArgs args) {
  EventSink sink = args.sink;
  std::shared_ptr<SessionInbox> inbox = args.commands;
  try {
    std::thread(run_serial_session, std::move(args)).detach();
  } catch (const std::system_error& e) {
    if (inbox) inbox->finish();
    (*sink)(ev::Closed{e.what(), 0, 0});
  }
}

}  // namespace orv
