// The Telnet back end and the sink alone: a local server streams 256 MiB of
// terminal text; the Telnet session reads it, strips the protocol and hands
// every chunk to the real event sink, which builds the "data" payload
// (Base64 and JSON) for a host that only counts it, beside socat reading
// the same stream into /dev/null in the same round, with the 64 KiB buffer
// its users give it for a bulk copy (its default is 8 KiB). Five rounds,
// each socat then the relay; min, median and max of each figure. The relay
// through the real event path, into a real page, is page_delivery_bench.py.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "five_runs.h"
#include "stream_device.h"
#include "console-core/telnet.h"
#include "src/console/console_state.h"
#include "src/console/event_sink.h"
#include "src/console/host.h"

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kStreamBytes = 256u << 20;

// One MiB of what a busy device prints: interface tables with colour
// escapes and CR LF line ends. No byte 255, so nothing is Telnet protocol.
std::string terminal_text() {
  std::string out;
  int n = 0;
  while (out.size() < (1u << 20)) {
    out += "\x1b[32mGigabitEthernet0/" + std::to_string(n % 48) +
           "\x1b[0m    up      up     10.0." + std::to_string(n % 250) + ".1   " +
           "in 12345678 pkts  out 87654321 pkts  errors 0\r\n";
    ++n;
  }
  out.resize(1u << 20);
  return out;
}

// Counts what would go to the page; delivery itself is the framework's.
class CountingHost final : public ConsoleHost {
 public:
  std::shared_ptr<Console> console() const override { return console_; }
  void emit_to(std::string_view, std::string_view, std::string payload) const override {
    payload_bytes += payload.size();
    ++events;
  }
  Result<void> open_with_system(std::string_view) const override { return {}; }
  std::shared_ptr<Console> console_ = std::make_shared<Console>();
  mutable std::atomic<std::uint64_t> payload_bytes{0};
  mutable std::atomic<std::uint64_t> events{0};
};

struct RelayRun {
  double seconds = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t events = 0;
};

RelayRun run_relay(const std::string& chunk) {
  bench::StreamDevice server(chunk, kStreamBytes);
  auto host = std::make_shared<CountingHost>();
  host->console_->logs = std::make_shared<SessionLogs>();
  auto inner = make_event_sink(host, "telnet", "127.0.0.1", host->console_->logs, nullptr, 1);

  std::mutex mu;
  std::condition_variable cv;
  std::optional<ev::Closed> closed;
  auto sink = std::make_shared<const std::function<void(SessionEvent)>>([&, inner](SessionEvent e) {
    std::optional<ev::Closed> c;
    if (auto* p = std::get_if<ev::Closed>(&e)) c = *p;
    (*inner)(std::move(e));
    if (c) {
      std::lock_guard lock(mu);
      closed = c;
      cv.notify_all();
    }
  });
  auto [inbox, sender] = make_session_inbox();
  auto start = Clock::now();
  start_telnet_session(TelnetSessionArgs{"127.0.0.1", std::move(inbox), sink, server.port(), 100, 30, {}});
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return closed.has_value(); });
  RelayRun r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.bytes_in = closed->bytes_in;
  r.payload_bytes = host->payload_bytes;
  r.events = host->events;
  return r;
}

double run_socat(const std::string& chunk) {
  bench::StreamDevice server(chunk, kStreamBytes);
  const std::string address = "TCP:127.0.0.1:" + std::to_string(server.port());
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("socat", "socat", "-u", "-b", "65536", address.c_str(), "OPEN:/dev/null", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_TelnetRelayVsSocat(benchmark::State& state) {
  static const std::string chunk = terminal_text();
  const double mib = static_cast<double>(kStreamBytes) / (1 << 20);
  for (auto _ : state) {
    const double socat_s = run_socat(chunk);
    if (socat_s < 0) {
      state.SkipWithError("socat failed");
      return;
    }
    const RelayRun relay = run_relay(chunk);
    if (relay.bytes_in != kStreamBytes) {
      state.SkipWithError("the relay lost bytes");
      return;
    }
    state.SetIterationTime(relay.seconds);
    state.counters["relay_MiB_per_s"] = mib / relay.seconds;
    state.counters["socat_MiB_per_s"] = mib / socat_s;
    state.counters["relay_to_socat"] = socat_s / relay.seconds;
    state.counters["events"] = static_cast<double>(relay.events);
    state.counters["payload_MiB"] = static_cast<double>(relay.payload_bytes) / (1 << 20);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kStreamBytes) * state.iterations());
}
BENCHMARK(BM_TelnetRelayVsSocat)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench::five_runs);

// The receive parser and payload building alone, without the socket.
void BM_ParseAndBuildPayload(benchmark::State& state) {
  static const std::string chunk = terminal_text();
  TelnetReceiver rx(100, 30);
  std::size_t total = 0;
  for (auto _ : state) {
    for (std::size_t off = 0; off + 8192 <= chunk.size(); off += 8192) {
      std::vector<std::uint8_t> data, answers;
      data.reserve(8192);
      rx.feed(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()) + off, 8192), data, answers);
      auto payload = session_event_payload(1, ev::Data{std::move(data)});
      benchmark::DoNotOptimize(payload);
      total += 8192;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_ParseAndBuildPayload);

}  // namespace
}  // namespace orv
