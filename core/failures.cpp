// The hooks by which native code that goes on after a failure sets it aside
// and raises it later (drel/failures.h).
#include <atomic>

#include "drel/failures.h"

namespace {
std::atomic<const DrelFailureHooks*> g_hooks{nullptr};
}  // namespace

extern "C" {

void DrelSetFailureHooks(const DrelFailureHooks* hooks) { g_hooks.store(hooks, std::memory_order_release); }

const DrelFailureHooks* DrelGetFailureHooks(void) { return g_hooks.load(std::memory_order_acquire); }

}  // extern "C"
