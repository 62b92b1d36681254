// One append to an activity log that is at its 2000-entry cap: the append,
// the re-read of the whole file and the trim back to 2000.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "console-core/audit.h"

namespace {

orv::AuditEntry typical(std::uint64_t i) {
  orv::AuditEntry e{std::to_string(1700000000 + i), "disconnect", "ssh", "core-sw1.example.net:22", {}, {}, {}};
  e.bytes_in = 1048576 + i;
  e.bytes_out = 4096 + i;
  e.note = "Connection closed by the device";
  return e;
}

void BM_append_audit_at_cap(benchmark::State& state) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "orv-audit-bench-XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = dir_template;
  const orv::AuditLog log{dir / "audit.jsonl", 2000};
  std::uint64_t n = 0;
  for (; n < 2000; ++n)
    if (!orv::append_audit(log, typical(n))) {
      state.SkipWithError("append failed");
      return;
    }
  for (auto _ : state) {
    if (!orv::append_audit(log, typical(n++))) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.counters["entries"] = static_cast<double>(orv::read_audit(log.path).size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_append_audit_at_cap)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
