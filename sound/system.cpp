// The sound system: the mixer and its back end, the sample pool with voice
// stealing by priority, the stream registry, and the hand-over of
// end-of-sample notices to the script thread.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "drel/failures.h"
#include "drelevents/events.h"
#include "internal.h"

namespace drelsound {
namespace {

CSoundSystem* g_system = nullptr;
CSamplePool* g_pool = nullptr;
CStreamRegistry* g_registry = nullptr;
drelaudio::Mixer* g_mixer = nullptr;
BackendFactory g_backendFactory = nullptr;
uint32_t g_epoch = 1;
bool g_dispatching = false;
// End notices taken from the mixer and not handed over yet, and the epoch
// they were taken under: a handler that raises leaves the rest due.
std::deque<drelaudio::EndNotice> g_due;
uint32_t g_dueEpoch = 0;
thread_local uint32_t t_noRestart = 0;  // NoRestartHere scopes on this thread
thread_local drel::FailureCollector* t_collectors[2] = {};  // by CollectFor
const ScriptHooks* g_scriptHooks = nullptr;
// Restarts, shutdowns and the exit hook, one at a time over every thread:
// closing a mixer lets other Python threads run while it waits for the
// service threads. Never destroyed: a forked child whose parent had a
// thread waiting at it would wait for that thread in its destructor.
drelaudio::OneAtATime* g_lifecycle = new drelaudio::OneAtATime;
bool g_exited = false;  // the exit hook ran: no sound system starts again

// Set in a child forked while the sound system ran (or started or shut
// down): that system is the parent's, its mixer, device, service threads
// and CD drive, and the locks and condition variables they meet at, which
// threads that are not in the child may hold. The child lets go of all of
// it untouched, and from then on its sounds play nothing and every call
// answers at once.
bool g_inherited = false;
std::atomic<bool> g_saidSilent{false};

void AfterForkInChild() {
  if (!g_mixer && g_lifecycle->Idle()) {
    // Nothing of the parent's ran: the child may start a system of its
    // own, at a gate of its own (a thread of the parent's may have been
    // inside the gate's lock for an instant).
    g_lifecycle = new drelaudio::OneAtATime;
    return;
  }
  g_inherited = true;
  g_mixer = nullptr;
  g_pool = nullptr;
  g_registry = nullptr;
  ++g_epoch;  // the sample sounds' handles are stale
  AbandonCdHandler();
}
struct RegisterForkHandler {
  RegisterForkHandler() { pthread_atfork(nullptr, nullptr, &AfterForkInChild); }
} g_registerForkHandler;

void ShutdownAtExit(void*) {
  if (g_inherited) {
    g_exited = true;
    if (g_system) g_system->Shutdown();
    return;
  }
  drelaudio::OneAtATime::Hold hold(*g_lifecycle);
  g_exited = true;
  if (g_system) g_system->Shutdown();
}

// A profile entry over the mixer's figures, read when asked for.
class CMixerProfileEntry : public drel::IProfileEntry {
 public:
  using Interfaces = drel::Interfaces<drel::IProfileEntry>;
  explicit CMixerProfileEntry(bool underruns) : underruns_(underruns) {}
  const char* name() override { return underruns_ ? kUnderrunEntry : kMixingEntry; }
  const drel::ProfileInfo* info() override {
    const drelaudio::MixerStats st = g_mixer ? g_mixer->Stats() : drelaudio::MixerStats{};
    if (underruns_) {
      const double n = static_cast<double>(st.underruns);
      info_ = {n, n, n};
    } else {
      info_ = {st.lastMixMs, st.averageMixMs, st.peakMixMs};
    }
    return &info_;
  }

