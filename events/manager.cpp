#include "manager.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "drel/module.h"
#include "evb.h"
#include "evt.h"
#include "objects.h"
#include "playback.h"

namespace drelevents {

namespace {

class SteadyCounter final : public Clock {
 public:
  int64_t Now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t Frequency() override { return 1000000000; }
};

// Set while the module is loaded and no pass has measured yet.
std::atomic<bool> g_first_measurement{true};
std::atomic<LockWaitHook> g_lock_wait_hook{nullptr};

// References taken from a registry before it is walked, so entries that
// leave the registry during the walk live until their call returns.
template <class T>
class RefSnapshot {
 public:
  explicit RefSnapshot(const std::vector<drel::InterfacePtr<T>>& from) : n_(from.size()) {
    if (n_ <= kLocal) {
      // Only the entries in use are touched: most registries hold one or two.
      for (size_t i = 0; i < n_; ++i) {
        local_[i] = from[i].get();
        if (local_[i]) local_[i]->AddRef();
      }
    } else {
      heap_ = from;
    }
  }
  ~RefSnapshot() {
    if (n_ > kLocal) return;
    for (size_t i = 0; i < n_; ++i)
      if (local_[i]) local_[i]->Release();
  }
  RefSnapshot(const RefSnapshot&) = delete;
  RefSnapshot& operator=(const RefSnapshot&) = delete;
  size_t size() const { return n_; }
  T* operator[](size_t i) const { return n_ <= kLocal ? local_[i] : heap_[i].get(); }

