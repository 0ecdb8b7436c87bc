// Exit hooks: run before the interpreter finalises, last registered first.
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

}  // namespace

extern "C" {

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
