#include <benchmark/benchmark.h>

#include "colliders.h"

using namespace drelcollisionlib;

namespace {

struct Rink {
  InterfacePtr<IColliderFactory> f = drel::Query<IColliderFactory>(drel::DrelObject<CColliderFactory>::Create());
  InterfacePtr<IColliderSeq> statics = f->Sequence();
  InterfacePtr<IColliderSeq> moving = f->Sequence();
  InterfacePtr<IColliderTree> tree = f->Tree();

  explicit Rink(int crates, int players) {
    for (int i = 0; i < crates; ++i) {
      auto b = f->Box();
      float x = static_cast<float>((i * 37) % 1000), y = static_cast<float>((i * 91) % 500);
      Point lo{x, y, 0}, hi{x + 5, y + 5, 10};
      b->min(&lo);
      b->max(&hi);
      statics->Insert(static_cast<int32_t>(statics->Size()), b.get());
    }
    tree->Init(statics.get());
    for (int i = 0; i < players; ++i) {
      auto c = f->Cylinder();
      Point at{static_cast<float>((i * 53) % 1000), static_cast<float>((i * 29) % 500), 5};
      Point v{3, -2, 0};
      c->center(&at);
      c->radius(2);
      c->height(10);
      c->velocity(&v);
      moving->Insert(static_cast<int32_t>(moving->Size()), c.get());
    }
  }
};

void BM_PassWithTree(benchmark::State& state) {
  Rink r(static_cast<int>(state.range(0)), 20);
  auto sys = drel::DrelObject<CCollisionSystem>::Create();
  for (auto _ : state) benchmark::DoNotOptimize(sys->HandleCollisions(r.moving.get(), r.tree.get()));
  state.SetItemsProcessed(state.iterations() * 20);
}

void BM_PassWithoutTree(benchmark::State& state) {
  Rink r(static_cast<int>(state.range(0)), 20);
  auto all = r.f->Sequence();
  all->ReplaceRange(0, 0, r.moving.get());
  all->ReplaceRange(all->Size(), all->Size(), r.statics.get());
  auto sys = drel::DrelObject<CCollisionSystem>::Create();
  // Only the players handle collisions; the crates are candidates.
  for (auto _ : state)
    for (uint32_t i = 0; i < 20; ++i) benchmark::DoNotOptimize(all->GetItem(i)->HandleCollisions(all.get(), nullptr));
  state.SetItemsProcessed(state.iterations() * 20);
}

}  // namespace

BENCHMARK(BM_PassWithTree)->Arg(100)->Arg(1000);
BENCHMARK(BM_PassWithoutTree)->Arg(100)->Arg(1000);
BENCHMARK_MAIN();