 private:
  bool underruns_;
  drel::ProfileInfo info_{};
};

}  // namespace

// Polled by the event loop on the script thread each time its queue runs
// dry (every pass): hands the end notices over. It posts no events.
class CEndNoticeSource : public drelevents::IEventSource {
 public:
  using Interfaces = drel::Interfaces<drelevents::IEventSource>;
  uint32_t id() override { return 0; }
  uint32_t eventClass() override { return drelevents::CLASS_UNKNOWN; }
  const char* description() override { return "Sound"; }
  void handled(bool h) override { handled_ = h; }
  bool handled() override { return handled_; }
  void flags(uint32_t f) override { flags_ = f; }
  uint32_t flags() override { return flags_; }
  uint32_t QueueBufferedEvents() override {
    if (!closed_) DispatchEndNotices();
    return 0;
  }
  // The last poll, made while the source is unregistered, hands nothing
  // over: the sound system is shutting down.
  void Close() { closed_ = true; }

 private:
  bool closed_ = false;
  bool handled_ = false;
  uint32_t flags_ = 0;
};

bool InheritedSoundSystem() { return g_inherited; }

bool PlaysNothingHere() {
  if (!g_inherited) return false;
  if (!g_saidSilent.exchange(true))
    std::fprintf(stderr,
                 "drelsound: this process was forked from one whose sound system was running: "
                 "its sounds play nothing here\n");
  return true;
}

void SetBackendFactory(BackendFactory f) { g_backendFactory = f; }
drelaudio::Mixer* ActiveMixer() { return g_mixer; }
CSamplePool* ActivePool() { return g_pool; }
CStreamRegistry* ActiveRegistry() { return g_registry; }
uint32_t PoolEpoch() { return g_epoch; }

NoRestartHere::NoRestartHere() { ++t_noRestart; }
NoRestartHere::~NoRestartHere() { --t_noRestart; }
bool NoRestartHere::Active() { return t_noRestart > 0; }

CollectorScope::CollectorScope(CollectFor kind, drel::FailureCollector* collector)
    : kind_(kind), saved_(t_collectors[static_cast<int>(kind)]) {
  t_collectors[static_cast<int>(kind)] = collector;
}
CollectorScope::~CollectorScope() { t_collectors[static_cast<int>(kind_)] = saved_; }
drel::FailureCollector* CollectorScope::Current(CollectFor kind) { return t_collectors[static_cast<int>(kind)]; }

void SetScriptHooks(const ScriptHooks* hooks) { g_scriptHooks = hooks; }

bool IsScriptObject(drel::IObject* o) { return o && g_scriptHooks && g_scriptHooks->isScript(o); }

bool RunForDecoder(drel::IObject* source, bool script, void (*call)(void*), void* ctx) {
  const ScriptHooks* hooks = g_scriptHooks;
  if (hooks && script) return hooks->run(call, ctx, source);
  try {
    call(ctx);
    return true;
  } catch (...) {
    ReportUnreceived(std::current_exception(), source);
    return false;
  }
}

bool RatePlays(const char* locator, uint32_t rate) {
  if (drelaudio::PlayableRate(rate)) return true;
  std::fprintf(stderr, "drelsound: \"%s\" is not loaded: its rate, %u Hz, is outside what plays (%u to %u Hz)\n",
               locator ? locator : "", rate, drelaudio::kMinSourceRate, drelaudio::kMaxSourceRate);
  return false;
}

void ReportUnreceived(std::exception_ptr failure, drel::IObject* source) {
  if (const DrelFailureHooks* h = DrelGetFailureHooks()) h->report(&failure, nullptr, source);
}

void DispatchEndNotices() {
  if (NoRestartHere::Active() || g_inherited) return;
  ReleaseLetGoStreams();
  if (g_dispatching || !g_mixer) return;
  g_dispatching = true;
  struct Done {
    ~Done() { g_dispatching = false; }
  } done;
  for (;;) {
    // A handler gave the samples back (a restart of the sound system): the
    // notices still due name voices of a mixer that is gone.
    if (g_dueEpoch != g_epoch) g_due.clear();
    if (g_due.empty()) {
      std::vector<drelaudio::EndNotice> taken = g_mixer ? g_mixer->TakeNotices() : std::vector<drelaudio::EndNotice>{};
      if (taken.empty()) break;
      g_due.assign(taken.begin(), taken.end());
      g_dueEpoch = g_epoch;
    }
    const drelaudio::EndNotice n = g_due.front();
    g_due.pop_front();
    // Stale: the voice was restarted, ended by hand or released since.
    if (!g_mixer || g_mixer->Generation(n.voice) != n.generation) continue;
    if (!g_pool) continue;
    drel::FailureCollector* into = CollectorScope::Current(CollectFor::kEnds);
    if (!into) {
      // A handler that raises ends the dispatch there; the notices after
      // its own stay due for the next one.
      g_pool->OnSampleEnd(n.voice);
      continue;
    }
    // For an operation that goes on after a failure: the dispatch goes on
    // too. The handler runs outside the operation's collecting, and its
    // sound is held to be named where its failure is reported.
    drel::InterfacePtr<ISound> owner;
    for (const SampleEntry& e : g_pool->table()) {
      if (e.sample != n.voice) continue;
      if (e.owner) owner = drel::InterfacePtr<ISound>(static_cast<ISound*>(e.owner));
      break;
    }
    into->Run(
        [&] {
          CollectorScope outside(CollectFor::kEnds, nullptr);
          g_pool->OnSampleEnd(n.voice);
        },
        owner.get());
  }
}

// --- Sample pool ---------------------------------------------------------

CSamplePool::~CSamplePool() {
  if (g_pool == this) Shutdown();
}

bool CSamplePool::Init(drelaudio::Mixer* mixer) {
  FreeAll();
  mixer_ = mixer;
  if (!mixer_) return false;
  while (table_.size() < static_cast<size_t>(capacity)) {
    const uint32_t h = mixer_->AllocateVoice();
    if (h == 0) break;
    table_.push_back({h, nullptr});
    mixer_->InitVoice(h);
  }
  g_pool = this;
  return true;
}

void CSamplePool::FreeAll() {
  // The sounds keep their handles; the new epoch tells them these are gone.
  ++g_epoch;
  for (auto& e : table_) {
    e.owner = nullptr;
    if (mixer_) mixer_->ReleaseVoice(e.sample);
  }
  table_.clear();
}

void CSamplePool::Shutdown() {
  FreeAll();
  if (g_pool == this) g_pool = nullptr;
}

uint32_t CSamplePool::Acquire(CSampleSound* requester, drel::FailureCollector& failures) {
  if (!mixer_ || !requester) return 0;
  // Each steal stops one sound; the walk is repeated only when a sink of
  // that stop took the stolen entry, so it ends.
  for (size_t attempt = 0; attempt <= table_.size(); ++attempt) {
    size_t victim = table_.size();
    int32_t victimPriority = 0;
    for (size_t i = 0; i < table_.size(); ++i) {
      SampleEntry& e = table_[i];
      if (e.owner) {
        const int32_t p = e.owner->priority();
        if (victim == table_.size() || p < victimPriority) {
          victim = i;
          victimPriority = p;
        }
      }
      if (mixer_->Status(e.sample) == drelaudio::VOICE_DONE && (!e.owner || e.owner == requester)) {
        mixer_->InitVoice(e.sample);
        e.owner = requester;
        return e.sample;
      }
    }
    if (victim == table_.size() || victimPriority >= requester->priority()) return 0;
    CSampleSound* owner = table_[victim].owner;
    const uint32_t epoch = g_epoch;
    {
      // Stop gives the sample back before it sends SCENE_STOP: a sink that
      // raises leaves the steal to be finished.
      drel::InterfacePtr<ISound> keep(static_cast<ISound*>(owner));
      failures.Run([&] { owner->Stop(nullptr); }, keep.get());
    }
    // A sink of that stop restarted the sound system: this pool is gone.
    if (g_epoch != epoch) return 0;
    // A sink of that stop ran the requester itself: it holds the sample that
    // run gave it, as the sink left it, and takes no second one.
    if (std::any_of(table_.begin(), table_.end(), [&](const SampleEntry& x) { return x.owner == requester; }))
      return 0;
    // The stolen entry is free, or still names the stopped sound (when it
    // was a sample that sound no longer played on): the requester takes it.
    // A sink of that stop may have given it to another sound: walk again.
    SampleEntry& e = table_[victim];
    if (e.owner && e.owner != owner) continue;
    mixer_->InitVoice(e.sample);
    e.owner = requester;
    return e.sample;
  }
  return 0;
}

void CSamplePool::Disown(CSampleSound* owner) {
  for (auto& e : table_) {
    if (e.owner != owner) continue;
    e.owner = nullptr;
    // A paused or never started sample is free for the next requester.
    if (mixer_) mixer_->End(e.sample);
  }
}

void CSamplePool::Release(uint32_t sample) {
  for (auto& e : table_) {
    if (e.sample == sample) {
      e.owner = nullptr;
      return;
    }
  }
}

void CSamplePool::OnSampleEnd(uint32_t sample) {
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i].sample != sample) continue;
    const uint32_t epoch = g_epoch;
    const uint32_t serial = mixer_ ? mixer_->Generation(sample) : 0;
    // A sink of the end that raises still leaves the sample free; its
    // error goes on to the caller afterwards.
    std::exception_ptr failure;
    if (CSampleSound* owner = table_[i].owner) {
      drel::InterfacePtr<ISound> keep(static_cast<ISound*>(owner));
      try {
        owner->OnPlaybackEnd(sample);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // The end's sinks may have restarted the sound system (this pool is
    // gone) or given this sample to another sound (it was set up again).
    if (g_epoch == epoch && mixer_ && mixer_->Generation(sample) == serial) table_[i].owner = nullptr;
    if (failure) std::rethrow_exception(failure);
    return;
  }
}

