// Program CPU per MB of an SSH flood into a page, beside a Telnet flood
// through the same path and OpenSSH's own client in the same round.
//
// The path is the console window's: the session back end, the real event
// sink (session-log lookup, the "data" payload with its Base64), the
// framework's event channel with the page's budget, and the flow gate that
// the channel's pressure closes and opens. A "main thread" takes batches
// and writes their delivery scripts, as the window's thread does; a "page"
// thread runs them: it decodes every payload's Base64 (the page's atob),
// then settles each batch once a terminal would have written it, at
// ORV_BENCH_PAGE_MBPS device megabytes per second (25 by default, about
// what xterm.js draws). The page is slower than the sessions, so the gate
// closes and opens all the time, as it does in a flood into the window.
//
// Program CPU is this process's CPU time less what the page thread and the
// Telnet device's thread spent (the page runs in the web process, the
// device elsewhere), from the moment the session is connected: the sign-in
// is not the flood. The references, in the same round: a Telnet flood of
// the same text through the same path and page; `ssh -tt` from the same
// sshd to /dev/null, its client process's CPU less that of the same
// command line running `true` (its connection set-up and sign-in, left out
// as the program's are). Each round floods ORV_BENCH_FLOOD_MIB MiB (64 by
// default) of one line of Base64 text printed over and over.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "five_runs.h"
#include "stream_device.h"
#include "console-core/base64.h"
#include "console-core/ssh.h"
#include "console-core/telnet.h"
#include "framework/ipc.h"
#include "src/console/console_state.h"
#include "src/console/event_sink.h"
#include "src/console/host.h"
#include "tests/support/sshd_server.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using bench::thread_cpu;
using Clock = std::chrono::steady_clock;

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

const std::uint64_t kFloodBytes = static_cast<std::uint64_t>(env_number("ORV_BENCH_FLOOD_MIB", 64)) << 20;
const double kPageBytesPerSecond = env_number("ORV_BENCH_PAGE_MBPS", 25) * 1e6;

double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double process_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

