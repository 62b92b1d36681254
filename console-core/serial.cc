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

// Everything up to the Closed report, which it returns. The port is closed
// before the report, so a page that reconnects as soon as it sees the
// session closed finds the port free.
ev::Closed serial_session_body(SerialSessionArgs& args) {
  if (auto message = validate_serial_settings(args.settings)) return ev::Closed{*message, 0, 0};

  auto path = serial_device_path(args.port);
  auto port = path ? open_serial_port(*path, serial_line(args.settings))
                   : Result<std::unique_ptr<SerialPort>>::fail(path.error());
  if (!port) return ev::Closed{serial_open_error_text(args.port, trim_white_space(port.error())), 0, 0};

  (*args.sink)(ev::Connected{serial_label(args.port, args.settings)});

  auto clone = (*port)->clone();
  if (!clone) return ev::Closed{clone.error(), 0, 0};
  auto state = std::make_shared<SerialReaderState>();
  std::thread thread;
  try {
    thread = std::thread(serial_reader_loop, std::move(*clone), state, args.sink, args.gate);
  } catch (const std::system_error& e) {
    return ev::Closed{e.what(), 0, 0};
  }
  ReaderThread reader(state, std::move(thread));

  std::uint64_t bytes_out = 0;
  std::string reason;
  while (reason.empty()) {
    bool timed_out = false;
    auto command = args.commands->recv_for(kCommandWait, &timed_out);
    if (command) {
      if (auto* data = std::get_if<CmdData>(&*command)) {
        bytes_out += data->bytes.size();
        if (!(*port)->write_all(data->bytes)) reason = kSerialWriteFailed;
      } else if (std::holds_alternative<CmdClose>(*command)) {
        reason = kSerialDisconnected;
      }
    } else if (!timed_out) {
      reason = kSerialDisconnected;  // every sender gone
    }
    if (reason.empty() && reader.finished()) reason = kSerialPortClosed;
  }
  reader.join();
  return ev::Closed{std::move(reason), state->bytes_in.load(), bytes_out};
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

void serial_reader_loop(std::unique_ptr<SerialPort> port, std::shared_ptr<SerialReaderState> state, EventSink sink,
                        FlowGateHandle gate) {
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
      state->bytes_in.fetch_add(*n, std::memory_order_relaxed);
      (*sink)(ev::Data{std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n))});
    }
  } catch (...) {
    // The reader's end is its only report: the session thread sees it and
    // closes the session.
  }
  port.reset();
  sink.reset();
  state->finished.store(true, std::memory_order_release);
}

void run_serial_session(SerialSessionArgs args) {
  ev::Closed closed;
  try {
    closed = serial_session_body(args);
  } catch (const std::exception& e) {
    closed = ev::Closed{e.what(), 0, 0};
  } catch (...) {
    closed = ev::Closed{"internal error", 0, 0};
  }
  try {
    (*args.sink)(std::move(closed));
  } catch (...) {
  }
}

}  // namespace orv
