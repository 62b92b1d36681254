// The serial session against real pseudo-terminal pairs: the test holds the
// far end, the session opens the port side through the test build's /dev
// root. Settings as the kernel holds them, data both ways, the endings, the
// ports that cannot be opened and the writes that cannot progress; then the
// same session driven through console_connect and the running-session
// commands.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "console-core/audit.h"
#include "console-core/serial.h"
#include "tests/support/device_fixtures.h"
#include "tests/support/recording_host.h"
#include "tests/support/session_events.h"

namespace orv {
namespace {

using nlohmann::json;
using test::EventLog;
using Clock = std::chrono::steady_clock;

SerialSettings settings(std::uint32_t baud, std::uint8_t bits, std::string parity, std::uint8_t stop,
                        std::string flow) {
  return SerialSettings{baud, bits, std::move(parity), stop, std::move(flow)};
}

bool connected(const EventLog::Events& evs) {
  for (const auto& e : evs)
    if (std::holds_alternative<ev::Connected>(e)) return true;
  return false;
}

class SerialSession : public ::testing::Test {
 protected:
  test::DevRoot dev;
  test::ScopedEnv dev_env{"ORV_TEST_DEV_ROOT", dev.root().string()};
  test::PtyPair pty;
  EventLog log;
  std::optional<SessionSender> tx;
  std::thread thread;

  void SetUp() override {
#ifndef ORV_TEST_DEVICE_ROOTS
    GTEST_SKIP() << "needs a build with ORV_TEST_DEVICE_ROOTS=ON (scripts/test)";
#endif
    ASSERT_FALSE(pty.port_path().empty());
    dev.link("COM3", pty.port_path());
  }
  void TearDown() override {
    tx.reset();  // a session still running ends with "Disconnected"
    if (thread.joinable()) thread.join();
  }

  void start(std::string port = "COM3", SerialSettings s = serial_settings_default()) {
    auto [inbox, sender] = make_session_inbox(kUnboundedQueue);
    tx.emplace(std::move(sender));
    thread = std::thread(run_serial_session, SerialSessionArgs{std::move(inbox), std::move(port), std::move(s),
                                                               log.sink(), nullptr});
  }
  bool send(SessionCommand c) { return tx->send(std::move(c)); }
  bool type(std::string_view s) { return send(CmdData{std::vector<std::uint8_t>(s.begin(), s.end())}); }
  bool wait_connected() { return log.wait_for(connected); }
  // The session's port as the kernel has it configured, read through a
  // second descriptor (root passes the exclusive-open bit).
  termios2 port_termios() const {
    termios2 t{};
    int fd = ::open(pty.port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ioctl(fd, TCGETS2, &t), 0);
    ::close(fd);
    return t;
  }
  // Closed is the last report, and there is exactly one.
  void expect_closed_last() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto evs = log.events();
    ASSERT_FALSE(evs.empty());
    EXPECT_TRUE(std::holds_alternative<ev::Closed>(evs.back()));
    EXPECT_EQ(log.count_if([](const SessionEvent& e) { return std::holds_alternative<ev::Closed>(e); }), 1u);
  }
};

TEST_F(SerialSession, SettingsReachTheKernelAndTheLabel) {
  struct Case {
    SerialSettings s;
    std::string label;
    bool cstopb, crtscts, xonxoff;
  };
  const Case cases[] = {
      {settings(9600, 8, "none", 1, "none"), "COM3 9600 8N1", false, false, false},
      {settings(19200, 7, "even", 1, "software"), "COM3 19200 7E1 XON/XOFF", false, false, true},
      {settings(115200, 8, "even", 2, "hardware"), "COM3 115200 8E2 RTS/CTS", true, true, false},
      {settings(50, 5, "odd", 2, "none"), "COM3 50 5O2", true, false, false},
      // Rates off the standard list go through the arbitrary-rate interface.
      {settings(250000, 6, "none", 1, "none"), "COM3 250000 6N1", false, false, false},
      {settings(4000000, 8, "none", 1, "none"), "COM3 4000000 8N1", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log = EventLog();
    start("COM3", c.s);
    ASSERT_TRUE(wait_connected());
    auto evs = log.events();
    ASSERT_EQ(std::get<ev::Connected>(evs.at(0)).label, c.label);
    const termios2 t = port_termios();
    EXPECT_EQ(t.c_ospeed, c.s.baudRate);
    EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    // The pty driver forces 8 data bits without parity whatever it is
    // asked for, so only the bits it keeps can be checked here.
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts);
    EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) != 0, c.xonxoff);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    // Raw: nothing translated, echoed or taken as a signal.
    EXPECT_EQ(t.c_iflag & ~static_cast<tcflag_t>(IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);
    ASSERT_TRUE(send(CmdClose{}));
    thread.join();
  }
}

