#include "console-core/serial.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <span>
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

// The page's copy of what a line without flow control read while the page
// was behind, oldest first, in blocks of up to 64 KiB (one Data report
// each). Past its bound a chunk is not kept: it joins a run of skipped
// bytes that the page is told of in its place.
class PageQueue {
 public:
  explicit PageQueue(std::size_t limit) : limit_(limit) {}
  bool empty() const { return blocks_.empty(); }

  void push(std::span<const std::uint8_t> chunk) {
    // Filled to the byte, so that one run of skipped bytes is one gap.
    const std::size_t fits = std::min(chunk.size(), limit_ - kept_);
    keep(chunk.first(fits));
    if (fits == chunk.size()) return;
    if (blocks_.empty() || blocks_.back().skipped == 0) blocks_.emplace_back();
    blocks_.back().skipped += chunk.size() - fits;
  }

  // The oldest block, as the page's report.
  ev::Data pop() {
    Block block = std::move(blocks_.front());
    blocks_.pop_front();
    if (block.skipped != 0) {
      const std::string notice = serial_skipped_notice(block.skipped);
      return ev::Data{std::vector<std::uint8_t>(notice.begin(), notice.end()), ev::DataCopies::Page};
    }
    kept_ -= block.bytes.size();
    return ev::Data{std::move(block.bytes), ev::DataCopies::Page};
  }

 private:
  void keep(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (blocks_.empty() || blocks_.back().skipped != 0 || blocks_.back().bytes.size() == kBlock) {
        blocks_.emplace_back();
        blocks_.back().bytes.reserve(kBlock);
      }
      auto& block = blocks_.back().bytes;
      const std::size_t n = std::min(bytes.size(), kBlock - block.size());
      block.insert(block.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      kept_ += n;
      bytes = bytes.subspan(n);
    }
  }

  static constexpr std::size_t kBlock = 64u << 10;
  struct Block {
    std::vector<std::uint8_t> bytes;
    std::uint64_t skipped = 0;  // not 0: a run of skipped bytes, no bytes kept
  };
  const std::size_t limit_;
  std::deque<Block> blocks_;
  std::size_t kept_ = 0;
};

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
    thread = std::thread(serial_reader_loop, std::move(*clone), state, report, args.gate,
                         serial_line(args.settings).flow);
  } catch (const std::system_error& e) {
    return e.what();
  }
  ReaderThread reader(state, std::move(thread));

  // A Close ends a write in progress (the page sends a whole paste as one
  // Data, which a slow line takes minutes to send); what is queued behind
  // it still counts but is not written.
  const auto ending = [&] { return args.commands->ending(); };
  std::string reason;
  while (reason.empty()) {
    auto command = args.commands->wait_for(kCommandWait);
    if (command) {
      if (auto* data = std::get_if<CmdData>(&*command)) {
        report->bytes_out.fetch_add(data->bytes.size());
        if (!ending() && !(*port)->write_all(data->bytes, ending) && !ending()) reason = kSerialWriteFailed;
      } else if (std::holds_alternative<CmdClose>(*command)) {
        reason = kSerialDisconnected;
      }
    }
    if (reason.empty() && reader.finished()) reason = kSerialPortClosed;
  }
  reader.join();
  // Nobody waits for output that has not gone out yet, and closing a tty
  // with output pending waits for it to drain (up to 30 s on a UART).
  (*port)->discard_output();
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

std::string serial_skipped_notice(std::uint64_t bytes) {
  std::string count = std::to_string(bytes);
  for (std::size_t i = count.size(); i > 3; i -= 3) count.insert(i - 3, ",");
  return "\r\n\x1b[90m[" + count + " bytes not shown here: the terminal fell behind]\x1b[0m\r\n";
}

void serial_reader_loop(std::unique_ptr<SerialPort> port, std::shared_ptr<SerialReaderState> state,
                        std::shared_ptr<SessionReport> report, FlowGateHandle gate, SerialFlow flow) {
  const FlowGateHandle& page = gate_or_open(gate);
  const bool line_holds_device = flow != SerialFlow::None;
  PageQueue behind(kSerialPageQueueBytes);
  try {
    std::array<std::uint8_t, kSerialReadChunk> buffer{};
    bool device_gone = false;
    while (!state->stop.load(std::memory_order_acquire)) {
      const bool page_ready = page->is_open();
      // With flow control the bytes wait in the kernel while the page
      // catches up, and the line holds the device; the stop flag is still
      // looked at every read time-out.
      if (!page_ready && line_holds_device) {
        page->wait_open_for(kSerialReadTimeout);
        continue;
      }
      const bool catching_up = page_ready && !behind.empty();
      if (catching_up) (*report)(behind.pop());
      auto n = port->read(buffer, !catching_up);
      if (!n) {
        device_gone = true;
        break;
      }
      if (*n == 0) continue;
      report->bytes_in.fetch_add(*n, std::memory_order_relaxed);
      const std::span<const std::uint8_t> chunk(buffer.data(), *n);
      if (page_ready && behind.empty()) {
        (*report)(ev::Data{std::vector<std::uint8_t>(chunk.begin(), chunk.end())});
      } else {
        (*report)(ev::Data{std::vector<std::uint8_t>(chunk.begin(), chunk.end()), ev::DataCopies::Log});
        behind.push(chunk);
      }
    }
    // The device is gone and nothing more will come: the page gets what it
    // has not seen yet. A session that is being ended drops it instead.
    if (device_gone)
      while (!behind.empty()) (*report)(behind.pop());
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
