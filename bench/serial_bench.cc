// Serial benchmarks, each with its reference measured in the same run:
// - relay throughput over a pseudo-terminal pair: the far end writes as
//   fast as the pty takes it; serial_reader_loop reads the port side and
//   hands every chunk to the real event sink, which builds the "data"
//   payload for a host that only counts it. `cat` reading the same kind of
//   pty into /dev/null is the yardstick (target: at least 0.9 of its rate),
//   and both report the reader's CPU time per GiB;
// - console_connect to Connected on a pty (target: under 20 ms), beside
//   the bare open and configure of the same port and the search for other
//   holders that the open makes (lock files, every process's descriptors);
// - the open's search for other holders with 20,000 and 100,000
//   descriptors open in other processes, one of which holds the line,
//   beside `fuser` on the same line (target: the search never slower than
//   fuser, a ratio of at most 1; both find the holder), and the connect on
//   the same machine, refused there and to Connected on a free line;
// - console_ports on a fixture tree of 64 ports (target: under 20 ms),
//   beside one plain walk reading every file of that tree;
// - a 64 KiB paste at 9600 and 115200 baud through the write loop into a
//   model of a UART's driver (4096-byte buffer drained at the line's rate,
//   poll reporting room only below 256 pending bytes), until the last byte
//   has left: its time beside the line's own time for the same bytes
//   (target: a ratio near 1), and the writer's CPU time.
// Each runs several times and reports min, median and max.
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "console-core/serial.h"
#include "platform/linux/serial_claim.h"
#include "src/console/command_surface.h"
#include "src/console/connect.h"
#include "src/console/console_state.h"
#include "src/console/event_sink.h"
#include "src/console/host.h"
#include "tests/support/device_fixtures.h"
#include "tests/support/uart_double.h"

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kStreamBytes = 256u << 20;
constexpr int kRepetitions = 5;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double timeval_seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Records what would go to the page, and wakes whoever waits for an event.
class CountingHost final : public ConsoleHost {
 public:
  std::shared_ptr<Console> console() const override { return console_; }
  void emit_to(std::string_view, std::string_view, std::string payload) const override {
    payload_bytes += payload.size();
    std::lock_guard lock(mu_);
    if (payload.find("\"type\":\"connected\"") != std::string::npos) connected = true;
    if (payload.find("\"type\":\"closed\"") != std::string::npos) closed = true;
    cv_.notify_all();
  }
  Result<void> open_with_system(std::string_view) const override { return {}; }
  template <class Pred>
  bool wait(Pred pred) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), pred);
  }
  std::shared_ptr<Console> console_ = [] {
    auto c = std::make_shared<Console>();
    c->logs = std::make_shared<SessionLogs>();
    return c;
  }();
  mutable std::atomic<std::uint64_t> payload_bytes{0};
  mutable std::atomic<bool> connected{false};
  mutable std::atomic<bool> closed{false};

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// A pty whose far end this process writes; the port side is configured
// raw at the fastest rate the settings allow, as a session would.
struct Pty {
  int far = -1;
  std::string path;
  Pty() {
    int port = -1;
    char name[128];
    ::openpty(&far, &port, name, nullptr, nullptr);
    ::fcntl(far, F_SETFD, FD_CLOEXEC);
    path = name;
    SerialLine line;
    line.baud_rate = 4000000;
    { auto configured = open_serial_port(path, line); }
    // cat reads with blocking reads; a session's settings (no minimum, no
    // wait) would make its first empty read look like the end.
    termios t{};
    ::tcgetattr(port, &t);
    t.c_cc[VMIN] = 1;
    ::tcsetattr(port, TCSANOW, &t);
    ::close(port);
  }
  ~Pty() {
    if (far >= 0) ::close(far);
  }
  // Writes the stream; the writes block while the reader lags, so the time
  // they take is the reader's pace (less one pty buffer).
  void stream(const std::string& chunk) const {
    for (std::size_t sent = 0; sent < kStreamBytes; sent += chunk.size())
      for (std::size_t off = 0; off < chunk.size();) {
        ssize_t w = ::write(far, chunk.data() + off, chunk.size() - off);
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
      }
  }
};

const std::string& device_text() {
  static const std::string text = [] {
    std::string out;
    for (int n = 0; out.size() < (1u << 20); ++n)
      out += "\x1b[32mGi0/" + std::to_string(n % 48) + "\x1b[0m  up  up  in 12345678 pkts  out 87654321 pkts\r\n";
    out.resize(1u << 20);
    return out;
  }();
  return text;
}

struct Run {
  double seconds;
  double cpu_seconds;
};

