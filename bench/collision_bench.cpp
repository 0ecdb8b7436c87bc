// One collision pass of moving players (cylinders) over a rink of 1,000
// static crates in a collider tree: the pass with its broad phase against
// the direct pass, in which every player scans the whole moving sequence.
// Every pass starts from the same places and velocities. Prints, after
// Google Benchmark's own lines, one "ratio" line per size for tools/bench.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "colliders.h"
#include "ratio.h"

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchratio::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  for (int n : {20, 200, 2000})
    reporter.Ratio("collision pass, " + std::to_string(n) + " movers over 1000 static in a tree",
                   "BM_Pass/" + std::to_string(n), "direct pass", "BM_PassDirect/" + std::to_string(n));
  auto& t = reporter.seconds;
  if (t.count("BM_PassSpread/2000") && t.count("BM_PassSpread/20000"))
    std::printf("note\tcollision pass of players standing apart, 20000 movers against 2000: %.2fx the time "
                "(n log n: 13x)\n",
                t["BM_PassSpread/20000"] / t["BM_PassSpread/2000"]);
  benchmark::Shutdown();
  return 0;
}
