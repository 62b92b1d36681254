/*
 * Implements the Telnet back end in two layers. TelnetReceiver is a byte-level state machine that
 * separates device data from protocol commands and builds negotiation answers, with free helpers
 * that frame typed text and window sizes. TelnetSession is a coroutine that connects through
 * connect_tcp_until, then alternates between non-waiting reads of a non-blocking socket and
 * commands taken from the inbox. It sleeps on the bell only when neither side made progress. It
 * ends once reason_ is non-empty, closing the report before shutting the socket.
 */
#include "console-core/telnet.h"

#include "console-core/tcp_connect.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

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
        // Keeps verb equal to the last byte handled, as the other states do at the bottom of the
        // loop.
        verb = stop[-1];
        p = stop;
      }
      if (iac) {
        state = State::Command;
        verb = kIac;
        // Skips the IAC itself; the next byte is read in Command state.
        ++p;
      }
      continue;
    }
    const std::uint8_t b = *p++;
    switch (state) {
      case State::Data:
        break;  // handled above
      case State::Command:
        // WILL, WONT, DO and DONT are 251 to 254, so this range covers exactly those four verbs.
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
        // verb still holds the WILL/WONT/DO/DONT byte stored on the previous pass, which
        // answer_option reads.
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
    // Reached only for the non-Data states, because the Data branch continues above.
    verb = b;
  }
}

