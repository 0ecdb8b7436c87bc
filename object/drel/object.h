// The object model: interface ids, IObject, the intrusive InterfacePtr and
// the reference-counted object templates every component is built on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "drel/export.h"
#include "drel/md5.h"

namespace drel {

// 16 bytes: the MD5 digest of the interface's qualified Python type name.
// Two ids are equal when their four little-endian 32-bit words are equal.
struct InterfaceId {
  uint8_t bytes[16];

  constexpr uint32_t word(int i) const {
    return static_cast<uint32_t>(bytes[i * 4]) | static_cast<uint32_t>(bytes[i * 4 + 1]) << 8 |
           static_cast<uint32_t>(bytes[i * 4 + 2]) << 16 |
           static_cast<uint32_t>(bytes[i * 4 + 3]) << 24;
  }
  // Equal words are equal bytes: at run time two 8-byte compares.
  friend constexpr bool operator==(const InterfaceId& a, const InterfaceId& b) {
    if (std::is_constant_evaluated())
      return a.word(0) == b.word(0) && a.word(1) == b.word(1) && a.word(2) == b.word(2) &&
             a.word(3) == b.word(3);
    uint64_t x[2], y[2];
    std::memcpy(x, a.bytes, 16);
    std::memcpy(y, b.bytes, 16);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
};
static_assert(sizeof(InterfaceId) == 16);

constexpr InterfaceId MakeInterfaceId(std::string_view qualified_name) {
  auto d = md5::digest(qualified_name);
  InterfaceId id{};
  for (int i = 0; i < 16; ++i) id.bytes[i] = d[i];
  return id;
}

// Every interface names itself: its qualified Python type name and the id
// derived from it.
#define DREL_INTERFACE(qualified)                      \
  [[maybe_unused]] static constexpr const char* kName = qualified; \
  static constexpr ::drel::InterfaceId kIid = ::drel::MakeInterfaceId(qualified)

template <class T>
class InterfacePtr;
struct IObject;

// The interfaces a class answers in QueryInterface, in the order they are
// tested. The first one also answers for IObject.
template <class... Is>
struct Interfaces {};

namespace detail {
template <class L>
struct FirstOf;
template <class F, class... R>
struct FirstOf<Interfaces<F, R...>> {
  using type = F;
};
// The IObject of a pointer; an implementation class with several interfaces
// is counted through its first one.
template <class T>
IObject* AsObject(T* p) {
  if constexpr (requires { typename T::Interfaces; })
    return static_cast<typename FirstOf<typename T::Interfaces>::type*>(p);
  else
    return p;
}
}  // namespace detail

struct IObject {
  DREL_INTERFACE("drel.IObject");
  // The same object seen through the interface `iid` names, with one new
  // reference, or null.
  virtual InterfacePtr<IObject> QueryInterface(const InterfaceId* iid) = 0;
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  // The address of the whole object, the same through every interface.
  virtual const void* GetIdentity() = 0;

 protected:
  ~IObject() = default;
};

// Intrusive owning pointer. Construction from a raw pointer and copies add a
// reference; assignment adds the new one before releasing the old one.
template <class T>
class InterfacePtr {
 public:
  using element_type = T;

