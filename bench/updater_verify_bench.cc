// Verification of a 100 MB installer: the updater's minisign check of the
// bytes in memory, beside `minisign -V` on the same file and signature in
// the same run (the reference; it also reads the file). Then the download of
// that installer from a local https service followed by the check, through
// the updater's real download, with the peak resident memory it added, as a
// multiple of the installer's size (goal: under 2.5), with the length
// announced (/0) and without it (/1).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include "tests/support/stores_files.h"
#include "tests/support/update_service.h"
#include "updater/updater.h"

extern char** environ;

namespace {

constexpr std::size_t kSize = 100u * 1000 * 1000;

struct Fixture {
  orv::test::TempDir dir;
  orv::test::MinisignKeys keys;
  std::filesystem::path file = dir.path() / "installer.run";
  std::filesystem::path sig = dir.path() / "installer.run.minisig";
  std::string sig_b64;
  std::string pub_b64;

  Fixture() {
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(7);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t done = 0; done < kSize; done += block.size()) {
      for (auto& c : block) c = static_cast<char>(rng());
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kSize - done)));
    }
    out.close();
    orv::test::write_bytes(sig, keys.sign_text(file, "timestamp:1\tversion:0.5.0"));
    sig_b64 = orv::test::base64_of_file(sig);
    pub_b64 = keys.pubkey_b64();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

void BM_updater_verify(benchmark::State& state) {
  auto& f = fixture();
  auto text = orv::test::read_bytes(f.file);
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  text.clear();
  text.shrink_to_fit();
  for (auto _ : state) {
    auto r = orv::verify_installer(bytes, f.sig_b64, f.pub_b64, true, "0.5.0");
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_minisign_cli_reference(benchmark::State& state) {
  auto& f = fixture();
  std::string pub = f.keys.public_key_file().string(), file = f.file.string(), sig = f.sig.string();
  std::vector<std::string> args{"/usr/bin/minisign", "-V", "-q", "-p", pub, "-m", file, "-x", sig};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) state.SkipWithError("spawn");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("minisign -V failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_download_and_verify(benchmark::State& state) {
  auto& f = fixture();
  auto [cert, key] = orv::test::make_untrusted_cert(f.dir.path());
  orv::test::UpdateService service(cert, key);
  // Arg 1: the service announces no length.
  service.set_routes({{"/installer.run", {{"file", f.file.string()}, {"unannounced", state.range(0) == 1}}}});
  orv::UpdaterSettings s;
  s.endpoints = {service.origin() + "/latest.json"};
  s.pubkey = f.pub_b64;
  s.require_signed_version = true;
  s.ca_file = cert.string();
  auto updater = orv::Updater::build(s, "0.4.1", {"orvanel"}, {});
  orv::Update update{"0.5.0", service.origin() + "/installer.run", f.sig_b64, {}, {}};
  double worst = 0;
  for (auto _ : state) {
    // Peak resident memory from here on.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long before = status_kib("VmRSS:");
    auto bytes = updater->download(update);
    if (!bytes) state.SkipWithError(bytes.error().c_str());
    long peak = status_kib("VmHWM:");
    worst = std::max(worst, (peak - before) * 1024.0 / kSize);
  }
  state.counters["peak_rss_per_size"] = worst;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void stats(benchmark::internal::Benchmark* b) {
  // Wall time: the reference runs in a process of its own.
  b->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1)
      ->Repetitions(7)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

}  // namespace

BENCHMARK(BM_updater_verify)->Apply(stats);
BENCHMARK(BM_minisign_cli_reference)->Apply(stats);
BENCHMARK(BM_download_and_verify)->Arg(0)->Arg(1)->Apply(stats);