TEST_F(SerialSession, RelaysBothWaysUnchangedAndDisconnects) {
  start();
  ASSERT_TRUE(wait_connected());
  // A typed CR is the single byte 13; nothing is added or translated.
  ASSERT_TRUE(type("show ver\r"));
  ASSERT_TRUE(type(std::string("\n\x03", 2)));
  EXPECT_EQ(pty.receive_until("\x03"), std::string("show ver\r\n\x03"));
  // NUL bytes from the device arrive; so do XON/XOFF bytes with no flow control.
  const char raw[] = "Switch>\0\r\n\x11\x13\xff end";
  const std::string device(raw, sizeof raw - 1);
  ASSERT_TRUE(pty.send(device));
  ASSERT_TRUE(log.wait_for_data("end"));
  EXPECT_EQ(log.data_text(), device);
  // A resize changes nothing and sends nothing.
  ASSERT_TRUE(send(CmdResize{200, 50}));
  EXPECT_EQ(pty.receive_for(300), "");
  EXPECT_FALSE(log.wait_closed(std::chrono::milliseconds(10)));

  ASSERT_TRUE(send(CmdClose{}));
  auto closed = log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  EXPECT_EQ(closed->bytes_in, device.size());
  EXPECT_EQ(closed->bytes_out, 11u);
  // Bytes sent after the reader was joined are never reported.
  ASSERT_TRUE(pty.send("late"));
  expect_closed_last();
  thread.join();
  // The port is free again as soon as the session has closed.
  log = EventLog();
  start();
  ASSERT_TRUE(wait_connected());
}

TEST_F(SerialSession, FarEndGoneClosesThePortSoon) {
  start();
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(pty.send("hi"));
  ASSERT_TRUE(log.wait_for_data("hi"));
  const auto pulled = Clock::now();
  pty.close_far_end();
  auto closed = log.wait_closed();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pulled);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Port closed");
  EXPECT_EQ(closed->bytes_in, 2u);
  EXPECT_EQ(closed->bytes_out, 0u);
  // About 250 ms by design (50 ms read limit, 200 ms command wait); the
  // bound here only catches a session that never looks.
  EXPECT_LT(took.count(), 3000) << took.count() << " ms";
  RecordProperty("port_closed_ms", static_cast<int>(took.count()));
  expect_closed_last();
}

TEST_F(SerialSession, EveryChannelSenderGoneIsADisconnect) {
  start();
  ASSERT_TRUE(wait_connected());
  tx.reset();
  auto closed = log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
}