// The console window as the sessions see it: the host's events go into
// the page's event channel, whose pressure drives the window's gate.
class PagePath final : public ConsoleHost {
 public:
  PagePath() {
    channel_.listen(std::string(kConsoleEventName), 1);
    channel_.on_pressure([this](bool over) {
      if (over) {
        gate_->close();
        ++closings;
        closed_since_ = Clock::now();
      } else {
        gate_->open();
        if (closed_since_) held_seconds += std::chrono::duration<double>(Clock::now() - *closed_since_).count();
        closed_since_.reset();
      }
    });
    main_ = std::thread([this] { main_loop(); });
    page_ = std::thread([this] { page_loop(); });
  }
  ~PagePath() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    main_cv_.notify_all();
    page_cv_.notify_all();
    main_.join();
    page_.join();
  }

  std::shared_ptr<Console> console() const override { return nullptr; }
  void emit_to(std::string_view, std::string_view event, std::string payload) const override {
    if (channel_.push(event, std::move(payload)) == fw::EventChannel::Push::QueuedFirst) post_flush();
  }
  Result<void> open_with_system(std::string_view) const override { return {}; }
  FlowGateHandle flow_gate(std::string_view) const override { return gate_; }

  // Until the page has settled the session's "closed".
  void wait_closed() {
    std::unique_lock lock(mu_);
    closed_cv_.wait(lock, [&] { return closed_seen_; });
  }

  std::atomic<std::uint64_t> device_bytes{0};  // decoded by the page
  std::atomic<double> page_cpu{0};
  std::atomic<unsigned> closings{0};
  std::atomic<double> held_seconds{0};

 private:
  void post_flush() const {
    {
      std::lock_guard lock(mu_);
      ++flushes_;
    }
    main_cv_.notify_one();
  }

  // The window's thread: one batch per flush, written into its script.
  void main_loop() {
    std::string script;
    std::unique_lock lock(mu_);
    while (true) {
      main_cv_.wait(lock, [&] { return stop_ || flushes_ > 0; });
      if (stop_) return;
      --flushes_;
      lock.unlock();
      auto batch = channel_.take();
      if (!batch.events.empty()) {
        if (batch.more) post_flush();
        fw::write_delivery_script(script, batch.id, batch.events);
        lock.lock();
        evaluating_.push_back(std::move(batch));
        page_cv_.notify_one();
      } else {
        lock.lock();
      }
    }
  }

  // The page: runs a script (its listener decodes every payload), then
  // settles the batch once the terminal would have drawn it.
  void page_loop() {
    const double start_cpu = thread_cpu();
    auto drawn_until = Clock::now();
    std::unique_lock lock(mu_);
    while (true) {
      page_cv_.wait(lock, [&] { return stop_ || !evaluating_.empty(); });
      if (stop_) break;
      auto batch = std::move(evaluating_.front());
      evaluating_.pop_front();
      lock.unlock();
      std::uint64_t bytes = 0;
      bool closed = false;
      for (const auto& [event, payload] : batch.events) {
        constexpr std::string_view head = "{\"b64\":\"";
        if (payload.starts_with(head)) {
          const auto end = payload.find('"', head.size());
          auto data = base64_decode(std::string_view(payload).substr(head.size(), end - head.size()));
          if (data) bytes += data->size();
        } else if (payload.find("\"type\":\"closed\"") != std::string::npos) {
          closed = true;
        }
      }
      if (channel_.evaluated(batch.id)) post_flush();
      drawn_until = std::max(drawn_until, Clock::now()) +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bytes / kPageBytesPerSecond));
      std::this_thread::sleep_until(drawn_until);
      device_bytes += bytes;
      channel_.consumed(batch.id);
      page_cpu = thread_cpu() - start_cpu;
      lock.lock();
      if (closed) {
        closed_seen_ = true;
        closed_cv_.notify_all();
      }
    }
    page_cpu = thread_cpu() - start_cpu;
  }

  mutable fw::EventChannel channel_;
  FlowGateHandle gate_ = std::make_shared<FlowGate>();
  mutable std::mutex mu_;
  // One each for the window's thread, the page and whoever waits for the
  // end, so that none is woken for another's news.
  mutable std::condition_variable main_cv_, page_cv_, closed_cv_;
  mutable unsigned flushes_ = 0;
  std::deque<fw::EventChannel::Batch> evaluating_;
  bool stop_ = false;
  bool closed_seen_ = false;
  std::optional<Clock::time_point> closed_since_;
  std::thread main_, page_;
};

struct Flood {
  double seconds = 0;
  double cpu = 0;  // program CPU
  std::uint64_t bytes = 0;
  unsigned closings = 0;
  double held = 0;
  bool ended_well = false;
};

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Wraps the real sink to learn when the session is connected and how it
// ended.
struct Watch {
  std::promise<void> connected;
  std::string reason;
};

EventSink watched(EventSink inner, std::shared_ptr<Watch> watch) {
  return std::make_shared<const std::function<void(SessionEvent)>>([inner, watch](SessionEvent e) {
    if (std::holds_alternative<ev::Connected>(e)) watch->connected.set_value();
    if (auto* c = std::get_if<ev::Closed>(&e)) watch->reason = c->reason;
    (*inner)(std::move(e));
  });
}

struct SshFixture {
  test::TempDir dir;
  std::filesystem::path key = dir.path() / "id_bench";
  std::unique_ptr<test::SshdServer> server;

  explicit SshFixture(const std::string& cipher) {
    test::make_user_key(key, "ed25519");
    std::ifstream in(key.string() + ".pub");
    std::stringstream pub;
    pub << in.rdbuf();
    test::SshdOptions options;
    options.authorized_keys = {pub.str()};
    options.config = {"Ciphers " + cipher};
    server = std::make_unique<test::SshdServer>(options);
  }
};