 private:
  static constexpr size_t kLocal = 8;
  size_t n_;
  T* local_[kLocal];  // each of the first n_ holds one reference
  std::vector<drel::InterfacePtr<T>> heap_;
};

}  // namespace

Clock& SteadyClock() {
  static SteadyCounter c;
  return c;
}

void SetLockWaitHook(LockWaitHook hook) { g_lock_wait_hook.store(hook); }

class CEventManager::QueueLock {
 public:
  explicit QueueLock(std::recursive_mutex& m) : m_(m) {
    if (m_.try_lock()) return;
    if (LockWaitHook hook = g_lock_wait_hook.load()) hook(m_);
    else m_.lock();
  }
  ~QueueLock() { m_.unlock(); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  std::recursive_mutex& m_;
};

CEventManager::CEventManager() : clock_(&SteadyClock()) {
  ticks_per_ms_ = static_cast<double>(clock_->Frequency()) * 0.001;
}

CEventManager::~CEventManager() {
  profiler_.reset();
  resource_manager_.reset();
  sinks_.clear();
  receivers_.clear();
  playbacks_.clear();
  timers_.clear();
  // Registered sources are not told.
  sources_.clear();
  queue_.clear();
}

void CEventManager::SetClock(Clock* clock) {
  clock_ = clock ? clock : &SteadyClock();
  ticks_per_ms_ = static_cast<double>(clock_->Frequency()) * 0.001;
}

void CEventManager::ResetFirstMeasurement() { g_first_measurement.store(true); }

bool CEventManager::Init() {
  if (initialised_) return true;
  // Set first, so that a request for the manager made while the resource
  // manager is created here receives this object as it is.
  initialised_ = true;
  resource_manager_ = drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
  if (!resource_manager_) {
    initialised_ = false;
    return false;
  }
  drel::InterfacePtr<drel::ISystem> system = drel::CreateInstance<drel::ISystem>("drel.System");
  if (!system) {
    initialised_ = false;
    return false;
  }
  profiler_ = system->profiler();
  system.reset();
  if (profiler_) profiler_->AddEntry(drel::profile::kPreloading);
  return true;
}

// ---------------------------------------------------------------------------
// Sources and the queue.

bool CEventManager::Alive(const Source& s) const {
  // No identity has died since every listed source was last found alive.
  if (DrelIdentityForgetCount() == sources_alive_at_) return true;
  return DrelIdentityFromToken(s.token) == s.identity;
}

void CEventManager::PurgeDeadSources() {
  const uint64_t seen = DrelIdentityForgetCount();
  if (seen == sources_alive_at_) return;
  for (size_t i = 0; i < sources_.size();) {
    if (Alive(sources_[i])) {
      ++i;
    } else {
      sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(i));
      ++sources_gen_;
    }
  }
  sources_alive_at_ = seen;
}

void CEventManager::Unlist(const Source& s) {
  for (auto it = sources_.begin(); it != sources_.end(); ++it)
    if (it->ptr == s.ptr && it->token == s.token) {
      sources_.erase(it);
      ++sources_gen_;
      return;
    }
}

bool CEventManager::Listed(const Source& s) const {
  for (const Source& e : sources_)
    if (e.ptr == s.ptr && e.token == s.token) return true;
  return false;
}

size_t CEventManager::NumSources() {
  QueueLock lock(lock_);
  PurgeDeadSources();
  return sources_.size();
}

void CEventManager::RegisterEventSource(IEventSource* source) {
  if (!source) return;
  QueueLock lock(lock_);
  PurgeDeadSources();
  for (const Source& e : sources_)
    if (e.ptr == source) return;
  const void* identity = source->GetIdentity();
  sources_.push_back({source, identity, DrelIdentityToken(identity)});
}

void CEventManager::UnregisterEventSource(IEventSource* source) {
  if (!source) return;
  QueueLock lock(lock_);
  // Matched by pointer only: a source unregistering from its own destructor
  // can no longer answer IObject calls, but its own operations still run.
  bool listed = false;
  for (const Source& e : sources_)
    if (e.ptr == source) listed = true;
  if (!listed) return;
  // The entry goes also when the last poll fails (a script's error).
  struct Unlink {
    CEventManager* m;
    IEventSource* s;
    ~Unlink() {
      for (auto it = m->sources_.begin(); it != m->sources_.end(); ++it) {
        if (it->ptr == s) {
          m->sources_.erase(it);
          ++m->sources_gen_;
          break;
        }
      }
    }
  } unlink{this, source};
  source->handled(false);
  source->QueueBufferedEvents();
}

drel::InterfacePtr<IEventSource> CEventManager::GetEventSource(uint32_t key, uint32_t index) {
  QueueLock lock(lock_);
  PurgeDeadSources();
  uint32_t n = 0;
  for (const Source& e : sources_) {
    if (e.token == key || e.ptr->eventClass() == key) {
      if (n == index) return drel::InterfacePtr<IEventSource>(e.ptr);
      ++n;
    }
  }
  return {};
}

void CEventManager::QueueEvent(const Event* e) {
  if (!e) return;
  QueueLock lock(lock_);
  queue_.push_back(*e);
}

void CEventManager::FlushEventQueue() {
  QueueLock lock(lock_);
  queue_.clear();
}

bool CEventManager::DequeueEvent(Event* out) {
  QueueLock lock(lock_);
  if (queue_.empty()) {
    if (sources_.empty()) return false;
    PurgeDeadSources();
    // Every source is polled once, in registration order, from a copy of the
    // list; an entry that left the list (or died) during an earlier source's
    // poll is skipped, and one found dead leaves the list.
    Source local[4];
    std::vector<Source> heap;
    const Source* snapshot = local;
    const size_t n = sources_.size();
    if (n <= 4) {
      std::copy(sources_.begin(), sources_.end(), local);
    } else {
      heap = sources_;
      snapshot = heap.data();
    }
    const uint64_t gen = sources_gen_;
    uint64_t posted = 0;
    for (size_t i = 0; i < n; ++i) {
      const Source& s = snapshot[i];
      if (gen != sources_gen_ && !Listed(s)) continue;
      if (!Alive(s)) {
        Unlist(s);
        continue;
      }
      drel::InterfacePtr<IEventSource> keep(s.ptr);
      posted += keep->QueueBufferedEvents();
    }
    if (posted == 0) return false;
  }
  if (queue_.empty()) return false;
  *out = queue_.front();
  queue_.pop_front();
  return true;
}

// ---------------------------------------------------------------------------
// Receivers.

void CEventManager::RegisterEventReciever(drel::IUInt32Seq* classes, IEventReciever* receiver) {
  if (!classes || !receiver) return;
  drel::InterfacePtr<drel::IUInt32Seq> keep(classes);
  const uint32_t n = classes->Size();
  for (uint32_t i = 0; i < n; ++i) {
    auto& slot = receivers_[classes->GetItem(static_cast<int32_t>(i))];
    auto list = slot ? std::make_shared<RecieverList>(*slot) : std::make_shared<RecieverList>();
    list->emplace_back(receiver);
    Replace(slot, std::move(list));
  }
}

void CEventManager::UnregisterEventReciever(IEventReciever* receiver) {
  if (!receiver) return;
  drel::InterfacePtr<IEventReciever> keep(receiver);
  const void* id = receiver->GetIdentity();
  for (auto& [cls, slot] : receivers_) {
    if (!slot) continue;
    bool found = false;
    for (const auto& r : *slot) found = found || r->GetIdentity() == id;
    if (!found) continue;
    auto list = std::make_shared<RecieverList>();
    for (const auto& r : *slot)
      if (r->GetIdentity() != id) list->push_back(r);
    Replace(slot, std::move(list));
    ++receivers_gen_;
  }
}

bool CEventManager::RecieverListed(uint32_t cls, IEventReciever* r) const {
  auto it = receivers_.find(cls);
  if (it == receivers_.end() || !it->second) return false;
  for (const auto& e : *it->second)
    if (e.get() == r) return true;
  return false;
}

void CEventManager::Replace(std::shared_ptr<const RecieverList>& slot, std::shared_ptr<const RecieverList> list) {
  // A list being delivered from stays alive until the delivery ends.
  if (delivering_ && slot) retired_.push_back(std::move(slot));
  slot = std::move(list);
}

void CEventManager::DispatchEvent(const Event& e) {
  auto it = receivers_.find(e.eventClass);
  if (it == receivers_.end() || !it->second || it->second->empty()) return;
  // A receiver added during the delivery gets the next event; one removed
  // during it (by an earlier receiver) is not called any more. The list is
  // walked without a count of its own: one replaced meanwhile is retired,
  // not freed, until the outermost delivery ends.
  const RecieverList* list = it->second.get();
  struct Delivery {
    CEventManager* m;
    explicit Delivery(CEventManager* mgr) : m(mgr) { ++m->delivering_; }
    ~Delivery() {
      if (--m->delivering_ == 0 && !m->retired_.empty()) {
        std::vector<std::shared_ptr<const RecieverList>> done;
        done.swap(m->retired_);
      }
    }
  } delivery(this);
  const uint64_t gen = receivers_gen_;
  for (const auto& r : *list) {
    if (gen != receivers_gen_ && !RecieverListed(e.eventClass, r.get())) continue;
    if (r->Raise(&e) == EVENT_HANDLED) break;
  }
}

// ---------------------------------------------------------------------------
// Timers.

drel::InterfacePtr<ITimer> CEventManager::CreateTimer() {
  return drel::DrelObject<CTimer>::Create();
}

void CEventManager::InstallTimer(ITimer* timer) {
  if (!timer) return;
  drel::InterfacePtr<ITimer> keep(timer);
  timer->running(true);
  timers_.emplace_back(timer);
  if (drel::InterfacePtr<IEventReciever> r = timer->eventReciever()) {
    const Event e{CLASS_TIMER, TIMER_INSTALL, 1.0f, drel::IdentityToken(timer), 0};
    r->Raise(&e);
  }
}

void CEventManager::RemoveTimer(ITimer* timer) {
  if (!timer) return;
  // The caller's reference keeps the timer alive until its last event is out.
  drel::InterfacePtr<ITimer> keep(timer);
  const void* id = timer->GetIdentity();
  auto it = timers_.begin();
  while (it != timers_.end() && (*it)->GetIdentity() != id) ++it;
  if (it == timers_.end()) return;
  timers_.erase(it);
  ++timers_gen_;
  if (drel::InterfacePtr<IEventReciever> r = timer->eventReciever()) {
    const Event e{CLASS_TIMER, TIMER_UNINSTALL, 1.0f, drel::IdentityToken(timer), 0};
    r->Raise(&e);
  }
}

bool CEventManager::TimerInstalled(ITimer* timer) const {
  for (const auto& t : timers_)
    if (t.get() == timer) return true;
  return false;
}

void CEventManager::AdvanceTimers(double dt) {
  // Each timer installed when the pass starts is advanced once, in
  // installation order; one installed during the walk waits for the next
  // pass, and one uninstalled during it is skipped.
  RefSnapshot<ITimer> snapshot(timers_);
  const uint64_t gen = timers_gen_;
  for (size_t i = 0; i < snapshot.size(); ++i) {
    ITimer* t = snapshot[i];
    if (gen != timers_gen_ && !TimerInstalled(t)) continue;
    t->Seek(dt);
    if (t->IsDone()) RemoveTimer(t);
  }
}

// ---------------------------------------------------------------------------
// Event-stream playbacks.

drel::InterfacePtr<IEventStreamPlayback> CEventManager::CreateEventStreamPlayback(const char* name) {
  return NewEventStreamPlayback(name);
}

void CEventManager::InstallEventStreamPlayback(IEventStreamPlayback* playback) {
  if (!playback) return;
  drel::InterfacePtr<IEventStreamPlayback> keep(playback);
  playback->Run(nullptr);
  playbacks_.emplace_back(playback);
}

void CEventManager::UninstallEventStreamPlayback(IEventStreamPlayback* playback) {
  if (!playback) return;
  drel::InterfacePtr<IEventStreamPlayback> keep(playback);
  const void* id = playback->GetIdentity();
  for (auto it = playbacks_.begin(); it != playbacks_.end(); ++it) {
    if ((*it)->GetIdentity() == id) {
      playbacks_.erase(it);
      ++playbacks_gen_;
      return;
    }
  }
}

bool CEventManager::PlaybackInstalled(IEventStreamPlayback* p) const {
  for (const auto& e : playbacks_)
    if (e.get() == p) return true;
  return false;
}

void CEventManager::AdvancePlaybacks(float dt) {
  if (playbacks_.empty()) return;
  // As for timers: the playbacks installed when the pass starts, each held
  // while it advances; one uninstalled during the walk is skipped, one
  // installed during it (a spawn) waits for the next pass.
  RefSnapshot<IEventStreamPlayback> snapshot(playbacks_);
  const uint64_t gen = playbacks_gen_;
  for (size_t i = 0; i < snapshot.size(); ++i) {
    IEventStreamPlayback* p = snapshot[i];
    if (gen != playbacks_gen_ && !PlaybackInstalled(p)) continue;
    p->Seek(dt);
    if (p->IsDone()) UninstallEventStreamPlayback(p);
  }
}

// ---------------------------------------------------------------------------
// State sinks.

drel::InterfacePtr<IStateSink> CEventManager::CreateStateSink(const char* name) {
  drel::InterfacePtr<IStateSeq> states = drel::NewSeq<IStateSeq>();
  if (!states) return {};
  return drel::DrelObject<CStateSink>::Create(name, std::move(states));
}

void CEventManager::RegisterStateSink(IStateSink* sink) {
  if (sink) sinks_.emplace_back(sink);
}

void CEventManager::UnregisterStateSink(IStateSink* sink) {
  if (!sink) return;
  drel::InterfacePtr<IStateSink> keep(sink);
  const void* id = sink->GetIdentity();
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if ((*it)->GetIdentity() == id) {
      sinks_.erase(it);
      return;
    }
  }
}

