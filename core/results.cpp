// Kept results: the texts and structs that scripts' operations hand native
// callers by pointer live in counted blocks, held by the result scopes of
// the thread that asked for them (see drel/core.h).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drel/core.h"

struct DrelKept {
  std::atomic<long> refs;
  size_t size;
  // The bytes follow at kDataOffset, then a zero byte.
};

namespace {

// malloc's alignment, so that any struct a script returns sits aligned.
constexpr size_t kDataOffset = (sizeof(DrelKept) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                               alignof(std::max_align_t);

std::atomic<size_t> g_live{0};

char* DataOf(const DrelKept* k) { return const_cast<char*>(reinterpret_cast<const char*>(k)) + kDataOffset; }

// What one scope holds: each block once.
struct Level {
  // A short list is searched in place; past this length a set answers.
  static constexpr size_t kScan = 16;
  std::vector<DrelKept*> held;
  std::unique_ptr<std::unordered_set<DrelKept*>> index;
  // The last block held for each key (DrelKept_HoldBytes).
  std::unique_ptr<std::unordered_map<const void*, DrelKept*>> keyed;

  bool Holds(DrelKept* k) const {
    if (index) return index->count(k) != 0;
    for (DrelKept* h : held)
      if (h == k) return true;
    return false;
  }
  bool Add(DrelKept* k) {
    try {
      held.push_back(k);
    } catch (...) {
      return false;
    }
    try {
      if (index) index->insert(k);
      else if (held.size() > kScan) index = std::make_unique<std::unordered_set<DrelKept*>>(held.begin(), held.end());
    } catch (...) {
      index.reset();  // searched in place again; an entry twice holds two counts
    }
    return true;
  }
  void Drop() {
    std::vector<DrelKept*> dropping;
    dropping.swap(held);
    index.reset();
    keyed.reset();
    for (DrelKept* k : dropping) DrelKept_Release(k);
  }
};

// The result scopes of one thread; level 0 holds what was asked for outside
// every scope, until the thread ends.
struct ThreadResults {
  DrelResultScopes scopes{0, 0};
  std::vector<Level> levels;
  ~ThreadResults() {
    for (Level& l : levels) l.Drop();
  }
};

ThreadResults& Current() {
  thread_local ThreadResults t;
  return t;
}

}  // namespace

extern "C" {

DrelKept* DrelKept_New(const void* bytes, size_t size) {
  if (size > SIZE_MAX - kDataOffset - 1) return nullptr;
  void* p = std::malloc(kDataOffset + size + 1);
  if (!p) return nullptr;
  auto* k = new (p) DrelKept{{1}, size};
  g_live.fetch_add(1, std::memory_order_relaxed);
  if (size) std::memcpy(DataOf(k), bytes, size);
  DataOf(k)[size] = 0;
  return k;
}

void DrelKept_Release(DrelKept* k) {
  if (!k || k->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  k->~DrelKept();
  std::free(k);
  g_live.fetch_sub(1, std::memory_order_relaxed);
}

const void* DrelKept_Data(const DrelKept* k) { return k ? DataOf(k) : nullptr; }

size_t DrelKept_Size(const DrelKept* k) { return k ? k->size : 0; }

size_t DrelKept_LiveCount(void) { return g_live.load(std::memory_order_relaxed); }

int DrelKept_Hold(DrelKept* k) {
  if (!k) return 0;
  ThreadResults& t = Current();
  const uint32_t level = t.scopes.depth;
  try {
    if (t.levels.size() <= level) t.levels.resize(size_t(level) + 1);
  } catch (...) {
    return 0;
  }
  Level& l = t.levels[level];
  if (l.Holds(k)) return 1;
  k->refs.fetch_add(1, std::memory_order_relaxed);
  if (!l.Add(k)) {
    DrelKept_Release(k);
    return 0;
  }
  if (t.scopes.held < level) t.scopes.held = level;
  return 1;
}

const void* DrelKept_HoldBytes(const void* key, const void* bytes, size_t size) {
  ThreadResults& t = Current();
  const uint32_t level = t.scopes.depth;
  Level* l = t.levels.size() > level ? &t.levels[level] : nullptr;
  if (l && l->keyed) {
    auto it = l->keyed->find(key);
    if (it != l->keyed->end() && it->second->size == size && (size == 0 || std::memcmp(DataOf(it->second), bytes, size) == 0))
      return DataOf(it->second);
  }
  DrelKept* k = DrelKept_New(bytes, size);
  if (!k) return nullptr;
  const int held = DrelKept_Hold(k);
  DrelKept_Release(k);  // the scope's reference is the one left
  if (!held) return nullptr;
  l = &t.levels[level];
  try {
    if (!l->keyed) l->keyed = std::make_unique<std::unordered_map<const void*, DrelKept*>>();
    (*l->keyed)[key] = k;
  } catch (...) {
    // Not found again next time: a text asked for again is kept anew.
  }
  return DataOf(k);
}

DrelResultScopes* DrelResultScopes_Current(void) { return &Current().scopes; }

void DrelResultScopes_Drop(DrelResultScopes* s, uint32_t level) {
  ThreadResults& t = Current();
  if (s != &t.scopes || level == 0) return;
  // Deeper levels were dropped when their scopes ended; a block whose last
  // reference goes runs no code, so the list cannot change meanwhile.
  for (size_t i = t.levels.size(); i-- > level;) t.levels[i].Drop();
  if (t.scopes.held >= level) t.scopes.held = level - 1;
}

}  // extern "C"
