#include "console-core/telnet.h"

#include "console-core/tcp_connect.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "platform/async_runtime.h"

namespace orv {

using namespace telnet;

void TelnetReceiver::feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data,
                          std::vector<std::uint8_t>& answers) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (state == State::Data) {
      // Device output is nearly all plain data: copy runs up to the next IAC
      // in one go.
      const auto* iac = static_cast<const std::uint8_t*>(std::memchr(p, kIac, static_cast<std::size_t>(end - p)));
      const std::uint8_t* stop = iac ? iac : end;
      if (stop != p) {
        data.insert(data.end(), p, stop);
        verb = stop[-1];
        p = stop;
      }
      if (iac) {
        state = State::Command;
        verb = kIac;
        ++p;
      }
      continue;
    }
    const std::uint8_t b = *p++;
    switch (state) {
      case State::Data:
        break;  // handled above
      case State::Command:
        if (b >= kWill && b <= kDont) {
          state = State::Option;
        } else if (b == kSb) {
          sub.clear();
          state = State::Sub;
        } else if (b == kIac) {
          data.push_back(kIac);
          state = State::Data;
        } else {
          state = State::Data;  // SE, NOP, GA, break and the rest: dropped
        }
        break;
      case State::Option:
        answer_option(b, answers);
        state = State::Data;
        break;
      case State::Sub:
        if (b == kIac) {
          state = State::SubIac;
        } else if (sub.size() < kSubnegotiationLimit) {
          sub.push_back(b);
        }
        break;
      case State::SubIac:
        if (b == kSe) {
          end_subnegotiation(answers);
          state = State::Data;
        } else {
          if (sub.size() < kSubnegotiationLimit) sub.push_back(b);
          state = State::Sub;
        }
        break;
    }
    verb = b;
  }
}

void TelnetReceiver::answer_option(std::uint8_t option, std::vector<std::uint8_t>& answers) {
  std::uint8_t reply;
  bool send_size = false;
  switch (verb) {
    case kWill:
      reply = (option == kEcho || option == kSuppressGoAhead) ? kDo : kDont;
      break;
    case kWont:
      reply = kDont;
      break;
    case kDo:
      if (option == kSuppressGoAhead || option == kTerminalType) {
        reply = kWill;
      } else if (option == kNaws) {
        reply = kWill;
        naws = true;
        send_size = true;
      } else {
        reply = kWont;
      }
      break;
    default:  // DONT
      reply = kWont;
      break;
  }
  answers.insert(answers.end(), {kIac, reply, option});
  if (send_size) {
    auto msg = naws_message(cols, rows);
    answers.insert(answers.end(), msg.begin(), msg.end());
  }
}

void TelnetReceiver::end_subnegotiation(std::vector<std::uint8_t>& answers) {
  if (sub.size() >= 2 && sub[0] == kTerminalType && sub[1] == kSend) {
    static constexpr std::string_view kName = "XTERM-256COLOR";
    answers.insert(answers.end(), {kIac, kSb, kTerminalType, kIs});
    answers.insert(answers.end(), kName.begin(), kName.end());
    answers.insert(answers.end(), {kIac, kSe});
  }
}

std::vector<std::uint8_t> naws_message(std::uint16_t width, std::uint16_t height) {
  std::vector<std::uint8_t> out{kIac, kSb, kNaws};
  out.reserve(13);
  for (std::uint8_t b : {static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width & 0xff),
                         static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height & 0xff)}) {
    out.push_back(b);
    if (b == kIac) out.push_back(kIac);
  }
  out.push_back(kIac);
  out.push_back(kSe);
  return out;
}

std::vector<std::uint8_t> telnet_send_bytes(std::span<const std::uint8_t> typed) {
  std::vector<std::uint8_t> out;
  out.reserve(typed.size() + 8);
  for (std::size_t i = 0; i < typed.size(); ++i) {
    const std::uint8_t b = typed[i];
    if (b == 13) {
      out.push_back(13);
      if (i + 1 >= typed.size() || typed[i + 1] != 10) out.push_back(0);
    } else if (b == kIac) {
      out.push_back(kIac);
      out.push_back(kIac);
    } else {
      out.push_back(b);
    }
  }
  return out;
}