// --- Stream registry -----------------------------------------------------

CStreamRegistry::~CStreamRegistry() {
  CloseAll();
  if (g_registry == this) g_registry = nullptr;
}

bool CStreamRegistry::Init(drelaudio::Mixer* mixer) {
  CloseAll();
  mixer_ = mixer;
  g_registry = this;
  return mixer_ != nullptr;
}

void CStreamRegistry::Close(uint32_t stream) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->stream == stream) {
      entries_.erase(it);
      if (mixer_) mixer_->ReleaseVoice(stream);
      return;
    }
  }
}

void CStreamRegistry::CloseAll() {
  // One entry at a time, each owner held meanwhile: a sound whose last
  // reference goes while streams close (a script's stream held it) takes
  // its own entry off the list as it dies.
  while (!entries_.empty()) {
    const StreamEntry e = entries_.front();
    entries_.erase(entries_.begin());
    drel::InterfacePtr<ISound> keep(static_cast<ISound*>(e.owner));
    if (e.owner) {
      e.owner->Stop(nullptr);
      e.owner->ForgetStream();
    }
    if (mixer_) mixer_->ReleaseVoice(e.stream);
  }
}

// --- Sound system --------------------------------------------------------

CSoundSystem::CSoundSystem() { DrelAtExit(&ShutdownAtExit, nullptr); }
CSoundSystem::~CSoundSystem() {
  // After the exit hook everything is shut down already, and a daemon
  // thread may be frozen in its turn at the gate.
  if (g_exited) ShutdownNow();
  else Shutdown();
}

