// The activity log at its 2000-entry cap: one append with its trim back to
// 2000, and console_audit through the real command surface. Beside them,
// in the same run, the floor each one stands on: copying the same file
// (read it, write it through a temporary file, rename it), and parsing
// every line of it as a JSON document.
//
// Every row repeats 10 times and reports the mean, median, min and max.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console-core/audit.h"
#include "platform/atomic_file.h"
#include "src/console/command_surface.h"
#include "src/console/console_state.h"

namespace {

namespace fs = std::filesystem;

orv::AuditEntry typical(std::uint64_t i) {
  orv::AuditEntry e{std::to_string(1700000000 + i), "disconnect", "ssh", "core-sw1.example.net:22", {}, {}, {}};
  e.bytes_in = 1048576 + i;
  e.bytes_out = 4096 + i;
  e.note = "Connection closed by the device";
  return e;
}

struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string t = (fs::temp_directory_path() / "orv-audit-bench-XXXXXX").string();
    if (::mkdtemp(t.data())) path = t;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// A log of 2000 typical entries.
bool fill(const orv::AuditLog& log, std::uint64_t& n) {
  for (int i = 0; i < 2000; ++i)
    if (!orv::append_audit(log, typical(n++))) return false;
  return true;
}

template <class B>
void statistics(B* b) {
  b->Repetitions(10)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
      ->Unit(benchmark::kMillisecond);
}

// range(0) is the number of logs appended to in turn. With one log every
// append finds the file as the previous append left it; with two, each
// append finds a file it has not seen and reads all of it, as after
// another process wrote to it, or as the first append after start.
void BM_append_audit_at_cap(benchmark::State& state) {
  BenchDir dir;
  std::vector<orv::AuditLog> logs;
  for (int i = 0; i < state.range(0); ++i)
    logs.push_back(orv::AuditLog{dir.path / ("audit" + std::to_string(i) + ".jsonl"), 2000});
  std::uint64_t n = 0;
  for (const auto& log : logs)
    if (!fill(log, n)) return state.SkipWithError("append failed");
  std::size_t turn = 0;
  for (auto _ : state)
    if (!orv::append_audit(logs[turn++ % logs.size()], typical(n++))) return state.SkipWithError("append failed");
  state.counters["entries"] = static_cast<double>(orv::read_audit(logs[0].path).size());
}
BENCHMARK(BM_append_audit_at_cap)->ArgName("logs")->Arg(1)->Arg(2)->Apply(statistics);

// A folder with one log of 2000 typical entries.
struct FullLog {
  BenchDir dir;
  orv::AuditLog log{dir.path / "audit.jsonl", 2000};
  bool ok = [this] {
    std::uint64_t n = 0;
    return fill(log, n);
  }();
};

// Reference: the bytes a trim writes, copied without looking at them.
void BM_reference_copy_log(benchmark::State& state) {
  FullLog full;
  if (!full.ok) return state.SkipWithError("append failed");
  const auto& log = full.log;
  const auto& dir = full.dir;
  for (auto _ : state) {
    auto text = orv::read_file(log.path);
    if (!text || !orv::replace_file(log.path, *text, dir.path / "audit.copy.tmp", nullptr, /*flush=*/false))
      return state.SkipWithError("copy failed");
  }
}
BENCHMARK(BM_reference_copy_log)->Apply(statistics);

// Reference: every line of the same log parsed as a JSON document.
void BM_reference_parse_every_line(benchmark::State& state) {
  FullLog full;
  if (!full.ok) return state.SkipWithError("append failed");
  for (auto _ : state) {
    auto text = orv::read_file(full.log.path);
    std::size_t objects = 0;
    for (std::size_t pos = 0; pos < text->size();) {
      const std::size_t end = text->find('\n', pos);
      objects += nlohmann::json::parse(text->begin() + static_cast<std::ptrdiff_t>(pos),
                                       text->begin() + static_cast<std::ptrdiff_t>(end))
                     .is_object();
      pos = end + 1;
    }
    benchmark::DoNotOptimize(objects);
  }
}
BENCHMARK(BM_reference_parse_every_line)->Apply(statistics);

class BenchHost final : public orv::ConsoleHost {
 public:
  explicit BenchHost(std::shared_ptr<orv::Console> c) : console_(std::move(c)) {}
  std::shared_ptr<orv::Console> console() const override { return console_; }
  void emit_to(std::string_view, std::string_view, std::string) const override {}
  orv::Result<void> open_with_system(std::string_view) const override { return {}; }

 private:
  std::shared_ptr<orv::Console> console_;
};

// console_audit on a 2000-entry log, dispatched as the console window's
// call, up to the reply value handed to the framework.
void BM_console_audit_2000(benchmark::State& state) {
  FullLog full;
  if (!full.ok) return state.SkipWithError("append failed");
  auto console = std::make_shared<orv::Console>();
  console->audit = std::make_shared<const orv::AuditLog>(full.log);
  const orv::HostHandle host = std::make_shared<BenchHost>(console);
  std::size_t entries = 0;
  for (auto _ : state) {
    bool ok = false;
    orv::Reply reply{[&](nlohmann::json v) {
                       entries = v.size();
                       ok = true;
                     },
                     [&](std::string) {}, {}};
    orv::console_invoke_handler(host, orv::CommandCall{"console_audit", "console", std::string(orv::kProgramOrigin), nlohmann::json::object(),
                                                       std::move(reply)});
    if (!ok) return state.SkipWithError("console_audit failed");
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_console_audit_2000)->Apply(statistics);

}  // namespace
