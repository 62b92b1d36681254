// Linux serial ports through termios directly. The serial-port library is
// not used here: it cannot take a pseudo-terminal (its open insists on modem
// lines a pty does not have), and it offers neither an exclusive open nor
// rates outside the standard list, which the settings allow up to 4,000,000.
#include "platform/serial_port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/device_roots.h"
#include "platform/linux/serial_claim.h"

namespace orv {

namespace {

std::string system_text(int error) { return std::strerror(error); }

template <class T>
Result<T> fail_with(int error) {
  return Result<T>::fail(system_text(error));
}

// Waits for `events` on `fd` for at most `limit`; an interrupted wait counts
// as a wait that saw nothing.
int wait_for(int fd, short events, std::chrono::milliseconds limit, short* revents) {
  pollfd p{fd, events, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (r < 0 && errno == EINTR) r = 0;
  *revents = p.revents;
  return r;
}

// The real tty behind a write.
class FdWriter final : public TtyWriter {
 public:
  FdWriter(int fd, bool counts_pending) : fd_(fd), counts_pending_(counts_pending) {}
  long write(const std::uint8_t* bytes, std::size_t size, int& error) override {
    ssize_t n = ::write(fd_, bytes, size);
    if (n < 0) error = errno;
    return n;
  }
  int wait_for_room(std::chrono::milliseconds limit, int& error) override {
    short revents = 0;
    int r = wait_for(fd_, POLLOUT, limit, &revents);
    if (r < 0) {
      error = errno;
      return -1;
    }
    // The far end is gone (a pty's master closed, an adapter pulled out).
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
      error = EIO;
      return -1;
    }
    return r;
  }
  std::optional<std::size_t> pending() override {
    if (!counts_pending_) return std::nullopt;
    int n = 0;
    if (::ioctl(fd_, TIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }
  Clock::time_point now() override { return Clock::now(); }

 private:
  int fd_;
  bool counts_pending_;
};

// What holds the port for this program while any handle to it lives: the
// advisory lock (on the open file, which this descriptor keeps open), the
// UUCP lock file and, on a real adapter, the kernel's exclusive mode. When
// the last handle goes the exclusive mode is put back as it was found, in
// case a privileged program has opened the adapter meanwhile and keeps it,
// and its mode, alive after we close it.
class PortClaim {
 public:
  explicit PortClaim(int fd) : fd_(fd) {}
  ~PortClaim() {
    if (took_exclusive_) (void)::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  void hold(std::shared_ptr<UucpLock> lock) { lock_ = std::move(lock); }
  Result<void> take_exclusive() {
    int was = 0;
    if (::ioctl(fd_, TIOCGEXCL, &was) != 0) was = 0;  // kernels before 3.8 cannot say
    if (::ioctl(fd_, TIOCEXCL) != 0) return fail_with<void>(errno);
    took_exclusive_ = was == 0;
    return {};
  }

 private:
  int fd_;
  bool took_exclusive_ = false;
  std::shared_ptr<UucpLock> lock_;  // goes after the descriptor: then another program may take the port
};

class LinuxSerialPort final : public SerialPort {
 public:
  LinuxSerialPort(int fd, std::shared_ptr<PortClaim> claim, bool counts_pending)
      : fd_(fd), claim_(std::move(claim)), counts_pending_(counts_pending) {}
  ~LinuxSerialPort() override { ::close(fd_); }
  void set_rate(std::uint32_t baud_rate) { idle_limit_ = serial_write_idle_limit(baud_rate); }

  Result<std::size_t> read(std::span<std::uint8_t> buf, bool wait) override {
    // What is buffered is taken at once; only an empty line waits.
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail_with<std::size_t>(errno);
    if (!wait && n < 0) return std::size_t{0};
    short revents = 0;
    int r = wait_for(fd_, POLLIN, wait ? kSerialReadTimeout : std::chrono::milliseconds(0), &revents);
    if (r < 0) return fail_with<std::size_t>(errno);
    if (r == 0) return std::size_t{0};
    n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return std::size_t{0};
    if (n < 0) return fail_with<std::size_t>(errno);
    // A tty reads 0 bytes after a hang-up: the line is gone.
    if (revents & (POLLHUP | POLLERR)) return fail_with<std::size_t>(EIO);
    return std::size_t{0};
  }

  Result<void> write_all(std::span<const std::uint8_t> bytes, const SerialWriteStop& stop) override {
    FdWriter tty(fd_, counts_pending_);
    return write_through(tty, bytes, stop, idle_limit_);
  }

  void discard_output() override { (void)::ioctl(fd_, TCFLSH, TCOFLUSH); }

  Result<std::unique_ptr<SerialPort>> clone() const override {
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail_with<std::unique_ptr<SerialPort>>(errno);
    auto port = std::make_unique<LinuxSerialPort>(fd, claim_, counts_pending_);
    port->idle_limit_ = idle_limit_;
    return std::unique_ptr<SerialPort>(std::move(port));
  }

 private:
  int fd_;
  std::shared_ptr<PortClaim> claim_;  // goes after the descriptor
  bool counts_pending_;
  std::chrono::milliseconds idle_limit_ = kSerialWriteTimeout;
};

tcflag_t size_flag(std::uint8_t data_bits) {
  switch (data_bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// Raw mode with the session's line settings; the rate always through the
// kernel's arbitrary-rate interface, so every rate the settings allow can
// be asked for and the driver decides.
void apply_line(termios2& t, const SerialLine& line) {
  t.c_iflag = 0;  // NUL bytes, CR and breaks come through as received
  if (line.flow == SerialFlow::Software) t.c_iflag |= IXON | IXOFF;
  t.c_oflag = 0;  // written unchanged
  t.c_lflag = 0;
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  t.c_cflag |= CREAD | CLOCAL | BOTHER | size_flag(line.data_bits);
  if (line.parity != SerialParity::None) t.c_cflag |= PARENB;
  if (line.parity == SerialParity::Odd) t.c_cflag |= PARODD;
  if (line.stop_bits == 2) t.c_cflag |= CSTOPB;
  if (line.flow == SerialFlow::Hardware) t.c_cflag |= CRTSCTS;
  t.c_ispeed = line.baud_rate;
  t.c_ospeed = line.baud_rate;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  t.c_cc[VSTART] = kSerialXon;
  t.c_cc[VSTOP] = kSerialXoff;
}

// Opening a tty raises DTR and RTS; put them where the settings want them.
// A line without modem lines (a pseudo-terminal) refuses these calls, which
// is fine: there is nothing to lower.
void set_modem_lines(int fd, SerialFlow flow) {
  int dtr = TIOCM_DTR;
  (void)::ioctl(fd, TIOCMBIC, &dtr);
  int rts = TIOCM_RTS;
  (void)::ioctl(fd, flow == SerialFlow::Hardware ? TIOCMBIS : TIOCMBIC, &rts);
}

// The device node's own path (/dev/ttyUSB0 for a link in /dev/serial/by-id),
// as lock files and other processes' descriptors name it.
std::optional<std::filesystem::path> resolved_device(const std::string& path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

}  // namespace

std::chrono::milliseconds serial_write_idle_limit(std::uint32_t baud_rate) {
  // Up to 12 bits a character: start, 8 data, parity, 2 stop.
  const std::uint64_t two_characters_ms = baud_rate == 0 ? 0 : (2ull * 12 * 1000 + baud_rate - 1) / baud_rate;
  return std::max(kSerialWriteTimeout, std::chrono::milliseconds(two_characters_ms));
}

Result<void> write_through(TtyWriter& tty, std::span<const std::uint8_t> bytes, const SerialWriteStop& stop,
                           std::chrono::milliseconds idle_limit) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  auto last_progress = tty.now();
  std::optional<std::size_t> seen = tty.pending();
  while (left > 0) {
    int error = 0;
    long n = tty.write(p, left, error);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      last_progress = tty.now();
      seen = tty.pending();
      continue;
    }
    if (n < 0 && error == EINTR) continue;
    if (n < 0 && error != EAGAIN) return fail_with<void>(error);
    // Full, or held by flow control. Poll says "room" only once the driver
    // is nearly empty, so a driver that drains slowly but steadily must not
    // count as stuck: what it sent since the last look is progress too.
    if (stop && stop()) return Result<void>::fail("the write was stopped");
    const auto now_pending = tty.pending();
    if (now_pending) {
      if (seen && *now_pending < *seen) last_progress = tty.now();
      seen = now_pending;
    }
    // A driver that holds what it refuses to take shows it pending, and is
    // stuck once that stops going down. One that shows nothing pending
    // keeps it where it cannot be seen (a pty, in its far end's buffer,
    // which frees room only a few KiB at a time however slowly its reader
    // reads): its time says nothing, and it fails only when the far end
    // goes (a hang-up, from the wait or the write).
    const bool progress_shows = now_pending && *now_pending > 0;
    auto wait = kSerialWriteTimeout;
    if (progress_shows) {
      const auto idle = tty.now() - last_progress;
      if (idle >= idle_limit) return Result<void>::fail("the port made no progress for the write time-out");
      // At most the write time-out at a time, so that `stop` is asked often.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(idle_limit - idle));
    }
    if (tty.wait_for_room(wait, error) < 0 && error != EINTR) return fail_with<void>(error);
  }
  return {};
}

Result<std::string> serial_device_path(std::string_view name) {
  using R = Result<std::string>;
  if (name.find('\0') != std::string_view::npos) return R::fail("the name holds a NUL character");
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::filesystem::path relative{std::string(name)};
  for (const auto& step : relative)
    if (step == "..") return R::fail("the name leads out of " + dev_root().string());
  return (dev_root() / relative).string();
}

Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& path, const SerialLine& line) {
  using R = Result<std::unique_ptr<SerialPort>>;
  // A program that holds the port's lock file may not have it open right
  // now: refuse before opening, since opening a tty raises its modem lines.
  const auto device = resolved_device(path);
  struct stat node {};
  const bool lockable = device && ::stat(device->c_str(), &node) == 0 && S_ISCHR(node.st_mode);
  if (lockable)
    if (auto free = check_uucp_locks(*device); !free) return R::fail(free.error());

  // Non-blocking from the start: a line without carrier must not hold up the
  // open, and every read and write waits through poll with its own limit.
  const int claim_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (claim_fd < 0) return fail_with<std::unique_ptr<SerialPort>>(errno);
  // From here every refusal closes the port through the claim, which puts
  // back what the open changed.
  auto claim = std::make_shared<PortClaim>(claim_fd);
  struct stat st {};
  if (::fstat(claim_fd, &st) != 0) return fail_with<std::unique_ptr<SerialPort>>(errno);
  const int fd = ::fcntl(claim_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail_with<std::unique_ptr<SerialPort>>(errno);
  const bool pty_line = S_ISCHR(st.st_mode) && pty_line_index(st.st_rdev).has_value();
  // A pty line's driver keeps no output of its own: what it has taken
  // waits in its far end's buffer, and TIOCOUTQ always reads 0.
  auto port = std::make_unique<LinuxSerialPort>(fd, claim, /*counts_pending=*/!pty_line);

  if (!S_ISCHR(st.st_mode)) return fail_with<std::unique_ptr<SerialPort>>(ENOTTY);
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return fail_with<std::unique_ptr<SerialPort>>(errno);
  // Each claim covers holders the others miss, and none outlives this
  // program however it ends: the advisory lock holds against root and
  // against a second session of this program, and goes with the last
  // descriptor; the UUCP lock file is the one other terminal programs take
  // and check, and names a process that is gone once this one is; on a real
  // adapter TIOCEXCL makes the kernel refuse later opens by anyone but
  // root, and the adapter's last close clears it; and a program that took
  // none of them but has the port open already shows in /proc.
  //
  // A pty line is not given TIOCEXCL: its master keeps the line open for as
  // long as the master is open, so the mode would outlive a program that
  // did not end by itself (killed, crashed) and shut every other user out
  // of the line until its far side is restarted.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return fail_with<std::unique_ptr<SerialPort>>(errno == EWOULDBLOCK ? EBUSY : errno);
  if (lockable) {
    auto lock = take_uucp_lock(*device);
    if (!lock) return R::fail(lock.error());
    claim->hold(std::move(*lock));
  }
  if (!pty_line)
    if (auto exclusive = claim->take_exclusive(); !exclusive) return R::fail(exclusive.error());
  if (search_other_holders(st).found) return fail_with<std::unique_ptr<SerialPort>>(EBUSY);

  apply_line(t, line);
  if (::ioctl(fd, TCSETS2, &t) != 0) return fail_with<std::unique_ptr<SerialPort>>(errno);
  set_modem_lines(fd, line.flow);
  port->set_rate(line.baud_rate);
  return R(std::unique_ptr<SerialPort>(std::move(port)));
}

}  // namespace orv
