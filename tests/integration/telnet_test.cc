// The Telnet session against a scripted peer on loopback (negotiation,
// reads split anywhere, hostile input, the endings) and against the real
// busybox telnetd with a shell behind it.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console-core/telnet.h"
#include "tests/support/session_events.h"
#include "tests/support/sshd_session.h"
#include "tests/support/telnet_peer.h"

namespace orv {
namespace {

using namespace telnet;
using test::Bytes;
using test::bytes_of;
using test::EventLog;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kTerminalTypeIs =
    cat({{kIac, kSb, kTerminalType, kIs}, bytes_of("XTERM-256COLOR"), {kIac, kSe}});

struct Session {
  EventLog log;
  std::shared_ptr<SessionInbox> inbox;
  std::optional<SessionSender> sender;

  bool send(SessionCommand c) { return sender && sender->send(std::move(c)); }
  bool type(std::string_view s) { return send(CmdData{Bytes(s.begin(), s.end())}); }
  bool connected() {
    return log.wait_for([](const auto& evs) {
      for (const auto& e : evs)
        if (std::holds_alternative<ev::Connected>(e)) return true;
      return false;
    });
  }
};

std::unique_ptr<Session> start_session(std::uint16_t port, std::uint16_t cols = 100, std::uint16_t rows = 30,
                                       FlowGateHandle gate = nullptr) {
  auto s = std::make_unique<Session>();
  auto [inbox, sender] = make_session_inbox();
  s->inbox = inbox;
  s->sender.emplace(std::move(sender));
  start_telnet_session(
      TelnetSessionArgs{"127.0.0.1", std::move(inbox), s->log.sink(), port, cols, rows, std::move(gate)});
  return s;
}

std::string status_text(std::uint16_t port) {
  return "Connecting to 127.0.0.1:" + std::to_string(port) + " (Telnet, not encrypted)\u2026";
}

TEST(TelnetSession, NegotiatesRelaysAndEndsWhenThePeerCloses) {
  test::TelnetPeer peer;
  auto s = start_session(peer.port());
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(s->connected());

  const Bytes offer = cat({{kIac, kWill, kEcho, kIac, kWill, kSuppressGoAhead, kIac, kDo, kTerminalType, kIac, kDo,
                            kNaws, kIac, kDo, kEcho, kIac, kWill, 42},
                           bytes_of("login: ")});
  ASSERT_TRUE(peer.send(offer));
  const Bytes answers = cat({{kIac, kDo, kEcho, kIac, kDo, kSuppressGoAhead, kIac, kWill, kTerminalType, kIac, kWill,
                              kNaws},
                             naws_message(100, 30),
                             {kIac, kWont, kEcho, kIac, kDont, 42}});
  ASSERT_TRUE(peer.wait_contains(answers));
  ASSERT_TRUE(s->log.wait_for_data("login: "));

  const Bytes ask_type{kIac, kSb, kTerminalType, kSend, kIac, kSe};
  ASSERT_TRUE(peer.send(ask_type));
  ASSERT_TRUE(peer.wait_contains(kTerminalTypeIs));

  // A CR that ends one command and an LF that begins the next go out as
  // CR NUL and then LF; 255 is doubled. Counted as typed.
  ASSERT_TRUE(s->type("ab\r"));
  ASSERT_TRUE(s->type("\n"));
  ASSERT_TRUE(s->send(CmdData{{'x', 255}}));
  ASSERT_TRUE(s->send(CmdResize{70000, 50}));
  const Bytes typed = cat({{'a', 'b', 13, 0, 10, 'x', 255, 255}, naws_message(4464, 50)});
  ASSERT_TRUE(peer.wait_contains(typed));

  peer.close_connection();
  auto closed = s->log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Connection closed");
  EXPECT_EQ(closed->bytes_in, offer.size() + ask_type.size());
  EXPECT_EQ(closed->bytes_out, 6u);

  auto evs = s->log.events();
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(std::get<ev::Status>(evs[0]).message, status_text(peer.port()));
  EXPECT_EQ(std::get<ev::Connected>(evs[1]).label, "Telnet 127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_TRUE(std::holds_alternative<ev::Closed>(evs.back()));
  // Protocol bytes never reach the page.
  EXPECT_EQ(test::joined_data(evs), "login: ");
}

TEST(TelnetSession, CommandSplitAcrossReadsIsAnsweredOnce) {
  test::TelnetPeer peer;
  auto s = start_session(peer.port());
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.send(Bytes{'a', kIac}));
  ASSERT_TRUE(s->log.wait_for_data("a"));  // the first read has been parsed
  ASSERT_TRUE(peer.send(Bytes{kWill, kEcho, 'b', kIac}));
  ASSERT_TRUE(s->log.wait_for_data("ab"));
  ASSERT_TRUE(peer.send(Bytes{kIac, 'c'}));
  ASSERT_TRUE(s->log.wait_for_data("ab\xff" "c"));
  ASSERT_TRUE(peer.wait_contains(Bytes{kIac, kDo, kEcho}));
  ASSERT_TRUE(s->send(CmdClose{}));
  auto closed = s->log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  EXPECT_EQ(closed->bytes_in, 8u);
  EXPECT_EQ(peer.received(), (Bytes{kIac, kDo, kEcho}));
  EXPECT_TRUE(peer.wait_eof());
}

TEST(TelnetSession, SizeBeforeDoNawsIsKeptAndSentOnRequest) {
  test::TelnetPeer peer;
  auto s = start_session(peer.port(), 80, 24);
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(s->connected());
  ASSERT_TRUE(s->send(CmdResize{120, 40}));
  ASSERT_TRUE(s->type("m"));
  ASSERT_TRUE(peer.wait_contains(bytes_of("m")));
  EXPECT_EQ(peer.received(), bytes_of("m"));  // the resize before it sent nothing
  peer.clear_received();

  ASSERT_TRUE(peer.send(Bytes{kIac, kDo, kNaws}));
  const Bytes will_size = cat({{kIac, kWill, kNaws}, naws_message(120, 40)});
  ASSERT_TRUE(peer.wait_contains(will_size));
  ASSERT_TRUE(s->send(CmdResize{255, 255}));
  ASSERT_TRUE(peer.wait_contains(naws_message(255, 255)));
  EXPECT_EQ(peer.received(), cat({will_size, {kIac, kSb, kNaws, 0, 255, 255, 0, 255, 255, kIac, kSe}}));

  // Every sender gone ends the session too.
  s->sender.reset();
  auto closed = s->log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  EXPECT_EQ(closed->bytes_out, 1u);
}

TEST(TelnetSession, NothingListeningGivesCouldNotConnect) {
  const std::uint16_t port = test::free_loopback_port();
  auto s = start_session(port);
  auto closed = s->log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Couldn't connect: Connection refused");
  EXPECT_EQ(closed->bytes_in, 0u);
  EXPECT_EQ(closed->bytes_out, 0u);
  auto evs = s->log.events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(std::get<ev::Status>(evs[0]).message, status_text(port));
  // The session lets its inbox go after its last report.
  EXPECT_TRUE(test::eventually([&] { return !s->type("late"); }));
}

TEST(TelnetSession, HostileInputNeitherEndsTheSessionNorReachesThePage) {
  test::TelnetPeer peer;
  auto s = start_session(peer.port());
  ASSERT_TRUE(peer.accept());
  // An 8 MiB terminal-type request, unknown commands, IAC at every position.
  Bytes flood = {kIac, kSb, kTerminalType, kSend};
  flood.resize(flood.size() + (8u << 20), 'x');
  for (std::uint8_t b : {kIac, kSe, kIac, std::uint8_t(200), kIac, std::uint8_t(241), kIac, kSb, kIac, kSe})
    flood.push_back(b);
  const std::size_t iac_pairs = 40000;
  for (std::size_t i = 0; i < iac_pairs; ++i) flood.insert(flood.end(), {kIac, kIac});
  for (std::uint8_t b : {kIac, kWill, std::uint8_t(99), kIac, kDont, std::uint8_t(200)}) flood.push_back(b);
  for (char c : std::string("ok")) flood.push_back(static_cast<std::uint8_t>(c));
  std::thread writer([&] { peer.send(flood); });
  ASSERT_TRUE(peer.wait_contains(cat({kTerminalTypeIs, {kIac, kDont, 99, kIac, kWont, 200}})));
  writer.join();
  const std::string expected = std::string(iac_pairs, '\xff') + "ok";
  ASSERT_TRUE(s->log.wait_for_data(expected));
  EXPECT_EQ(s->log.data_text(), expected);

  ASSERT_TRUE(s->send(CmdClose{}));
  auto closed = s->log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  EXPECT_EQ(closed->bytes_in, flood.size());
}

// Neither side of the wait can starve the other: a device that never stops
// talking still gets the user's keys and Close, and a page that never stops
// sending still gets the device's output.
TEST(TelnetSession, BusySocketAndBusyChannelDoNotStarveEachOther) {
  test::TelnetPeer peer;
  auto s = start_session(peer.port());
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(s->connected());

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const Bytes chunk(64 * 1024, 'y');
    while (!stop && peer.send(chunk)) {
    }
  });
  ASSERT_TRUE(s->log.wait_for([](const auto& evs) { return test::joined_data(evs).size() > (1u << 20); }));
  ASSERT_TRUE(s->type("key"));
  EXPECT_TRUE(peer.wait_contains(bytes_of("key")));
  stop = true;
  flood.join();

