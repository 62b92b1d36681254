// Every benchmark here reports five repetitions as min, median and max
// (and the mean), so that one lucky or unlucky run shows as such.
#pragma once

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

namespace orv::bench {

inline void five_runs(benchmark::internal::Benchmark* b) {
  b->Repetitions(5)->ReportAggregatesOnly(true);
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

}  // namespace orv::bench