Run run_cat() {
  Pty pty;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pty.far);  // or the line never hangs up and cat never ends
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("cat", "cat", pty.path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // cat has the port open
  auto start = Clock::now();
  pty.stream(device_text());
  const double s = seconds_since(start);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::close(pty.far);
  pty.far = -1;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {s, timeval_seconds(usage.ru_utime) + timeval_seconds(usage.ru_stime)};
}

Run run_relay(std::uint64_t* payload_bytes) {
  Pty pty;
  auto host = std::make_shared<CountingHost>();
  auto report = std::make_shared<SessionReport>(
      make_event_sink(host, "serial", "bench", host->console_->logs, nullptr, 1));
  auto port = open_serial_port(pty.path, SerialLine{4000000});
  if (!port) return {-1, 0};
  auto state = std::make_shared<SerialReaderState>();
  std::thread reader(serial_reader_loop, std::move(*port), state, report, nullptr, SerialFlow::None);
  clockid_t cpu_clock;
  pthread_getcpuclockid(reader.native_handle(), &cpu_clock);
  auto start = Clock::now();
  pty.stream(device_text());
  const double s = seconds_since(start);
  while (report->bytes_in.load() < kStreamBytes && seconds_since(start) < s + 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  timespec cpu{};
  clock_gettime(cpu_clock, &cpu);
  state->stop = true;
  reader.join();
  *payload_bytes = host->payload_bytes;
  if (report->bytes_in.load() != kStreamBytes) return {-1, 0};
  return {s, static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9};
}

void BM_SerialRelayVsCat(benchmark::State& state) {
  const double mib = static_cast<double>(kStreamBytes) / (1 << 20);
  const double gib = mib / 1024;
  for (auto _ : state) {
    Run cat = run_cat();
    std::uint64_t payload = 0;
    Run relay = run_relay(&payload);
    if (relay.seconds < 0) {
      state.SkipWithError("the relay lost bytes");
      return;
    }
    state.SetIterationTime(relay.seconds);
    state.counters["relay_MiB_per_s"] = mib / relay.seconds;
    state.counters["cat_MiB_per_s"] = mib / cat.seconds;
    state.counters["relay_to_cat"] = cat.seconds / relay.seconds;
    state.counters["relay_cpu_s_per_GiB"] = relay.cpu_seconds / gib;
    state.counters["cat_cpu_s_per_GiB"] = cat.cpu_seconds / gib;
    state.counters["payload_MiB"] = static_cast<double>(payload) / (1 << 20);
  }
}

struct ConnectOutcome {
  double seconds = -1;  // negative: no report came
  bool connected = false;
};

// console_connect's body up to the session's first report (Connected, or
// Closed when the port was refused), then the session closed again.
ConnectOutcome connect_once(const std::string& port) {
  auto host = std::make_shared<CountingHost>();
  host->console_->next_id = 1;
  ConnectReq req;
  req.kind = "serial";
  req.comPort = port;
  auto start = Clock::now();
  auto id = connect_session(host, host->console_, req);
  if (!id || !host->wait([&] { return host->connected || host->closed; })) return {};
  const ConnectOutcome outcome{seconds_since(start), host->connected};
  if (outcome.connected) {
    {
      std::lock_guard lock(host->console_->sessions_mutex);
      (void)host->console_->sessions.at(*id).tx.send(CmdClose{});
    }
    host->wait([&] { return host->closed.load(); });
  }
  return outcome;
}

// Negative when it did not connect.
double connect_to_connected(const std::string& port) {
  const ConnectOutcome outcome = connect_once(port);
  return outcome.connected ? outcome.seconds : -1;
}

// The port opened and set raw the way any terminal program does it, with
// no claim on it: the floor of a connect.
double bare_open(const std::string& port) {
  auto t0 = Clock::now();
  int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  ::close(fd);
  return seconds_since(t0);
}

struct stat device_of(const std::string& port) {
  struct stat st {};
  ::stat(port.c_str(), &st);
  return st;
}

void BM_ConnectToConnected(benchmark::State& state) {
  for (auto _ : state) {
    Pty pty;
    const double bare_s = bare_open(pty.path);
    // The part of the open that looks for other holders: the lock files and
    // every process's descriptors.
    auto t0 = Clock::now();
    (void)check_uucp_locks(pty.path);
    const HolderSearch search = search_other_holders(device_of(pty.path));
    const double claims_s = seconds_since(t0);
    const double s = connect_to_connected(pty.path);
    if (s < 0) {
      state.SkipWithError("no Connected");
      return;
    }
    state.SetIterationTime(s);
    state.counters["bare_open_ms"] = bare_s * 1000;
    state.counters["holder_search_ms"] = claims_s * 1000;
    state.counters["descriptors_looked_at"] = static_cast<double>(search.descriptors);
    state.counters["processes_looked_at"] = static_cast<double>(search.processes);
    state.counters["target_ms"] = 20;
  }
}

// fuser as its users run it: `fuser -s LINE`, the answer in its exit
// status. True when it found a process with the line open.
std::optional<bool> fuser_finds(const std::string& line) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "fuser", quiet = "-s", path = line;
  char* argv[] = {program.data(), quiet.data(), path.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "fuser", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  if (WEXITSTATUS(status) > 1) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

// `total` descriptors open in other processes (`each` in each: sockets,
// pipes, files and the like), made afresh, so that the first look at them
// is the kernel's first too; the last process made (the highest id, the
// last in /proc's order) also has `line` open as its last descriptor.
struct BusyMachine {
  std::vector<std::unique_ptr<test::BusyProcess>> processes;
  std::size_t opened = 0;
  BusyMachine(std::size_t total, std::size_t each, const std::string& line) {
    for (std::size_t left = total; left > 0;) {
      const std::size_t n = std::min(left, each);
      left -= n;
      processes.push_back(std::make_unique<test::BusyProcess>(n, left == 0 ? line : std::string()));
      opened += processes.back()->descriptors();
    }
  }
};

// The open's search for other holders on a busy machine, beside fuser:
// `range(0)` descriptors open in other processes, `range(1)` in each (a
// desktop's many, or one program's), one of which holds the line, so that
// nobody can answer before looking at every descriptor. The
// first look at a descriptor costs the kernel several times a later one,
// so each of the two is timed both ways, on processes made afresh for it
// (cold) and on the processes the other has just looked at (warm); the
// ratios are the search's time over fuser's. Both must find the holder.
// Then the connect on the same machine: refused on the held line, and to
// Connected on a free one. The load average is the machine's at the
// round's start: other builds and tests share it.
void BM_HolderSearchBesideFuser(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0));
  const auto each = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    double load[1] = {0};
    (void)::getloadavg(load, 1);
    Pty pty;
    const struct stat device = device_of(pty.path);
    HolderSearch cold_search, warm_search;
    double search_cold_s = 0, search_warm_s = 0, fuser_cold_s = 0, fuser_warm_s = 0;
    std::optional<bool> fuser_cold, fuser_warm;
    {
      BusyMachine busy(total, each, pty.path);
      if (busy.opened < total * 9 / 10) {
        state.SkipWithError("the busy processes could not open their descriptors");
        return;
      }
      auto t0 = Clock::now();
      cold_search = search_other_holders(device);
      search_cold_s = seconds_since(t0);
      t0 = Clock::now();
      fuser_warm = fuser_finds(pty.path);
      fuser_warm_s = seconds_since(t0);
    }
    BusyMachine busy(total, each, pty.path);
    auto t0 = Clock::now();
    fuser_cold = fuser_finds(pty.path);
    fuser_cold_s = seconds_since(t0);
    t0 = Clock::now();
    warm_search = search_other_holders(device);
    search_warm_s = seconds_since(t0);
    if (!fuser_cold || !fuser_warm) {
      state.SkipWithError("fuser did not run");
      return;
    }
    if (!cold_search.found || !warm_search.found || !*fuser_cold || !*fuser_warm) {
      state.SkipWithError("a holder was missed");
      return;
    }
    const ConnectOutcome refused = connect_once(pty.path);
    Pty free_line;
    const double connect_s = connect_to_connected(free_line.path);
    if (refused.seconds < 0 || refused.connected || connect_s < 0) {
      state.SkipWithError("the connect opened the held line or did not open the free one");
      return;
    }

    state.SetIterationTime(search_cold_s);
    state.counters["search_cold_ms"] = search_cold_s * 1000;
    state.counters["fuser_cold_ms"] = fuser_cold_s * 1000;
    state.counters["cold_to_fuser"] = search_cold_s / fuser_cold_s;
    state.counters["search_warm_ms"] = search_warm_s * 1000;
    state.counters["fuser_warm_ms"] = fuser_warm_s * 1000;
    state.counters["warm_to_fuser"] = search_warm_s / fuser_warm_s;
    state.counters["target_ratio"] = 1;
    state.counters["holders_found"] = 4;
    state.counters["descriptors_looked_at"] = static_cast<double>(warm_search.descriptors);
    state.counters["processes_looked_at"] = static_cast<double>(warm_search.processes);
    state.counters["connect_refused_ms"] = refused.seconds * 1000;
    state.counters["connect_free_ms"] = connect_s * 1000;
    state.counters["load_1min"] = load[0];
  }
}

