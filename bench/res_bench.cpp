// Preloading cost per byte and the cache's gain over a fresh load.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "drel/module.h"
#include "resource_manager.h"
#include "stream_manager.h"

namespace {

using drel::InterfacePtr;
using namespace drelres;

constexpr uint32_t kFileSize = 1u << 20;

class Res : public IResource {
 public:
  using Interfaces = drel::Interfaces<IResource>;
  Res(IResourceManager* rm, std::string loc) : rm_(rm), loc_(std::move(loc)) {}
  const char* locator() override { return loc_.c_str(); }
  int32_t size() override { return 1; }
  void priority(ResourcePriority) override {}
  ResourcePriority priority() override { return PRIORITY_DEFAULT; }
  InterfacePtr<IResource> Clone(CloneType) override { return Make(rm_.get(), loc_); }
  void OnLastReference() { rm_->Notify(this, RES_FREED); }
  static InterfacePtr<IResource> Make(IResourceManager* rm, const std::string& loc) {
    InterfacePtr<IResource> r = drel::DrelObject<Res>::Create(rm, loc);
    rm->Notify(r.get(), RES_CREATED);
    return r;
  }

 private:
  InterfacePtr<IResourceManager> rm_;
  std::string loc_;
};

// Reads the whole file into a buffer and makes a resource of it.
class Handler : public IResourceFormatHandler {
 public:
  using Interfaces = drel::Interfaces<IResourceFormatHandler>;
  explicit Handler(IResourceManager* rm) : rm_(rm) {}
  InterfacePtr<IResource> Load(const char* locator) override {
    auto sm = drel::CreateInstance<IStreamManager>("drelres.StreamManager");
    auto s = sm->OpenStream(locator, OPEN_READ);
    if (!s) return {};
    auto buf = sm->CreateStreamBuffer();
    s->Read(buf.get(), static_cast<uint32_t>(s->size()));
    return Res::Make(rm_, locator);
  }
  InterfacePtr<IResource> LoadStream(const char*) override { return {}; }
  bool Save(IResource*, const char*) override { return false; }
  const char* format() override { return "dat"; }

 private:
  IResourceManager* rm_;
};

// The two files live in a folder of their own, removed at exit.
struct Setup {
  Setup() {
    DrelRegisterModule("drelres", &drelres::CreateComponent, nullptr);
    char tmpl[] = "/tmp/drel_bench_resXXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/bench.dat";
    pathNoHandler = dir + "/bench.none";
    std::string bytes(kFileSize, 'x');
    const char* kPath = path.c_str();
    const char* kPathNoHandler = pathNoHandler.c_str();
    FILE* f = std::fopen(kPath, "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    f = std::fopen(kPathNoHandler, "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    rm = drel::DrelObject<CResourceManager>::Create();
    rm->Init();
    rm->verboseOutput(false);
    handler = drel::DrelObject<Handler>::Create(rm.get());
    rm->RegisterFormatHandler(handler.get());
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir, path, pathNoHandler;
  InterfacePtr<CResourceManager> rm;
  InterfacePtr<Handler> handler;
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_PreloadInSteps(benchmark::State& state) {
  auto& s = S();
  const char* kPath = s.path.c_str();
  for (auto _ : state) {
    auto h = s.rm->Preload(kPath);
    while (s.rm->NumPreloadElements() != 0) s.rm->ProcessPreloading();
    benchmark::DoNotOptimize(h->isLoaded());
    s.rm->cache()->Notify(h->GetResource().get(), RES_FREED);  // keep the next load a miss
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
BENCHMARK(BM_PreloadInSteps);

// The steps alone: a locator without a handler completes into nothing.
void BM_PreloadStepsOnly(benchmark::State& state) {
  auto& s = S();
  const char* kPathNoHandler = s.pathNoHandler.c_str();
  for (auto _ : state) {
    auto h = s.rm->Preload(kPathNoHandler);
    while (s.rm->NumPreloadElements() != 0) s.rm->ProcessPreloading();
    benchmark::DoNotOptimize(h.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
BENCHMARK(BM_PreloadStepsOnly);

void BM_LoadWhole(benchmark::State& state) {
  auto& s = S();
  const char* kPath = s.path.c_str();
  for (auto _ : state) {
    auto r = s.handler->Load(kPath);
    benchmark::DoNotOptimize(r.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
BENCHMARK(BM_LoadWhole);

void BM_CacheHit(benchmark::State& state) {
  auto& s = S();
  const char* kPath = s.path.c_str();
  auto kept = s.rm->Load(kPath);
  // A freed clone erases the entry under its locator, so the clones are kept
  // until the end and every Load is a hit.
  std::vector<InterfacePtr<IResource>> clones;
  clones.reserve(1 << 22);
  for (auto _ : state) {
    clones.push_back(s.rm->Load(kPath));
    if (clones.size() == clones.capacity()) state.SkipWithError("too many iterations");
  }
  clones.clear();
}
BENCHMARK(BM_CacheHit);

}  // namespace

BENCHMARK_MAIN();
