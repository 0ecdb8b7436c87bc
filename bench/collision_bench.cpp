// One collision pass of moving players (cylinders) over a rink of 1,000
// static crates in a collider tree: the pass with its broad phase against
// the direct pass, in which every player scans the whole moving sequence.
// Then passes of one wide collider (a floor, a big ball) beside many small
// ones, and passes of boxes among long walls.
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

// One wide collider beside many small ones, all in the moving sequence: n
// small boxes (signal only) standing on one floor box, or n of them lying
// under one big sphere that moves over them. The wide collider's turn meets
// every small one.
struct Crowd {
  InterfacePtr<IColliderFactory> f = drel::Query<IColliderFactory>(drel::DrelObject<CColliderFactory>::Create());
  InterfacePtr<IColliderSeq> seq = f->Sequence();
  InterfacePtr<ISphereCollider> ball;

  Crowd(int n, bool sphere) {
    int cols = 1;
    while (cols * cols < n) ++cols;
    const float side = 3.0f * float(cols);
    if (sphere) {
      ball = f->Sphere();
      Reset(side);
      ball->radius(side);
      seq->Insert(0, ball.get());
    } else {
      auto floor = f->Box();
      const Point lo{-1, -1, -1}, hi{side + 1, side + 1, 0};
      floor->min(&lo);
      floor->max(&hi);
      seq->Insert(0, floor.get());
    }
    for (int i = 0; i < n; ++i) {
      auto b = f->Box();
      const float x = 3.0f * float(i % cols), y = 3.0f * float(i / cols);
      const Point lo{x, y, 0}, hi{x + 2, y + 2, 2};
      b->min(&lo);
      b->max(&hi);
      b->flags(CF_SIGNAL_ONLY);
      seq->Insert(static_cast<int32_t>(seq->Size()), b.get());
    }
  }
  void Reset(float side) {
    if (!ball) return;
    const Point c{side / 2, side / 2, 1}, v{1, 0.5f, -2};
    ball->center(&c);
    ball->velocity(&v);
  }
};

void CrowdPass(benchmark::State& state, bool sphere) {
  const int n = static_cast<int>(state.range(0));
  Crowd crowd(n, sphere);
  int cols = 1;
  while (cols * cols < n) ++cols;
  auto sys = drel::DrelObject<CCollisionSystem>::Create();
  for (auto _ : state) {
    state.PauseTiming();
    crowd.Reset(3.0f * float(cols));
    state.ResumeTiming();
    sys->HandleCollisions(crowd.seq.get(), nullptr);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// n small boxes (signal only) on a grid, every fiftieth of them a long thin
// wall along its row, too long for the small boxes' cells: each wall meets
// only the boxes beside it, and a collider's turn looks only at the walls
// near it.
void BM_WallsAmongBoxes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto f = drel::Query<IColliderFactory>(drel::DrelObject<CColliderFactory>::Create());
  auto seq = f->Sequence();
  int cols = 1;
  while (cols * cols < n) ++cols;
  for (int i = 0; i < n; ++i) {
    auto b = f->Box();
    const float x = 3.0f * float(i % cols), y = 3.0f * float(i / cols);
    Point lo{x, y, 0}, hi{x + 2, y + 2, 2};
    if (i % 50 == 0) lo = Point{x, y + 2.2f, 0}, hi = Point{x + 200, y + 2.6f, 2};
    b->min(&lo);
    b->max(&hi);
    b->flags(CF_SIGNAL_ONLY);
    seq->Insert(static_cast<int32_t>(seq->Size()), b.get());
  }
  auto sys = drel::DrelObject<CCollisionSystem>::Create();
  for (auto _ : state) sys->HandleCollisions(seq.get(), nullptr);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_FloorUnderBoxes(benchmark::State& state) { CrowdPass(state, false); }
void BM_SphereOverBoxes(benchmark::State& state) { CrowdPass(state, true); }

void BM_Pass(benchmark::State& state) { Pass(state, false); }
void BM_PassDirect(benchmark::State& state) { Pass(state, true); }
// How the pass grows: players that stand apart, at the same density.
void BM_PassSpread(benchmark::State& state) { Pass(state, false, true); }

BENCHMARK(BM_Pass)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassDirect)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassSpread)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorUnderBoxes)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SphereOverBoxes)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WallsAmongBoxes)->Arg(4000)->Arg(16000)->Arg(64000)->Unit(benchmark::kMillisecond);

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
  for (const char* name : {"BM_FloorUnderBoxes", "BM_SphereOverBoxes"}) {
    const std::string a = std::string(name) + "/1000", b = std::string(name) + "/16000";
    if (t.count(a) && t.count(b))
      std::printf("note\tcollision pass of one wide collider beside 16000 boxes against 1000 (%s): %.2fx the time "
                  "(n log n: 22x)\n",
                  name + 3, t[b] / t[a]);
  }
  if (t.count("BM_WallsAmongBoxes/4000") && t.count("BM_WallsAmongBoxes/64000"))
    std::printf("note\tcollision pass of 64000 boxes, one in fifty a long wall, against 4000: %.2fx the time "
                "(n log n: 21x)\n",
                t["BM_WallsAmongBoxes/64000"] / t["BM_WallsAmongBoxes/4000"]);
  benchmark::Shutdown();
  return 0;
}