// A sysfs tree of 64 ports: USB adapters of every vendor, some without a
// driver, PCI lines and virtual consoles.
const test::SysfsTree& tree_of_64() {
  static const auto* tree = [] {
    auto* t = new test::SysfsTree;
    const std::uint16_t vids[] = {0x0403, 0x067B, 0x10C4, 0x1A86, 0x2341};
    for (int i = 0; i < 48; ++i)
      t->add_usb({"ttyUSB" + std::to_string(i), vids[i % 5], static_cast<std::uint16_t>(0x6001 + i % 3),
                  i % 2 ? std::optional<std::string>("USB UART " + std::to_string(i)) : std::nullopt, i % 7 != 0,
                  "1-" + std::to_string(i + 1)});
    for (int i = 0; i < 8; ++i) t->add_platform("ttyAMA" + std::to_string(i));
    t->add_pci("ttyS4");
    for (int i = 0; i < 7; ++i) t->add_usb({"ttyACM" + std::to_string(i), 0x2341, 0x0043, "Uno", true, "2-" + std::to_string(i + 1)});
    for (int i = 0; i < 16; ++i) t->add_virtual("tty" + std::to_string(i));
    return t;
  }();
  return *tree;
}

void BM_ConsolePorts64(benchmark::State& state) {
  const auto& tree = tree_of_64();
  ::setenv("ORV_TEST_SYSFS_ROOT", tree.root().c_str(), 1);
  auto host = std::make_shared<CountingHost>();
  double walk_s = 0;
  std::size_t ports = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::size_t bytes = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(tree.root()); it != decltype(it)(); ++it)
      if (it->is_regular_file() && it->path().filename() != "product") bytes += std::filesystem::file_size(it->path());
    walk_s = seconds_since(t0);
    benchmark::DoNotOptimize(bytes);

    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> reply;
    Reply r{[](nlohmann::json) {}, [&](std::string e) {
              std::lock_guard l(mu);
              reply = "error: " + e;
              cv.notify_all();
            },
            [&](std::string j) {
              std::lock_guard l(mu);
              reply = std::move(j);
              cv.notify_all();
            }};
    auto start = Clock::now();
    console_invoke_handler(
        host, CommandCall{"console_ports", std::string("console"), std::string(kProgramOrigin), nlohmann::json::object(), r});
    std::unique_lock l(mu);
    cv.wait(l, [&] { return reply.has_value(); });
    state.SetIterationTime(seconds_since(start));
    ports = static_cast<std::size_t>(std::count(reply->begin(), reply->end(), '{')) ;
    state.counters["tree_walk_ms"] = walk_s * 1000;
    state.counters["target_ms"] = 20;
  }
  state.counters["objects_in_reply"] = static_cast<double>(ports);
}

