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

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/device_roots.h"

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

class LinuxSerialPort final : public SerialPort {
 public:
  explicit LinuxSerialPort(int fd) : fd_(fd) {}
  ~LinuxSerialPort() override { ::close(fd_); }

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // What is buffered is taken at once; only an empty line waits.
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail_with<std::size_t>(errno);
    short revents = 0;
    int r = wait_for(fd_, POLLIN, kSerialReadTimeout, &revents);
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

  Result<void> write_all(std::span<const std::uint8_t> bytes, bool wait) override {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n > 0) {
        p += n;
        left -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return fail_with<void>(errno);
      // Full, or held by flow control: wait for room, but not for long.
      if (!wait) return Result<void>::fail("the port accepts nothing now");
      short revents = 0;
      int r = wait_for(fd_, POLLOUT, kSerialWriteTimeout, &revents);
      if (r < 0) return fail_with<void>(errno);
      if (r == 0) return Result<void>::fail("the port accepted nothing for 50 ms");
    }
    return {};
  }

  Result<std::unique_ptr<SerialPort>> clone() const override {
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail_with<std::unique_ptr<SerialPort>>(errno);
    return std::unique_ptr<SerialPort>(std::make_unique<LinuxSerialPort>(fd));
  }

 private:
  int fd_;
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

}  // namespace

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
  // Non-blocking from the start: a line without carrier must not hold up the
  // open, and every read and write waits through poll with its own limit.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail_with<std::unique_ptr<SerialPort>>(errno);
  auto port = std::make_unique<LinuxSerialPort>(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_with<std::unique_ptr<SerialPort>>(errno);
  if (!S_ISCHR(st.st_mode)) return fail_with<std::unique_ptr<SerialPort>>(ENOTTY);
  // Two locks, because each covers openers the other misses: TIOCEXCL makes
  // the kernel refuse later opens by anyone but root; the advisory lock is
  // the one other terminal programs take and check, and it holds against
  // root too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return fail_with<std::unique_ptr<SerialPort>>(errno == EWOULDBLOCK ? EBUSY : errno);
  if (::ioctl(fd, TIOCEXCL) != 0) return fail_with<std::unique_ptr<SerialPort>>(errno);

  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return fail_with<std::unique_ptr<SerialPort>>(errno);
  apply_line(t, line);
  if (::ioctl(fd, TCSETS2, &t) != 0) return fail_with<std::unique_ptr<SerialPort>>(errno);
  set_modem_lines(fd, line.flow);
  return R(std::unique_ptr<SerialPort>(std::move(port)));
}

}  // namespace orv
