// Terminal output throughput of an SSH session: the server's shell prints
// 256 MiB on its pty, through run_ssh_session into a sink that builds the
// page's event payload for every chunk, and, in the same iteration from
// the same server, through OpenSSH's own client on a pty (ssh -tt) into
// /dev/null. Reported: MB/s of both, their ratio, CPU seconds per GiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>

#include "five_runs.h"
#include "console-core/ssh.h"
#include "src/console/event_sink.h"
#include "tests/support/sshd_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBytes = 268435456;

double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

struct Fixture {
  orv::test::TempDir dir;
  std::filesystem::path key = dir.path() / "id_bench";
  std::unique_ptr<orv::test::SshdServer> server;

  explicit Fixture(const std::string& cipher) {
    orv::test::make_user_key(key, "ed25519");
    std::ifstream in(key.string() + ".pub");
    std::stringstream pub;
    pub << in.rdbuf();
    orv::test::SshdOptions options;
    options.authorized_keys = {pub.str()};
    options.config = {"Ciphers " + cipher};
    server = std::make_unique<orv::test::SshdServer>(options);
  }
};

Fixture& fixture(const std::string& cipher) {
  static std::map<std::string, std::unique_ptr<Fixture>> all;
  auto& f = all[cipher];
  if (!f) f = std::make_unique<Fixture>(cipher);
  return *f;
}

struct Outcome {
  double seconds = 0;
  double cpu = 0;
  std::uint64_t bytes = 0;
  std::string cipher;
  std::uint64_t chunks = 0;
  bool ended_well = false;  // ours: closed with "Session ended"; ssh: exit status 0
};

Outcome run_session(Fixture& f, const std::string& command) {
  struct Counts {
    std::atomic<std::uint64_t> data{0};
    std::atomic<std::uint64_t> payload{0};
    std::atomic<std::uint64_t> chunks{0};
    std::string cipher;
    std::string reason;
    std::promise<void> connected;
    std::promise<void> closed;
  };
  auto counts = std::make_shared<Counts>();
  auto sink = std::make_shared<const std::function<void(orv::SessionEvent)>>([counts](orv::SessionEvent e) {
    if (auto* d = std::get_if<orv::ev::Data>(&e)) {
      counts->data += d->data.size();
      ++counts->chunks;
    }
    if (auto* a = std::get_if<orv::ev::Algorithms>(&e)) counts->cipher = a->cipher;
    if (std::holds_alternative<orv::ev::Connected>(e)) counts->connected.set_value();
    // What the page would receive for this report.
    counts->payload += orv::session_event_payload(7, e).size();
    if (auto* c = std::get_if<orv::ev::Closed>(&e)) {
      counts->reason = c->reason;
      counts->closed.set_value();
    }
  });
  orv::SshSessionArgs args;
  args.host = "127.0.0.1";
  args.username = orv::test::ensure_test_user().name;
  args.auth = orv::ssh_auth::Key{f.key.string(), std::nullopt};
  args.port = f.server->port();
  args.known_hosts = std::make_shared<orv::KnownHosts>();
  args.known_hosts->path = f.dir.path() / "known_hosts.json";
  auto [inbox, sender] = orv::make_session_inbox();
  args.commands = std::move(inbox);
  args.sink = sink;

  const double cpu0 = self_cpu();
  const auto t0 = Clock::now();
  orv::start_ssh_session(std::move(args));
  counts->connected.get_future().wait();
  const std::string line = command + "; exit\n";
  sender.send(orv::CmdData{std::vector<std::uint8_t>(line.begin(), line.end())});
  counts->closed.get_future().wait();
  const auto t1 = Clock::now();
  const double cpu1 = self_cpu();
  return {std::chrono::duration<double>(t1 - t0).count(), cpu1 - cpu0, counts->data.load(), counts->cipher,
          counts->chunks.load(), counts->reason == "Session ended"};
}