  std::atomic<bool> pushing{true};
  std::thread pusher([&] {
    while (pushing) s->send(CmdResize{80, 24});  // keeps the channel full
  });
  ASSERT_TRUE(peer.send("marker"));
  EXPECT_TRUE(s->log.wait_for_data("marker"));
  pushing = false;
  pusher.join();

  ASSERT_TRUE(s->send(CmdClose{}));
  auto closed = s->log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  EXPECT_EQ(closed->bytes_out, 3u);
}

// A device that has stopped reading holds a write up for ever; Disconnect
// must still end the session.
TEST(TelnetSession, CloseEndsAWriteThatTheDeviceNeverTakes) {
  test::TelnetPeer peer;
  auto s = start_session(peer.port());
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(s->connected());
  const std::size_t big = 32u << 20;  // far beyond what the socket buffers hold
  ASSERT_TRUE(s->send(CmdData{Bytes(big, 'z')}));
  ASSERT_TRUE(s->type("queued behind it"));
  ASSERT_TRUE(s->send(CmdClose{}));
  auto closed = s->log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  EXPECT_EQ(closed->bytes_out, big + 16);
}

// The device's stream for the gate test: no 255, so nothing is protocol.
std::uint8_t stream_byte(std::size_t at) { return static_cast<std::uint8_t>(at % 251); }

