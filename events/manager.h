// The event manager: the queue and the sources under one recursive lock, the
// receivers per class, timers, state sinks, local time and the main loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "drel/core.h"
#include "drelevents/events.h"
#include "drelres/resource.h"
#include "registry.h"

namespace drelevents {

// The high-resolution counter the loop measures with. The process uses the
// steady clock; tests hand in their own to step the loop without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t Now() = 0;        // a count
  virtual int64_t Frequency() = 0;  // counts per second
};
Clock& SteadyClock();

// Called to take the manager's lock when it is busy. The Python binding
// installs one that lets other Python threads run during the wait; the hook
// returns with the lock held.
using LockWaitHook = void (*)(std::recursive_mutex& m);
void SetLockWaitHook(LockWaitHook hook);

// Called between two passes of a loop that goes on. The Python binding
// installs one that lets other Python threads run and runs the signal
// handlers due; an error it throws ends the loop as a receiver's does.
using BetweenPassesHook = void (*)();
void SetBetweenPassesHook(BetweenPassesHook hook);

// Runs `call(ctx)` where no caller can take a script's error (the last poll
// of a playback that is being destroyed) and answers whether it returned
// without one. The Python binding installs one that sets aside a Python
// error already on its way out, reports the call's own error as unraisable
// (`where` says whose) and puts the first back; without it an error is
// written to standard error.
using DetachedCallHook = bool (*)(const char* where, void (*call)(void*), void* ctx);
void SetDetachedCallHook(DetachedCallHook hook);
bool RunDetached(const char* where, void (*call)(void*), void* ctx);

class CEventManager : public IEventManager {
 public:
  using Interfaces = drel::Interfaces<IEventManager>;

  CEventManager();
  ~CEventManager();

  // Obtains the resource manager and the profiler; see the factory.
  bool Init();

  void maxLoopFrequency(double f) override { max_loop_frequency_ = f; }
  double maxLoopFrequency() override { return max_loop_frequency_; }
  drel::InterfacePtr<ITimer> CreateTimer() override;
  void InstallTimer(ITimer* timer) override;
  void UninstallTimer(ITimer* timer) override { RemoveTimer(timer); }
  drel::InterfacePtr<IEventStreamPlayback> CreateEventStreamPlayback(const char* name) override;
  void InstallEventStreamPlayback(IEventStreamPlayback* playback) override;
  void UninstallEventStreamPlayback(IEventStreamPlayback* playback) override;
  void RegisterEventSource(IEventSource* source) override;
  void UnregisterEventSource(IEventSource* source) override;
  drel::InterfacePtr<IEventSource> GetEventSource(uint32_t key, uint32_t index) override;
  void RegisterEventReciever(drel::IUInt32Seq* classes, IEventReciever* receiver) override;
  void UnregisterEventReciever(IEventReciever* receiver) override;
  void StartEventLoop() override;
  // Safe from any thread.
  void StopEventLoop() override;
  void SuspendLocalTime() override;
  void ResumeLocalTime() override;
  void QueueEvent(const Event* e) override;
  void FlushEventQueue() override;
  drel::InterfacePtr<IStateSink> CreateStateSink(const char* name) override;
  void RegisterStateSink(IStateSink* sink) override;
  void UnregisterStateSink(IStateSink* sink) override;
  drel::InterfacePtr<IStateSink> FindStateSink(const char* name) override;

  // The two halves of the drain: the next event (polling the sources when
  // the queue is empty), and its delivery to the receivers of its class.
  bool DequeueEvent(Event* out);
  void DispatchEvent(const Event& e);

  bool running() const { return running_.load(std::memory_order_relaxed); }
  bool initialised() const { return initialised_; }
  size_t NumSources();
  size_t NumTimers() const { return timers_.size(); }
  size_t NumPlaybacks() const { return playbacks_.size(); }
  // Passes that a script's error ended part-way, still to be finished.
  size_t NumUnfinishedPasses() const { return unfinished_.size(); }

  // For tests: the counter to use (null: the steady clock), and the
  // process-wide first-measurement flag set again.
  void SetClock(Clock* clock);
  static void ResetFirstMeasurement();

 private:
  struct Source {
    IEventSource* ptr;     // never owned
    const void* identity;  // as registered
    uint32_t token;        // forgotten by the core when the object dies
  };
  class QueueLock;
  using RecieverList = std::vector<drel::InterfacePtr<IEventReciever>>;

  // One pass of the loop: its step and how far it has come. A pass that a
  // script's error ends part-way is kept as it stands and finished first
  // when the loop runs again: the rest of its timers and playbacks get the
  // pass's step, the event in hand reaches the receivers after the one that
  // failed, and the queue is drained.
  struct Pass {
    enum Stage : uint8_t { kTimers, kPlaybacks, kDrain };
    float step = 0.0f;
    Stage stage = kTimers;
    // The timers and the playbacks of an interrupted pass (a pass's first
    // run walks the registries as they stand), with how far the stage in
    // hand has come: the next entry, and whether that one's Seek was made,
    // leaving its end to check.
    bool timers_taken = false;
    std::vector<drel::InterfacePtr<ITimer>> timers;
    bool playbacks_taken = false;
    std::vector<drel::InterfacePtr<IEventStreamPlayback>> playbacks;
    size_t next = 0;
    bool next_stepped = false;
    // An event whose delivery a receiver's error cut short (when
    // `receivers` is not empty), and the receivers it has still to reach
    // from `next_receiver` on.
    Event event{};
    RecieverList receivers;
    size_t next_receiver = 0;
  };