SshFixture& ssh_fixture(const std::string& cipher) {
  static std::map<std::string, std::unique_ptr<SshFixture>> all;
  auto& f = all[cipher];
  if (!f) f = std::make_unique<SshFixture>(cipher);
  return *f;
}

// One 76-column line of Base64 text, printed over and over: a source much
// faster than any of the clients, so that they set the pace.
const std::string kLine = "q83vEjRWeJq8kz0FhB2xMt7Yw9LcA1nRfUoGs5KpZiHdXyVmTa4lC6eNbQ+/uOj8rW3gIEDvPS0l";

std::string flood_command() { return "yes " + kLine + " | head -c " + std::to_string(kFloodBytes); }

Flood ssh_flood(SshFixture& f) {
  auto page = std::make_shared<PagePath>();
  auto logs = std::make_shared<SessionLogs>();
  auto watch = std::make_shared<Watch>();
  SshSessionArgs args;
  args.host = "127.0.0.1";
  args.username = test::ensure_test_user().name;
  args.auth = ssh_auth::Key{f.key.string(), std::nullopt};
  args.port = f.server->port();
  args.known_hosts = std::make_shared<KnownHosts>();
  args.known_hosts->path = f.dir.path() / "known_hosts.json";
  auto [inbox, sender] = make_session_inbox();
  args.commands = std::move(inbox);
  args.sink = watched(make_event_sink(page, "ssh", "127.0.0.1:22", logs, nullptr, 7), watch);
  args.gate = page->flow_gate(kConsoleWindowLabel);

  auto connected = watch->connected.get_future();
  start_ssh_session(std::move(args));
  connected.wait();
  // From the command on: the sign-in is not the flood.
  const double cpu0 = process_cpu() - page->page_cpu;
  const auto t0 = Clock::now();
  const std::string line = "stty -echo; " + flood_command() + "; exit\n";
  sender.send(CmdData{std::vector<std::uint8_t>(line.begin(), line.end())});
  page->wait_closed();
  Flood r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = process_cpu() - page->page_cpu - cpu0;
  r.bytes = page->device_bytes;
  r.closings = page->closings;
  r.held = page->held_seconds;
  r.ended_well = watch->reason == "Session ended";
  return r;
}

// The same lines as the SSH flood's, with the CR LF its pty sends.
std::string telnet_lines() {
  std::string lines;
  while (lines.size() < (1u << 20)) lines += kLine + "\r\n";
  return lines;
}

Flood telnet_flood() {
  bench::StreamDevice device(telnet_lines(), kFloodBytes);
  auto page = std::make_shared<PagePath>();
  auto logs = std::make_shared<SessionLogs>();
  auto watch = std::make_shared<Watch>();
  auto [inbox, sender] = make_session_inbox();
  TelnetSessionArgs args{"127.0.0.1", std::move(inbox),
                         watched(make_event_sink(page, "telnet", "127.0.0.1:23", logs, nullptr, 8), watch),
                         device.port(), 100, 30, page->flow_gate(kConsoleWindowLabel)};
  const double cpu0 = process_cpu();
  const auto t0 = Clock::now();
  start_telnet_session(std::move(args));
  page->wait_closed();
  Flood r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  device.join();
  r.cpu = process_cpu() - page->page_cpu - device.cpu() - cpu0;
  r.bytes = page->device_bytes;
  r.closings = page->closings;
  r.held = page->held_seconds;
  r.ended_well = r.bytes == kFloodBytes;
  return r;
}