namespace {

using tcp = asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr std::size_t kReadBufferSize = 8192;
// Reads taken without waiting before the session lets pending commands in.
constexpr int kReadsPerYield = 16;

// The session's wait for its next command. The receive is never cancelled
// (a cancelled receive leaves Asio 1.22's buffered channel refusing every
// try_send until the next receive starts, which the page would see as
// "Connection closed."), so it stays pending across passes of the session
// loop. When a command arrives while the loop waits for the socket, it
// cancels that read, which has then taken nothing from the socket.
//
// A device that has stopped reading holds a write up for ever. So that
// Disconnect still works then, commands keep being received while a write
// is under way (at most one channel's worth is held here), and a Close, or
// the end of the channel, cancels the write.
//
// Shared with the pending receive, which may complete after the session
// has ended. Everything here runs on the session's executor.
struct CommandInbox : std::enable_shared_from_this<CommandInbox> {
  using Received = std::pair<asio::error_code, SessionCommand>;
  std::deque<Received> received;
  bool receiving = false;
  bool reading = false;
  bool writing = false;
  asio::cancellation_signal cancel_read;
  asio::cancellation_signal cancel_write;

  void receive_next(const std::shared_ptr<CommandChannel>& channel, const asio::any_io_executor& ex) {
    if (receiving) return;
    receiving = true;
    channel->async_receive(
        asio::bind_executor(ex, [self = shared_from_this(), channel, ex](asio::error_code ec, SessionCommand cmd) {
          self->receiving = false;
          const bool ends = ec || std::holds_alternative<CmdClose>(cmd);
          self->received.emplace_back(ec, std::move(cmd));
          if (self->reading) self->cancel_read.emit(asio::cancellation_type::terminal);
          if (self->writing) {
            if (ends)
              self->cancel_write.emit(asio::cancellation_type::terminal);
            else if (self->received.size() < kCommandChannelCapacity)
              self->receive_next(channel, ex);  // look behind it for a Close
          }
        }));
  }

  std::optional<Received> take() {
    if (received.empty()) return std::nullopt;
    Received r = std::move(received.front());
    received.pop_front();
    return r;
  }

  bool ending_queued() const {
    for (const auto& [ec, cmd] : received)
      if (ec || std::holds_alternative<CmdClose>(cmd)) return true;
    return false;
  }

  // true when written whole, or when cut short by an ending command (which
  // the loop handles next).
  asio::awaitable<bool> write_all(tcp::socket& socket, const std::vector<std::uint8_t>& bytes) {
    if (ending_queued()) {
      // The session is about to end: send what the device takes at once
      // (the socket does not block), but do not wait for it.
      asio::error_code ec;
      for (std::size_t off = 0; off < bytes.size() && !ec;)
        off += socket.write_some(asio::buffer(bytes.data() + off, bytes.size() - off), ec);
      co_return true;
    }
    writing = true;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes),
                                              asio::bind_cancellation_slot(cancel_write.slot(), kAsTuple));
    writing = false;
    co_return !ec || (ec == asio::error::operation_aborted && !received.empty());
  }
};

}  // namespace

