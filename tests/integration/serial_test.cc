// The serial session against real pseudo-terminal pairs: the test holds the
// far end, the session opens the port side through the test build's /dev
// root. Settings as the kernel holds them, data both ways, the endings, the
// ports that cannot be opened (other processes holding them included, on a
// busy machine too), virtual ports made by socat (with a program behind
// them too) and how a refused port is left, how a program killed in the
// middle of a session leaves the port, the writes that cannot progress and
// those that progress slowly, at a model of a UART's driver and on a pty
// read slowly or held; what many sessions leave behind; then the same
// session driven through console_connect and the running-session
// commands, with a page that stalls.
#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "console-core/audit.h"
#include "console-core/serial.h"
#include "tests/support/device_fixtures.h"
#include "tests/support/recording_host.h"
#include "tests/support/session_events.h"
#include "tests/support/uart_double.h"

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

// Printable bytes that never repeat within a few KiB, so that a lost or
// doubled block shows.
std::string pattern(std::size_t size) {
  std::string out;
  out.reserve(size + 64);
  for (std::size_t n = 0; out.size() < size; ++n) out += "line " + std::to_string(n) + " interface Gi0/1\n";
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// Reads a pty's far end at a set pace on a thread of its own, like a device
// that takes its input slowly: each step reads `chunk` bytes (none: a
// pause) and then sleeps `period`, again and again for `lasts`; the last
// step goes on until the end.
class PacedFarEnd {
 public:
  struct Step {
    std::size_t chunk;
    std::chrono::milliseconds period;
    std::chrono::milliseconds lasts{0};
  };
  PacedFarEnd(int fd, std::size_t chunk, std::chrono::milliseconds period) : PacedFarEnd(fd, {{chunk, period}}) {}
  PacedFarEnd(int fd, std::vector<Step> steps)
      : thread_([this, fd, steps = std::move(steps)] {
          auto step = steps.begin();
          auto step_ends = Clock::now() + step->lasts;
          std::vector<char> buf;
          while (!stop_) {
            if (std::next(step) != steps.end() && Clock::now() >= step_ends) {
              ++step;
              step_ends = Clock::now() + step->lasts;
            }
            buf.resize(std::max<std::size_t>(step->chunk, 1));
            ssize_t n = step->chunk == 0 ? 0 : ::read(fd, buf.data(), step->chunk);
            if (n > 0) {
              std::lock_guard lock(mu_);
              got_.append(buf.data(), static_cast<std::size_t>(n));
            }
            // A pause is slept in short naps, so that stop() is quick.
            for (auto left = step->period; left.count() > 0 && !stop_; left -= std::chrono::milliseconds(20))
              std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
            if (step->period.count() == 0 && n <= 0) {
              pollfd p{fd, POLLIN, 0};
              ::poll(&p, 1, 20);
            }
          }
        }) {}
  ~PacedFarEnd() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  std::string got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string got_;
  std::thread thread_;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A program of its own that holds the port: one that opens it and takes no
// lock (`cat`), or one that stands behind a lock file (`sleep`).
class OtherProgram {
 public:
  explicit OtherProgram(std::vector<std::string> argv) : argv_(std::move(argv)) {
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the test's own: a pty master it inherited would make it
      // that line's device.
      ::close_range(3, ~0u, 0);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~OtherProgram() { end(); }
  pid_t pid() const { return pid_; }
  // Whether the program has `path` open now.
  bool has_open(const std::string& path) const { return test::process_has_open(pid_, path); }
  // Ends and reaps it: a lock file then names a process that is gone.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
};

// A UUCP lock file's text: the process id as ten characters and a line feed.
std::string lock_text(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

// Whether a program of another user can open `line` now: 0, or the error it
// got. The kernel's exclusive mode refuses everyone but root, and these
// tests may run as root, so the opener leaves root first.
int another_users_open(const std::string& line) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
    const int fd = ::open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ::_exit(fd < 0 ? errno : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SerialSession : public ::testing::Test {
 protected:
  test::DevRoot dev;
  test::ScopedEnv dev_env{"ORV_TEST_DEV_ROOT", dev.root().string()};
  // Lock files go to a folder of the test's own, not the machine's.
  test::StoreDir locks;
  test::ScopedEnv lock_env{"ORV_TEST_LOCK_DIR", locks.path().string()};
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

// Fills the line from the port towards a far end that reads nothing, to the
// last byte: the kernel keeps moving data along for a moment, so it fills
// until a write finds no room right away.
void fill_towards_far_end(const std::string& port) {
  int filler = ::open(port.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  for (bool wrote = true; wrote;) {
    wrote = false;
    for (std::size_t size = 4096; size > 0; size /= 2)
      while (::write(filler, std::string(size, 'x').data(), size) > 0) wrote = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(filler);
}

// A pty shows no pending output, so how long it has taken nothing says
// nothing about its far end: a device behind socat that sent XOFF, or that
// reads slowly, is still there. The write waits for as long as the far end
// is there (its master open); it fails once the far end hangs up, and a
// Disconnect still ends it at once.
TEST_F(SerialSession, AWriteIntoAPtyThatTakesNothingWaitsForItsFarEnd) {
  enum class Then { Disconnect, HangUp, Resume };
  struct Case {
    std::string name;
    bool xoff;  // else the line towards the far end is full
    Then then;
  };
  const Case cases[] = {
      {"XOFF, then Disconnect", true, Then::Disconnect},
      {"XOFF, then the far end hangs up", true, Then::HangUp},
      {"XOFF, then XON", true, Then::Resume},
      {"far end stopped reading, then Disconnect", false, Then::Disconnect},
      {"far end stopped reading, then hangs up", false, Then::HangUp},
      {"far end stopped reading, then reads again", false, Then::Resume},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PtyPair far;
    const std::string name = "COM" + std::to_string(&c - cases + 20);
    dev.link(name, far.port_path());
    log = EventLog();
    start(name, c.xoff ? settings(9600, 8, "none", 1, "software") : serial_settings_default());
    ASSERT_TRUE(wait_connected());
    if (c.xoff) {
      ASSERT_TRUE(far.send("\x13"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      fill_towards_far_end(far.port_path());
    }
    ASSERT_TRUE(type("hello"));
    // Longer than any progress timer a UART's write allows.
    EXPECT_FALSE(log.wait_closed(std::chrono::milliseconds(2500))) << log.wait_closed()->reason;

    const auto asked = Clock::now();
    switch (c.then) {
      case Then::Disconnect:
        ASSERT_TRUE(send(CmdClose{}));
        break;
      case Then::HangUp:
        far.close_far_end();
        break;
      case Then::Resume: {
        if (c.xoff) {
          ASSERT_TRUE(far.send("\x11"));
          EXPECT_EQ(far.receive_until("hello"), "hello");
        } else {
          const std::string got = far.receive_until("hello");
          EXPECT_TRUE(got.ends_with("hello")) << got.size() << " bytes";
        }
        EXPECT_FALSE(log.wait_closed(std::chrono::milliseconds(100))) << log.wait_closed()->reason;
        ASSERT_TRUE(send(CmdClose{}));
        break;
      }
    }
    auto closed = log.wait_closed();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, c.then == Then::HangUp ? "Port write failed (unplugged?)" : "Disconnected");
    EXPECT_EQ(closed->bytes_out, 5u);
    // About 100 ms by design (one write wait, the reader's read time-out);
    // the bound only catches a session that sits out the stalled write.
    if (c.then != Then::Resume) {
      EXPECT_LT(took.count(), 3000) << took.count() << " ms";
    }
    thread.join();
  }
}

// A paste bigger than what a pty holds (about 15 KiB), into a far end that
// reads at a device's pace: room comes back only a few KiB at a time, once
// the far end has read that much, so the write sees none for many seconds
// while the line is fine. Every byte arrives and the session stays up; a
// Disconnect, afterwards or in the middle of the paste, ends it at once.
TEST_F(SerialSession, APasteIntoALineReadSlowlyOrInBurstsArrivesWhole) {
  using ms = std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::vector<PacedFarEnd::Step> steps;  // whole pastes: the last one drains the rest quickly
    bool disconnect_midway;
  };
  const Case cases[] = {
      {"read at 100 B/s", {{10, ms(100), ms(6000)}, {4096, ms(0)}}, false},
      {"read in bursts with 5 s pauses", {{0, ms(5000), ms(1)}, {4096, ms(5000), ms(1)}, {4096, ms(0)}}, false},
      {"read at 100 B/s, Disconnect midway", {{10, ms(100)}}, true},
  };
  const std::string paste = pattern(20u << 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PtyPair far;
    const std::string name = "COM" + std::to_string(&c - cases + 30);
    dev.link(name, far.port_path());
    log = EventLog();
    start(name);
    ASSERT_TRUE(wait_connected());
    ASSERT_TRUE(type(paste));
    PacedFarEnd reader(far.far_end(), c.steps);
    if (c.disconnect_midway) {
      EXPECT_FALSE(log.wait_closed(ms(3000))) << log.wait_closed()->reason;
    } else {
      ASSERT_TRUE(eventually([&] { return reader.count() >= paste.size() || log.wait_closed(ms(0)); }, ms(30000)));
      EXPECT_FALSE(log.wait_closed(ms(0))) << log.wait_closed()->reason;
    }

    const auto asked = Clock::now();
    ASSERT_TRUE(send(CmdClose{}));
    auto closed = log.wait_closed();
    const auto took = std::chrono::duration_cast<ms>(Clock::now() - asked);
    reader.stop();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "Disconnected");
    EXPECT_EQ(closed->bytes_out, paste.size());
    // About 100 ms by design (one write wait, the reader's read time-out);
    // the bound only catches a session that sits out the write.
    EXPECT_LT(took.count(), 3000) << took.count() << " ms";
    if (c.disconnect_midway)
      EXPECT_TRUE(paste.starts_with(reader.got()) && reader.count() < paste.size()) << reader.count() << " bytes";
    else
      EXPECT_TRUE(reader.got() == paste) << reader.count() << " of " << paste.size() << " bytes arrived";
    thread.join();
  }
}

// The write loop at the platform seam, on a model of a UART's driver: it
// buffers 4096 bytes, drains them at the line's rate and reports room to
// poll only below 256 pending bytes, so a paste bigger than the buffer
// waits seconds for a poll that a slow line never answers in time.
TEST(SerialWrite, APasteIntoADriverDrainingAtTheLineRateArrivesWhole) {
  constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::string name;
    std::uint32_t baud;
    std::size_t paste;
    std::size_t line_stops_after;  // bytes sent before CTS drops for good
  };
  const Case cases[] = {
      {"64 KiB at 9600 baud", 9600, 64u << 10, kNever},
      {"64 KiB at 115200 baud", 115200, 64u << 10, kNever},
      // One character takes 200 ms here, longer than the write time-out.
      {"5000 bytes at 50 baud", 50, 5000, kNever},
      {"CTS low from the start", 9600, 64u << 10, 0},
      {"CTS drops after 10000 bytes", 115200, 64u << 10, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::UartDouble uart(c.baud, test::UartDouble::Time::Simulated);
    uart.hold_after(c.line_stops_after);
    const auto paste = bytes_of(pattern(c.paste));
    auto written = write_through(uart, paste, {}, serial_write_idle_limit(c.baud));
    const double seconds = std::chrono::duration<double>(uart.elapsed()).count();
    const double line_seconds = static_cast<double>(c.paste) * 10 / c.baud;
    if (c.line_stops_after == kNever) {
      ASSERT_TRUE(written) << written.error();
      // The write ends when the driver holds the last of it, one buffer's
      // worth of line time before the line has sent it all.
      const double buffer_seconds = static_cast<double>(test::UartDouble::kBuffer) * 10 / c.baud;
      EXPECT_GE(seconds, line_seconds - buffer_seconds - 0.01);
      EXPECT_LE(seconds, line_seconds);
      uart.drain();
      EXPECT_EQ(uart.sent(), paste.size());
      EXPECT_TRUE(uart.taken() == paste) << "the device got other bytes than the paste";
    } else {
      EXPECT_FALSE(written);
      // The driver took a buffer beyond what the line sent; the write gave
      // up within two waits of the line stopping.
      EXPECT_EQ(uart.taken().size(), c.line_stops_after + test::UartDouble::kBuffer);
      const double stopped = static_cast<double>(c.line_stops_after) * 10 / c.baud;
      EXPECT_GE(seconds, stopped + 0.05);
      EXPECT_LE(seconds, stopped + 0.1 + 0.001);
    }
  }

  // A stop asked for ends a write in progress before its next wait.
  test::UartDouble uart(9600, test::UartDouble::Time::Simulated);
  const auto paste = bytes_of(pattern(64u << 10));
  auto written = write_through(uart, paste, [&] { return uart.elapsed() >= std::chrono::seconds(1); });
  EXPECT_FALSE(written);
  EXPECT_LE(uart.elapsed(), std::chrono::milliseconds(1050));
  EXPECT_LT(uart.taken().size(), paste.size() / 4);
}

TEST_F(SerialSession, APasteOutlastsAFarEndThatReadsSlowly) {
  start();
  ASSERT_TRUE(wait_connected());
  // About 20 KB/s: the pty's buffers fill, and room comes back a little at
  // a time without poll saying so.
  PacedFarEnd far(pty.far_end(), 512, std::chrono::milliseconds(25));
  const std::string paste = pattern(64u << 10);
  ASSERT_TRUE(type(paste));
  ASSERT_TRUE(eventually([&] { return far.count() >= paste.size() || log.wait_closed(std::chrono::milliseconds(0)); }));
  EXPECT_FALSE(log.wait_closed(std::chrono::milliseconds(0))) << log.wait_closed()->reason;
  far.stop();
  EXPECT_TRUE(far.got() == paste) << far.count() << " of " << paste.size() << " bytes arrived";
}

TEST_F(SerialSession, DisconnectEndsALongWriteAndDiscardsWhatIsPending) {
  start();
  ASSERT_TRUE(wait_connected());
  // A line that takes about 2.5 MB/s: a 64 MiB paste would take 25 s.
  PacedFarEnd far(pty.far_end(), 64u << 10, std::chrono::milliseconds(25));
  const std::size_t paste = 64u << 20;
  ASSERT_TRUE(send(CmdData{std::vector<std::uint8_t>(paste, 'x')}));
  ASSERT_TRUE(eventually([&] { return far.count() > (256u << 10); }));
  const auto asked = Clock::now();
  ASSERT_TRUE(send(CmdClose{}));
  auto closed = log.wait_closed();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "Disconnected");
  EXPECT_EQ(closed->bytes_out, paste);
  // About 50 ms by design (one write wait, the reader's read time-out); the
  // bound only catches a session that sits out the write.
  EXPECT_LT(took.count(), 3000) << took.count() << " ms";
  RecordProperty("disconnect_during_write_ms", static_cast<int>(took.count()));
  far.stop();
  // What the port had taken but not sent was thrown away, not delivered.
  const std::size_t delivered = far.count();
  const std::string rest = pty.receive_for(200);
  // Only what the far end's own read buffer already held is left to read.
  EXPECT_LT(rest.size(), 4096u) << "after " << delivered << " bytes";
  EXPECT_LT(delivered + rest.size(), paste / 4);
  expect_closed_last();
}

// On a busy machine too, with processes that hold tens of thousands of
// descriptors between them.
TEST_F(SerialSession, APortAnotherProcessHoldsIsRefusedUntilItLetsGo) {
  test::BusyProcess browser(20000), database(20000);
  ASSERT_GT(browser.descriptors() + database.descriptors(), 30000u);
  const std::filesystem::path device = pty.port_path();  // /dev/pts/N
  const std::string own_lock = "LCK.." + device.filename().string();
  std::string flat = device.string().substr(5);
  std::replace(flat.begin(), flat.end(), '/', '_');
  const auto write_lock = [&](const std::string& name, pid_t pid) { test::write_bytes(locks / name, lock_text(pid)); };
  const auto sleeper = [] { return std::make_shared<OtherProgram>(std::vector<std::string>{"sleep", "60"}); };
  struct Case {
    std::string name;
    std::function<std::shared_ptr<void>()> hold;  // ends the holder when let go
  };
  const Case cases[] = {
      {"a program that has it open and takes no lock",
       [&] {
         auto cat = std::make_shared<OtherProgram>(std::vector<std::string>{"cat", device.string()});
         EXPECT_TRUE(eventually([&] { return cat->has_open(device.string()); }));
         return cat;
       }},
      {"a program with 200 descriptors open, the port its last",
       [&] { return std::make_shared<test::BusyProcess>(200, device.string()); }},
      // More than any other process, the port its last: however a search
      // orders the processes by what they hold, this one comes last.
      {"a program with more descriptors open than any other, the port its last",
       [&] {
         auto holder = std::make_shared<test::BusyProcess>(60000, device.string());
         EXPECT_GT(holder->descriptors(), browser.descriptors());
         return holder;
       }},
      {"a live program's lock file",
       [&] {
         auto holder = sleeper();
         write_lock(own_lock, holder->pid());
         return holder;
       }},
      {"a live program's lock file under the path's name",
       [&] {
         auto holder = sleeper();
         write_lock("LCK.." + flat, holder->pid());
         return holder;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = c.hold();
    log = EventLog();
    start();
    ASSERT_TRUE(log.wait_for([](const EventLog::Events& evs) { return !evs.empty(); }));
    EXPECT_FALSE(connected(log.events())) << "opened while another program holds it";
    tx.reset();
    thread.join();
    auto closed = log.wait_closed(std::chrono::milliseconds(0));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, serial_open_error_text("COM3", "Device or resource busy"));
    EXPECT_EQ(closed->bytes_in, 0u);
    EXPECT_EQ(closed->bytes_out, 0u);
    EXPECT_EQ(log.events().size(), 1u) << "nothing but Closed";
    // Once the other program is gone (its lock file left behind, stale),
    // the port opens, under a lock file of this process.
    holder.reset();
    log = EventLog();
    start();
    ASSERT_TRUE(wait_connected());
    EXPECT_EQ(test::read_bytes(locks / own_lock), lock_text(::getpid()));
    EXPECT_FALSE(std::filesystem::exists(locks / ("LCK.." + flat)));
    ASSERT_TRUE(send(CmdClose{}));
    ASSERT_TRUE(log.wait_closed());
    thread.join();
    EXPECT_EQ(test::folder_listing(locks.path()), "") << "the lock file is removed with the port";
  }
}

// A virtual port made by socat: socat holds the line's master, which makes
// it the port's device, and holds the line itself too. The port opens, and
// bytes cross to the pair's other end. A second program that has the line
// open is still a user of the port and is refused. Neither a refused
// connect nor a session's end changes what another user's program can do
// with the port: it opens it as before (or is refused as before, when the
// second program holds the line exclusively).
TEST_F(SerialSession, AVirtualPortFromSocatOpensAndARefusalLeavesItAsFound) {
  const auto make_pair = [&](const std::string& name) {
    auto pair = std::make_unique<test::SocatPair>();
    EXPECT_FALSE(pair->a().empty()) << "socat made no pair";
    // The other user needs the line's permission, not its exclusive mode.
    if (::getuid() == 0) {
      EXPECT_EQ(::chmod(pair->a().c_str(), 0666), 0);
    }
    dev.link(name, pair->link_a());
    return pair;
  };
  const auto connect = [&](const std::string& name) {
    log = EventLog();
    start(name);
    EXPECT_TRUE(log.wait_for([](const EventLog::Events& evs) { return !evs.empty(); }));
    return connected(log.events());
  };
  const auto end_session = [&] {
    tx.reset();
    thread.join();
  };

  auto pair = make_pair("COM5");
  ASSERT_FALSE(pair->a().empty());
  ASSERT_EQ(another_users_open(pair->a()), 0);
  ASSERT_TRUE(connect("COM5")) << log.wait_closed()->reason;
  const int b = ::open(pair->b().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(type("show ver\r"));
  EXPECT_EQ(test::receive_until(b, "\r"), "show ver\r");
  ASSERT_EQ(::write(b, "Switch#", 7), 7);
  EXPECT_TRUE(log.wait_for_data("Switch#"));
  ::close(b);
  end_session();
  EXPECT_EQ(another_users_open(pair->a()), 0) << "the session's end left the port exclusive";

  struct Case {
    std::string name;
    std::string holds;  // a Python program given the line
  };
  const Case cases[] = {
      {"a second program on the line",
       "import os, sys, time\n"
       "os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
       "time.sleep(60)\n"},
      // A terminal emulator: the master of a pty of its own, not of this one.
      {"a program with a pty of its own and this line",
       "import os, sys, time\n"
       "master, line = os.openpty()\n"
       "os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
       "time.sleep(60)\n"},
      {"a second program that holds the line exclusively",
       "import fcntl, os, sys, termios, time\n"
       "fcntl.ioctl(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK), termios.TIOCEXCL)\n"
       "time.sleep(60)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "COM" + std::to_string(&c - cases + 50);
    auto line = make_pair(name);
    ASSERT_FALSE(line->a().empty());
    OtherProgram holder({"python3", "-c", c.holds, line->a()});
    ASSERT_TRUE(eventually([&] { return holder.has_open(line->a()); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past its last call
    const int held = another_users_open(line->a());
    EXPECT_FALSE(connect(name)) << "opened while a second program has the line open";
    end_session();
    auto closed = log.wait_closed(std::chrono::milliseconds(0));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, serial_open_error_text(name, "Device or resource busy"));
    EXPECT_EQ(another_users_open(line->a()), held) << "the refused connect changed the port";
    holder.end();
    const int left = another_users_open(line->a());
    ASSERT_TRUE(connect(name)) << log.wait_closed()->reason;
    end_session();
    EXPECT_EQ(another_users_open(line->a()), left) << "the session changed the port";
  }
}

// A virtual port with a program behind it (socat's exec: shape, a device
// simulator or a bridge): socat holds the pty's master and its line, and
// the program it started holds socat's own descriptor on the line,
// inherited. Together they are the port's device: the port opens and bytes
// cross both ways. A program that has the line open through a descriptor
// of its own is another user of the port and is refused: one started on
// its own beside socat's program, or a terminal's shell, whose parent
// holds the line's master but not the shell's descriptor.
TEST_F(SerialSession, AVirtualPortWithAProgramBehindItOpensAndAnotherProgramIsStillRefused) {
  test::StoreDir files;
  struct Port {
    std::vector<std::shared_ptr<void>> holders;
    std::string line;
  };
  const auto behind_socat = [] {
    auto socat = std::make_shared<test::SocatProgram>("/bin/sh");
    EXPECT_FALSE(socat->a().empty()) << "socat started no program";
    return socat;
  };
  const auto on_its_own = [](const std::string& line) {
    auto cat = std::make_shared<OtherProgram>(std::vector<std::string>{"cat", line});
    EXPECT_TRUE(eventually([&] { return cat->has_open(line); }));
    return cat;
  };
  struct Case {
    std::string name;
    std::function<Port()> make;
    bool opens;
  };
  const Case cases[] = {
      {"socat's program alone", [&] {
         auto socat = behind_socat();
         return Port{{socat}, socat->a()};
       },
       true},
      {"socat's program and a cat started on its own", [&] {
         auto socat = behind_socat();
         // Ended first, before socat hangs the line up under it.
         auto cat = on_its_own(socat->a());
         return Port{{cat, socat}, socat->a()};
       },
       false},
      {"a terminal's line with its shell on it", [&] {
         const auto named = files / "terminal";
         auto terminal = std::make_shared<OtherProgram>(std::vector<std::string>{
             "python3", "-c",
             "import os, sys, time\n"
             "master, line = os.openpty()\n"
             "name, parent = os.ttyname(line), os.getpid()\n"
             "ready, done = os.pipe()\n"
             "if os.fork() == 0:\n"
             "    os.close(master)\n"
             "    os.close(done)\n"
             "    while os.getppid() == parent: time.sleep(0.05)\n"
             "    os._exit(0)\n"
             "os.close(done)\n"
             "os.read(ready, 1)\n"
             "os.close(line)\n"
             "open(sys.argv[1] + '.part', 'w').write(name)\n"
             "os.rename(sys.argv[1] + '.part', sys.argv[1])\n"
             "time.sleep(60)\n",
             named.string()});
         EXPECT_TRUE(eventually([&] { return std::filesystem::exists(named); }));
         return Port{{terminal}, test::read_bytes(named)};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Port port = c.make();
    ASSERT_FALSE(port.line.empty());
    const std::string name = "COM" + std::to_string(&c - cases + 60);
    dev.link(name, port.line);
    log = EventLog();
    start(name);
    ASSERT_TRUE(log.wait_for([](const EventLog::Events& evs) { return !evs.empty(); }));
    if (!c.opens) {
      EXPECT_FALSE(connected(log.events())) << "opened while another program has the line open";
      EXPECT_EQ(log.wait_closed()->reason, serial_open_error_text(name, "Device or resource busy"));
      thread.join();
      continue;
    }
    ASSERT_TRUE(connected(log.events())) << log.wait_closed()->reason;
    ASSERT_TRUE(type("echo $((6 * 7)) from the device\n"));
    EXPECT_TRUE(log.wait_for_data("42 from the device\n")) << log.data_text();
    ASSERT_TRUE(send(CmdClose{}));
    EXPECT_EQ(log.wait_closed()->reason, "Disconnected");
    thread.join();
  }
}

// A copy of the program killed in the middle of a session (SIGKILL: nothing
// of its own runs at its end) leaves the port as it was found, with no
// exclusive mode left on a line whose far end keeps it open: another
// user's program opens it as before, and the next connect opens it.
TEST_F(SerialSession, AProgramKilledMidSessionLeavesThePortAsFound) {
  struct Case {
    std::string name;
    std::function<std::pair<std::shared_ptr<void>, std::string>()> make;  // what keeps the line, and the line
  };
  const Case cases[] = {
      {"a socat pair's line", [] {
         auto pair = std::make_shared<test::SocatPair>();
         return std::pair<std::shared_ptr<void>, std::string>(pair, pair->a());
       }},
      {"a socat line with a program behind it", [] {
         auto socat = std::make_shared<test::SocatProgram>("/bin/sh");
         return std::pair<std::shared_ptr<void>, std::string>(socat, socat->a());
       }},
      {"a pty whose far end the test holds", [] {
         auto pty = std::make_shared<test::PtyPair>();
         return std::pair<std::shared_ptr<void>, std::string>(pty, pty->port_path());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [far_end, line] = c.make();
    ASSERT_FALSE(line.empty());
    // The other user needs the line's permission, not its exclusive mode.
    if (::getuid() == 0) {
      ASSERT_EQ(::chmod(line.c_str(), 0666), 0);
    }
    ASSERT_EQ(another_users_open(line), 0);
    const std::string name = "COM" + std::to_string(&c - cases + 70);
    dev.link(name, line);

    test::StoreDir data;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {ORV_SERIAL_COPY, data.path().string(), name};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t copy = -1;
    ASSERT_EQ(::posix_spawn(&copy, argv[0], &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    const std::string said = test::receive_until(out[0], "\n", 20000);
    ::close(out[0]);
    EXPECT_EQ(said, "connected\n");
    EXPECT_TRUE(test::process_has_open(copy, line)) << "the copy does not hold the port";

    ASSERT_EQ(::kill(copy, SIGKILL), 0);
    ASSERT_EQ(::waitpid(copy, nullptr, 0), copy);
    EXPECT_EQ(another_users_open(line), 0) << "the killed program left the port exclusive";
    log = EventLog();
    start(name);
    ASSERT_TRUE(wait_connected()) << log.wait_closed()->reason;
    ASSERT_TRUE(send(CmdClose{}));
    ASSERT_TRUE(log.wait_closed());
    thread.join();
    EXPECT_EQ(test::folder_listing(locks.path()), "") << "the killed program's lock file was not cleared";
  }
}

// A lock file that names this process, which no session of this process
// holds, was left by an earlier process with the same id (after a crash,
// say, in a container whose ids start again): it is stale. One that a
// session of this process holds is not: a second session is refused and
// the first keeps its lock file.
TEST_F(SerialSession, ALockFileNamingThisProcessIsStaleUnlessOneOfItsSessionsHoldsThePort) {
  const std::string own_lock = "LCK.." + std::filesystem::path(pty.port_path()).filename().string();
  test::write_bytes(locks / own_lock, lock_text(::getpid()));
  start();
  ASSERT_TRUE(log.wait_for([](const EventLog::Events& evs) { return !evs.empty(); }));
  ASSERT_TRUE(connected(log.events())) << log.wait_closed()->reason;
  EXPECT_EQ(test::read_bytes(locks / own_lock), lock_text(::getpid()));

  EventLog second;
  auto [inbox, sender] = make_session_inbox(kUnboundedQueue);
  std::thread other(run_serial_session,
                    SerialSessionArgs{std::move(inbox), "COM3", serial_settings_default(), second.sink(), nullptr});
  auto refused = second.wait_closed();
  other.join();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, serial_open_error_text("COM3", "Device or resource busy"));
  EXPECT_EQ(test::folder_listing(locks.path()), own_lock);
  EXPECT_EQ(test::read_bytes(locks / own_lock), lock_text(::getpid()));

  ASSERT_TRUE(type("still here"));
  EXPECT_EQ(pty.receive_until("here"), "still here");
  ASSERT_TRUE(send(CmdClose{}));
  ASSERT_TRUE(log.wait_closed());
  thread.join();
  EXPECT_EQ(test::folder_listing(locks.path()), "");
}

std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Every way a session ends lets go of all it took: its descriptors, its
// threads, its lock file and the port's exclusive mode. The sessions end by
// Disconnect, by the far end hanging up, and by a refusal after the port
// was opened (another program has the line open).
TEST_F(SerialSession, ManySessionsLeaveNothingBehind) {
  test::PtyPair held;
  OtherProgram holder({"cat", held.port_path()});
  ASSERT_TRUE(eventually([&] { return holder.has_open(held.port_path()); }));
  dev.link("HELD", held.port_path());
  const std::size_t files = entries_of("/proc/self/fd");
  const std::size_t threads = entries_of("/proc/self/task");
  enum class Ending { Disconnect, HangUp, Refused };
  for (int i = 0; i < 150; ++i) {
    const auto ending = static_cast<Ending>(i % 3);
    SCOPED_TRACE(i);
    log = EventLog();
    std::optional<test::PtyPair> line;
    if (ending == Ending::HangUp) {
      line.emplace();
      std::filesystem::remove(dev.root() / "LINE");
      dev.link("LINE", line->port_path());
    }
    start(ending == Ending::Disconnect ? "COM3" : ending == Ending::HangUp ? "LINE" : "HELD");
    if (ending == Ending::Disconnect) {
      ASSERT_TRUE(wait_connected());
      ASSERT_TRUE(type("x"));
      ASSERT_EQ(pty.receive_until("x"), "x");
      ASSERT_TRUE(send(CmdClose{}));
    } else if (ending == Ending::HangUp) {
      ASSERT_TRUE(wait_connected());
      line->close_far_end();
    }
    auto closed = log.wait_closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, ending == Ending::Disconnect ? "Disconnected"
                              : ending == Ending::HangUp   ? "Port closed"
                                                           : serial_open_error_text("HELD", "Device or resource busy"));
    tx.reset();
    thread.join();
  }
  EXPECT_EQ(entries_of("/proc/self/fd"), files);
  EXPECT_EQ(entries_of("/proc/self/task"), threads);
  EXPECT_EQ(test::folder_listing(locks.path()), "");
  int exclusive = -1;
  const int fd = ::open(held.port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
  ::close(fd);
  EXPECT_EQ(exclusive, 0) << "the refusals left the line exclusive";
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
  EXPECT_TRUE(wait_for_posted_audit(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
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
  EXPECT_TRUE(wait_for_posted_audit(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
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

// A console host whose page can stall: the sessions get its gate, and it
// keeps what the page was sent (the data decoded) in order.
class StallingHost final : public ConsoleHost {
 public:
  explicit StallingHost(std::shared_ptr<Console> console) : console_(std::move(console)) {}
  std::shared_ptr<Console> console() const override { return console_; }
  void emit_to(std::string_view, std::string_view, std::string payload) const override {
    auto p = json::parse(payload);
    std::lock_guard lock(mu_);
    if (p["type"] == "data")
      page_ += test::base64_decode(p["b64"].get<std::string>());
    else
      others_.push_back(std::move(p));
  }
  Result<void> open_with_system(std::string_view) const override { return {}; }
  FlowGateHandle flow_gate(std::string_view) const override { return gate; }

  std::size_t page_size() const {
    std::lock_guard lock(mu_);
    return page_.size();
  }
  std::string page() const {
    std::lock_guard lock(mu_);
    return page_;
  }
  bool saw(std::string_view type) const {
    std::lock_guard lock(mu_);
    for (const auto& p : others_)
      if (p["type"] == type) return true;
    return false;
  }

  const FlowGateHandle gate = std::make_shared<FlowGate>();

 private:
  std::shared_ptr<Console> console_;
  mutable std::mutex mu_;
  mutable std::string page_;
  mutable std::vector<json> others_;
};

std::string whole_file(const std::filesystem::path& path) {
  std::string out(std::filesystem::file_size(path), '\0');
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  return out;
}

// The far end writes `bytes` without waiting; gives how much the pty took
// before it stopped taking any for `quiet`.
std::size_t offer(int far, const std::string& bytes, std::chrono::milliseconds quiet) {
  std::size_t sent = 0;
  auto last = Clock::now();
  while (sent < bytes.size() && Clock::now() - last < quiet) {
    ssize_t n = ::write(far, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 1u << 16));
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      last = Clock::now();
    } else {
      pollfd p{far, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }
  return sent;
}

// A page that stops consuming while a device floods its port. A line
// without flow control cannot hold the device: the session goes on reading
// into the session log and into the page's own queue, and only past that
// queue's bound is the page's copy skipped, with one line saying how much.
// With flow control the line holds the device and nothing is read.
TEST_F(SerialSession, APageThatFallsBehindLosesNothingTheDeviceSent) {
  struct Case {
    std::string flow;
    bool line_holds_device;
  };
  const Case cases[] = {{"none", false}, {"hardware", true}, {"software", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flow);
    test::StoreDir store;
    auto console = test::make_test_console(store.path());
    auto host = std::make_shared<StallingHost>(console);
    test::PtyPair far;
    dev.link("COM" + c.flow, far.port_path());
    host->gate->close();  // the page is over its budget before anything is read
    auto out = test::invoke(host, "console_connect",
                            {{"req", {{"kind", "serial"}, {"comPort", "COM" + c.flow},
                                      {"serial", {9600, 8, "none", 1, c.flow}}}}});
    ASSERT_TRUE(out.ok) << out.error;
    const auto id = out.value.get<std::uint32_t>();
    ASSERT_TRUE(eventually([&] { return host->saw("connected"); }));
    auto logging = test::invoke(host, "console_log_start", {{"id", id}, {"label", "flood"}});
    ASSERT_TRUE(logging.ok) << logging.error;
    const std::filesystem::path log_file = logging.value.get<std::string>();
    const auto logged = [&] {
      std::error_code ec;
      auto size = std::filesystem::file_size(log_file, ec);
      return ec ? 0 : static_cast<std::size_t>(size);
    };

    // Plain lines with LF ends: the session log holds them unchanged.
    const std::size_t beyond = 8u << 20;
    static const std::string flood = pattern(kSerialPageQueueBytes + beyond);
    const std::size_t taken = offer(far.far_end(), flood, std::chrono::milliseconds(c.line_holds_device ? 300 : 3000));
    const std::string tail = "Switch#";
    if (!c.line_holds_device) {
      // The device's whole output reached the log while the page stalled.
      ASSERT_EQ(taken, flood.size());
      ASSERT_TRUE(eventually([&] { return logged() == flood.size(); })) << logged();
      EXPECT_EQ(host->page_size(), 0u);
      host->gate->open();
      // The page catches up on its queue, then the device's next output
      // comes straight through.
      const std::string caught_up = flood.substr(0, kSerialPageQueueBytes) + serial_skipped_notice(beyond);
      ASSERT_TRUE(eventually([&] { return host->page_size() >= caught_up.size(); })) << host->page_size();
      ASSERT_TRUE(far.send(tail));
      const std::string expected = caught_up + tail;
      ASSERT_TRUE(eventually([&] { return host->page_size() >= expected.size(); })) << host->page_size();
      const std::string page = host->page();
      EXPECT_EQ(page.size(), expected.size());
      EXPECT_TRUE(page == expected) << "the page got other bytes than the queue's first 64 MiB, one notice, the tail";
      EXPECT_EQ(serial_skipped_notice(beyond), "\r\n\x1b[90m[8,388,608 bytes not shown here: the terminal fell behind]\x1b[0m\r\n");
      ASSERT_TRUE(eventually([&] { return logged() == flood.size() + tail.size(); }));
      EXPECT_TRUE(whole_file(log_file) == flood + tail) << "the log lost or changed bytes";
    } else {
      // Nothing was read: the bytes wait in the kernel, and the device is
      // held once its buffers are full.
      EXPECT_LT(taken, flood.size());
      EXPECT_EQ(logged(), 0u);
      EXPECT_EQ(host->page_size(), 0u);
      host->gate->open();
      ASSERT_TRUE(eventually([&] { return host->page_size() == taken; })) << host->page_size() << " of " << taken;
      EXPECT_TRUE(host->page() == flood.substr(0, taken));
      ASSERT_TRUE(eventually([&] { return logged() == taken; }));
    }
    EXPECT_TRUE(test::invoke(host, "console_disconnect", {{"id", id}}).ok);
    ASSERT_TRUE(eventually([&] { return host->saw("closed"); }));
  }
}

}  // namespace
}  // namespace orv
