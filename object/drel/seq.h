// Sequence interfaces (lists that cross module boundaries) and the two
// templates that implement them: interface sequences hold one reference per
// element, value sequences hold copies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "drel/object.h"

namespace drel {

// Element access of a value sequence: scalars by value, structs by pointer.
template <class T>
using SeqArg = std::conditional_t<std::is_scalar_v<T>, T, const T*>;

template <class Self, class Elem>
struct IInterfaceSeq : IObject {
  using ElementType = Elem;
  static constexpr bool kHoldsInterfaces = true;

  virtual InterfacePtr<Elem> GetItem(int32_t index) = 0;
  virtual bool SetItem(int32_t index, Elem* element) = 0;
  virtual bool Insert(int32_t index, Elem* element) = 0;
  virtual bool Erase(int32_t index) = 0;
  virtual InterfacePtr<Self> Slice(int32_t begin, int32_t end) = 0;
  virtual bool ReplaceRange(uint32_t begin, uint32_t end, Self* other) = 0;
  virtual void Resize(uint32_t n) = 0;
  virtual uint32_t Size() = 0;
  virtual void Reserve(uint32_t n) = 0;
  virtual uint32_t Capacity() = 0;
  virtual Elem** Lock() = 0;
  virtual void Unlock() = 0;
};

template <class Self, class T>
struct IValueSeq : IObject {
  using ElementType = T;
  static constexpr bool kHoldsInterfaces = false;

  virtual SeqArg<T> GetItem(int32_t index) = 0;
  virtual bool SetItem(int32_t index, SeqArg<T> element) = 0;
  virtual bool Insert(int32_t index, SeqArg<T> element) = 0;
  virtual bool Erase(int32_t index) = 0;
  virtual InterfacePtr<Self> Slice(int32_t begin, int32_t end) = 0;
  virtual bool ReplaceRange(uint32_t begin, uint32_t end, Self* other) = 0;
  virtual void Resize(uint32_t n) = 0;
  virtual uint32_t Size() = 0;
  virtual void Reserve(uint32_t n) = 0;
  virtual uint32_t Capacity() = 0;
  virtual T* Lock() = 0;
  virtual void Unlock() = 0;
};

// The core's value sequences.
struct IByteSeq : IValueSeq<IByteSeq, uint8_t> {
  DREL_INTERFACE("drel.IByteSeq");
};
struct IUInt32Seq : IValueSeq<IUInt32Seq, uint32_t> {
  DREL_INTERFACE("drel.IUInt32Seq");
};
struct IFloatSeq : IValueSeq<IFloatSeq, float> {
  DREL_INTERFACE("drel.IFloatSeq");
};

// Copies the elements of a value sequence out under its lock: the copy is
// what a change made with them reads, since the sequence may be the one
// changed, and its Lock may be a script's. False when it cannot be locked
// or there is no memory for the copy.
template <class ISeq>
bool CopyElements(ISeq* seq, std::vector<typename ISeq::ElementType>& out) {
  const typename ISeq::ElementType* p = seq->Lock();
  if (!p) return false;
  try {
    out.assign(p, p + seq->Size());
  } catch (...) {
    seq->Unlock();
    return false;
  }
  seq->Unlock();
  return true;
}

namespace detail {

// Storage shared by both sequence templates. Indexes are 32-bit, so a
// sequence never holds more than INT32_MAX elements. Growth that cannot be
// allocated leaves the sequence as it was.
template <class Stored>
class SeqStorage {
 public:
  static constexpr uint64_t kMaxElements = std::numeric_limits<int32_t>::max();

  uint32_t size() const { return static_cast<uint32_t>(items_.size()); }
  bool valid_index(int32_t i) const { return i >= 0 && static_cast<uint64_t>(i) < items_.size(); }
  bool can_hold(uint64_t n) const { return n <= kMaxElements; }
  // While the storage is locked it never moves: growth past the capacity
  // is refused like growth that cannot be allocated, so a pointer that
  // Lock handed out stays valid until its Unlock, whatever code that runs
  // meanwhile (a script among it) does to the sequence.
  bool reserve(uint64_t n) {
    if (!can_hold(n)) return false;
    if (locks_ > 0 && n > items_.capacity()) return false;
    try {
      items_.reserve(n);
      return true;
    } catch (...) {
      return false;
    }
  }
  Stored* storage() { return items_.capacity() ? items_.data() : nullptr; }

  // A lock that hands out no storage pins nothing (and callers given null
  // need not unlock).
  Stored* lock() {
    Stored* p = storage();
    if (p) ++locks_;
    return p;
  }
  void unlock() {
    if (locks_ > 0) --locks_;
  }

