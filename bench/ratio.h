// Side-by-side lines for tools/bench.sh: a Google Benchmark reporter that
// keeps each benchmark's processor time (less disturbed than wall time on a
// busy machine; the fastest of its repetitions), and one "ratio" line per
// pair of benchmarks:
//   ratio <TAB> work <TAB> peer <TAB> peer time / our time
// (above 1, ours is faster).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchratio {

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      std::string name = r.run_name.str();
      const size_t cut = name.find("/min_time");
      if (cut != std::string::npos) name.resize(cut);
      // The fastest repetition: what the rest of the machine took away is
      // least in it.
      const double t = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      auto it = seconds.find(name);
      if (it == seconds.end() || t < it->second) seconds[name] = t;
    }
  }
  // Prints the line when both benchmarks ran.
  void Ratio(const std::string& work, const std::string& ours, const std::string& peerName,
             const std::string& peer) const {
    const auto a = seconds.find(ours), b = seconds.find(peer);
    if (a == seconds.end() || b == seconds.end() || a->second <= 0) return;
    std::printf("ratio\t%s\t%s\t%.3f\n", work.c_str(), peerName.c_str(), b->second / a->second);
  }
  std::map<std::string, double> seconds;  // per iteration
};

// The main of a benchmark program with ratio lines: runs the benchmarks,
// then `pairs` as {work, our benchmark, peer name, peer benchmark}.
struct Pair {
  std::string work, ours, peerName, peer;
};
inline int Main(int argc, char** argv, const std::vector<Pair>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  for (const Pair& p : pairs) reporter.Ratio(p.work, p.ours, p.peerName, p.peer);
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchratio
