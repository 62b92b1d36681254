// One append to an activity log that is at its 2000-entry cap: the append,
// the re-read of the whole file and the trim back to 2000.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "console-core/audit.h"

namespace {

orv::AuditEntry typical(std::uint64_t i) {
  orv::AuditEntry e{std::to_string(1700000000 + i), "disconnect", "ssh", "core-sw1.example.net:22", {}, {}, {}};
  e.bytes_in = 1048576 + i;
  e.bytes_out = 4096 + i;
  e.note = "Connection closed by the device";
  return e;
}

// range(0) is the number of logs appended to in turn. With one log every
// append finds the file as the previous append left it; with two, each
// append finds a file it has not seen and reads and parses all of it, as
// after another process wrote to it.
void BM_append_audit_at_cap(benchmark::State& state) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "orv-audit-bench-XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = dir_template;
  std::vector<orv::AuditLog> logs;
  for (int i = 0; i < state.range(0); ++i)
    logs.push_back(orv::AuditLog{dir / ("audit" + std::to_string(i) + ".jsonl"), 2000});
  std::uint64_t n = 0;
  for (const auto& log : logs)
    for (int i = 0; i < 2000; ++i)
      if (!orv::append_audit(log, typical(n++))) {
        state.SkipWithError("append failed");
        return;
      }
  std::size_t turn = 0;
  for (auto _ : state) {
    if (!orv::append_audit(logs[turn++ % logs.size()], typical(n++))) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.counters["entries"] = static_cast<double>(orv::read_audit(logs[0].path).size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_append_audit_at_cap)->ArgName("logs")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
