// One collision pass of moving players (cylinders) over a rink of 1,000
// static crates in a collider tree: the pass with its broad phase against
// the direct pass, in which every player scans the whole moving sequence.
// Every pass starts from the same places and velocities. Prints, after
// Google Benchmark's own lines, one "ratio" line per size (direct pass time
// over ours; above 1 we are faster), read by tools/bench.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "colliders.h"

using namespace drelcollisionlib;

namespace {

constexpr int kCrates = 1000;

struct Rink {
  InterfacePtr<IColliderFactory> f = drel::Query<IColliderFactory>(drel::DrelObject<CColliderFactory>::Create());
  InterfacePtr<IColliderSeq> statics = f->Sequence();
  InterfacePtr<IColliderSeq> moving = f->Sequence();
  InterfacePtr<IColliderTree> tree = f->Tree();
  std::vector<InterfacePtr<ICylinderCollider>> players;
  std::vector<Point> at, v;

  // spread: the players stand apart on a grid of 7-unit steps (no two
  // touch), over an area that grows with their number.
  Rink(int crates, int count, bool spread = false) {
    for (int i = 0; i < crates; ++i) {
      auto b = f->Box();
      float x = static_cast<float>((i * 37) % 1000), y = static_cast<float>((i * 91) % 500);
      Point lo{x, y, 0}, hi{x + 5, y + 5, 10};
      b->min(&lo);
      b->max(&hi);
      statics->Insert(static_cast<int32_t>(statics->Size()), b.get());
    }
    tree->Init(statics.get());
    for (int i = 0; i < count; ++i) {
      auto c = f->Cylinder();
      if (spread) {
        int cols = 1;
        while (cols * cols < 2 * count) ++cols;
        at.push_back(Point{7.0f * float(i % cols), 7.0f * float(i / cols) + 0.5f * float(i % 3), 5});
      } else {
        at.push_back(Point{static_cast<float>((i * 53) % 1000), static_cast<float>((i * 29) % 500), 5});
      }
      v.push_back(Point{3, -2, 0});
      c->radius(2);
      c->height(10);
      moving->Insert(static_cast<int32_t>(moving->Size()), c.get());
      players.push_back(c);
    }
    Reset();
  }
  void Reset() {
    for (size_t i = 0; i < players.size(); ++i) {
      players[i]->center(&at[i]);
      players[i]->velocity(&v[i]);
    }
  }
};

void Pass(benchmark::State& state, bool direct, bool spread = false) {
  const int count = static_cast<int>(state.range(0));
  Rink r(kCrates, count, spread);
  auto sys = drel::DrelObject<CCollisionSystem>::Create();
  for (auto _ : state) {
    state.PauseTiming();
    r.Reset();
    state.ResumeTiming();
    if (direct)
      sys->HandleCollisionsDirect(r.moving.get(), r.tree.get());
    else
      sys->HandleCollisions(r.moving.get(), r.tree.get());
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_Pass(benchmark::State& state) { Pass(state, false); }
void BM_PassDirect(benchmark::State& state) { Pass(state, true); }
// How the pass grows: players that stand apart, at the same density.
void BM_PassSpread(benchmark::State& state) { Pass(state, false, true); }

BENCHMARK(BM_Pass)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassDirect)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassSpread)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

std::map<std::string, double> g_time;  // name -> seconds per pass

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        g_time[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int n : {20, 200, 2000}) {
    const std::string ours = "BM_Pass/" + std::to_string(n), peer = "BM_PassDirect/" + std::to_string(n);
    if (!g_time.count(ours) || !g_time.count(peer)) continue;
    std::printf("ratio\tcollision pass, %d movers over %d static in a tree (%.3f ms)\tdirect pass (%.3f ms)\t%.3f\n", n,
                kCrates, g_time[ours] * 1e3, g_time[peer] * 1e3, g_time[peer] / g_time[ours]);
  }
  if (g_time.count("BM_PassSpread/2000") && g_time.count("BM_PassSpread/20000"))
    std::printf("scale\tcollision pass of players standing apart: 20000 movers over 2000 (time; n log n gives 13)\t%.2f\n",
                g_time["BM_PassSpread/20000"] / g_time["BM_PassSpread/2000"]);
  benchmark::Shutdown();
  return 0;
}
