#include "manager.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include <pthread.h>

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
std::atomic<DetachedCallHook> g_detached_call_hook{nullptr};
std::atomic<BetweenPassesHook> g_between_passes_hook{nullptr};

// References taken from a registry before it is walked, so entries that
// leave the registry during the walk live until their call returns.
template <class T>
class RefSnapshot {
 public:
  // The entries of `kept` when it is given, else those of `registry`.
  RefSnapshot(const std::vector<drel::InterfacePtr<T>>* kept, const Registry<T>& registry)
      : n_(kept ? kept->size() : registry.size()) {
    if (n_ <= kLocal) {
      // Only the entries in use are touched: most registries hold one or two.
      size_t i = 0;
      auto take = [&](T* x) {
        local_[i] = x;
        if (x) x->AddRef();
        ++i;
      };
      if (kept) {
        for (const auto& x : *kept) take(x.get());
      } else {
        registry.ForEach(take);
      }
    } else if (kept) {
      heap_ = *kept;
    } else {
      heap_ = registry.Copy();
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
  // Every entry, with a reference of its own.
  std::vector<drel::InterfacePtr<T>> Copy() const {
    if (n_ > kLocal) return heap_;
    return std::vector<drel::InterfacePtr<T>>(local_, local_ + n_);
  }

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

void SetDetachedCallHook(DetachedCallHook hook) { g_detached_call_hook.store(hook); }

void SetBetweenPassesHook(BetweenPassesHook hook) { g_between_passes_hook.store(hook); }

bool RunDetached(const char* where, void (*call)(void*), void* ctx) {
  if (DetachedCallHook hook = g_detached_call_hook.load()) return hook(where, call, ctx);
  try {
    call(ctx);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drelevents: error in %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "drelevents: error in %s\n", where);
  }
  return false;
}

class CEventManager::QueueLock {
 public:
  explicit QueueLock(CEventManager& m) : m_(m) {
    if (!m_.lock_.try_lock()) {
      if (LockWaitHook hook = g_lock_wait_hook.load()) hook(m_.lock_);
      else m_.lock_.lock();
    }
    if (m_.lock_depth_.fetch_add(1, std::memory_order_relaxed) == 0)
      m_.lock_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  ~QueueLock() {
    if (m_.lock_depth_.fetch_sub(1, std::memory_order_relaxed) == 1)
      m_.lock_owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.lock_.unlock();
  }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  CEventManager& m_;
};

namespace {
// The managers alive, for the fork handler. Never destroyed: a manager may
// die after the static objects.
std::mutex& ManagersLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<CEventManager*>& Managers() {
  static auto* v = new std::vector<CEventManager*>;
  return *v;
}
}  // namespace

// The only thread of a forked child is the one that forked. A queue lock
// held by another thread of the parent (the loop polling a script's source
// while this thread ran) would never be released in the child, whose first
// event would wait for it for ever: it is made afresh, free. One this thread
// holds (a script's source forked from its poll) is made afresh too, and
// taken again as often as this thread's frames hold it, for them to
// release: the lock knows its holder by the kernel's thread id, which the
// child's thread no longer has, so the child could neither take it again
// nor let go of it. A lock another thread took or let go of without having
// counted it yet is free in the child as well.
void CEventManager::AfterForkInChild() {
  for (CEventManager* m : Managers()) {
    const bool mine = m->lock_depth_.load(std::memory_order_relaxed) != 0 &&
                      m->lock_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    const uint32_t depth = mine ? m->lock_depth_.load(std::memory_order_relaxed) : 0;
    new (&m->lock_) std::recursive_mutex();
    for (uint32_t i = 0; i < depth; ++i) m->lock_.lock();
    m->lock_depth_.store(depth, std::memory_order_relaxed);
    m->lock_owner_.store(mine ? std::this_thread::get_id() : std::thread::id(), std::memory_order_relaxed);
  }
  // Deliveries of the other threads never end in the child: their classes
  // would keep every receiver unregistered there, and its place, for good.
  // A class they leave with none under way settles at its next delivery or
  // unregistration (releases run scripts, which cannot run here).
  for (CEventManager* m : Managers()) {
    for (ActiveWalk* w = m->walks_; w;) {
      ActiveWalk* next = w->next;
      if (w->thread != std::this_thread::get_id()) {
        if (w->prev) w->prev->next = next;
        else m->walks_ = next;
        if (next) next->prev = w->prev;
        --w->slot->walkers;
      }
      w = next;
    }
  }
  ManagersLock().unlock();
}

CEventManager::CEventManager() : clock_(&SteadyClock()) {
  ticks_per_ms_ = static_cast<double>(clock_->Frequency()) * 0.001;
  static const bool handler = [] {
    pthread_atfork([] { ManagersLock().lock(); }, [] { ManagersLock().unlock(); }, &AfterForkInChild);
    return true;
  }();
  (void)handler;
  std::lock_guard<std::mutex> hold(ManagersLock());
  Managers().push_back(this);
}

CEventManager::~CEventManager() {
  {
    std::lock_guard<std::mutex> hold(ManagersLock());
    auto& all = Managers();
    all.erase(std::find(all.begin(), all.end(), this));
  }
  profiler_.reset();
  resource_manager_.reset();
  sinks_.Clear();
  receivers_.clear();
  receiver_classes_.clear();
  playbacks_.Clear();
  timers_.Clear();
  // Registered sources are not told.
  sources_.clear();
  source_tokens_.clear();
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
  size_t to = 0;
  for (size_t from = 0; from < sources_.size(); ++from) {
    if (Alive(sources_[from])) {
      sources_[to++] = sources_[from];
    } else {
      source_tokens_.erase(sources_[from].ptr);
      ++sources_gen_;
    }
  }
  sources_.resize(to);
  sources_alive_at_ = seen;
}

void CEventManager::Unlist(IEventSource* source) {
  if (source_tokens_.erase(source) == 0) return;
  for (auto it = sources_.begin(); it != sources_.end(); ++it)
    if (it->ptr == source) {
      sources_.erase(it);
      ++sources_gen_;
      return;
    }
}

bool CEventManager::Listed(const Source& s) const {
  auto it = source_tokens_.find(s.ptr);
  return it != source_tokens_.end() && it->second == s.token;
}

size_t CEventManager::NumSources() {
  QueueLock lock(*this);
  PurgeDeadSources();
  return sources_.size();
}

void CEventManager::RegisterEventSource(IEventSource* source) {
  if (!source) return;
  QueueLock lock(*this);
  PurgeDeadSources();
  if (source_tokens_.count(source)) return;
  const void* identity = source->GetIdentity();
  const uint32_t token = DrelIdentityToken(identity);
  sources_.push_back({source, identity, token});
  try {
    source_tokens_.emplace(source, token);
  } catch (...) {
    sources_.pop_back();
    throw;
  }
}

void CEventManager::UnregisterEventSource(IEventSource* source) {
  if (!source) return;
  QueueLock lock(*this);
  // Matched by pointer only: a source unregistering from its own destructor
  // can no longer answer IObject calls, but its own operations still run.
  if (!source_tokens_.count(source)) return;
  // The entry goes also when the last poll fails (a script's error).
  struct Unlink {
    CEventManager* m;
    IEventSource* s;
    ~Unlink() { m->Unlist(s); }
  } unlink{this, source};
  source->handled(false);
  source->QueueBufferedEvents();
}

// Every source is visited once, in registration order, from a copy of the
// list taken when the walk starts, and held by a reference while f runs: a
// source may register or unregister sources (itself included) or drop them
// from inside its own calls. An entry that left the list, or died, during an
// earlier call is skipped; one found dead leaves the list.
template <class F>
void CEventManager::ForEachSource(F&& f) {
  PurgeDeadSources();
  Source local[16];
  std::vector<Source> heap;
  const Source* snapshot = local;
  const size_t n = sources_.size();
  if (n <= std::size(local)) {
    std::copy(sources_.begin(), sources_.end(), local);
  } else {
    heap = sources_;
    snapshot = heap.data();
  }
  const uint64_t gen = sources_gen_;
  for (size_t i = 0; i < n; ++i) {
    const Source& s = snapshot[i];
    if (gen != sources_gen_ && !Listed(s)) continue;
    if (!Alive(s)) {
      if (Listed(s)) Unlist(s.ptr);
      continue;
    }
    drel::InterfacePtr<IEventSource> keep(s.ptr);
    if (!f(s, keep.get(), gen)) return;
  }
}

drel::InterfacePtr<IEventSource> CEventManager::GetEventSource(uint32_t key, uint32_t index) {
  QueueLock lock(*this);
  drel::InterfacePtr<IEventSource> found;
  uint32_t n = 0;
  ForEachSource([&](const Source& s, IEventSource* source, uint64_t gen) {
    if (s.token != key && source->eventClass() != key) return true;
    // One that unregistered during its own eventClass is not counted.
    if (gen != sources_gen_ && !Listed(s)) return true;
    if (n++ != index) return true;
    found = source;
    return false;
  });
  return found;
}

void CEventManager::QueueEvent(const Event* e) {
  if (!e) return;
  QueueLock lock(*this);
  queue_.push_back(*e);
}

void CEventManager::FlushEventQueue() {
  QueueLock lock(*this);
  queue_.clear();
}

bool CEventManager::DequeueEvent(Event* out) {
  QueueLock lock(*this);
  if (queue_.empty()) {
    if (sources_.empty()) return false;
    // Every source is polled once.
    uint64_t posted = 0;
    ForEachSource([&](const Source&, IEventSource* source, uint64_t) {
      posted += source->QueueBufferedEvents();
      return true;
    });
    if (posted == 0) return false;
  }
  if (queue_.empty()) return false;
  *out = queue_.front();
  queue_.pop_front();
  return true;
}

// ---------------------------------------------------------------------------
// Receivers.

namespace {
// Holes kept in a class's receivers before they are closed.
constexpr size_t kReceiverHolesKept = 32;

// Room for `extra` more entries, made at least twice as large as the room
// there was: lists that grow a few entries per call (one receiver
// registered again and again, receivers leaving one by one during a
// delivery) move a bounded number of times per entry, whatever their size.
template <class V>
void ReserveMore(V& v, size_t extra) {
  const size_t want = v.size() + extra;
  if (want <= v.capacity()) return;
  v.reserve(std::max(want, v.capacity() * 2));
}
}  // namespace

void CEventManager::RegisterEventReciever(drel::IUInt32Seq* classes, IEventReciever* receiver) {
  if (!classes || !receiver) return;
  drel::InterfacePtr<drel::IUInt32Seq> keep(classes);
  const void* id = receiver->GetIdentity();
  const uint32_t n = classes->Size();
  // Room first for the classes the receiver stands in, which its
  // unregistration visits instead of every class.
  auto where = receiver_classes_.try_emplace(id).first;
  struct Unused {  // a new entry that got no class goes again
    CEventManager* m;
    decltype(where) at;
    ~Unused() {
      if (at->second.empty()) m->receiver_classes_.erase(at);
    }
  } unused{this, where};
  std::vector<uint32_t>& in = where->second;
  ReserveMore(in, n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t cls = classes->GetItem(static_cast<int32_t>(i));
    ClassReceivers& slot = receivers_[cls];
    // Appended in place: a walk under way stops where the list ended when
    // it began.
    const uint64_t seq = slot.next_seq;
    slot.entries.push_back({drel::InterfacePtr<IEventReciever>(receiver), receiver, seq, 0});
    try {
      slot.seqs.emplace(id, seq);
      try {
        ++slot.listed[receiver];
      } catch (...) {
        auto [b, e] = slot.seqs.equal_range(id);
        for (; b != e; ++b)
          if (b->second == seq) {
            slot.seqs.erase(b);
            break;
          }
        throw;
      }
    } catch (...) {
      slot.entries.pop_back();
      throw;
    }
    ++slot.next_seq;
    in.push_back(cls);
  }
}

void CEventManager::UnregisterEventReciever(IEventReciever* receiver) {
  if (!receiver) return;
  drel::InterfacePtr<IEventReciever> keep(receiver);
  const void* id = receiver->GetIdentity();
  auto in = receiver_classes_.find(id);
  if (in == receiver_classes_.end()) return;
  // The classes it stands in, each once, in the order of the classes.
  std::vector<uint32_t> classes = in->second;
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  // Let go of once every list is whole: a release can run a script.
  RecieverList dropped;
  for (const uint32_t cls : classes) {
    auto found = receivers_.find(cls);
    if (found == receivers_.end()) continue;
    ClassReceivers& slot = found->second;
    auto [first, last] = slot.seqs.equal_range(id);
    if (first == last) continue;
    const size_t count = static_cast<size_t>(std::distance(first, last));
    // Room first, so that nothing below fails part-way.
    RecieverList& to = slot.walkers ? slot.left : dropped;
    ReserveMore(to, count);
    ++receivers_gen_;
    for (auto it = first; it != last; ++it) {
      auto at = std::lower_bound(slot.entries.begin(), slot.entries.end(), it->second,
                                 [](const ReceiverEntry& e, uint64_t seq) { return e.seq < seq; });
      if (at == slot.entries.end() || at->seq != it->second || !at->ref) continue;  // never: each seq stands once
      ReceiverEntry& e = *at;
      auto listed = slot.listed.find(e.raw);
      if (listed != slot.listed.end() && --listed->second == 0) slot.listed.erase(listed);
      to.push_back(std::move(e.ref));
      e.left_at = receivers_gen_;
      if (!slot.walkers) e.raw = nullptr;
      ++slot.holes;
    }
    slot.seqs.erase(first, last);
    if (!slot.walkers) Settle(slot);
  }
  receiver_classes_.erase(id);
}

// Closes the holes of a class no walk is under way in, when they are many
// or some were left by a walk, and lets go of the receivers unregistered
// during the walks. Moves only, until the last step: the releases, which
// can run scripts, come once the list is whole.
void CEventManager::Settle(ClassReceivers& slot) noexcept {
  const size_t live = slot.entries.size() - slot.holes;
  if (slot.left.empty() && !(slot.holes > kReceiverHolesKept && slot.holes > live)) return;
  size_t to = 0;
  for (size_t from = 0; from < slot.entries.size(); ++from) {
    if (!slot.entries[from].ref) continue;
    if (to != from) slot.entries[to] = std::move(slot.entries[from]);
    ++to;
  }
  slot.entries.erase(slot.entries.begin() + static_cast<std::ptrdiff_t>(to), slot.entries.end());
  slot.holes = 0;
  RecieverList done;
  done.swap(slot.left);
}

void CEventManager::DispatchEvent(const Event& e) { Dispatch(e, nullptr); }

void CEventManager::Dispatch(const Event& e, Pass* pass) {
  auto it = receivers_.find(e.eventClass);
  if (it == receivers_.end() || it->second.entries.size() == it->second.holes) return;
  Deliver(e, it->second, pass);
}

// Delivers `e` to the receivers of a class, in registration order. A
// receiver added during the delivery gets the next event; one removed during
// it (by an earlier receiver) is not called any more, unless it was
// registered again meanwhile. When a receiver's error ends the delivery,
// `pass` (if any) keeps the event and the receivers after that one.
void CEventManager::Deliver(const Event& e, ClassReceivers& slot, Pass* pass) {
  struct Walk : ActiveWalk {
    Walk(CEventManager* mgr, ClassReceivers& s) : ActiveWalk{mgr, &s, std::this_thread::get_id(), nullptr, mgr->walks_} {
      if (next) next->prev = this;
      m->walks_ = this;
      ++slot->walkers;
    }
    ~Walk() {
      if (prev) prev->next = next;
      else if (m->walks_ == this) m->walks_ = next;
      if (next) next->prev = prev;
      if (--slot->walkers == 0) Settle(*slot);
    }
  } walk(this, slot);
  const uint64_t gen = receivers_gen_;
  const size_t n = slot.entries.size();
  size_t i = 0;
  // Whether the entry at k is to be called: a receiver unregistered during
  // this walk is called where it is registered again.
  auto due = [&](size_t k) {
    const ReceiverEntry& x = slot.entries[k];
    if (x.ref) return true;
    return x.raw && x.left_at > gen && slot.listed.count(x.raw) != 0;
  };
  try {
    for (; i < n; ++i) {
      if (!due(i)) continue;
      if (slot.entries[i].raw->Raise(&e) == EVENT_HANDLED) break;
    }
  } catch (...) {
    if (pass && i + 1 != n) {
      // The receivers after this one, each of which is looked for among the
      // registered ones when the delivery is taken up again.
      try {
        RecieverList rest;
        for (size_t k = i + 1; k < n; ++k) {
          const ReceiverEntry& x = slot.entries[k];
          if (x.ref || (x.raw && x.left_at > gen)) rest.emplace_back(x.raw);
        }
        pass->receivers = std::move(rest);
        pass->event = e;
        pass->next_receiver = 0;
      } catch (...) {  // no room to keep them: the error goes on alone
      }
    }
    throw;
  }
}

// Takes up a delivery that a receiver's error cut short.
void CEventManager::DeliverRest(Pass& pass) {
  RecieverList rest = std::move(pass.receivers);
  pass.receivers.clear();
  const Event e = pass.event;
  size_t i = pass.next_receiver;
  auto listed = [&](IEventReciever* r) {
    auto it = receivers_.find(e.eventClass);
    return it != receivers_.end() && it->second.listed.count(r) != 0;
  };
  try {
    for (; i < rest.size(); ++i) {
      IEventReciever* r = rest[i].get();
      if (!listed(r)) continue;
      if (r->Raise(&e) == EVENT_HANDLED) break;
    }
  } catch (...) {
    if (i + 1 < rest.size()) {
      pass.receivers = std::move(rest);
      pass.next_receiver = i + 1;
    }
    throw;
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
  timers_.Add(timer);
  if (drel::InterfacePtr<IEventReciever> r = timer->eventReciever()) {
    const Event e{CLASS_TIMER, TIMER_INSTALL, 1.0f, drel::IdentityToken(timer), 0};
    r->Raise(&e);
  }
}

void CEventManager::RemoveTimer(ITimer* timer) {
  if (!timer) return;
  // The caller's reference keeps the timer alive until its last event is out.
  drel::InterfacePtr<ITimer> keep(timer);
  if (!timers_.TakeFirst(timer->GetIdentity())) return;
  ++timers_gen_;
  if (drel::InterfacePtr<IEventReciever> r = timer->eventReciever()) {
    const Event e{CLASS_TIMER, TIMER_UNINSTALL, 1.0f, drel::IdentityToken(timer), 0};
    r->Raise(&e);
  }
}

// Advances each entry of a stage once, in order: those of the registry when
// the pass starts (each held while it advances; one installed during the
// walk waits for the next pass, one uninstalled during it is skipped), or,
// when the pass was interrupted, those it had, from where it stopped. A
// script's error keeps the walk where it is: the entry that failed has its
// end still to check (`ended`) unless the check itself failed. Every
// reference is kept then, so nothing dies (and calls a script) while the
// error is on its way out.
template <class T, class Step, class End>
void CEventManager::Walk(Pass& pass, bool& taken, std::vector<drel::InterfacePtr<T>>& kept, const Registry<T>& registry,
                         const uint64_t& registry_gen, Step step, End ended) {
  const bool resumed = taken;
  RefSnapshot<T> snapshot(resumed ? &kept : nullptr, registry);
  const uint64_t gen = registry_gen;
  size_t i = resumed ? pass.next : 0;
  // The entry at i had its step and awaits its end.
  bool stepped = resumed && pass.next_stepped;
  try {
    for (; i < snapshot.size(); ++i) {
      T* x = snapshot[i];
      const bool again = stepped;
      stepped = false;
      if ((resumed || gen != registry_gen) && !registry.Holds(x)) continue;
      stepped = true;
      step(x, again);
      stepped = false;
      ended(x);
    }
  } catch (...) {
    if (!resumed) kept = snapshot.Copy();
    taken = true;
    pass.next = stepped ? i : i + 1;
    pass.next_stepped = stepped;
    throw;
  }
}

void CEventManager::AdvanceTimers(Pass& pass) {
  const double dt = static_cast<double>(pass.step);
  try {
    Walk<ITimer>(
        pass, pass.timers_taken, pass.timers, timers_, timers_gen_,
        [dt](ITimer* t, bool again) {
          if (!again) t->Seek(dt);
          // Its receiver's error ended the Seek: what the step owes goes now.
          else if (auto* native = dynamic_cast<CTimer*>(t)) native->FinishStep();
        },
        [this](ITimer* t) {
          if (t->IsDone()) RemoveTimer(t);
        });
  } catch (...) {
    // The playbacks installed now wait with the rest of the timers.
    if (!pass.playbacks_taken) {
      pass.playbacks = playbacks_.Copy();
      pass.playbacks_taken = true;
    }
    throw;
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
  try {
    playback->Run(nullptr);
  } catch (...) {
    // A sink's error ends the call, not the install: the playback runs.
    playbacks_.Add(playback);
    throw;
  }
  playbacks_.Add(playback);
}

void CEventManager::UninstallEventStreamPlayback(IEventStreamPlayback* playback) {
  if (!playback) return;
  drel::InterfacePtr<IEventStreamPlayback> keep(playback);
  if (playbacks_.TakeFirst(playback->GetIdentity())) ++playbacks_gen_;
}

void CEventManager::AdvancePlaybacks(Pass& pass) {
  if (!pass.playbacks_taken && playbacks_.empty()) return;
  const float dt = pass.step;
  Walk<IEventStreamPlayback>(
      pass, pass.playbacks_taken, pass.playbacks, playbacks_, playbacks_gen_,
      [dt](IEventStreamPlayback* p, bool again) {
        if (!again) p->Seek(dt);
      },
      [this](IEventStreamPlayback* p) {
        if (p->IsDone()) UninstallEventStreamPlayback(p);
      });
}

// ---------------------------------------------------------------------------
// State sinks.

drel::InterfacePtr<IStateSink> CEventManager::CreateStateSink(const char* name) {
  drel::InterfacePtr<IStateSeq> states = drel::NewSeq<IStateSeq>();
  if (!states) return {};
  return drel::DrelObject<CStateSink>::Create(name, std::move(states));
}

void CEventManager::RegisterStateSink(IStateSink* sink) {
  if (sink) sinks_.Add(sink);
}

void CEventManager::UnregisterStateSink(IStateSink* sink) {
  if (!sink) return;
  drel::InterfacePtr<IStateSink> keep(sink);
  if (sinks_.TakeFirst(sink->GetIdentity())) ++sinks_gen_;
}

drel::InterfacePtr<IStateSink> CEventManager::FindStateSink(const char* name) {
  if (!name) return {};
  // The sinks registered when the search starts, each held while its name
  // is asked (a script's sink may register or unregister sinks, itself
  // included); one that left the registry before or during its own call is
  // passed over.
  RefSnapshot<IStateSink> snapshot(nullptr, sinks_);
  const uint64_t gen = sinks_gen_;
  for (size_t i = 0; i < snapshot.size(); ++i) {
    IStateSink* s = snapshot[i];
    if (gen != sinks_gen_ && !sinks_.Holds(s)) continue;
    const char* n = s->name();
    if (!n || std::strcmp(n, name) != 0) continue;
    if (gen != sinks_gen_ && !sinks_.Holds(s)) continue;
    return drel::InterfacePtr<IStateSink>(s);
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
  // A step that a script's error ends is timed too.
  struct Timing {
    drel::IProfiler* p;
    explicit Timing(drel::IProfiler* profiler) : p(profiler) {
      if (p) p->StartTiming(drel::profile::kPreloading);
    }
    ~Timing() {
      if (p) p->StopTiming(drel::profile::kPreloading);
    }
  };
  while (budget_ms - elapsed_ms > 0.1 && rm->NumPreloadElements() != 0) {
    {
      Timing timing(profiler.get());
      rm->ProcessPreloading();
    }
    elapsed_ms = Seconds(pass_start, clock_->Now()) * 1000.0;
  }
}

void CEventManager::RunPass(Pass& pass) {
  try {
    if (pass.stage == Pass::kTimers) {
      AdvanceTimers(pass);
      pass.stage = Pass::kPlaybacks;
      pass.timers_taken = false;
      pass.next = 0;
      pass.next_stepped = false;
      std::vector<drel::InterfacePtr<ITimer>> done;
      done.swap(pass.timers);
    }
    if (pass.stage == Pass::kPlaybacks) {
      AdvancePlaybacks(pass);
      pass.stage = Pass::kDrain;
      pass.playbacks_taken = false;
      std::vector<drel::InterfacePtr<IEventStreamPlayback>> done;
      done.swap(pass.playbacks);
    }
    if (!pass.receivers.empty()) DeliverRest(pass);
    Event e;
    while (DequeueEvent(&e)) Dispatch(e, &pass);
  } catch (...) {
    unfinished_.push_back(std::move(pass));
    throw;
  }
}

bool CEventManager::FinishInterruptedPasses() {
  if (unfinished_.empty()) return false;
  const int64_t start = clock_->Now();
  std::vector<Pass> todo;
  todo.swap(unfinished_);
  for (size_t i = 0; i < todo.size(); ++i) {
    try {
      RunPass(todo[i]);
    } catch (...) {
      // What failed now was put back by RunPass; the passes after it follow.
      for (size_t j = i + 1; j < todo.size(); ++j) unfinished_.push_back(std::move(todo[j]));
      throw;
    }
  }
  Preload(start);
  return true;
}

void CEventManager::StopEventLoop() {
  stops_.fetch_add(1, std::memory_order_relaxed);
  running_.store(false, std::memory_order_relaxed);
}

void CEventManager::StartEventLoop() {
  drel::InterfacePtr<IEventManager> keep(this);
  ticks_per_ms_ = static_cast<double>(clock_->Frequency()) * 0.001;
  // A stop asked for in a run that an error ended is this run's: it ends
  // once the rest of that run's passes are done.
  const bool stopped = std::exchange(stop_kept_, false);
  const uint64_t stops = stops_.load(std::memory_order_relaxed);
  running_.store(!stopped, std::memory_order_relaxed);
  try {
    // An error raised by a script's receiver, timer, playback or source
    // ends the loop where it happens, and the rest of that pass is done
    // first when the loop runs again; a stop asked for in the run that
    // ended so ends this run after it, as it would have ended that one.
    // Texts and structs the loop's own code asks of scripts are let go of
    // between passes, where none of them is held any more: a game's loop
    // does not gather them for as long as it runs.
    drel::ResultScope results;
    if (FinishInterruptedPasses() && !running()) return;
    const BetweenPassesHook between = g_between_passes_hook.load(std::memory_order_relaxed);
    do {
      results.Recycle();
      const int64_t pass_start = clock_->Now();
      double dt = FrameDelta(pass_start);
      if (suspended_) ResumeLocalTime();
      dt -= suspended_total_;
      if (!(dt > 0.0)) dt = 0.0;  // also NaN
      suspended_total_ = 0.0;
      Pass pass;
      pass.step = static_cast<float>(dt);
      RunPass(pass);
      Preload(pass_start);
      // Other threads and signal handlers get their turn here; a stop they
      // ask for ends the loop without another pass.
      if (between && running()) between();
    } while (running());
  } catch (...) {
    // The manager stays usable. A stop asked for in this run, or kept for
    // it, is kept for the next while a pass is left to finish; an error
    // after the last pass was done (a preload step, a signal handler
    // between passes) ended the run it was asked for.
    if ((stopped || stops_.load(std::memory_order_relaxed) != stops) && !unfinished_.empty()) stop_kept_ = true;
    running_.store(false, std::memory_order_relaxed);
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