// OpenSSH's client as its users would run it for a flood: output to
// /dev/null (into a pipe it costs it four times as much CPU here). It
// exits 0 only once the remote command has ended and its output is out.
Flood openssh_run(SshFixture& f, const std::string& cipher, const std::string& command) {
  std::vector<std::string> argv = {"/usr/bin/ssh", "-tt", "-q", "-i", f.key.string(), "-o", "BatchMode=yes",
                                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                   "-o", "Ciphers=" + cipher, "-p", std::to_string(f.server->port()),
                                   test::ensure_test_user().name + "@127.0.0.1", command};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage r{};
  wait4(pid, &status, 0, &r);
  Flood flood;
  flood.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  flood.cpu = cpu_seconds(r);
  flood.ended_well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return flood;
}

// The flood less what the same client spends to connect, sign in, start a
// command and close: its CPU for a command that prints nothing.
Flood openssh_flood(SshFixture& f, const std::string& cipher, double& setup_cpu) {
  const Flood setup = openssh_run(f, cipher, "true");
  Flood flood = openssh_run(f, cipher, flood_command());
  // What its pty sent: each 77-byte line with CR LF for its LF.
  flood.bytes = kFloodBytes / 77 * 78;
  setup_cpu = setup.cpu;
  flood.cpu = std::max(0.0, flood.cpu - setup.cpu);
  flood.ended_well = flood.ended_well && setup.ended_well;
  return flood;
}

// One round per repetition: the SSH flood into the page, then the Telnet
// flood into the page, then ssh -tt.
void BM_FloodIntoPage(benchmark::State& state, std::string cipher) {
  SshFixture& f = ssh_fixture(cipher);
  for (auto _ : state) {
    Flood ssh = ssh_flood(f);
    Flood telnet = telnet_flood();
    double tt_setup = 0;
    Flood tt = openssh_flood(f, cipher, tt_setup);
    // A pty turns each LF into CR LF: the SSH side sees more than the
    // command wrote, never less.
    if (ssh.bytes < kFloodBytes || !ssh.ended_well) state.SkipWithError("the SSH flood lost output or ended badly");
    if (!telnet.ended_well) state.SkipWithError("the Telnet flood lost output");
    if (!tt.ended_well) state.SkipWithError("ssh -tt failed");
    state.SetIterationTime(ssh.seconds);
    const double ssh_ms = 1e3 * ssh.cpu / mb(ssh.bytes);
    const double telnet_ms = 1e3 * telnet.cpu / mb(telnet.bytes);
    const double tt_ms = 1e3 * tt.cpu / mb(tt.bytes);
    state.counters["ssh_cpu_ms_per_MB"] = ssh_ms;
    state.counters["telnet_cpu_ms_per_MB"] = telnet_ms;
    state.counters["ssh_tt_cpu_ms_per_MB"] = tt_ms;
    // What was left out of ssh -tt's figure, per MB of the flood.
    state.counters["ssh_tt_setup_ms_per_MB"] = 1e3 * tt_setup / mb(tt.bytes);
    state.counters["ssh_to_telnet"] = ssh_ms / telnet_ms;
    state.counters["ssh_to_ssh_tt"] = ssh_ms / tt_ms;
    state.counters["ssh_MBps"] = mb(ssh.bytes) / ssh.seconds;
    state.counters["telnet_MBps"] = mb(telnet.bytes) / telnet.seconds;
    state.counters["ssh_tt_MBps"] = mb(tt.bytes) / tt.seconds;
    // How much of the SSH flood the page held back: gate closings and the
    // share of the time the gate was closed.
    state.counters["ssh_gate_closings"] = ssh.closings;
    state.counters["ssh_held_share"] = ssh.held / ssh.seconds;
    state.counters["telnet_held_share"] = telnet.held / telnet.seconds;
  }
}

void five_runs(benchmark::internal::Benchmark* b) {
  bench::five_runs(b);
  b->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

BENCHMARK_CAPTURE(BM_FloodIntoPage, chacha20, "chacha20-poly1305@openssh.com")->Apply(five_runs);
BENCHMARK_CAPTURE(BM_FloodIntoPage, aes256gcm, "aes256-gcm@openssh.com")->Apply(five_runs);

}  // namespace
}  // namespace orv