// The paste as the page sends it: one Data command, written by the real
// write loop into the driver's model, which sleeps through its waits.
void BM_PasteAtLineRate(benchmark::State& state) {
  const auto baud = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::uint8_t> paste = [] {
    std::string text;
    for (int n = 0; text.size() < (64u << 10); ++n) text += "interface Gi1/0/" + std::to_string(n % 48) + "\n no shutdown\n";
    text.resize(64u << 10);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }();
  const double line_s = static_cast<double>(paste.size()) * 10 / baud;
  for (auto _ : state) {
    test::UartDouble uart(baud, test::UartDouble::Time::Real);
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    auto written = write_through(uart, paste, {}, serial_write_idle_limit(baud));
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    uart.drain();
    const double s = std::chrono::duration<double>(uart.elapsed()).count();
    if (!written || uart.taken() != paste) {
      state.SkipWithError("the paste did not arrive whole");
      return;
    }
    state.SetIterationTime(s);
    state.counters["line_s"] = line_s;
    state.counters["paste_to_line"] = s / line_s;
    state.counters["writer_cpu_ms"] = (static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) * 1e3 +
                                       static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e6);
  }
}

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

#define ORV_SERIAL_BENCH(fn)                                                                          \
  BENCHMARK(fn)                                                                                       \
      ->UseManualTime()                                                                               \
      ->Iterations(1)                                                                                 \
      ->Repetitions(kRepetitions)                                                                     \
      ->ComputeStatistics("min", min_of)                                                              \
      ->ComputeStatistics("max", max_of)                                                              \
      ->ReportAggregatesOnly(true)                                                                    \
      ->Unit(benchmark::kMillisecond)

ORV_SERIAL_BENCH(BM_SerialRelayVsCat);
ORV_SERIAL_BENCH(BM_ConnectToConnected);
// Eleven rounds: the ratio's worst round is the goal, on a shared machine.
ORV_SERIAL_BENCH(BM_HolderSearchBesideFuser)
    ->Args({20000, 10000})
    ->Args({20000, 20000})
    ->Args({100000, 10000})
    ->Args({100000, 20000})
    ->Repetitions(11);
ORV_SERIAL_BENCH(BM_ConsolePorts64);
ORV_SERIAL_BENCH(BM_PasteAtLineRate)->Arg(115200)->Arg(9600)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orv