// Sends the stream from `sent` on without blocking until the socket takes
// nothing for a while: the session has stopped reading. Returns the new
// offset.
std::size_t flood_until_held(int fd, std::size_t sent) {
  std::vector<std::uint8_t> chunk(64 * 1024);
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(500)) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = stream_byte(sent + i);
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      quiet_since = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return sent;
}

bool is_stream_prefix(const std::string& got) {
  for (std::size_t i = 0; i < got.size(); ++i)
    if (static_cast<std::uint8_t>(got[i]) != stream_byte(i)) return false;
  return true;
}

// While the page's gate is closed the session leaves the device's bytes in
// the socket, so the device's sends block, and it still handles commands;
// reopened, it passes on every byte in order. A Disconnect while it is
// held back closes it at once.
TEST(TelnetSession, ClosedGateHoldsTheDeviceBackWhileCommandsGoOn) {
  test::TelnetPeer peer;
  auto gate = std::make_shared<FlowGate>();
  auto s = start_session(peer.port(), 100, 30, gate);
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(s->connected());

  gate->close();
  std::size_t sent = flood_until_held(peer.connection_fd(), 0);
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(s->log.data_text().size(), 0u);  // nothing read while closed
  ASSERT_TRUE(s->type("key"));
  EXPECT_TRUE(peer.wait_contains(bytes_of("key")));

  gate->open();
  const std::size_t first = sent + (4u << 20);
  std::vector<std::uint8_t> rest(first - sent);
  for (std::size_t i = 0; i < rest.size(); ++i) rest[i] = stream_byte(sent + i);
  ASSERT_TRUE(peer.send(rest));
  ASSERT_TRUE(s->log.wait_for([&](const auto& evs) { return test::joined_data(evs).size() >= first; }));
  std::string got = s->log.data_text();
  EXPECT_EQ(got.size(), first);
  EXPECT_TRUE(is_stream_prefix(got));

  gate->close();
  sent = flood_until_held(peer.connection_fd(), first);
  EXPECT_GT(sent, first);
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->send(CmdClose{}));
  auto closed = s->log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(5));
  EXPECT_EQ(closed->reason, "Disconnected");
  EXPECT_EQ(closed->bytes_in, first);
  EXPECT_EQ(closed->bytes_out, 3u);
  EXPECT_TRUE(is_stream_prefix(s->log.data_text()));
}