bool CSoundSystem::Init() {
  // Where the system cannot start it is not waited for either: a stream's
  // read on the service thread may be what a restart in progress waits for.
  // In a forked child it stays the parent's, silent.
  if (NoRestartHere::Active() || g_inherited) return driver_ != 0;
  drelaudio::OneAtATime::Hold hold(*g_lifecycle);
  if (g_exited) return false;
  g_system = this;
  if (driver_ != 0) return true;
  NoRestartHere starting;
  std::unique_ptr<drelaudio::Backend> backend =
      g_backendFactory ? g_backendFactory() : drelaudio::CreateBackend(nullptr);
  if (!backend) return false;
  auto mixer = std::make_unique<drelaudio::Mixer>(std::move(backend));
  if (!mixer->Open()) return false;
  auto pool = std::make_unique<CSamplePool>();
  auto registry = std::make_unique<CStreamRegistry>();
  if (!pool->Init(mixer.get()) || !registry->Init(mixer.get())) {
    pool.reset();
    registry.reset();
    return false;
  }
  mixer_ = std::move(mixer);
  g_mixer = mixer_.get();
  {
    std::lock_guard<std::mutex> lock(pushMutex_);
    pushMixer_ = mixer_.get();
  }
  pool_ = std::move(pool);
  registry_ = std::move(registry);
  driver_ = 1;

  drel::InterfacePtr<drelres::IResourceManager> rm =
      drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
  if (!rm) {
    ShutdownNow();
    g_system = this;
    return false;
  }
  auto wav = drel::DrelObject<CWavHandler>::Create();
  auto mp3 = drel::DrelObject<CMp3Handler>::Create();
  if (!wav || !mp3 || !wav->Init() || !mp3->Init()) {
    ShutdownNow();
    g_system = this;
    return false;
  }
  rm->RegisterFormatHandler(wav.get());
  rm->RegisterFormatHandler(mp3.get());
  // Without a usable drive the system still plays files; "cd" is then
  // simply not served.
  RegisterCdHandler(rm.get(), mixer_.get());

  // The event loop hands the end notices over on every pass.
  events_ = drel::CreateInstance<drelevents::IEventManager>("drelevents.EventManager");
  noticeSource_ = drel::DrelObject<CEndNoticeSource>::Create();
  if (events_ && noticeSource_) events_->RegisterEventSource(noticeSource_.get());
  // The mixer's figures among the profiler's entries.
  if (auto sys = drel::CreateInstance<drel::ISystem>("drel.System")) {
    profiler_ = sys->profiler();
    if (auto entries = profiler_ ? profiler_->entries() : nullptr) {
      for (bool underruns : {true, false}) {
        profiler_->RemoveEntry(underruns ? kUnderrunEntry : kMixingEntry);
        auto e = drel::DrelObject<CMixerProfileEntry>::Create(underruns);
        if (e) entries->Insert(static_cast<int32_t>(entries->Size()), e.get());
      }
    }
  }
  return true;
}

