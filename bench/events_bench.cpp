// Events dispatched per second to two native receivers: the event manager
// (queue, drain, delivery by class) against SDL2's event queue
// (SDL_PushEvent, SDL_PollEvent and a switch on the type).
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cstring>

#include "drel/core.h"
#include "drelres/resource.h"
#include "manager.h"
#include "ratio.h"

namespace {

using drel::InterfacePtr;
using namespace drelevents;

// Each iteration moves this many events, which is the count SetItemsProcessed multiplies by.
constexpr int kBatch = 1000;

// Returns EVENT_NOT_HANDLED, so in the SDL peer's receiver loop both receivers see every event.
class Counter : public IEventReciever {
 public:
  using Interfaces = drel::Interfaces<IEventReciever>;
  int32_t Raise(const Event* e) override {
    sum += e->elementID;
    return EVENT_NOT_HANDLED;
  }
  uint64_t sum = 0;
};

// Every load and preload returns an empty pointer, Save and the registration calls return false,
// and the counts are 0.
class NoResources : public drelres::IResourceManager {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceManager>;
  InterfacePtr<drelres::IResource> Load(const char*) override { return {}; }
  InterfacePtr<drelres::IResource> LoadStream(const char*) override { return {}; }
  InterfacePtr<drelres::IPreloadHandle> Preload(const char*) override { return {}; }
  void FlushPreloadQueue() override {}
  bool Save(drelres::IResource*, const char*) override { return false; }
  void Advise(drelres::IResourceNotificationSink*) override {}
  void Unadvise(drelres::IResourceNotificationSink*) override {}
  void Notify(drelres::IResource*, drelres::ResourceNotification) override {}
  bool RegisterFormatHandler(drelres::IResourceFormatHandler*) override { return false; }
  bool UnregisterFormatHandler(const char*) override { return false; }
  int32_t cacheBytes() override { return 0; }
  int32_t NumPreloadElements() override { return 0; }
  void ProcessPreloading() override {}
  void verboseOutput(bool) override {}
  bool verboseOutput() override { return false; }
};

// Answers only "ResourceManager"; any other name gets nullptr. detach hands the queried
// interface's reference to the caller.
drel::IObject* FakeRes(const char* name, const drel::InterfaceId* iid) {
  if (std::strcmp(name, "ResourceManager") != 0) return nullptr;
  return drel::DrelObject<NoResources>::Create()->QueryInterface(iid).detach();
}

InterfacePtr<CEventManager> NewManager() {
  // Registration runs on every call, before the manager is created and initialised, so the drelres
  // module is already registered when Create and Init run.
  DrelRegisterModule("drelres", &FakeRes, nullptr);
  auto m = drel::DrelObject<CEventManager>::Create();
  m->Init();
  return m;
}

// Queue a batch, then drain it as a pass of the loop does.
void BM_DrelQueueAndDrain(benchmark::State& state) {
  auto mgr = NewManager();
  auto a = drel::DrelObject<Counter>::Create();
  auto b = drel::DrelObject<Counter>::Create();
  // A one-element class list; both counters are registered for CLASS_USER_BEGIN, the class each
  // queued event carries.
  auto cls = drel::NewSeq<drel::IUInt32Seq>();
  cls->Insert(0, CLASS_USER_BEGIN);
  mgr->RegisterEventReciever(cls.get(), a.get());
  mgr->RegisterEventReciever(cls.get(), b.get());
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const Event e{CLASS_USER_BEGIN, 1, 1.0f, 0, static_cast<uint32_t>(i)};
      mgr->QueueEvent(&e);
    }
    Event e;
    while (mgr->DequeueEvent(&e)) mgr->DispatchEvent(e);
  }
  // Keeps the counters' sums live so the delivery work is not optimised away.
  benchmark::DoNotOptimize(a->sum + b->sum);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same through StartEventLoop: a timer queues the batch each pass, the
