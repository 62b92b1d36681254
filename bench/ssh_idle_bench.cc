// Cost of idle SSH sessions: 100 sessions open at once to a local sshd,
// each at its shell prompt. Reported: resident memory per session and the
// CPU the whole process uses while they sit idle for 10 seconds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "console-core/ssh.h"
#include "tests/support/sshd_server.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSessions = 100;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void BM_IdleSessions(benchmark::State& state) {
  orv::test::TempDir dir;
  orv::test::SshdServer server;
  auto known_hosts = std::make_shared<orv::KnownHosts>();
  known_hosts->path = dir.path() / "known_hosts.json";

  // Warm up the runtime and the library so that one-off allocations are
  // not counted as per-session cost.
  struct Open {
    std::optional<orv::SessionSender> sender;
  };
  std::atomic<int> connected{0};
  std::atomic<int> closed{0};
  auto start = [&](Open& o) {
    orv::SshSessionArgs args;
    args.host = "127.0.0.1";
    args.username = orv::test::ensure_test_user().name;
    args.auth = orv::ssh_auth::Password{orv::test::ensure_test_user().password};
    args.port = server.port();
    args.known_hosts = known_hosts;
    auto [inbox, sender] = orv::make_session_inbox();
    o.sender.emplace(std::move(sender));
    args.commands = std::move(inbox);
    args.sink = std::make_shared<const std::function<void(orv::SessionEvent)>>([&](orv::SessionEvent e) {
      if (std::holds_alternative<orv::ev::Connected>(e)) ++connected;
      if (std::holds_alternative<orv::ev::Closed>(e)) ++closed;
    });
    orv::start_ssh_session(std::move(args));
  };
  auto wait = [](const std::atomic<int>& n, int want) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (n < want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return n >= want;
  };

  for (auto _ : state) {
    {
      Open warm;
      start(warm);
      wait(connected, 1);
      warm.sender->send(orv::CmdClose{});
      wait(closed, 1);
    }
    connected = 0;
    closed = 0;
    std::this_thread::sleep_for(1s);
    const long before = rss_kib();
    std::vector<Open> open(kSessions);
    for (auto& o : open) start(o);
    if (!wait(connected, kSessions)) state.SkipWithError("not every session reached its shell");
    std::this_thread::sleep_for(2s);  // prompts and window adjustments settle
    const long after = rss_kib();
    const double cpu0 = self_cpu();
    std::this_thread::sleep_for(10s);
    const double idle_cpu = self_cpu() - cpu0;
    state.counters["rss_KiB_per_session"] = static_cast<double>(after - before) / kSessions;
    state.counters["idle_cpu_ms_per_10s"] = idle_cpu * 1000;
    for (auto& o : open) o.sender->send(orv::CmdClose{});
    wait(closed, kSessions);
  }
}

BENCHMARK(BM_IdleSessions)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