  bool Alive(const Source& s) const;
  void PurgeDeadSources();
  bool Listed(const Source& s) const;
  void Unlist(IEventSource* source);
  // Calls f(source) on every listed source in registration order; see the
  // definition. f answers false to end the walk.
  template <class F>
  void ForEachSource(F&& f);

  double Seconds(int64_t from, int64_t to) const;
  double FrameDelta(int64_t now);
  void RunPass(Pass& pass);
  template <class T, class Step, class End>
  static void Walk(Pass& pass, bool& taken, std::vector<drel::InterfacePtr<T>>& kept, const Registry<T>& registry,
                   const uint64_t& registry_gen, Step step, End ended);
  bool FinishInterruptedPasses();
  void AdvanceTimers(Pass& pass);
  void AdvancePlaybacks(Pass& pass);
  void Preload(int64_t pass_start);
  void RemoveTimer(ITimer* timer);
  void Dispatch(const Event& e, Pass* pass);
  struct ClassReceivers;
  void Deliver(const Event& e, ClassReceivers& slot, Pass* pass);
  void DeliverRest(Pass& pass);
  static void Settle(ClassReceivers& slot) noexcept;

  // The queue lock and what it guards. It is held while the sources are
  // polled, which can run scripts, during which another thread may fork:
  // the thread holding it and how often (changed under it) tell the child
  // whether its holder is a thread the child does not have.
  std::recursive_mutex lock_;
  std::atomic<std::thread::id> lock_owner_{};
  std::atomic<uint32_t> lock_depth_{0};
  // In a forked child, frees the locks that the parent's other threads held.
  static void AfterForkInChild();
  std::deque<Event> queue_;
  std::vector<Source> sources_;
  // The token of each listed pointer (a pointer is listed once).
  std::unordered_map<IEventSource*, uint32_t> source_tokens_;
  uint64_t sources_gen_ = 0;  // bumped on every removal
  // The identity forget count at which every listed source was last found
  // alive (none yet).
  uint64_t sources_alive_at_ = UINT64_MAX;

  // Other threads may stop the loop. `stops_` counts the stops asked for;
  // one asked for in a run that an error ended with a pass unfinished is
  // kept for the next run (`stop_kept_`), which ends after finishing what
  // that one left.
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> stops_{0};
  bool stop_kept_ = false;
  double max_loop_frequency_ = 0.0;
  Registry<ITimer> timers_;
  uint64_t timers_gen_ = 0;
  Registry<IEventStreamPlayback> playbacks_;
  uint64_t playbacks_gen_ = 0;
  // One registration of a receiver for a class.
  struct ReceiverEntry {
    drel::InterfacePtr<IEventReciever> ref;  // null once unregistered
    IEventReciever* raw;  // the receiver, held by `ref` or (unregistered during a walk) by `left`; null: a hole
    uint64_t seq;         // the class's registration count when it came
    uint64_t left_at;     // receivers_gen_ when it was unregistered
  };
  // The receivers of one class, in registration order. An unregistered
  // entry leaves a hole where it stood, so the deliveries walking the list
  // by position (they nest when a receiver dispatches) keep their places;
  // one unregistered during a walk keeps its receiver alive (in `left`) and
  // is told apart from the others until the last walk ends. The holes are
  // closed once no walk is under way and they are many, or the last walk
  // leaves some of its own.
  struct ClassReceivers {
    std::vector<ReceiverEntry> entries;
    size_t holes = 0;
    uint64_t next_seq = 0;
    int walkers = 0;
    RecieverList left;
    std::unordered_map<IEventReciever*, uint32_t> listed;  // registered entries per receiver
    std::unordered_multimap<const void*, uint64_t> seqs;   // the entries of each identity
  };
  std::map<uint32_t, ClassReceivers> receivers_;
  // The deliveries under way, each linked in for its lifetime: a forked
  // child, which has only the thread that forked, ends those of the others,
  // so that their classes settle again.
  struct ActiveWalk {
    CEventManager* m;
    ClassReceivers* slot;
    std::thread::id thread;
    ActiveWalk* prev;
    ActiveWalk* next;
  };
  ActiveWalk* walks_ = nullptr;
  // The classes of each registered receiver's entries, by identity (one
  // per entry).
  std::unordered_map<const void*, std::vector<uint32_t>> receiver_classes_;
  uint64_t receivers_gen_ = 0;  // bumped on every removal
  Registry<IStateSink> sinks_;
  uint64_t sinks_gen_ = 0;  // bumped on every removal
  // Passes that a script's error ended part-way, oldest first.
  std::vector<Pass> unfinished_;

  Clock* clock_;
  int64_t last_frame_count_ = 0;
  double ticks_per_ms_ = 0.0;
  int64_t suspension_start_ = 0;
  bool suspended_ = false;
  double suspended_total_ = 0.0;

  drel::InterfacePtr<drelres::IResourceManager> resource_manager_;
  bool initialised_ = false;
  drel::InterfacePtr<drel::IProfiler> profiler_;
};

// The module's component factory ("EventManager").
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);

}  // namespace drelevents