// loop drains it; one pass per iteration.
class BatchTimer : public IEventReciever {
 public:
  using Interfaces = drel::Interfaces<IEventReciever>;
  // A raw pointer, set by BM_DrelMainLoop before the loop starts.
  IEventManager* mgr = nullptr;
  int passes_left = 0;
  // Events other than TIMER_TICK are ignored. Each tick queues one batch and counts down the
  // remaining passes.
  int32_t Raise(const Event* t) override {
    if (t->eventType != TIMER_TICK) return EVENT_NOT_HANDLED;
    for (int i = 0; i < kBatch; ++i) {
      const Event e{CLASS_USER_BEGIN, 1, 1.0f, 0, static_cast<uint32_t>(i)};
      mgr->QueueEvent(&e);
    }
    // Using <= 0 also stops the loop when passes_left was already zero or negative.
    if (--passes_left <= 0) mgr->StopEventLoop();
    return EVENT_HANDLED;
  }
};

void BM_DrelMainLoop(benchmark::State& state) {
  auto mgr = NewManager();
  auto a = drel::DrelObject<Counter>::Create();
  auto b = drel::DrelObject<Counter>::Create();
  auto cls = drel::NewSeq<drel::IUInt32Seq>();
  cls->Insert(0, CLASS_USER_BEGIN);
  mgr->RegisterEventReciever(cls.get(), a.get());
  mgr->RegisterEventReciever(cls.get(), b.get());
  auto driver = drel::DrelObject<BatchTimer>::Create();
  driver->mgr = mgr.get();
  auto timer = mgr->CreateTimer();
  timer->tickFrequency(-1.0);
  timer->eventReciever(driver.get());
  mgr->InstallTimer(timer.get());
  for (auto _ : state) {
    // Raise counts this down to 0, so it must be reset before each StartEventLoop call.
    driver->passes_left = 1;
    mgr->StartEventLoop();
  }
  // The timer is uninstalled while the manager and driver still exist.
  mgr->UninstallTimer(timer.get());
  benchmark::DoNotOptimize(a->sum + b->sum);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// SDL: push a batch of user events, poll them back, hand each to two
// receivers (virtual calls, as ours).
void BM_SdlPushAndPoll(benchmark::State& state) {
  if (SDL_Init(SDL_INIT_EVENTS) != 0) {
    // Skipping before the state loop ends the run without timing it.
    state.SkipWithError(SDL_GetError());
    return;
  }
  // Registering gives a user event type of this program's own, which the poll loop uses to tell
  // its events from any others SDL queues.
  const Uint32 type = SDL_RegisterEvents(1);
  auto a = drel::DrelObject<Counter>::Create();
  auto b = drel::DrelObject<Counter>::Create();
  IEventReciever* receivers[2] = {a.get(), b.get()};
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      SDL_Event e{};
      e.type = type;
      e.user.code = i;
      SDL_PushEvent(&e);
    }
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      // Other events SDL may have queued are drained but not delivered.
      if (e.type != type) continue;
      // The event is rebuilt with the same class and layout as the ones queued in the
      // event-manager benchmarks.
      const Event rec{CLASS_USER_BEGIN, 1, 1.0f, 0, static_cast<uint32_t>(e.user.code)};
      for (IEventReciever* r : receivers)
        if (r->Raise(&rec) == EVENT_HANDLED) break;
    }
  }
  benchmark::DoNotOptimize(a->sum + b->sum);
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Each run shuts SDL down, and the next run initialises it again at its start.
  SDL_Quit();
}

}  // namespace

BENCHMARK(BM_DrelQueueAndDrain);
BENCHMARK(BM_DrelMainLoop);
BENCHMARK(BM_SdlPushAndPoll);
int main(int argc, char** argv) {
  // Both rows compare against the same BM_SdlPushAndPoll figure. Each row gives a title, our
  // benchmark, the peer's label and the peer's benchmark.
  return benchratio::Main(
      argc, argv,
      {{"events to 2 native receivers, queue and drain", "BM_DrelQueueAndDrain", "SDL2 push and poll",
        "BM_SdlPushAndPoll"},
       {"events to 2 native receivers, through the main loop", "BM_DrelMainLoop", "SDL2 push and poll",
        "BM_SdlPushAndPoll"}});
}
