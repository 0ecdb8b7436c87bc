// Exit hooks: run before the interpreter finalises, last registered first.
#include <pthread.h>

#include <mutex>
#include <utility>
#include <vector>

#include "drel/core.h"

namespace {

struct Hooks {
  std::mutex mu;
  std::vector<std::pair<void (*)(void*), void*>> list;
};

Hooks& H() {
  static Hooks* h = new Hooks;
  return *h;
}

struct Shared {
  std::mutex mu;
  void* slots[DREL_SHARED_SLOTS] = {};
};

Shared& S() {
  static Shared* s = [] {
    auto* made = new Shared;
    pthread_atfork([] { S().mu.lock(); }, [] { S().mu.unlock(); }, [] { S().mu.unlock(); });
    return made;
  }();
  return *s;
}

}  // namespace

extern "C" {

void** DrelSharedSlot(int slot) { return slot >= 0 && slot < DREL_SHARED_SLOTS ? &S().slots[slot] : nullptr; }
void DrelSharedLock(void) { S().mu.lock(); }
void DrelSharedUnlock(void) { S().mu.unlock(); }

void** DrelThreadSlot(int slot) {
  thread_local void* slots[DREL_THREAD_SLOTS] = {};
  return slot >= 0 && slot < DREL_THREAD_SLOTS ? &slots[slot] : nullptr;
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