  constexpr InterfacePtr() noexcept = default;
  constexpr InterfacePtr(std::nullptr_t) noexcept {}
  InterfacePtr(T* p) noexcept : p_(p) {
    if (p_) detail::AsObject(p_)->AddRef();
  }
  InterfacePtr(const InterfacePtr& o) noexcept : InterfacePtr(o.p_) {}
  InterfacePtr(InterfacePtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class U>
    requires std::is_convertible_v<U*, T*>
  InterfacePtr(const InterfacePtr<U>& o) noexcept : InterfacePtr(static_cast<T*>(o.get())) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  InterfacePtr(InterfacePtr<U>&& o) noexcept : p_(static_cast<T*>(o.detach())) {}
  ~InterfacePtr() {
    if (p_) detail::AsObject(p_)->Release();
  }

  InterfacePtr& operator=(T* p) noexcept {
    if (p) detail::AsObject(p)->AddRef();
    T* old = p_;
    p_ = p;
    if (old) detail::AsObject(old)->Release();
    return *this;
  }
  InterfacePtr& operator=(const InterfacePtr& o) noexcept { return *this = o.p_; }
  InterfacePtr& operator=(InterfacePtr&& o) noexcept {
    if (this != &o) {
      T* old = p_;
      p_ = o.p_;
      o.p_ = nullptr;
      if (old) detail::AsObject(old)->Release();
    }
    return *this;
  }
  InterfacePtr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  void reset() noexcept {
    T* old = p_;
    p_ = nullptr;
    if (old) detail::AsObject(old)->Release();
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Gives up the reference without releasing it.
  [[nodiscard]] T* detach() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // Takes over a reference the caller already owns.
  static InterfacePtr adopt(T* p) noexcept {
    InterfacePtr r;
    r.p_ = p;
    return r;
  }

 private:
  T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const InterfacePtr<T>& a, const InterfacePtr<U>& b) {
  return a.get() == b.get();
}
template <class T>
bool operator==(const InterfacePtr<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}

// Asks `o` for interface I; null for a null object or an id it does not answer.
template <class I>
InterfacePtr<I> Query(IObject* o) {
  if (!o) return {};
  InterfacePtr<IObject> r = o->QueryInterface(&I::kIid);
  return InterfacePtr<I>::adopt(static_cast<I*>(r.detach()));
}
template <class I, class T>
InterfacePtr<I> Query(const InterfacePtr<T>& o) {
  return Query<I>(detail::AsObject(o.get()));
}

// Identity of an object, null for null.
inline const void* IdentityOf(IObject* o) { return o ? o->GetIdentity() : nullptr; }

}  // namespace drel

extern "C" {
// Forgets the identity token of an object that dies (core library).
DREL_EXPORT void DrelIdentityForget(const void* identity);
// Runs fn(ctx) before the interpreter finalises, last registered first.
DREL_EXPORT void DrelAtExit(void (*fn)(void*), void* ctx);
}

namespace drel {
namespace detail {

template <class Obj, class First, class... Rest>
IObject* QueryList(Obj* o, const InterfaceId& iid, Interfaces<First, Rest...>) {
  IObject* r = nullptr;
  if (iid == First::kIid) r = static_cast<IObject*>(static_cast<First*>(o));
  ((r == nullptr && iid == Rest::kIid ? (r = static_cast<IObject*>(static_cast<Rest*>(o)), 0)
                                      : 0),
   ...);
  if (!r && iid == IObject::kIid) r = static_cast<IObject*>(static_cast<First*>(o));
  return r;
}

template <class T>
concept HasLastReferenceHook = requires(T& t) { t.OnLastReference(); };

}  // namespace detail

// The concrete class of a component. T implements its interfaces except the
// four IObject slots and lists them in `using Interfaces = drel::Interfaces<...>`.
// A T that defines OnLastReference() has it called when the count would reach
// zero, with the count held at one; the object dies only if nobody took a
// new reference during the call.
template <class T, bool kSingleton>
class DrelObjectImpl final : public T {
 public:
  template <class... A>
  explicit DrelObjectImpl(A&&... a) : T(std::forward<A>(a)...) {}
  ~DrelObjectImpl() { DrelIdentityForget(static_cast<const void*>(this)); }

  InterfacePtr<IObject> QueryInterface(const InterfaceId* iid) override {
    if (!iid) return {};
    return InterfacePtr<IObject>(detail::QueryList(this, *iid, typename T::Interfaces{}));
  }
  void AddRef() override { count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if constexpr (detail::HasLastReferenceHook<T>) {
      count_.store(1, std::memory_order_relaxed);
      this->OnLastReference();
      if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    }
    delete this;
  }
  const void* GetIdentity() override { return static_cast<const void*>(this); }

  long RefCount() const { return count_.load(std::memory_order_relaxed); }

  // Makes a new object with one reference, or null.
  template <class... A>
  static InterfacePtr<T> Create(A&&... a) {
    try {
      auto* o = new (std::nothrow) DrelObjectImpl(std::forward<A>(a)...);
      return InterfacePtr<T>(o);
    } catch (...) {
      return {};
    }
  }

  // The module's one object: made on first request, released at exit.
  static InterfacePtr<T> GetOrCreate()
    requires kSingleton
  {
    if (instance_) return instance_;
    InterfacePtr<T> p = Create();
    if (!p) return {};
    instance_ = p;
    DrelAtExit(&ReleaseInstance, nullptr);
    return p;
  }
  // The object if it exists, without making it.
  static InterfacePtr<T> Existing()
    requires kSingleton
  {
    return instance_;
  }

 private:
  static void ReleaseInstance(void*) {
    InterfacePtr<T> tmp = std::move(instance_);
  }

  std::atomic<long> count_{0};
  static inline InterfacePtr<T> instance_;
};

template <class T>
using DrelObject = DrelObjectImpl<T, false>;
template <class T>
using DrelSingletonObject = DrelObjectImpl<T, true>;

}  // namespace drel