  uint32_t locks_ = 0;  // Lock calls not yet matched by Unlock
  std::vector<Stored> items_;
};

}  // namespace detail

// C is the concrete class (made concrete by DrelObject), ISeq the sequence
// interface and Elem its element interface.
template <class C, class ISeq, class Elem>
class CInterfaceSeqImpl : public ISeq {
 public:
  using Interfaces = drel::Interfaces<ISeq>;

  ~CInterfaceSeqImpl() {
    for (Elem* e : s_.items_)
      if (e) e->Release();
  }

  InterfacePtr<Elem> GetItem(int32_t i) override {
    if (!s_.valid_index(i)) return {};
    return InterfacePtr<Elem>(s_.items_[i]);
  }
  bool SetItem(int32_t i, Elem* e) override {
    if (!s_.valid_index(i)) return false;
    if (e) e->AddRef();
    Elem* old = s_.items_[i];
    s_.items_[i] = e;
    if (old) old->Release();
    return true;
  }
  bool Insert(int32_t i, Elem* e) override {
    if (i < 0 || static_cast<uint32_t>(i) > s_.size()) return false;
    if (!Grow(1)) return false;
    if (e) e->AddRef();
    s_.items_.insert(s_.items_.begin() + i, e);
    return true;
  }
  bool Erase(int32_t i) override {
    if (!s_.valid_index(i)) return false;
    Elem* old = s_.items_[i];
    s_.items_.erase(s_.items_.begin() + i);
    if (old) old->Release();
    return true;
  }
  InterfacePtr<ISeq> Slice(int32_t b, int32_t e) override {
    if (b < 0 || b > e || static_cast<uint32_t>(e) > s_.size()) return {};
    InterfacePtr<C> copy = DrelObject<C>::Create();
    if (!copy) return {};
    if (!copy->s_.reserve(e - b)) return {};
    for (int32_t i = b; i < e; ++i) {
      Elem* p = s_.items_[i];
      if (p) p->AddRef();
      copy->s_.items_.push_back(p);
    }
    return copy;
  }
  // Rewrites the range in place and releases what it replaced only once the
  // sequence holds its new elements: a release can run a script (a
  // __del__) that edits this very sequence, and such an edit then meets a
  // sequence that is whole.
  bool ReplaceRange(uint32_t b, uint32_t e, ISeq* other) override {
    const uint32_t n = s_.size();
    if (b > n) return false;
    if (!other) {
      if (e > n || b > e) return false;
      EraseRange(b, e);
      return true;
    }
    // Copy the source first: it may be this sequence, and inserts reallocate.
    Elem** p = other->Lock();
    if (!p) return false;
    std::vector<InterfacePtr<Elem>> src;
    const uint32_t count = other->Size();
    try {
      src.reserve(count);
      for (uint32_t k = 0; k < count; ++k) src.emplace_back(p[k]);
    } catch (...) {
      other->Unlock();
      return false;
    }
    other->Unlock();
    const uint32_t end = b > e ? b : e;
    if (end > n) return false;
    const uint32_t overwrite = std::min<uint32_t>(end - b, count);
    std::vector<Elem*> dropped;
    try {
      dropped.reserve(end - b);
    } catch (...) {
      return false;
    }
    if (count > end - b && !Grow(count - (end - b))) return false;
    std::vector<Elem*>& items = s_.items_;
    for (uint32_t k = 0; k < overwrite; ++k) {
      Elem* el = src[k].get();
      if (el) el->AddRef();
      dropped.push_back(items[b + k]);
      items[b + k] = el;
    }
    const uint32_t i = b + overwrite;
    if (i < end) {
      dropped.insert(dropped.end(), items.begin() + i, items.begin() + end);
      items.erase(items.begin() + i, items.begin() + end);
    } else if (overwrite < count) {
      // Room was made above: the insert does not allocate.
      items.insert(items.begin() + i, count - overwrite, nullptr);
      for (uint32_t k = overwrite; k < count; ++k) {
        Elem* el = src[k].get();
        if (el) el->AddRef();
        items[i + (k - overwrite)] = el;
      }
    }
    for (Elem* d : dropped)
      if (d) d->Release();
    return true;
  }
  void Resize(uint32_t n) override {
    if (n < s_.size()) {
      EraseRange(n, s_.size());
      return;
    }
    if (!s_.reserve(n)) return;
    s_.items_.resize(n, nullptr);
  }
  uint32_t Size() override { return s_.size(); }
  void Reserve(uint32_t n) override { s_.reserve(n); }
  uint32_t Capacity() override { return static_cast<uint32_t>(s_.items_.capacity()); }
  Elem** Lock() override { return s_.lock(); }
  void Unlock() override { s_.unlock(); }