// A connection reset while the page's gate holds the session back ends it
// at once, not when the gate next opens: idle, or with the device's output
// piled up unread.
TEST(TelnetSession, ResetWhileHeldBackEndsTheSessionAtOnce) {
  for (const bool flooded : {false, true}) {
    SCOPED_TRACE(flooded ? "flooded" : "idle");
    test::TelnetPeer peer;
    auto gate = std::make_shared<FlowGate>();
    auto s = start_session(peer.port(), 100, 30, gate);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(s->connected());
    gate->close();
    if (flooded) {
      EXPECT_GT(flood_until_held(peer.connection_fd(), 0), 0u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(s->log.wait_closed(std::chrono::milliseconds(0)));

    const linger hard{1, 0};
    ASSERT_EQ(::setsockopt(peer.connection_fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    const auto cut = std::chrono::steady_clock::now();
    peer.close_connection();
    auto closed = s->log.wait_closed(std::chrono::seconds(20));
    ASSERT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - cut, std::chrono::seconds(3));
    EXPECT_EQ(closed->reason, "Connection closed");
    EXPECT_TRUE(is_stream_prefix(s->log.data_text()));
  }
}

// A listener whose accept queue is full drops new connection requests, so
// the connect neither succeeds nor fails: the time-out has to end it.
TEST(TelnetSession, ConnectGivesUpAfterFifteenSeconds) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  const auto start = std::chrono::steady_clock::now();
  auto s = start_session(ntohs(a.sin_port));
  auto closed = s->log.wait_closed(std::chrono::seconds(60));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Couldn't connect: timed out");
  EXPECT_EQ(closed->bytes_in, 0u);
  EXPECT_GE(waited, std::chrono::milliseconds(14500));
  EXPECT_EQ(s->log.events().size(), 2u);
  for (int c : fillers) ::close(c);
  ::close(listener);
}

TEST(BusyboxTelnetd, ShellOutputTypedCommandsAndWindowSize) {
  test::BusyboxTelnetd server;
  ASSERT_TRUE(server.ready()) << "busybox telnetd did not start: " ORV_BUSYBOX;
  auto s = start_session(server.port(), 100, 30);
  ASSERT_TRUE(s->connected());
  ASSERT_TRUE(s->log.wait_for_data("#")) << s->log.data_text();

  const std::string cmd1 = "echo tel''net-ok\r";
  ASSERT_TRUE(s->type(cmd1));
  ASSERT_TRUE(s->log.wait_for_data("telnet-ok")) << s->log.data_text();

  const std::string cmd2 = "stty size\r";
  ASSERT_TRUE(s->type(cmd2));
  ASSERT_TRUE(s->log.wait_for_data("30 100")) << s->log.data_text();

  ASSERT_TRUE(s->send(CmdResize{120, 40}));
  ASSERT_TRUE(s->type(cmd2));
  ASSERT_TRUE(s->log.wait_for_data("40 120")) << s->log.data_text();

  ASSERT_TRUE(s->send(CmdClose{}));
  auto closed = s->log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  EXPECT_EQ(closed->bytes_out, cmd1.size() + 2 * cmd2.size());
  EXPECT_GT(closed->bytes_in, s->log.data_text().size());  // negotiation is counted too
}

}  // namespace
}  // namespace orv