asio::awaitable<void> run_telnet_session(TelnetSessionArgs args) {
  const EventSink sink = std::move(args.sink);
  const auto report = [&](SessionEvent e) { (*sink)(std::move(e)); };
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::string reason;
  std::optional<tcp::socket> socket;

  try {
    report(ev::Status{"Connecting to " + args.host + ":" + std::to_string(args.port) +
                      " (Telnet, not encrypted)\u2026"});
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto connected =
        co_await connect_tcp_until(ex, args.host, args.port, std::chrono::steady_clock::now() + kConnectTimeout);
    if (!connected.socket) {
      report(ev::Closed{"Couldn't connect: " + connected.error, 0, 0});
      if (args.commands) args.commands->close();
      co_return;
    }
    socket = std::move(connected.socket);
    asio::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    report(ev::Connected{"Telnet " + args.host + ":" + std::to_string(args.port)});

    TelnetReceiver rx(args.cols, args.rows);
    std::vector<std::uint8_t> buf(kReadBufferSize);
    std::minstd_rand coin(std::random_device{}());
    socket->non_blocking(true, ignored);
    auto inbox = std::make_shared<CommandInbox>();
    int reads_since_yield = 0;
    inbox->receive_next(args.commands, ex);

    while (reason.empty()) {
      // Take whichever is ready: bytes from the device or a command; wait
      // for the first of the two only when neither is. The socket is read
      // without waiting first, so a stream of output costs one system call
      // per read; after a run of such reads the loop yields once, which lets
      // a command that has arrived meanwhile in, so neither side can starve
      // the other.
      std::optional<std::pair<asio::error_code, std::size_t>> read;
      if (reads_since_yield < kReadsPerYield) {
        asio::error_code read_ec;
        std::size_t n = socket->read_some(asio::buffer(buf), read_ec);
        if (read_ec != asio::error::would_block && read_ec != asio::error::try_again) {
          read.emplace(read_ec, n);
          ++reads_since_yield;
        }
      }
      if (!read && inbox->received.empty()) {
        if (reads_since_yield >= kReadsPerYield) {
          reads_since_yield = 0;
          co_await asio::post(ex, asio::use_awaitable);
          continue;
        }
        inbox->reading = true;
        auto [read_ec, n] = co_await socket->async_read_some(
            asio::buffer(buf), asio::bind_cancellation_slot(inbox->cancel_read.slot(), kAsTuple));
        inbox->reading = false;
        reads_since_yield = 0;
        if (!(read_ec == asio::error::operation_aborted && !inbox->received.empty())) read.emplace(read_ec, n);
      }
      std::optional<CommandInbox::Received> command = inbox->take();

      auto handle_read = [&]() -> asio::awaitable<void> {
        if (!read) co_return;
        auto [read_ec, n] = *read;
        if (read_ec || n == 0) {
          reason = "Connection closed";
          co_return;
        }
        bytes_in += n;
        std::vector<std::uint8_t> data;
        std::vector<std::uint8_t> answers;
        data.reserve(n);
        rx.feed(std::span(buf.data(), n), data, answers);
        if (!answers.empty()) co_await inbox->write_all(*socket, answers);
        if (!data.empty()) report(ev::Data{std::move(data)});
      };
      auto handle_command = [&]() -> asio::awaitable<void> {
        if (!command) co_return;
        auto& [cmd_ec, cmd] = *command;
        if (cmd_ec) {  // every sender gone
          reason = "Disconnected";
          co_return;
        }
        inbox->receive_next(args.commands, ex);
        if (auto* d = std::get_if<CmdData>(&cmd)) {
          bytes_out += d->bytes.size();
          if (!co_await inbox->write_all(*socket, telnet_send_bytes(d->bytes))) reason = "Connection lost";
        } else if (auto* r = std::get_if<CmdResize>(&cmd)) {
          rx.resize(r->cols, r->rows);
          if (rx.naws) co_await inbox->write_all(*socket, naws_message(rx.cols, rx.rows));
        } else {
          reason = "Disconnected";
        }
      };

      if (coin() & 1) {
        co_await handle_read();
        if (reason.empty()) co_await handle_command();
      } else {
        co_await handle_command();
        if (reason.empty()) co_await handle_read();
      }
    }
  } catch (...) {
    // Nothing above throws on a network error; this is for resource
    // exhaustion, which ends the session like a lost connection.
    if (reason.empty()) reason = "Connection lost";
  }

  report(ev::Closed{reason, bytes_in, bytes_out});
  if (socket) {
    asio::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  }
  if (args.commands) args.commands->close();
}

void spawn_telnet_session(TelnetSessionArgs args) {
  auto strand = asio::make_strand(runtime().get_executor());
  EventSink sink = args.sink;
  asio::co_spawn(strand, run_telnet_session(std::move(args)), [sink](std::exception_ptr e) {
    // The body catches everything before its own Closed report, so this
    // only fires if the coroutine could not even start.
    if (e && sink) (*sink)(ev::Closed{"Connection lost", 0, 0});
  });
}

}  // namespace orv