drel::InterfacePtr<IStateSink> CEventManager::FindStateSink(const char* name) {
  if (!name) return {};
  for (const auto& s : sinks_) {
    const char* n = s->name();
    if (n && std::strcmp(n, name) == 0) return s;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Local time and the loop.

double CEventManager::Seconds(int64_t from, int64_t to) const {
  return static_cast<double>(to - from) / ticks_per_ms_ * 0.001;
}

double CEventManager::FrameDelta(int64_t now) {
  if (g_first_measurement.load(std::memory_order_relaxed) && g_first_measurement.exchange(false)) {
    last_frame_count_ = now;
    return 0.0;
  }
  const double dt = Seconds(last_frame_count_, now);
  last_frame_count_ = now;
  return dt;
}

void CEventManager::SuspendLocalTime() {
  if (suspended_) return;
  suspension_start_ = clock_->Now();
  suspended_ = true;
}

void CEventManager::ResumeLocalTime() {
  if (!suspended_) return;
  suspended_total_ += Seconds(suspension_start_, clock_->Now());
  suspended_ = false;
}

void CEventManager::Preload(int64_t pass_start) {
  if (!(max_loop_frequency_ > 0.0)) return;
  // Most passes find nothing to preload: asked without a reference.
  if (!resource_manager_ || resource_manager_->NumPreloadElements() == 0) return;
  drel::InterfacePtr<drelres::IResourceManager> rm = resource_manager_;
  drel::InterfacePtr<drel::IProfiler> profiler = profiler_;
  const double budget_ms = 1.0 / max_loop_frequency_ * 1000.0;
  double elapsed_ms = Seconds(pass_start, clock_->Now()) * 1000.0;
  while (budget_ms - elapsed_ms > 0.1 && rm->NumPreloadElements() != 0) {
    if (profiler) profiler->StartTiming(drel::profile::kPreloading);
    rm->ProcessPreloading();
    if (profiler) profiler->StopTiming(drel::profile::kPreloading);
    elapsed_ms = Seconds(pass_start, clock_->Now()) * 1000.0;
  }
}

void CEventManager::StartEventLoop() {
  drel::InterfacePtr<IEventManager> keep(this);
  ticks_per_ms_ = static_cast<double>(clock_->Frequency()) * 0.001;
  running_ = true;
  try {
    do {
      const int64_t pass_start = clock_->Now();
      double dt = FrameDelta(pass_start);
      if (suspended_) ResumeLocalTime();
      dt -= suspended_total_;
      if (!(dt > 0.0)) dt = 0.0;  // also NaN
      const float step = static_cast<float>(dt);
      suspended_total_ = 0.0;
      AdvanceTimers(static_cast<double>(step));
      AdvancePlaybacks(step);
      Event e;
      while (DequeueEvent(&e)) DispatchEvent(e);
      Preload(pass_start);
    } while (running_);
  } catch (...) {
    // An error raised by a script's receiver, timer or source ends the loop;
    // the manager stays usable.
    running_ = false;
    throw;
  }
}

// ---------------------------------------------------------------------------
// The component factory.

namespace {
// The three singletons come into being together, at the first request of
// any of them, in this order; the exit hooks release them in the reverse
// order: EvbHandler, EvtHandler, EventManager.
template <class T>
drel::InterfacePtr<drel::IObject> MakeInOrder() {
  (void)drel::DrelSingletonObject<CEventManager>::GetOrCreate();
  (void)drel::DrelSingletonObject<CEvtHandler>::GetOrCreate();
  (void)drel::DrelSingletonObject<CEvbHandler>::GetOrCreate();
  return drel::MakeSingletonComponent<T>();
}

const drel::ComponentEntry kComponents[] = {
    {"EventManager", &MakeInOrder<CEventManager>},
    {"EvtHandler", &MakeInOrder<CEvtHandler>},
    {"EvbHandler", &MakeInOrder<CEvbHandler>},
};
}  // namespace

drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid) {
  return drel::CreateFromTable(kComponents, short_name, iid);
}

}  // namespace drelevents
