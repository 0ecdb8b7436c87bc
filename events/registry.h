// An ordered registry of installed objects (timers, playbacks, state sinks)
// in which one object may stand several times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drel/object.h"

namespace drelevents {

// Besides the order it keeps, per pointer, how many entries there are and,
// per identity, where the first of them stands: asking whether an object is
// still listed and taking out the first entry of an identity cost the same
// however many entries there are. A removed entry leaves a hole, and the
// holes are closed once they outnumber the entries.
template <class T>
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry() { Clear(); }

  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  // Appends `x` (not null) with a reference of its own.
  void Add(T* x) {
    const void* id = x->GetIdentity();
    slots_.push_back({drel::InterfacePtr<T>(x), id});
    try {
      ++pointers_[x];
    } catch (...) {
      slots_.pop_back();
      throw;
    }
    try {
      First& first = identities_[id];
      if (first.count++ == 0) first.slot = slots_.size() - 1;
    } catch (...) {
      auto p = pointers_.find(x);
      if (--p->second == 0) pointers_.erase(p);
      slots_.pop_back();
      throw;
    }
    ++live_;
  }

  // Takes out the first entry whose identity is `id` and hands its reference
  // to the caller, who lets go of it once the registry is whole (a release
  // can run a script that edits the registry); null when there is none.
  drel::InterfacePtr<T> TakeFirst(const void* id) {
    auto found = identities_.find(id);
    if (found == identities_.end()) return {};
    First& first = found->second;
    const size_t slot = first.slot;
    drel::InterfacePtr<T> taken = std::move(slots_[slot].ptr);
    --live_;
    auto p = pointers_.find(taken.get());
    if (p != pointers_.end() && --p->second == 0) pointers_.erase(p);
    if (--first.count == 0) {
      identities_.erase(found);
    } else {
      // The next entry of the same object (it stands later, so one is found).
      size_t next = slot + 1;
      while (next < slots_.size() && !(slots_[next].ptr && slots_[next].id == id)) ++next;
      first.slot = next;
    }
    if (slots_.size() - live_ > kHolesKept && slots_.size() - live_ > live_) Compact();
    return taken;
  }

  // True when an entry holds this very pointer.
  bool Holds(T* x) const { return pointers_.find(x) != pointers_.end(); }

  // Calls f(T*) on every entry, in order; f must not change the registry.
  template <class F>
  void ForEach(F&& f) const {
    for (const Entry& e : slots_)
      if (e.ptr) f(e.ptr.get());
  }

  // Every entry in order, each with a reference of its own.
  std::vector<drel::InterfacePtr<T>> Copy() const {
    std::vector<drel::InterfacePtr<T>> out;
    out.reserve(live_);
    ForEach([&](T* x) { out.emplace_back(x); });
    return out;
  }

  // Empties the registry; the entries are let go of once it is empty.
  void Clear() {
    std::vector<Entry> dropped;
    dropped.swap(slots_);
    pointers_.clear();
    identities_.clear();
    live_ = 0;
  }

 private:
  struct Entry {
    drel::InterfacePtr<T> ptr;  // null: a hole
    const void* id;
  };
  struct First {
    uint32_t count = 0;  // entries of the identity
    size_t slot = 0;     // where the first of them stands
  };
  static constexpr size_t kHolesKept = 32;

  // Closes the holes; every first place is found again. Moves only, so
  // nothing is released and nothing fails.
  void Compact() {
    size_t to = 0;
    for (size_t from = 0; from < slots_.size(); ++from) {
      if (!slots_[from].ptr) continue;
      if (to != from) slots_[to] = std::move(slots_[from]);
      ++to;
    }
    slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(to), slots_.end());
    for (auto& [id, first] : identities_) first.slot = SIZE_MAX;
    for (size_t i = 0; i < slots_.size(); ++i) {
      First& first = identities_.find(slots_[i].id)->second;
      if (first.slot == SIZE_MAX) first.slot = i;
    }
  }

  std::vector<Entry> slots_;
  size_t live_ = 0;
  std::unordered_map<T*, uint32_t> pointers_;
  std::unordered_map<const void*, First> identities_;
};

}  // namespace drelevents