Outcome run_openssh(Fixture& f, const std::string& cipher, const std::string& command) {
  std::vector<std::string> argv = {"/usr/bin/ssh", "-tt", "-q", "-i", f.key.string(), "-o", "BatchMode=yes",
                                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                   "-o", "Ciphers=" + cipher, "-p", std::to_string(f.server->port()),
                                   orv::test::ensure_test_user().name + "@127.0.0.1", command};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Its terminal output is counted here, through a pipe, as ours is.
  int out[2];
  if (pipe(out) != 0) return {};
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(null_fd, 2);
    close(out[0]);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::uint64_t received = 0;
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = read(out[0], buf.data(), buf.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    received += static_cast<std::uint64_t>(n);
  }
  close(out[0]);
  int status = 0;
  rusage r{};
  wait4(pid, &status, 0, &r);
  const auto t1 = Clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), cpu_seconds(r), received, cipher, 0,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

void BM_TerminalOutput(benchmark::State& state, std::string cipher, std::string command) {
  Fixture& f = fixture(cipher);
  double ours_s = 0, ours_cpu = 0, ssh_s = 0, ssh_cpu = 0;
  std::uint64_t ours_bytes = 0, ssh_bytes = 0;
  std::uint64_t ours_chunks = 0;
  for (auto _ : state) {
    Outcome ours = run_session(f, command);
    Outcome theirs = run_openssh(f, cipher, command);
    if (ours.cipher != cipher) state.SkipWithError(("negotiated " + ours.cipher).c_str());
    // A pty turns each LF of the text into CR LF, so both sides may see
    // more than the command wrote, never less.
    if (ours.bytes < kBytes) state.SkipWithError("output missing in the session");
    if (theirs.bytes < kBytes) state.SkipWithError("output missing in ssh -tt");
    if (!ours.ended_well) state.SkipWithError("the session did not end with the shell");
    if (!theirs.ended_well) state.SkipWithError("ssh -tt did not exit with status 0");
    state.SetIterationTime(ours.seconds);
    ours_s += ours.seconds;
    ours_cpu += ours.cpu;
    ours_bytes += ours.bytes;
    ours_chunks += ours.chunks;
    ssh_s += theirs.seconds;
    ssh_bytes += theirs.bytes;
    ssh_cpu += theirs.cpu;
  }
  const double n = static_cast<double>(state.iterations());
  const double gib = static_cast<double>(kBytes) / (1u << 30);
  state.SetBytesProcessed(static_cast<std::int64_t>(kBytes * state.iterations()));
  state.counters["session_MBps"] = kBytes * n / ours_s / 1e6;
  state.counters["ssh_tt_MBps"] = kBytes * n / ssh_s / 1e6;
  state.counters["ratio"] = ssh_s / ours_s;
  state.counters["session_cpu_s_per_GiB"] = ours_cpu / n / gib;
  state.counters["ssh_tt_cpu_s_per_GiB"] = ssh_cpu / n / gib;
  state.counters["received_MiB"] = ours_bytes / n / (1 << 20);
  state.counters["ssh_tt_received_MiB"] = ssh_bytes / n / (1 << 20);
  // One data event per channel message: the average message size.
  state.counters["bytes_per_event"] = static_cast<double>(ours_bytes) / static_cast<double>(ours_chunks);
}

// One run per repetition.
void five_runs(benchmark::internal::Benchmark* b) {
  orv::bench::five_runs(b);
  b->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

const char* kZeros = "head -c 268435456 /dev/zero";
const char* kText = "base64 /dev/urandom | head -c 268435456";

BENCHMARK_CAPTURE(BM_TerminalOutput, chacha20_zeros, "chacha20-poly1305@openssh.com", kZeros)
    ->Apply(five_runs);
BENCHMARK_CAPTURE(BM_TerminalOutput, chacha20_text, "chacha20-poly1305@openssh.com", kText)
    ->Apply(five_runs);
BENCHMARK_CAPTURE(BM_TerminalOutput, aes256gcm_zeros, "aes256-gcm@openssh.com", kZeros)
    ->Apply(five_runs);
BENCHMARK_CAPTURE(BM_TerminalOutput, aes256gcm_text, "aes256-gcm@openssh.com", kText)
    ->Apply(five_runs);

}  // namespace