void TelnetReceiver::answer_option(std::uint8_t option, std::vector<std::uint8_t>& answers) {
  std::uint8_t reply;
  bool send_size = false;
  switch (verb) {
    case kWill:
      // Lets the server echo and suppress go-ahead; any other WILL is refused with DONT.
      reply = (option == kEcho || option == kSuppressGoAhead) ? kDo : kDont;
      break;
    case kWont:
      reply = kDont;
      break;
    case kDo:
      // Agrees to suppress go-ahead and to report a terminal type. Agreeing to NAWS also sends the
      // current size right after the WILL.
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
    // feed enters Option only after bytes 251 to 254, so only DONT reaches this branch.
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
  // sub holds the bytes between SB and IAC SE, so only TERMINAL-TYPE SEND is answered; every other
  // subnegotiation gets no reply.
  if (sub.size() >= 2 && sub[0] == kTerminalType && sub[1] == kSend) {
    static constexpr std::string_view kName = "XTERM-256COLOR";
    answers.insert(answers.end(), {kIac, kSb, kTerminalType, kIs});
    answers.insert(answers.end(), kName.begin(), kName.end());
    answers.insert(answers.end(), {kIac, kSe});
  }
}

std::vector<std::uint8_t> naws_message(std::uint16_t width, std::uint16_t height) {
  std::vector<std::uint8_t> out{kIac, kSb, kNaws};
  // 3 header bytes, at most 8 size bytes if all four are doubled, and 2 trailer bytes give 13. For
  // example, width 255 yields 0x00, 0xFF, 0xFF.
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
      // CR LF passes unchanged; a lone CR, or one ending the chunk, becomes CR NUL. For example,
      // "a\r" becomes 'a', 13, 0.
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
using Clock = std::chrono::steady_clock;
constexpr auto kConnectTimeout = std::chrono::seconds(15);
// Large reads make fewer, larger Data reports when the device floods.
constexpr std::size_t kReadBufferSize = 64 * 1024;

class TelnetSession {
 public:
  TelnetSession(const asio::any_io_executor& ex, TelnetSessionArgs& args, SessionReport& report)
      : ex_(ex),
        args_(args),
        report_(report),
        bell_(std::make_shared<SessionBell>(ex, args.commands, args.gate)),
        rx_(args.cols, args.rows) {}
  // Stops the bell whatever way run ended, including an early return on a failed connect.
  ~TelnetSession() { bell_->stop(); }
  TelnetSession(const TelnetSession&) = delete;
  TelnetSession& operator=(const TelnetSession&) = delete;

  asio::awaitable<void> run();

 private:
  enum class Write { Done, Failed, Ending };

  asio::awaitable<Write> write_all(const std::vector<std::uint8_t>& bytes);
  asio::awaitable<bool> step_read();
  asio::awaitable<bool> step_command();

  asio::any_io_executor ex_;
  TelnetSessionArgs& args_;
  SessionReport& report_;
  std::shared_ptr<SessionBell> bell_;
  // Empty until the connection is made; run emplaces it only after a successful connect.
  std::optional<tcp::socket> socket_;
  TelnetReceiver rx_;
  std::vector<std::uint8_t> buf_;
  std::string reason_;
  bool draining_ = false;  // the connection broke: read what is left, gate or not
};

// Writes without blocking the executor; while the device takes nothing the
// session sleeps until it does, and a Close cuts the write short.
asio::awaitable<TelnetSession::Write> TelnetSession::write_all(const std::vector<std::uint8_t>& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    asio::error_code ec;
    // On a would-block error the count is 0, so off stays put and the same bytes are retried after
    // the wait.
    off += socket_->write_some(asio::buffer(bytes.data() + off, bytes.size() - off), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (bell_->ending()) co_return Write::Ending;
      // Sleeps on the bell with the socket until it can take more or something rings it; a Close
      // seen on the next pass ends the write.
      co_await bell_->wait(&*socket_, false, true, Clock::time_point::max(), false);
    } else if (ec) {
      co_return Write::Failed;
    }
  }
  co_return Write::Done;
}

// One read that does not wait, when the gate lets the session read and no
// Close is pending. true when it did something.
asio::awaitable<bool> TelnetSession::step_read() {
  // draining_ bypasses the gate but not a pending Close.
  if (bell_->ending() || (!draining_ && !bell_->may_read())) co_return false;
  asio::error_code ec;
  const std::size_t n = socket_->read_some(asio::buffer(buf_), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) co_return false;
  // Zero bytes without an error is the peer closing the stream; true lets run see reason_ and
  // stop.
  if (ec || n == 0) {
    reason_ = "Connection closed";
    co_return true;
  }
  report_.bytes_in.fetch_add(n, std::memory_order_relaxed);
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> answers;
  data.reserve(n);
  rx_.feed(std::span(buf_.data(), n), data, answers);
  if (!answers.empty()) (void)co_await write_all(answers);  // a failed answer is not the session's end
  if (!data.empty()) report_(ev::Data{std::move(data)});
  co_return true;
}

asio::awaitable<bool> TelnetSession::step_command() {
  // Takes without waiting; nullopt means the inbox is empty and the read side gets its turn.
  std::optional<SessionCommand> command = args_.commands->take();
  if (!command) co_return false;
  if (auto* d = std::get_if<CmdData>(&*command)) {
    report_.bytes_out.fetch_add(d->bytes.size(), std::memory_order_relaxed);
    if (co_await write_all(telnet_send_bytes(d->bytes)) == Write::Failed) reason_ = "Connection lost";
  } else if (auto* r = std::get_if<CmdResize>(&*command)) {
    rx_.resize(r->cols, r->rows);
    // A size is sent only after the server asked DO NAWS; otherwise the stored size is what
    // answer_option sends later.
    if (rx_.naws) (void)co_await write_all(naws_message(rx_.cols, rx_.rows));
  } else {
    // Any other command ends the session.
    reason_ = "Disconnected";
  }
  co_return true;
}

asio::awaitable<void> TelnetSession::run() {
  bell_->start();
  report_(ev::Status{"Connecting to " + args_.host + ":" + std::to_string(args_.port) +
                     " (Telnet, not encrypted)\u2026"});
  // Gives the whole resolve and connect 15 seconds from now.
  auto connected = co_await connect_tcp_until(ex_, args_.host, args_.port, Clock::now() + kConnectTimeout, *bell_);
  if (!connected) {
    const auto& e = connected.error();
    report_.close(e.kind == TcpConnectError::Kind::Disconnected ? std::string("Disconnected")
                                                                : "Couldn't connect: " + e.text);
    co_return;
  }
  socket_.emplace(std::move(*connected));
  asio::error_code ignored;
  socket_->set_option(tcp::no_delay(true), ignored);
  // Non-blocking, so read_some and write_some return would_block instead of stalling the session
  // executor.
  socket_->non_blocking(true, ignored);
  report_(ev::Connected{"Telnet " + args_.host + ":" + std::to_string(args_.port)});

  buf_.resize(kReadBufferSize);
  FairChoice choice;
  while (reason_.empty()) {
    // Take whichever side is ready, looking first at a random one; sleep
    // only when neither is. The socket is read without waiting first, so a
    // stream of output costs one system call per read.
    bool progressed = false;
    // Visits both sides in the order FairChoice gives, so neither the inbox nor the device can
    // starve the other.
    for (bool commands : choice.order()) {
      if (commands)
        progressed = co_await step_command();
      else
        progressed = co_await step_read();
      // Stops at the first side that did something, so each round starts with a fresh order.
      if (progressed || !reason_.empty()) break;
    }
    if (progressed || !reason_.empty()) continue;
    // While the gate holds reading back, a reset or hang-up still ends the
    // wait: what the device sent before it is read, then the session ends.
    const bool reading = draining_ || (!bell_->ending() && bell_->may_read());
    // Checked only when reading is held back; once a break is found, draining_ lets the leftover
    // bytes be read past the gate.
    if (!reading && !bell_->ending() && connection_broken(*socket_)) {
      draining_ = true;
      continue;
    }
    co_await bell_->wait(&*socket_, reading, false, Clock::time_point::max(), true, !reading);
  }

  // Reports the end before shutting down the socket.
  report_.close(reason_);
  socket_->shutdown(tcp::socket::shutdown_both, ignored);
  socket_->close(ignored);
}

asio::awaitable<void> telnet_task(TelnetSessionArgs args, std::shared_ptr<SessionReport> report) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The session lives in this coroutine frame for as long as run takes.
  TelnetSession session(ex, args, *report);
  co_await session.run();
}

}  // namespace

void start_telnet_session(TelnetSessionArgs args) {
  auto report = std::make_shared<SessionReport>(args.sink);
  // Copies the inbox before args is moved into telnet_task, since the order in which call
  // arguments are evaluated is unspecified.
  auto inbox = args.commands;
  spawn_session_task(session_executor(), report, std::move(inbox), telnet_task(std::move(args), report));
}

}  // namespace orv