TEST_F(SerialSession, PortsThatCannotBeOpenedCloseWithTheSystemsText) {
  // Another program holds the port with the advisory lock (the kernel's
  // exclusive bit does not stop root, which these tests run as).
  int holder = ::open(pty.port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  test::StoreDir files;
  std::filesystem::create_directory(files / "folder");
  test::write_bytes(files / "file", "not a port");
  dev.link("COM7", files / "folder");
  dev.link("COM8", "/dev/null");  // a device whose driver refuses every line setting
  dev.link("COM9", files / "file");

  struct Case {
    std::string port;
    std::string error;
  };
  const auto open_error = [](std::string_view port, std::string_view error) {
    return serial_open_error_text(port, error);
  };
  const Case cases[] = {
      {"COM3", open_error("COM3", "Device or resource busy")},
      {"COM12", open_error("COM12", "No such file or directory")},
      {"COM7", open_error("COM7", "Is a directory")},
      {"COM8", open_error("COM8", "Inappropriate ioctl for device")},
      {"COM9", open_error("COM9", "Inappropriate ioctl for device")},
      {"", open_error("", "Is a directory")},
      {" ", open_error(" ", "No such file or directory")},
      {"../null", open_error("../null", "the name leads out of " + dev.root().string())},
      {"pts/../../null", open_error("pts/../../null", "the name leads out of " + dev.root().string())},
      {std::string("COM3\0x", 6), open_error(std::string("COM3\0x", 6), "the name holds a NUL character")},
      {std::string(10000, 'C'), open_error(std::string(10000, 'C'), "File name too long")},
      {"COM\xff\xfe", open_error("COM\xff\xfe", "No such file or directory")},
      {"/nonexistent/ttyUSB0", open_error("/nonexistent/ttyUSB0", "No such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port.substr(0, 40));
    log = EventLog();
    start(c.port);
    auto closed = log.wait_closed();
    thread.join();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, c.error);
    EXPECT_EQ(closed->bytes_in, 0u);
    EXPECT_EQ(closed->bytes_out, 0u);
    EXPECT_EQ(log.events().size(), 1u) << "nothing but Closed";
  }
  ::close(holder);
  // A name beginning with "/" is used unchanged.
  log = EventLog();
  start(pty.port_path());
  ASSERT_TRUE(wait_connected());
  EXPECT_EQ(std::get<ev::Connected>(log.events().at(0)).label, pty.port_path() + " 9600 8N1");
}

TEST_F(SerialSession, InvalidSettingsCloseBeforeThePortIsTouched) {
  start("COM3", settings(10, 8, "mark", 1, "none"));
  auto closed = log.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Baud rate must be from 50 to 4,000,000.");
  EXPECT_EQ(log.events().size(), 1u);
  thread.join();
  // The port was never held.
  log = EventLog();
  start();
  ASSERT_TRUE(wait_connected());
}

TEST_F(SerialSession, AWriteThatCannotProgressEndsTheSessionAndStillCounts) {
  struct Case {
    std::string name;
    SerialSettings s;
  };
  const Case cases[] = {
      {"far end sent XOFF", settings(9600, 8, "none", 1, "software")},
      {"far end stopped reading until the buffer filled", serial_settings_default()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PtyPair far;
    dev.link("COM" + std::to_string(&c - cases + 20), far.port_path());
    log = EventLog();
    start("COM" + std::to_string(&c - cases + 20), c.s);
    ASSERT_TRUE(wait_connected());
    if (c.s.flowControl == "software") {
      ASSERT_TRUE(far.send("\x13"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      // Fill the line towards the far end, which reads nothing, to the last
      // byte: the kernel keeps moving data along for a moment, so fill
      // until a write finds no room right away.
      int filler = ::open(far.port_path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
      ASSERT_GE(filler, 0);
      for (bool wrote = true; wrote;) {
        wrote = false;
        for (std::size_t size = 4096; size > 0; size /= 2)
          while (::write(filler, std::string(size, 'x').data(), size) > 0) wrote = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::close(filler);
    }
    ASSERT_TRUE(type("hello"));
    auto closed = log.wait_closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "Port write failed (unplugged?)");
    EXPECT_EQ(closed->bytes_out, 5u);
    thread.join();
  }
}

// The serial branch of console_connect and the running-session commands.
class SerialCommands : public SerialSession {
 protected:
  test::StoreDir store;
  std::shared_ptr<Console> console = test::make_test_console(store.path());
  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>(console);

  test::CallOutcome call(std::string name, json args, std::optional<std::string> window = std::string("console")) {
    auto out = test::invoke(host, std::move(name), std::move(args), std::move(window));
    EXPECT_TRUE(out.replied);
    return out;
  }
};

TEST_F(SerialCommands, ConnectStartsTheSessionAndTheCommandsReachIt) {
  auto out = call("console_connect",
                  {{"req", {{"kind", "serial"},
                            {"comPort", "COM3"},
                            {"deviceId", "sw1"},
                            {"serial", {115200, 8, "none", 1, "hardware"}}}}});
  ASSERT_TRUE(out.ok) << out.error;
  const auto id = out.value.get<std::uint32_t>();
  ASSERT_TRUE(host->wait_for([&](const auto& all) {
    for (const auto& p : test::payloads_of(all, id))
      if (p["type"] == "connected") return true;
    return false;
  }));
  EXPECT_EQ(host->payloads(id).at(0), json({{"id", id}, {"label", "COM3 115200 8N1 RTS/CTS"}, {"type", "connected"}}));
  {
    std::lock_guard lock(console->sessions_mutex);
    ASSERT_EQ(console->sessions.count(id), 1u);
    EXPECT_EQ(console->sessions.at(id).kind, "serial");
    EXPECT_EQ(console->sessions.at(id).label, "COM3");
  }
  auto entries = read_audit(console->audit->path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].action, "connect");
  EXPECT_EQ(entries[0].kind, "serial");
  EXPECT_EQ(entries[0].target, "COM3");
  EXPECT_EQ(entries[0].note, "device sw1");

  EXPECT_TRUE(call("console_send", {{"id", id}, {"data", "conf t\r"}}).ok);
  EXPECT_EQ(pty.receive_until("\r"), "conf t\r");
  ASSERT_TRUE(pty.send("Switch(config)#"));
  ASSERT_TRUE(host->wait_for_data(id, "Switch(config)#"));
  EXPECT_TRUE(call("console_resize", {{"id", id}, {"cols", 10}, {"rows", 10}}).ok);
  EXPECT_TRUE(call("console_disconnect", {{"id", id}}).ok);
  auto closed = host->wait_closed(id);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, json({{"bytes_in", 15}, {"bytes_out", 7}, {"id", id}, {"reason", "Disconnected"}, {"type", "closed"}}));
  entries = read_audit(console->audit->path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].action, "disconnect");
  EXPECT_EQ(entries[1].target, "COM3");
  EXPECT_EQ(call("console_send", {{"id", id}, {"data", "x"}}).error, "Not connected.");
}

TEST_F(SerialCommands, DefaultsBlankPortsAndRefusals) {
  // No settings: the default; a blank port is used as sent, and fails to open.
  auto out = call("console_connect", {{"req", {{"kind", "serial"}, {"comPort", " "}}}});
  ASSERT_TRUE(out.ok) << out.error;
  auto closed = host->wait_closed(out.value.get<std::uint32_t>());
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], serial_open_error_text(" ", "No such file or directory"));
  EXPECT_EQ(host->payloads(out.value.get<std::uint32_t>()).size(), 1u);

  out = call("console_connect", {{"req", {{"kind", "serial"}, {"comPort", "COM3"}}}});
  ASSERT_TRUE(out.ok) << out.error;
  const auto id = out.value.get<std::uint32_t>();
  ASSERT_TRUE(host->wait_for_data(id, "") && host->wait_for([&](const auto& all) {
    return !test::payloads_of(all, id).empty();
  }));
  EXPECT_EQ(host->payloads(id).at(0)["label"], "COM3 9600 8N1");
  call("console_disconnect", {{"id", id}});
  ASSERT_TRUE(host->wait_closed(id));

  // Settings of the wrong types are the reader's error; nothing starts.
  out = call("console_connect", {{"req", {{"kind", "serial"}, {"comPort", "COM3"}, {"serial", {{"baudRate", "fast"}}}}}});
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.error.starts_with("invalid args `req` for command `console_connect`: ")) << out.error;
  out = call("console_connect", {{"req", {{"kind", "serial"}, {"comPort", "COM3"}}}}, "main");
  EXPECT_EQ(out.error, "not allowed from this window");
  std::lock_guard lock(console->sessions_mutex);
  EXPECT_TRUE(console->sessions.empty());
}

}  // namespace
}  // namespace orv