namespace {
[[noreturn]] void RefuseRestart() {
  throw std::runtime_error(
      "the sound system cannot restart or shut down from inside its own work "
      "(a stream read for its decoder, its start or its shutdown)");
}
}  // namespace

void CSoundSystem::Shutdown() {
  if (g_inherited) return LetGoInChild();
  if (NoRestartHere::Active()) RefuseRestart();
  drelaudio::OneAtATime::Hold hold(*g_lifecycle);
  ShutdownNow();
}

void CSoundSystem::LetGoInChild() {
  // The pool, the registry and the mixer, and every voice and push voice
  // on it, stay as the fork left them: only this process's memory is let
  // go of, never the parent's locks. The end-notice source stays
  // registered (the event manager holds it without a reference), closed.
  (void)pool_.release();
  (void)registry_.release();
  (void)mixer_.release();
  pushMixer_ = nullptr;
  pushVoices_.clear();
  if (noticeSource_) {
    noticeSource_->Close();
    noticeSource_->AddRef();  // kept for the event manager
  }
  noticeSource_.reset();
  events_.reset();
  driver_ = 0;
  if (g_system == this) g_system = nullptr;
}

void CSoundSystem::ShutdownNow() {
  if (g_inherited) return LetGoInChild();
  NoRestartHere stopping;
  {
    // Every push voice given so far dies with the mixer.
    std::lock_guard<std::mutex> lock(pushMutex_);
    pushVoices_.clear();
    pushMixer_ = nullptr;
  }
  drel::InterfacePtr<drelevents::IEventManager> events = std::move(events_);
  drel::InterfacePtr<CEndNoticeSource> source = std::move(noticeSource_);
  if (events && source) {
    source->Close();
    events->UnregisterEventSource(source.get());
  }
  if (profiler_) {
    profiler_->RemoveEntry(kUnderrunEntry);
    profiler_->RemoveEntry(kMixingEntry);
  }
  profiler_.reset();
  CloseCdHandler();
  if (pool_) pool_->Shutdown();
  pool_.reset();
  registry_.reset();  // closes every stream
  // Other threads run while the mixer closes: none of them finds it.
  if (g_mixer == mixer_.get()) g_mixer = nullptr;
  if (mixer_) mixer_->Close();
  mixer_.reset();
  driver_ = 0;
  if (g_system == this) g_system = nullptr;
  // The service threads are gone, and with them every decoder.
  ReleaseLetGoStreams();
}