 protected:
  bool Grow(uint64_t extra) {
    const uint64_t want = uint64_t(s_.size()) + extra;
    if (want <= s_.items_.capacity()) return true;
    return s_.reserve(std::max<uint64_t>(want, uint64_t(s_.items_.capacity()) * 2));
  }
  void EraseRange(uint32_t b, uint32_t e) {
    if (b >= e) return;
    std::vector<Elem*> dropped(s_.items_.begin() + b, s_.items_.begin() + e);
    s_.items_.erase(s_.items_.begin() + b, s_.items_.begin() + e);
    for (Elem* d : dropped)
      if (d) d->Release();
  }

  detail::SeqStorage<Elem*> s_;
};

template <class C, class ISeq, class T>
class CValueSeqImpl : public ISeq {
 public:
  using Interfaces = drel::Interfaces<ISeq>;
  using Arg = SeqArg<T>;

  Arg GetItem(int32_t i) override {
    if (!s_.valid_index(i)) return Arg{};
    if constexpr (std::is_scalar_v<T>)
      return s_.items_[i];
    else
      return &s_.items_[i];
  }
  bool SetItem(int32_t i, Arg v) override {
    if (!s_.valid_index(i) || !HasValue(v)) return false;
    s_.items_[i] = Value(v);
    return true;
  }
  bool Insert(int32_t i, Arg v) override {
    if (i < 0 || static_cast<uint32_t>(i) > s_.size() || !HasValue(v)) return false;
    T copy = Value(v);
    if (!Grow(1)) return false;
    s_.items_.insert(s_.items_.begin() + i, copy);
    return true;
  }
  bool Erase(int32_t i) override {
    if (!s_.valid_index(i)) return false;
    s_.items_.erase(s_.items_.begin() + i);
    return true;
  }
  InterfacePtr<ISeq> Slice(int32_t b, int32_t e) override {
    if (b < 0 || b > e || static_cast<uint32_t>(e) > s_.size()) return {};
    InterfacePtr<C> copy = DrelObject<C>::Create();
    if (!copy) return {};
    if (!copy->s_.reserve(e - b)) return {};
    copy->s_.items_.assign(s_.items_.begin() + b, s_.items_.begin() + e);
    return copy;
  }
  bool ReplaceRange(uint32_t b, uint32_t e, ISeq* other) override {
    const uint32_t n = s_.size();
    if (b > n) return false;
    if (!other) {
      if (e > n || b > e) return false;
      s_.items_.erase(s_.items_.begin() + b, s_.items_.begin() + e);
      return true;
    }
    std::vector<T> src;
    if (!CopyElements(other, src)) return false;
    const uint32_t end = b > e ? b : e;
    if (end > n) return false;
    const uint64_t count = src.size();
    const uint64_t overwrite = std::min<uint64_t>(end - b, count);
    if (count > end - b && !Grow(count - (end - b))) return false;
    std::copy(src.begin(), src.begin() + overwrite, s_.items_.begin() + b);
    const uint32_t i = static_cast<uint32_t>(b + overwrite);
    if (i < end)
      s_.items_.erase(s_.items_.begin() + i, s_.items_.begin() + end);
    else
      s_.items_.insert(s_.items_.begin() + i, src.begin() + overwrite, src.end());
    return true;
  }
  void Resize(uint32_t n) override {
    if (n < s_.size()) {
      s_.items_.resize(n);
      return;
    }
    if (!s_.reserve(n)) return;
    s_.items_.resize(n, T{});
  }
  uint32_t Size() override { return s_.size(); }
  void Reserve(uint32_t n) override { s_.reserve(n); }
  uint32_t Capacity() override { return static_cast<uint32_t>(s_.items_.capacity()); }
  T* Lock() override { return s_.lock(); }
  void Unlock() override { s_.unlock(); }

 protected:
  static bool HasValue(Arg v) {
    if constexpr (std::is_scalar_v<T>)
      return (void)v, true;
    else
      return v != nullptr;
  }
  static T Value(Arg v) {
    if constexpr (std::is_scalar_v<T>)
      return v;
    else
      return *v;
  }
  bool Grow(uint64_t extra) {
    const uint64_t want = uint64_t(s_.size()) + extra;
    if (want <= s_.items_.capacity()) return true;
    return s_.reserve(std::max<uint64_t>(want, uint64_t(s_.items_.capacity()) * 2));
  }

  detail::SeqStorage<T> s_;
};

// Ready-made concrete sequence classes for a sequence interface.
template <class ISeq>
class CInterfaceSeq : public CInterfaceSeqImpl<CInterfaceSeq<ISeq>, ISeq, typename ISeq::ElementType> {};
template <class ISeq>
class CValueSeq : public CValueSeqImpl<CValueSeq<ISeq>, ISeq, typename ISeq::ElementType> {};

// A new empty sequence of the given interface.
template <class ISeq>
InterfacePtr<ISeq> NewSeq() {
  if constexpr (ISeq::kHoldsInterfaces)
    return DrelObject<CInterfaceSeq<ISeq>>::Create();
  else
    return DrelObject<CValueSeq<ISeq>>::Create();
}

}  // namespace drel
