// Identity tokens: 32-bit stand-ins for object identities, for records that
// keep a 32-bit source field. Tokens are handed out in increasing order, so a
// token is not reused until the counter has gone round.
#include <atomic>
#include <mutex>
#include <unordered_map>

#include <pthread.h>

#include "drel/core.h"

namespace {

struct Tokens {
  std::mutex mu;
  std::unordered_map<const void*, uint32_t> by_identity;
  std::unordered_map<uint32_t, const void*> by_token;
  uint32_t next = drel::kFirstIdentityToken;
  std::atomic<size_t> live{0};
  std::atomic<uint64_t> forgotten{0};
};

// Objects end on every thread, and each end takes the lock for a moment: a
// fork waits until it is free, so that the child can make and forget tokens
// (nothing done under the lock waits for anything but memory).
Tokens& T() {
  static Tokens* t = [] {
    auto* made = new Tokens;
    pthread_atfork([] { T().mu.lock(); }, [] { T().mu.unlock(); }, [] { T().mu.unlock(); });
    return made;
  }();
  return *t;
}

}  // namespace

extern "C" {

uint32_t DrelIdentityToken(const void* identity) {
  if (!identity) return 0;
  Tokens& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.by_identity.find(identity);
  if (it != t.by_identity.end()) return it->second;
  uint32_t token;
  do {
    token = t.next;
    t.next = t.next == UINT32_MAX ? drel::kFirstIdentityToken : t.next + 1;
  } while (t.by_token.count(token));
  t.by_identity.emplace(identity, token);
  t.by_token.emplace(token, identity);
  t.live.store(t.by_identity.size(), std::memory_order_relaxed);
  return token;
}

const void* DrelIdentityFromToken(uint32_t token) {
  Tokens& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.by_token.find(token);
  return it == t.by_token.end() ? nullptr : it->second;
}

void DrelIdentityForget(const void* identity) {
  Tokens& t = T();
  if (t.live.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.by_identity.find(identity);
  if (it == t.by_identity.end()) return;
  t.by_token.erase(it->second);
  t.by_identity.erase(it);
  t.live.store(t.by_identity.size(), std::memory_order_relaxed);
  t.forgotten.fetch_add(1, std::memory_order_release);
}

uint64_t DrelIdentityForgetCount(void) { return T().forgotten.load(std::memory_order_acquire); }

}  // extern "C"