void CSoundSystem::flags(int32_t f) {
  if (g_inherited) {
    // No system starts again in a forked child.
    if ((f & 1) == (flags_ & 1)) return;
    LetGoInChild();
    flags_ = f;
    return;
  }
  if (NoRestartHere::Active()) {
    if ((f & 1) == (flags_ & 1)) return;  // nothing to restart
    RefuseRestart();
  }
  drelaudio::OneAtATime::Hold hold(*g_lifecycle);
  if ((f & 1) == (flags_ & 1)) return;
  Shutdown();
  flags_ = f;
  Init();
}

drel::InterfacePtr<ISoundSeries> CSoundSystem::CreateSoundSeries() { return NewSoundSeries(); }

// --- Push voices ---------------------------------------------------------

uint32_t CSoundSystem::MixerVoice(uint32_t handle) const {
  if (handle == 0 || !pushMixer_) return 0;
  for (const PushVoice& p : pushVoices_)
    if (p.handle == handle) return p.voice;
  return 0;
}

uint32_t CSoundSystem::AllocatePushVoice(uint32_t rate) {
  if (PlaysNothingHere()) return 0;
  std::lock_guard<std::mutex> lock(pushMutex_);
  if (!pushMixer_) return 0;
  const uint32_t voice = pushMixer_->AllocatePushVoice(rate);
  if (voice == 0) return 0;
  if (++lastPushHandle_ == 0) ++lastPushHandle_;  // handles are never 0
  pushVoices_.push_back({lastPushHandle_, voice});
  return lastPushHandle_;
}

size_t CSoundSystem::PushFrames(uint32_t voice, const int16_t* frames, size_t count) {
  return OnPushVoice(voice, [&](drelaudio::Mixer& m, uint32_t v) { return m.PushFrames(v, frames, count); });
}

size_t CSoundSystem::PushSpace(uint32_t voice) {
  return OnPushVoice(voice, [](drelaudio::Mixer& m, uint32_t v) { return m.PushSpace(v); });
}

void CSoundSystem::SetVolume(uint32_t voice, int32_t volume) {
  OnPushVoice(voice, [&](drelaudio::Mixer& m, uint32_t v) { m.SetVolume(v, std::clamp(volume, 0, 127)); });
}

void CSoundSystem::SetPan(uint32_t voice, int32_t pan) {
  OnPushVoice(voice, [&](drelaudio::Mixer& m, uint32_t v) { m.SetPan(v, pan); });
}

void CSoundSystem::Start(uint32_t voice) {
  OnPushVoice(voice, [](drelaudio::Mixer& m, uint32_t v) { m.Start(v); });
}

void CSoundSystem::Stop(uint32_t voice) {
  OnPushVoice(voice, [](drelaudio::Mixer& m, uint32_t v) { m.Stop(v); });
}

void CSoundSystem::Resume(uint32_t voice) {
  OnPushVoice(voice, [](drelaudio::Mixer& m, uint32_t v) { m.Resume(v); });
}

void CSoundSystem::ReleaseVoice(uint32_t voice) {
  if (g_inherited) return;
  std::lock_guard<std::mutex> lock(pushMutex_);
  for (auto it = pushVoices_.begin(); it != pushVoices_.end(); ++it) {
    if (it->handle != voice) continue;
    if (pushMixer_) pushMixer_->ReleaseVoice(it->voice);
    pushVoices_.erase(it);
    return;
  }
}

bool CSoundSystem::IsLive(uint32_t voice) {
  return OnPushVoice(voice, [](drelaudio::Mixer& m, uint32_t v) { return m.Status(v) != 0; });
}

}  // namespace drelsound
