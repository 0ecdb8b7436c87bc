// Scene walks: advancing a running tree, walking it with an iterator, and
// the cycle check of AddChild on a deep chain.
#include <benchmark/benchmark.h>

#include "components.h"

namespace {

using drel::InterfacePtr;
using namespace drelscene;

InterfacePtr<ISceneElement> NewElement() {
  return InterfacePtr<ISceneElement>(drel::DrelObject<CSceneElement>::Create().get());
}

// A tree of `fanout`-ary levels, `depth` deep.
InterfacePtr<ISceneElement> Tree(int fanout, int depth) {
  auto root = NewElement();
  if (depth > 0)
    for (int i = 0; i < fanout; ++i) root->AddChild(Tree(fanout, depth - 1).get());
  return root;
}

void BM_SeekTree(benchmark::State& state) {
  auto root = Tree(4, static_cast<int>(state.range(0)));
  root->Run(nullptr);
  for (auto _ : state) root->Seek(0.016f);
  root->Stop(nullptr);
}
BENCHMARK(BM_SeekTree)->Arg(3)->Arg(5)->Arg(7);

void BM_IterateTree(benchmark::State& state) {
  auto root = Tree(4, static_cast<int>(state.range(0)));
  auto manager = drel::DrelObject<CSceneManager>::Create();
  for (auto _ : state) {
    auto it = manager->CreateIterator(root.get());
    int n = 0;
    while (it->NextElement()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_IterateTree)->Arg(3)->Arg(5)->Arg(7);

void BM_AddChildUnderChain(benchmark::State& state) {
  auto top = NewElement();
  ISceneElement* last = top.get();
  for (int i = 0; i < state.range(0); ++i) {
    auto e = NewElement();
    last->AddChild(e.get());
    last = e.get();
  }
  auto leaf = NewElement();
  for (auto _ : state) {
    last->AddChild(leaf.get());  // nothing below the leaf: a cheap check
    last->RemoveChild(leaf.get());
    benchmark::DoNotOptimize(last->AddChild(top.get()));  // refused after walking the chain
  }
}
BENCHMARK(BM_AddChildUnderChain)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
