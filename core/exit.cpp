// Exit hooks: run before the interpreter finalises, last registered first;
// the marks of threads they look at; the slots shared by every thread.
#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <pthread.h>

#include "drel/core.h"
#include "drel/fork_hold.h"
#include "drel/thread_mark.h"

namespace {

struct Hooks {
  std::mutex mu;
  std::vector<std::pair<void (*)(void*), void*>> list;
};

// The locks a fork waits for (DrelHoldAcrossFork), the exit hooks' first.
// A fork from a thread holding one of them would wait for itself; none is
// held while anything runs that could fork.
struct ForkHeld {
  std::mutex mu;  // the entries; taken first at a fork
  std::vector<std::mutex*> locks;
};

ForkHeld& Held() {
  static ForkHeld* f = [] {
    auto* made = new ForkHeld;
    pthread_atfork(
        [] {
          ForkHeld& held = Held();
          held.mu.lock();
          for (auto it = held.locks.rbegin(); it != held.locks.rend(); ++it) (*it)->lock();
        },
        [] {
          ForkHeld& held = Held();
          for (std::mutex* l : held.locks) l->unlock();
          held.mu.unlock();
        },
        [] {
          ForkHeld& held = Held();
          for (std::mutex* l : held.locks) l->unlock();
          held.mu.unlock();
        });
    return made;
  }();
  return *f;
}

Hooks& H() {
  static Hooks* h = [] {
    auto* made = new Hooks;
    // Locks entered later (a list's, held while it arms its hook) are taken
    // before it.
    ForkHeld& held = Held();
    std::lock_guard<std::mutex> hold(held.mu);
    held.locks.push_back(&made->mu);
    return made;
  }();
  return *h;
}

std::atomic<const DrelThreadHooks*> g_threadHooks{nullptr};

// The calling thread's mark, made at its first use and marked ended when
// the thread ends (its thread-local objects go).
struct ThreadHolder {
  DrelThreadMark* mark = nullptr;
  ~ThreadHolder();
};
thread_local ThreadHolder t_holder;
thread_local bool t_ended = false;

}  // namespace

struct DrelThreadMark {
  std::atomic<uint32_t> refs{1};  // the thread's own, until it ends
  std::atomic<bool> running{true};
};

namespace {
ThreadHolder::~ThreadHolder() {
  t_ended = true;
  if (!mark) return;
  mark->running.store(false, std::memory_order_release);
  DrelThreadMark_Release(mark);
  mark = nullptr;
}
struct Shared {
  std::mutex mu;
  void* slots[DREL_SHARED_SLOTS] = {};
};

Shared& S() {
  static Shared* s = [] {
    auto* made = new Shared;
    DrelHoldAcrossFork(&made->mu);
    return made;
  }();
  return *s;
}

}  // namespace

extern "C" {

DrelThreadMark* DrelThreadMark_Current(void) {
  if (t_ended) return nullptr;
  ThreadHolder& h = t_holder;
  if (!h.mark) h.mark = new (std::nothrow) DrelThreadMark;
  return h.mark;
}

void DrelThreadMark_AddRef(DrelThreadMark* mark) {
  if (mark) mark->refs.fetch_add(1, std::memory_order_relaxed);
}

void DrelThreadMark_Release(DrelThreadMark* mark) {
  if (mark && mark->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete mark;
}

uint64_t DrelThreadMark_PythonState(void) {
  const DrelThreadHooks* h = g_threadHooks.load(std::memory_order_acquire);
  return h ? h->current() : 0;
}

int DrelThreadMark_RunsElsewhere(const DrelThreadMark* mark, uint64_t state) {
  if (!mark || !mark->running.load(std::memory_order_acquire)) return 0;
  if (!t_ended && t_holder.mark == mark) return 0;
  const DrelThreadHooks* h = g_threadHooks.load(std::memory_order_acquire);
  return state == 0 || !h || h->exists(state) ? 1 : 0;
}

void DrelSetThreadHooks(const DrelThreadHooks* hooks) { g_threadHooks.store(hooks, std::memory_order_release); }
void** DrelSharedSlot(int slot) { return slot >= 0 && slot < DREL_SHARED_SLOTS ? &S().slots[slot] : nullptr; }
void DrelSharedLock(void) { S().mu.lock(); }
void DrelSharedUnlock(void) { S().mu.unlock(); }

void** DrelThreadSlot(int slot) {
  thread_local void* slots[DREL_THREAD_SLOTS] = {};
  return slot >= 0 && slot < DREL_THREAD_SLOTS ? &slots[slot] : nullptr;
}

void DrelHoldAcrossFork(void* lock) {
  (void)H();
  ForkHeld& held = Held();
  std::lock_guard<std::mutex> hold(held.mu);
  held.locks.push_back(static_cast<std::mutex*>(lock));
}

void DrelAtExit(void (*fn)(void*), void* ctx) {
  if (!fn) return;
  std::lock_guard<std::mutex> lock(H().mu);
  H().list.emplace_back(fn, ctx);
}

void DrelRunExitHooks(void) {
  for (;;) {
    std::pair<void (*)(void*), void*> hook;
    {
      std::lock_guard<std::mutex> lock(H().mu);
      if (H().list.empty()) return;
      hook = H().list.back();
      H().list.pop_back();
    }
    // What a hook asks of scripts lives until the hook returns.
    drel::ResultScope results;
    hook.first(hook.second);
  }
}

}  // extern "C"
