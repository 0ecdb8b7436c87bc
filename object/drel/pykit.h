// The binding kit: a module's Python types are declared as tables; the
// wrappers, attribute accessors, sequence protocol and Python-implemented
// objects are generated from the C++ signatures of the interface operations.
//
// Compiled into every module with hidden visibility, so each module keeps its
// own type registry and cached type lookups.
//
// A text or struct that a script's operation hands native code by pointer
// stays valid until the outermost native call that asked for it returns (the
// call a script made into native code, or a drel::ResultScope native code
// opened), whatever scripts do meanwhile; a caller that keeps it longer
// copies it.
#pragma once

#include "drel/py.h"

#include <cxxabi.h>
#include <structmember.h>

#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace drel {

// Qualified Python type names of structs and enums (interfaces carry kName).
template <class T>
struct PyName;
template <class T>
  requires requires { T::kName; }
struct PyName<T> {
  static constexpr const char* value = T::kName;
};
#define DREL_PY_NAME(Type, qualified)                   \
  template <>                                           \
  struct drel::PyName<Type> {                           \
    static constexpr const char* value = qualified;     \
  }

namespace py {

// ---------------------------------------------------------------------------
// Type lookup

// This module's own types by qualified name.
inline std::map<std::string, PyTypeObject*>& LocalTypes() {
  static std::map<std::string, PyTypeObject*> types;
  return types;
}

inline PyTypeObject* FindType(const char* qualified) {
  auto& local = LocalTypes();
  auto it = local.find(qualified);
  if (it != local.end()) return it->second;
  return DrelPyGetTypeDescriptor(qualified);
}

// The type object of T, looked up once and kept (looked up again while null).
template <class T>
PyTypeObject* TypeOf() {
  static PyTypeObject* type = nullptr;
  if (!type) type = FindType(PyName<T>::value);
  if (!type && !PyErr_Occurred())
    PyErr_Format(PyExc_SystemError, "type %s is not available", PyName<T>::value);
  return type;
}

inline IObject* NativeOf(PyObject* self) { return reinterpret_cast<PyInterfaceObject*>(self)->ptr; }

template <class T>
concept Interface = std::is_base_of_v<IObject, T>;
template <class T>
concept Struct = std::is_class_v<T> && !std::is_base_of_v<IObject, T> && requires { PyName<T>::value; };
template <class T>
concept Enum = std::is_enum_v<T>;

template <class T>
struct IsInterfacePtr : std::false_type {};
template <class T>
struct IsInterfacePtr<InterfacePtr<T>> : std::true_type {};

// ---------------------------------------------------------------------------
// Converters. from(): Python object to C++ value, false with an error set.
// to(): C++ value to a new reference, null with an error set.

template <class T, class = void>
struct Conv;

// Integers are taken whole, by the width and signedness of the native
// type: a value out of its range is an OverflowError, never cut to fit.
// Anything else than an int (or an object standing for one) is a TypeError.
inline const char* IntTypeName(int bytes, bool is_signed) {
  switch (bytes) {
    case 1: return is_signed ? "int8" : "uint8";
    case 2: return is_signed ? "int16" : "uint16";
    case 4: return is_signed ? "int32" : "uint32";
    default: return is_signed ? "int64" : "uint64";
  }
}

template <class T>
bool IntFrom(PyObject* o, T& out) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
  if (!PyLong_Check(o) && !PyIndex_Check(o)) {
    PyErr_Format(PyExc_TypeError, "expected an integer, got %s", Py_TYPE(o)->tp_name);
    return false;
  }
  bool fits = false;
  if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
    PyObject* n = PyNumber_Index(o);
    if (!n) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(n);  // negative values overflow too
    Py_DECREF(n);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
      PyErr_Clear();
    } else {
      out = static_cast<T>(v);
      fits = true;
    }
  } else {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && !overflow && PyErr_Occurred()) return false;
    constexpr long long lo = static_cast<long long>(std::numeric_limits<T>::min());
    constexpr long long hi = static_cast<long long>(std::numeric_limits<T>::max());
    if (!overflow && v >= lo && v <= hi) {
      out = static_cast<T>(v);
      fits = true;
    }
  }
  if (!fits)
    PyErr_Format(PyExc_OverflowError, "%R is out of range of %s", o,
                 IntTypeName(static_cast<int>(sizeof(T)), std::is_signed_v<T>));
  return fits;
}

// A bool is an int (Python's bool is one): non-zero is true.
template <>
struct Conv<bool> {
  using Holder = bool;
  static bool from(PyObject* o, Holder& out) {
    if (!PyLong_Check(o)) {
      PyErr_Format(PyExc_TypeError, "expected an int, got %s", Py_TYPE(o)->tp_name);
      return false;
    }
    out = PyObject_IsTrue(o) != 0;
    return true;
  }
  static bool get(const Holder& h) { return h; }
  static PyObject* to(bool v) { return PyLong_FromLong(v ? 1 : 0); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Conv<T> {
  using Holder = T;
  static bool from(PyObject* o, Holder& out) { return IntFrom(o, out); }
  static T get(const Holder& h) { return h; }
  static PyObject* to(T v) {
    if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(static_cast<long long>(v));
    else return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
  }
};

template <class F>
  requires std::is_floating_point_v<F>
struct Conv<F> {
  using Holder = F;
  static bool from(PyObject* o, Holder& out) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = static_cast<F>(v);
    return true;
  }
  static F get(const Holder& h) { return h; }
  static PyObject* to(F v) { return PyFloat_FromDouble(static_cast<double>(v)); }
};

// Called first by the destructors of native frames that hold the GIL, a
// Python reference or a wrapper's call count: on a thread that Python is
// ending while it finalises (DrelPyThreadEnded), the thread stops there and
// releases nothing of what it no longer holds. Costs one call otherwise.
inline void StopIfThreadEnded() {
  if (!Py_IsInitialized() && DrelPyThreadEnded()) DrelPyStopThread();
}

// Strings: a str as UTF-8, or bytes as they are. Strings from native code
// (names read from files among them) are decoded without failing: bytes that
// are not UTF-8 become lone surrogates, which turn back into the same bytes
// when the string is handed to native code again.
struct StringArg {
  const char* text = nullptr;
  PyObject* owned = nullptr;  // the encoded bytes, when a surrogate needed them
  StringArg() = default;
  StringArg(const StringArg&) = delete;
  StringArg& operator=(const StringArg&) = delete;
  ~StringArg() {
    if (!owned) return;
    StopIfThreadEnded();
    Py_DECREF(owned);
  }
};

// The bytes of a str, surrogate escapes turned back into their bytes; null
// with an error set when it cannot be encoded. `owned` receives a new
// reference when the bytes are kept apart from the str.
inline const char* Utf8Of(PyObject* o, Py_ssize_t* size, PyObject** owned) {
  const char* s = PyUnicode_AsUTF8AndSize(o, size);
  if (s || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return s;
  PyErr_Clear();
  PyObject* b = PyUnicode_AsEncodedString(o, "utf-8", "surrogateescape");
  if (!b) return nullptr;
  *owned = b;
  *size = PyBytes_GET_SIZE(b);
  return PyBytes_AS_STRING(b);
}

// Native code takes strings (arguments, and results of a script's
// operations) as C strings: text holding a zero byte would reach it cut
// short, so it is refused (ValueError) before anything uses it.
inline bool RefuseEmbeddedNull(const char* text, Py_ssize_t size) {
  if (std::memchr(text, 0, static_cast<size_t>(size)) == nullptr) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null character");
  return false;
}

template <>
struct Conv<const char*> {
  using Holder = StringArg;
  static bool from(PyObject* o, Holder& out) {
    if (PyBytes_Check(o)) {
      if (!RefuseEmbeddedNull(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o))) return false;
      out.text = PyBytes_AS_STRING(o);
      return true;
    }
    if (!PyUnicode_Check(o)) {
      PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(o)->tp_name);
      return false;
    }
    Py_ssize_t n = 0;
    out.text = Utf8Of(o, &n, &out.owned);
    return out.text != nullptr && RefuseEmbeddedNull(out.text, n);
  }
  static const char* get(const Holder& h) { return h.text; }
  static PyObject* to(const char* v) {
    if (!v) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(v, static_cast<Py_ssize_t>(std::strlen(v)), "surrogateescape");
  }
};

// A name that repeats from call to call (an element's or an attribute's):
// read as a str through a small cache of interned strings, so a name seen
// before is not decoded again. Set as a const char*.
struct NameText {
  const char* text;
};
// A new reference to the str of `text` (None for null), or null with an
// error set. The GIL is held.
DREL_EXPORT PyObject* DrelPyNameText(const char* text);

template <>
struct Conv<NameText> {
  static PyObject* to(NameText v) { return DrelPyNameText(v.text); }
};

template <>
struct Conv<std::string> {
  static PyObject* to(const std::string& v) {
    return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "surrogateescape");
  }
};

// An interface argument: an instance of the type or a subtype, or None for
// null. The holder keeps a reference for the duration of the call.
template <Interface I>
struct Conv<I*> {
  using Holder = InterfacePtr<I>;
  static bool from(PyObject* o, Holder& out) {
    // None is a null interface even when the type's module is not loaded.
    if (o == Py_None) {
      out = nullptr;
      return true;
    }
    PyTypeObject* t = TypeOf<I>();
    if (!t || !DrelPyType_Validate(o, t)) return false;
    IObject* p = NativeOf(o);
    if (!p) {
      PyErr_Format(PyExc_TypeError, "%s object has no native object (was its __init__ run?)",
                   Py_TYPE(o)->tp_name);
      return false;
    }
    out = static_cast<I*>(p);
    return true;
  }
  static I* get(const Holder& h) { return h.get(); }
  static PyObject* to(I* p) {
    if (!p) Py_RETURN_NONE;
    PyTypeObject* t = TypeOf<I>();
    if (!t) return nullptr;
    return DrelPyInterface_New(t, static_cast<IObject*>(p));
  }
};

template <Interface I>
struct Conv<InterfacePtr<I>> {
  using Holder = InterfacePtr<I>;
  static bool from(PyObject* o, Holder& out) { return Conv<I*>::from(o, out); }
  static InterfacePtr<I> get(const Holder& h) { return h; }
  static PyObject* to(const InterfacePtr<I>& p) { return Conv<I*>::to(p.get()); }
};

template <Struct S>
struct Conv<const S*> {
  using Holder = const S*;
  static bool from(PyObject* o, Holder& out) {
    PyTypeObject* t = TypeOf<S>();
    if (!t || !DrelPyType_Validate(o, t)) return false;
    if (o == Py_None) {
      out = nullptr;
      return true;
    }
    out = static_cast<const S*>(DrelPyStruct_Data(o));
    return true;
  }
  static const S* get(const Holder& h) { return h; }
  static PyObject* to(const S* p) {
    PyTypeObject* t = TypeOf<S>();
    if (!t) return nullptr;
    return DrelPyStruct_New(t, p);
  }
};

template <Struct S>
struct Conv<S> {
  using Holder = S;
  static bool from(PyObject* o, Holder& out) {
    const S* p = nullptr;
    if (!Conv<const S*>::from(o, p)) return false;
    if (p) out = *p;
    else out = S{};
    return true;
  }
  static S get(const Holder& h) { return h; }
  static PyObject* to(const S& v) { return Conv<const S*>::to(&v); }
};

// An enum value set on an attribute or a struct field: a value of the enum
// type (one of its members), never another int.
template <Enum E>
struct Conv<E> {
  using Holder = E;
  static bool from(PyObject* o, Holder& out) {
    PyTypeObject* t = TypeOf<E>();
    if (!t || !DrelPyType_Validate(o, t)) return false;
    std::underlying_type_t<E> v{};
    if (!IntFrom(o, v)) return false;
    out = static_cast<E>(v);
    return true;
  }
  static E get(const Holder& h) { return h; }
  static PyObject* to(E v) {
    PyTypeObject* t = TypeOf<E>();
    if (!t) return nullptr;
    return DrelPyEnum_New(t, static_cast<long>(v));
  }
};

template <class T>
using Bare = std::remove_cvref_t<T>;

// Method arguments. An enum argument is parsed as the integer it is (the
// enum's own values are ints too), and a bool argument as a small integer,
// 0 to 255, of which non-zero is true; every other argument as its value.
template <class T>
struct ArgConv : Conv<T> {};

template <Enum E>
struct ArgConv<E> {
  using Holder = E;
  static bool from(PyObject* o, Holder& out) {
    std::underlying_type_t<E> v{};
    if (!IntFrom(o, v)) return false;
    out = static_cast<E>(v);
    return true;
  }
  static E get(const Holder& h) { return h; }
};

template <>
struct ArgConv<bool> {
  using Holder = bool;
  static bool from(PyObject* o, Holder& out) {
    if (!PyLong_Check(o)) {
      PyErr_Format(PyExc_TypeError, "expected an int, got %s", Py_TYPE(o)->tp_name);
      return false;
    }
    uint8_t v = 0;
    if (!IntFrom(o, v)) return false;
    out = v != 0;
    return true;
  }
  static bool get(const Holder& h) { return h; }
};

// Converts a result; void gives None.
template <class R, class F>
PyObject* ResultOf(F&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    Py_RETURN_NONE;
  } else {
    return Conv<Bare<R>>::to(call());
  }
}

// Runs a wrapper body, turning C++ exceptions into Python errors. A thread
// that Python ends meanwhile stops here: nothing of it reaches Python again.
template <class F>
auto Guard(F&& body, decltype(body()) failure) -> decltype(body()) {
  try {
    return body();
  } catch (const PyErrorSet&) {
    return failure;
  } catch (abi::__forced_unwind&) {
    DrelPyStopThread();
  } catch (...) {
    DrelPySetErrorFromException(std::current_exception());
    return failure;
  }
}

template <class I>
I* Self(PyObject* self) {
  IObject* p = NativeOf(self);
  if (!p) {
    PyErr_Format(PyExc_TypeError, "%s object has no native object (was its __init__ run?)",
                 Py_TYPE(self)->tp_name);
    return nullptr;
  }
  return static_cast<I*>(p);
}

// ---------------------------------------------------------------------------
// Method wrappers, generated from a member function pointer or from a free
// function taking the interface first.

template <auto F>
struct FnTraits;
template <class R, class I, class... A, R (I::*F)(A...)>
struct FnTraits<F> {
  using Result = R;
  using Iface = I;
  using Args = std::tuple<A...>;
  template <class... V>
  static R call(I* o, V&&... v) {
    return (o->*F)(std::forward<V>(v)...);
  }
};
template <class R, class I, class... A, R (*F)(I*, A...)>
struct FnTraits<F> {
  using Result = R;
  using Iface = I;
  using Args = std::tuple<A...>;
  template <class... V>
  static R call(I* o, V&&... v) {
    return F(o, std::forward<V>(v)...);
  }
};

// A call into the native object of a wrapper: while it runs, __init__ on
// the same wrapper keeps the object it replaces (DrelPyInterface_InitInstance),
// and the results of scripts' operations it asks for stay valid.
class CallScope {
 public:
  explicit CallScope(PyObject* self) : w_(reinterpret_cast<PyInterfaceObject*>(self)) { ++w_->calls; }
  ~CallScope() {
    StopIfThreadEnded();
    if (--w_->calls == 0 && w_->retired) DrelPyWrapper_EndCalls(w_);
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  PyInterfaceObject* w_;
  ResultScope results_;
};

template <auto F, class... A>
PyObject* CallWith(PyObject* self, PyObject* const* args, Py_ssize_t given, std::tuple<A...>*) {
  using T = FnTraits<F>;
  using I = typename T::Iface;
  constexpr Py_ssize_t n = sizeof...(A);
  if (given != n) {
    PyErr_Format(PyExc_TypeError, "expected %zd argument%s, got %zd", n, n == 1 ? "" : "s", given);
    return nullptr;
  }
  I* o = Self<I>(self);
  if (!o) return nullptr;
  return Guard(
      [&]() -> PyObject* {
        std::tuple<typename ArgConv<Bare<A>>::Holder...> held{};
        bool ok = true;
        Py_ssize_t i = 0;
        std::apply(
            [&](auto&... h) {
              ((ok = ok && ArgConv<Bare<A>>::from(args[i++], h)), ...);
            },
            held);
        if (!ok) return nullptr;
        CallScope scope(self);
        return std::apply(
            [&](auto&... h) {
              return ResultOf<typename T::Result>(
                  [&]() -> decltype(auto) { return T::call(o, ArgConv<Bare<A>>::get(h)...); });
            },
            held);
      },
      static_cast<PyObject*>(nullptr));
}

// Methods take their arguments as a vector (METH_FASTCALL): no tuple is
// made for a call.
template <auto F>
PyObject* MethodThunk(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return CallWith<F>(self, args, nargs, static_cast<typename FnTraits<F>::Args*>(nullptr));
}

// ---------------------------------------------------------------------------
// Attributes: a getter and an optional setter, as functions of the interface.

// The setter's argument for a getter's result: interfaces are set as plain
// pointers and read back as owned references.
template <class V>
struct SetterArgOf {
  using type = V;
};
template <class X>
struct SetterArgOf<InterfacePtr<X>> {
  using type = X*;
};
template <>
struct SetterArgOf<NameText> {
  using type = const char*;
};
template <class V>
using SetterArg = typename SetterArgOf<V>::type;

template <class I, class V>
struct AttrAccess {
  V (*get)(I*);
  void (*set)(I*, SetterArg<V>);
};

template <class I, class V>
PyObject* AttrGet(PyObject* self, void* closure) {
  auto* a = static_cast<AttrAccess<I, V>*>(closure);
  I* o = Self<I>(self);
  if (!o) return nullptr;
  return Guard(
      [&]() -> PyObject* {
        ResultScope results;
        return Conv<Bare<V>>::to(a->get(o));
      },
      static_cast<PyObject*>(nullptr));
}

template <class I, class V>
int AttrSet(PyObject* self, PyObject* value, void* closure) {
  auto* a = static_cast<AttrAccess<I, V>*>(closure);
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "attribute cannot be deleted");
    return -1;
  }
  I* o = Self<I>(self);
  if (!o) return -1;
  return Guard(
      [&]() -> int {
        using S = Bare<SetterArg<V>>;
        typename Conv<S>::Holder h{};
        if (!Conv<S>::from(value, h)) return -1;
        CallScope scope(self);
        a->set(o, Conv<S>::get(h));
        return 0;
      },
      -1);
}

// ---------------------------------------------------------------------------
// Python-implemented objects.

// Storage for results that native callers receive by pointer (texts and
// structs). Each operation's last result stays in a block of its own; the
// caller's result scope holds the block it was handed, so the pointer stays
// valid until that scope ends, whatever the script does meanwhile: ask for
// the same operation again (a new text takes a new block), or drop the
// server. A result equal to the last one is handed out in the same block, so
// a caller that asks again and again holds one block. `op` names the
// operation and lives as long as the server (the literal its server passes).
class ServerResults {
 public:
  ServerResults() = default;
  ServerResults(const ServerResults&) = delete;
  ServerResults& operator=(const ServerResults&) = delete;
  ~ServerResults() {
    for (Slot& s : slots_) DrelKept_Release(s.kept);
  }

  template <class S>
  const S* keep(const char* op, const S& v) {
    return static_cast<const S*>(Keep(op, &v, sizeof(S)));
  }
  const char* keep_string(const char* op, const std::string& v) { return keep_text(op, v.data(), v.size()); }
  const char* keep_text(const char* op, const char* text, size_t size) {
    return static_cast<const char*>(Keep(op, text, size));
  }

 private:
  struct Slot {
    const char* op;
    DrelKept* kept;
  };
  // The bytes as a held block; null when memory is short.
  const void* Keep(const char* op, const void* bytes, size_t size) {
    Slot* slot = nullptr;
    for (Slot& s : slots_)
      if (s.op == op || std::strcmp(s.op, op) == 0) {
        slot = &s;
        break;
      }
    DrelKept* k = slot ? slot->kept : nullptr;
    if (!k || DrelKept_Size(k) != size || (size && std::memcmp(DrelKept_Data(k), bytes, size) != 0)) {
      k = DrelKept_New(bytes, size);
      if (!k) return nullptr;
      if (!slot) {
        try {
          slots_.push_back({op, nullptr});
        } catch (...) {
          DrelKept_Release(k);
          return nullptr;
        }
        slot = &slots_.back();
      }
      DrelKept_Release(slot->kept);
      slot->kept = k;
    }
    return DrelKept_Hold(k) ? DrelKept_Data(k) : nullptr;
  }

  std::vector<Slot> slots_;
};

// True when `name` on self resolves to something the script wrote, rather
// than to the native wrapper of this kit (which would call back here).
DREL_EXPORT bool DrelPyIsOverridden(PyObject* self, const char* name);

// A server's resolved member names: the interned Python name of each, and the
// type (at its version) that DrelPyIsOverridden last found it overridden on.
// A type whose dictionary or bases change gets a new version, so the check
// runs again then.
struct ServerNames {
  struct Entry {
    const char* name = nullptr;
    PyObject* pyname = nullptr;  // interned, kept for the process
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
  };
  static constexpr unsigned kSize = 8;
  Entry entries[kSize];
  unsigned used = 0;
  unsigned next = 0;  // the entry replaced when all are used
};

// The interned name of member `name` of self when self's script overrides it
// (see DrelPyIsOverridden), or null with a Python error set. The GIL is held.
DREL_EXPORT PyObject* DrelPyServerName(PyObject* self, const char* name, ServerNames& names);

template <class R>
R ResultFromPy(PyObject* r, const char* op, ServerResults& keep) {
  using B = Bare<R>;
  if constexpr (std::is_void_v<R>) {
    (void)r, (void)op, (void)keep;
  } else if constexpr (std::is_same_v<B, const char*>) {
    // The caller takes a C string: text holding a zero byte would reach it
    // cut short, so the operation fails as for a result of the wrong type.
    Py_ssize_t n = 0;
    StringArg text;
    if (PyUnicode_Check(r)) {
      text.text = Utf8Of(r, &n, &text.owned);
    } else if (PyBytes_Check(r)) {
      text.text = PyBytes_AS_STRING(r);
      n = PyBytes_GET_SIZE(r);
    } else {
      DrelPyError_InvalidRetVal();
    }
    if (!text.text || !RefuseEmbeddedNull(text.text, n)) DrelPyError_CallFailed();
    const char* kept = keep.keep_text(op, text.text, static_cast<size_t>(n));
    if (!kept) {
      PyErr_NoMemory();
      DrelPyError_CallFailed();
    }
    return kept;
  } else if constexpr (std::is_pointer_v<B> && Struct<std::remove_cvref_t<std::remove_pointer_t<B>>>) {
    using S = std::remove_cvref_t<std::remove_pointer_t<B>>;
    PyTypeObject* t = TypeOf<S>();
    if (!t) DrelPyError_CallFailed();
    if (r == Py_None) return nullptr;
    if (!PyObject_TypeCheck(r, t)) DrelPyError_InvalidRetVal();
    const S* kept = keep.keep(op, *static_cast<const S*>(DrelPyStruct_Data(r)));
    if (!kept) {
      PyErr_NoMemory();
      DrelPyError_CallFailed();
    }
    return kept;
  } else if constexpr (std::is_enum_v<B>) {
    // A value of the enum type; another int is a wrong result.
    PyTypeObject* t = TypeOf<B>();
    if (!t) DrelPyError_CallFailed();
    if (!PyObject_TypeCheck(r, t)) DrelPyError_InvalidRetVal();
    std::underlying_type_t<B> v{};
    if (!IntFrom(r, v)) DrelPyError_CallFailed();
    return static_cast<B>(v);
  } else if constexpr (std::is_same_v<B, bool> || std::is_integral_v<B>) {
    if (!PyLong_Check(r)) DrelPyError_InvalidRetVal();
    if constexpr (std::is_same_v<B, bool>) return PyObject_IsTrue(r) != 0;
    typename Conv<B>::Holder h{};
    if (!Conv<B>::from(r, h)) DrelPyError_CallFailed();
    return Conv<B>::get(h);
  } else if constexpr (std::is_floating_point_v<B>) {
    if (!PyFloat_Check(r) && !PyLong_Check(r)) DrelPyError_InvalidRetVal();
    double v = PyFloat_AsDouble(r);
    if (v == -1.0 && PyErr_Occurred()) DrelPyError_CallFailed();
    return static_cast<B>(v);
  } else if constexpr (IsInterfacePtr<B>::value) {
    using I = typename B::element_type;
    PyTypeObject* t = TypeOf<I>();
    if (!t) DrelPyError_CallFailed();
    if (r == Py_None) return B{};
    if (!PyObject_TypeCheck(r, t)) DrelPyError_InvalidRetVal();
    IObject* p = NativeOf(r);
    return B(static_cast<I*>(p));
  } else if constexpr (Struct<B>) {
    PyTypeObject* t = TypeOf<B>();
    if (!t) DrelPyError_CallFailed();
    if (!PyObject_TypeCheck(r, t)) DrelPyError_InvalidRetVal();
    return *static_cast<const B*>(DrelPyStruct_Data(r));
  } else {
    static_assert(sizeof(B) == 0, "unsupported result type");
  }
}

// Holds the GIL for the scope. A thread that Python ends when it takes the
// GIL, or while the scope's code runs a script, stops (StopIfThreadEnded).
class GilScope {
 public:
  GilScope() {
    try {
      state_ = PyGILState_Ensure();
    } catch (...) {  // nothing else leaves this C function: the forced unwind of pthread_exit
      DrelPyStopThread();
    }
  }
  ~GilScope() {
    StopIfThreadEnded();
    PyGILState_Release(state_);
  }
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;

 private:
  PyGILState_STATE state_;
};

// Owns one new Python reference.
class PyRef {
 public:
  explicit PyRef(PyObject* o = nullptr) : o_(o) {}
  ~PyRef() {
    if (!o_) return;
    StopIfThreadEnded();
    Py_DECREF(o_);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_;
};

// Base of every `<Interface>_pyserver`: each operation forwards to the Python
// method or attribute of the same name on the served object.
template <class I>
class PyServer : public I {
 public:
  using Interfaces = drel::Interfaces<I>;

  PyObject* self() const { return self_; }
  void set_self(PyObject* s) { self_ = s; }

 protected:
  // Each call holds the served object: the script may drop its last
  // reference (and so this server) while its code runs, and the result is
  // taken from the server after that.
  template <class R, class... A>
  R Call(const char* name, A... args) {
    GilScope gil;
    PyRef hold(Py_NewRef(self_));
    PyObject* pyname = DrelPyServerName(self_, name, names_);
    if (!pyname) DrelPyError_CallFailed();
    // stack[0] is free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET),
    // stack[1] is self, the converted arguments follow.
    constexpr size_t kArgs = sizeof...(A);
    PyObject* stack[kArgs + 2] = {};
    stack[1] = self_;
    size_t made = 0;
    bool ok = true;
    ((ok = ok && Pack(stack + 2, made, args)), ...);
    PyObject* r = ok ? PyObject_VectorcallMethod(pyname, stack + 1, (kArgs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 nullptr)
                     : nullptr;
    for (size_t i = 0; i < made; ++i) Py_DECREF(stack[2 + i]);
    if (!r) DrelPyError_CallFailed();
    PyRef result(r);
    return ResultFromPy<R>(r, name, results_);
  }
  template <class V>
  V Get(const char* name) {
    GilScope gil;
    PyRef hold(Py_NewRef(self_));
    PyObject* pyname = DrelPyServerName(self_, name, names_);
    if (!pyname) DrelPyError_CallFailed();
    PyRef r(PyObject_GetAttr(self_, pyname));
    if (!r) DrelPyError_CallFailed();
    return ResultFromPy<V>(r.get(), name, results_);
  }
  template <class V>
  void Set(const char* name, V value) {
    GilScope gil;
    PyRef hold(Py_NewRef(self_));
    PyObject* pyname = DrelPyServerName(self_, name, names_);
    if (!pyname) DrelPyError_CallFailed();
    PyRef v(Conv<Bare<V>>::to(value));
    if (!v || PyObject_SetAttr(self_, pyname, v.get()) < 0) DrelPyError_CallFailed();
  }

 private:
  template <class A>
  static bool Pack(PyObject** args, size_t& made, A a) {
    PyObject* o = Conv<Bare<A>>::to(a);
    if (!o) return false;
    args[made++] = o;
    return true;
  }

  PyObject* self_ = nullptr;
  ServerNames names_;
  ServerResults results_;
};

// The native object behind a Python-implemented interface. Its count starts
// at one, the wrapper's own reference; every further native reference holds
// one Python reference to the served object, so the script's object lives
// while native code holds it, and the server dies with the wrapper.
template <class S>
class DrelPyServerObject final : public S {
 public:
  explicit DrelPyServerObject(PyObject* self) {
    this->set_self(self);
    DrelPyServer_Register(static_cast<const void*>(this), self);
  }
  ~DrelPyServerObject() {
    DrelPyServer_Unregister(static_cast<const void*>(this));
    DrelIdentityForget(static_cast<const void*>(this));
  }

  InterfacePtr<IObject> QueryInterface(const InterfaceId*) override { return {}; }
  void AddRef() override {
    if (count_.fetch_add(1, std::memory_order_relaxed) >= 1) {
      GilScope gil;
      Py_INCREF(this->self());
    }
  }
  void Release() override {
    long left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      delete this;
      return;
    }
    GilScope gil;
    Py_DECREF(this->self());  // may free the wrapper, which releases the last count
  }
  const void* GetIdentity() override { return static_cast<const void*>(this); }

 private:
  std::atomic<long> count_{1};
};

// ---------------------------------------------------------------------------
// Sequence protocol, shared by every sequence type.

template <class ISeq>
struct SeqProtocol {
  using E = typename ISeq::ElementType;
  static constexpr bool kIfaces = ISeq::kHoldsInterfaces;
  using ElemArg = std::conditional_t<kIfaces, E*, SeqArg<E>>;
  using ElemConv = Conv<std::conditional_t<kIfaces, E*, std::conditional_t<std::is_scalar_v<E>, E, const E*>>>;

  static ISeq* Of(PyObject* self) { return Self<ISeq>(self); }

  static Py_ssize_t Length(PyObject* self) {
    ISeq* s = Of(self);
    return s ? static_cast<Py_ssize_t>(s->Size()) : -1;
  }

  static PyObject* ItemAt(ISeq* s, Py_ssize_t i) {
    const Py_ssize_t n = s->Size();
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
      PyErr_SetString(PyExc_IndexError, "sequence index out of range");
      return nullptr;
    }
    if constexpr (kIfaces) {
      // The wrapper takes over the reference GetItem returned.
      InterfacePtr<E> e = s->GetItem(static_cast<int32_t>(i));
      if (!e) Py_RETURN_NONE;
      return DrelPyInterface_Adopt(TypeOf<E>(), static_cast<IObject*>(e.detach()));
    } else {
      return ElemConv::to(s->GetItem(static_cast<int32_t>(i)));
    }
  }

  static PyObject* Item(PyObject* self, Py_ssize_t i) {
    ISeq* s = Of(self);
    if (!s) return nullptr;
    return Guard(
        [&] {
          ResultScope results;
          return ItemAt(s, i);
        },
        static_cast<PyObject*>(nullptr));
  }

  // The bounds of a slice (its step must be 1), clamped to the sequence.
  // They are converted first and the length is read after: a bound's
  // conversion may run a script (__index__) that changes the sequence.
  static bool Bounds(ISeq* s, PyObject* slice, Py_ssize_t& lo, Py_ssize_t& hi) {
    PySliceObject* sl = reinterpret_cast<PySliceObject*>(slice);
    if (sl->step != Py_None) {
      Py_ssize_t step = PyNumber_AsSsize_t(sl->step, PyExc_IndexError);
      if (step == -1 && PyErr_Occurred()) return false;
      if (step != 1) {
        PyErr_SetString(PyExc_ValueError, "sequence slices take no step");
        return false;
      }
    }
    Py_ssize_t start = 0, stop = 0;
    if (sl->start != Py_None) {
      start = PyNumber_AsSsize_t(sl->start, PyExc_IndexError);
      if (start == -1 && PyErr_Occurred()) return false;
    }
    if (sl->stop != Py_None) {
      stop = PyNumber_AsSsize_t(sl->stop, PyExc_IndexError);
      if (stop == -1 && PyErr_Occurred()) return false;
    }
    const Py_ssize_t n = s->Size();
    lo = sl->start != Py_None ? start : 0;
    hi = sl->stop != Py_None ? stop : n;
    if (lo < 0) lo += n;
    if (hi < 0) hi += n;
    if (hi > n) hi = n;
    if (hi < 0) hi = 0;
    if (lo < 0) lo = 0;
    if (lo > hi) lo = hi;
    return true;
  }

  static PyObject* Subscript(PyObject* self, PyObject* key) {
    ISeq* s = Of(self);
    if (!s) return nullptr;
    return Guard(
        [&]() -> PyObject* {
          ResultScope results;
          if (PySlice_Check(key)) {
            Py_ssize_t lo, hi;
            if (!Bounds(s, key, lo, hi)) return nullptr;
            InterfacePtr<ISeq> part = s->Slice(static_cast<int32_t>(lo), static_cast<int32_t>(hi));
            if (!part) return PyErr_NoMemory();
            return DrelPyInterface_New(Py_TYPE(self), static_cast<IObject*>(part.get()));
          }
          Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
          if (i == -1 && PyErr_Occurred()) return nullptr;
          return ItemAt(s, i);
        },
        static_cast<PyObject*>(nullptr));
  }

  static ISeq* OtherSeq(PyObject* self, PyObject* v) {
    if (!DrelPyType_Validate(v, Py_TYPE(self))) return nullptr;
    if (v == Py_None) {
      PyErr_SetString(PyExc_TypeError, "expected a sequence, got None");
      return nullptr;
    }
    return Self<ISeq>(v);
  }

  static int AssSubscript(PyObject* self, PyObject* key, PyObject* value) {
    ISeq* s = Of(self);
    if (!s) return -1;
    if (!value) {
      PyErr_SetString(PyExc_TypeError, "sequence items cannot be deleted");
      return -1;
    }
    return Guard(
        [&]() -> int {
          ResultScope results;
          if (PySlice_Check(key)) {
            Py_ssize_t lo, hi;
            if (!Bounds(s, key, lo, hi)) return -1;
            ISeq* other = OtherSeq(self, value);
            if (!other) return -1;
            InterfacePtr<IObject> keep(static_cast<IObject*>(other));
            // A sequence with no storage yet acts as an empty one.
            ISeq* src = other->Size() == 0 ? nullptr : other;
            const uint64_t need = uint64_t(s->Size()) - uint64_t(hi - lo) + (src ? src->Size() : 0);
            if (!s->ReplaceRange(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), src)) return Refused(s, need);
            return 0;
          }
          Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
          if (i == -1 && PyErr_Occurred()) return -1;
          const Py_ssize_t n = s->Size();
          if (i < 0) i += n;
          if (i < 0 || i >= n) {
            PyErr_SetString(PyExc_IndexError, "sequence assignment index out of range");
            return -1;
          }
          typename ElemConv::Holder h{};
          if (!ElemConv::from(value, h)) return -1;
          if (!HasElement(h)) {
            PyErr_SetString(PyExc_TypeError, "a value sequence element cannot be None");
            return -1;
          }
          if (!s->SetItem(static_cast<int32_t>(i), ElemConv::get(h))) return Refused(s, s->Size());
          return 0;
        },
        -1);
  }

  // An edit the sequence turned down, which needed room for `need`
  // elements. Without that room it could not grow (MemoryError); with it,
  // the sequence refused the change itself, by a rule of its own such as a
  // list that may not hold its owner (ValueError). Only this failure path
  // asks for the room.
  static int Refused(ISeq* s, uint64_t need) {
    if (need > s->Capacity()) {
      if (need <= uint64_t(INT32_MAX)) s->Reserve(static_cast<uint32_t>(need));
      if (need > s->Capacity()) {
        PyErr_SetString(PyExc_MemoryError, "sequence could not grow");
        return -1;
      }
    }
    PyErr_SetString(PyExc_ValueError, "sequence refused the change");
    return -1;
  }

  template <class H>
  static bool HasElement(const H& h) {
    if constexpr (!kIfaces && !std::is_scalar_v<E>) return h != nullptr;
    (void)h;
    return true;
  }

  static int Append(PyObject* self, ISeq* s, PyObject* other) {
    if (PyObject_TypeCheck(other, Py_TYPE(self))) {
      ISeq* o = Self<ISeq>(other);
      if (!o) return -1;
      InterfacePtr<IObject> keep(static_cast<IObject*>(o));
      if (o->Size() == 0) return 0;
      const uint32_t n = s->Size();
      if (!s->ReplaceRange(n, n, o)) return Refused(s, uint64_t(n) + o->Size());
      return 0;
    }
    typename ElemConv::Holder h{};
    if (!ElemConv::from(other, h)) return -1;
    if (!HasElement(h)) {
      PyErr_SetString(PyExc_TypeError, "a value sequence element cannot be None");
      return -1;
    }
    if (!s->Insert(static_cast<int32_t>(s->Size()), ElemConv::get(h))) return Refused(s, uint64_t(s->Size()) + 1);
    return 0;
  }

  static PyObject* InplaceConcat(PyObject* self, PyObject* other) {
    ISeq* s = Of(self);
    if (!s) return nullptr;
    return Guard(
        [&]() -> PyObject* {
          ResultScope results;
          if (Append(self, s, other) < 0) return nullptr;
          Py_INCREF(self);
          return self;
        },
        static_cast<PyObject*>(nullptr));
  }

  static PyObject* Concat(PyObject* self, PyObject* other) {
    ISeq* s = Of(self);
    if (!s) return nullptr;
    return Guard(
        [&]() -> PyObject* {
          ResultScope results;
          InterfacePtr<ISeq> copy = s->Slice(0, static_cast<int32_t>(s->Size()));
          if (!copy) return PyErr_NoMemory();
          PyRef result(DrelPyInterface_New(Py_TYPE(self), static_cast<IObject*>(copy.get())));
          if (!result) return nullptr;
          if (Append(result.get(), copy.get(), other) < 0) return nullptr;
          Py_INCREF(result.get());
          return result.get();
        },
        static_cast<PyObject*>(nullptr));
  }

  static inline PySequenceMethods sequence = {
      /*sq_length*/ Length,
      /*sq_concat*/ Concat,
      /*sq_repeat*/ nullptr,
      /*sq_item*/ Item,
      nullptr,
      /*sq_ass_item*/ nullptr,
      nullptr,
      /*sq_contains*/ nullptr,
      /*sq_inplace_concat*/ InplaceConcat,
      /*sq_inplace_repeat*/ nullptr,
  };
  static inline PyMappingMethods mapping = {Length, Subscript, AssSubscript};
};

// ---------------------------------------------------------------------------
// Type declarations.

enum class Kind { Struct, Enum, Interface, Sequence };

class TypeDef {
 public:
  TypeDef(Kind kind, std::string module_dot_short, const char* short_name)
      : kind_(kind), qualified_(std::move(module_dot_short)), short_(short_name) {}
  virtual ~TypeDef() = default;

  Kind kind() const { return kind_; }
  const std::string& qualified() const { return qualified_; }
  const char* short_name() const { return short_; }
  PyTypeObject* type() { return &type_; }

  // Fills the type object; the base is set at readiness.
  void Build() {
    if (built_) return;  // a retried readiness keeps the types it readied
    built_ = true;
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type_), 1);
    type_.tp_name = qualified_.c_str();
    type_.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    Fill(type_);
    if (!methods_.empty()) {
      methods_.push_back({nullptr, nullptr, 0, nullptr});
      type_.tp_methods = methods_.data();
    }
    if (!getset_.empty()) {
      getset_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
      type_.tp_getset = getset_.data();
    }
  }

  // Qualified name of the base type, or null for the kind's default.
  const char* base_name() const { return base_.empty() ? nullptr : base_.c_str(); }
  virtual const DrelEnumEntry* enum_table() const { return nullptr; }
  // The interface a wrapper of an interface type holds; null for others.
  virtual const InterfaceId* iid() const { return nullptr; }
  // What is left to do once the type is ready; false with a Python error.
  virtual bool Finish() { return true; }

 protected:
  virtual void Fill(PyTypeObject& t) = 0;

  bool built_ = false;
  Kind kind_;
  std::string qualified_;
  const char* short_;
  std::string base_;
  PyTypeObject type_{};
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getset_;
  std::deque<std::unique_ptr<void, void (*)(void*)>> owned_;
};

struct StructField {
  const char* name;
  int type;
  Py_ssize_t offset;
  // A field with a typed face of its own (an enum), which takes the place of
  // the plain member once the type is ready; the closure is the offset.
  getter get = nullptr;
  setter set = nullptr;
};

// One field of a struct type: Member("x", &Point::x).
template <class S, class F>
StructField Member(const char* name, F S::*member) {
  static const S probe{};
  const Py_ssize_t off =
      reinterpret_cast<const char*>(&(probe.*member)) - reinterpret_cast<const char*>(&probe);
  int t = T_FLOAT;
  if constexpr (std::is_same_v<F, float>) t = T_FLOAT;
  else if constexpr (std::is_same_v<F, double>) t = T_DOUBLE;
  else if constexpr (std::is_same_v<F, int32_t>) t = T_INT;
  else if constexpr (std::is_same_v<F, uint32_t>) t = T_UINT;
  else if constexpr (std::is_same_v<F, uint8_t>) t = T_UBYTE;
  else if constexpr (std::is_same_v<F, int16_t>) t = T_SHORT;
  else if constexpr (std::is_same_v<F, uint16_t>) t = T_USHORT;
  else if constexpr (std::is_enum_v<F> && sizeof(F) == 4)
    t = std::is_signed_v<std::underlying_type_t<F>> ? T_INT : T_UINT;
  else static_assert(sizeof(F) == 0, "unsupported field type");
  return {name, t, off};
}

// A 32-bit field read as a value of its enum type and written only from
// that type: EnumMember("format", &VideoMode::format). The struct's
// __init__ takes the field as a plain integer, as it takes every field.
template <class S, Enum E>
StructField EnumMember(const char* name, E S::*member) {
  static_assert(sizeof(E) == 4, "enum fields are 32-bit");
  StructField f = Member(name, member);
  f.get = [](PyObject* self, void* offset) -> PyObject* {
    E v;
    std::memcpy(&v, static_cast<char*>(DrelPyStruct_Data(self)) + reinterpret_cast<Py_ssize_t>(offset), sizeof v);
    return Conv<E>::to(v);
  };
  f.set = [](PyObject* self, PyObject* value, void* offset) -> int {
    if (!value) {
      PyErr_SetString(PyExc_TypeError, "a struct field cannot be deleted");
      return -1;
    }
    E v{};
    if (!Conv<E>::from(value, v)) return -1;
    std::memcpy(static_cast<char*>(DrelPyStruct_Data(self)) + reinterpret_cast<Py_ssize_t>(offset), &v, sizeof v);
    return 0;
  };
  return f;
}

// A struct type: the struct's bytes after the header, one member per field,
// filled from optional positional values.
template <class S>
class StructDef final : public TypeDef {
 public:
  StructDef(std::string qualified, const char* short_name, std::vector<StructField> fields)
      : TypeDef(Kind::Struct, std::move(qualified), short_name) {
    for (auto& f : fields) {
      members_.push_back(
          {f.name, f.type, static_cast<Py_ssize_t>(sizeof(PyObject)) + f.offset, 0, nullptr});
      if (f.get) typed_.push_back({f.name, f.get, f.set, nullptr, reinterpret_cast<void*>(f.offset)});
    }
    members_.push_back({nullptr, 0, 0, 0, nullptr});
  }

  // The typed fields replace their plain members in the type's dictionary;
  // the members stay listed, so that construction, representation and
  // comparison (which go by member name) reach the typed faces.
  bool Finish() override {
    for (PyGetSetDef& d : typed_) {
      PyRef descr(PyDescr_NewGetSet(type(), &d));
      if (!descr || PyDict_SetItemString(type()->tp_dict, d.name, descr.get()) < 0) return false;
    }
    if (!typed_.empty()) PyType_Modified(type());
    return true;
  }

  // An __init__ of the struct's own in place of the kit's (which sets the
  // members in order from optional positional values).
  StructDef& Init(initproc init) {
    init_ = init;
    return *this;
  }

 protected:
  void Fill(PyTypeObject& t) override {
    static PyGetSetDef pickle[] = {
        {"__safe_for_unpickling__", DrelPySafeForPickle, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    t.tp_basicsize = static_cast<Py_ssize_t>(sizeof(PyObject) + sizeof(S));
    t.tp_new = PyType_GenericNew;
    t.tp_init = init_;
    // Script classes derived from the struct do not inherit this call.
    if (init_ == DrelPyStruct_Init) t.tp_vectorcall = DrelPyStruct_Vectorcall;
    t.tp_setattro = DrelPyStruct_SetAttr;
    t.tp_repr = DrelPyStruct_Repr;
    t.tp_str = DrelPyStruct_Repr;
    t.tp_richcompare = DrelPyStruct_RichCompare;
    t.tp_methods = DrelPyStruct_methods;
    t.tp_members = members_.data();
    t.tp_getset = pickle;
  }

 private:
  std::vector<PyMemberDef> members_;
  std::deque<PyGetSetDef> typed_;
  initproc init_ = DrelPyStruct_Init;
};

class EnumDef final : public TypeDef {
 public:
  EnumDef(std::string qualified, const char* short_name, std::vector<DrelEnumEntry> values)
      : TypeDef(Kind::Enum, std::move(qualified), short_name), values_(std::move(values)) {
    values_.push_back({nullptr, 0});
  }
  const DrelEnumEntry* enum_table() const override { return values_.data(); }

 protected:
  void Fill(PyTypeObject& t) override {
    t.tp_base = &PyLong_Type;
    t.tp_repr = DrelPyEnum_Repr;
    t.tp_str = DrelPyEnum_Repr;
    t.tp_methods = DrelPyEnum_methods;
    t.tp_getset = DrelPyEnum_getset;
  }

 private:
  std::vector<DrelEnumEntry> values_;
};

// The attributes of an interface type whose instances read them directly
// (InterfaceDef::DirectAttrs): each by its interned name.
template <class I>
struct DirectAttrTable {
  struct Entry {
    PyObject* name;  // interned, kept for the process
    getter get;
    void* closure;
  };
  static inline PyTypeObject* type = nullptr;
  static inline std::vector<Entry> entries;
};

// Attribute reads of such a type. A name written in a script is an interned
// str, found here by identity, and its getter runs without the generic
// search through the dictionaries of the type and its bases. That search
// would find the same getter: the type cannot change and its instances have
// no dictionary. Other names, and instances of script classes (which may
// shadow an attribute), take the generic path.
template <class I>
PyObject* DirectGetAttr(PyObject* self, PyObject* name) {
  using T = DirectAttrTable<I>;
  if (Py_TYPE(self) == T::type)
    for (const auto& e : T::entries)
      if (e.name == name) return e.get(self, e.closure);
  return PyObject_GenericGetAttr(self, name);
}

template <class I>
int PlainInit(PyObject* self, PyObject* args, PyObject*) {
  return DrelPyInterface_InitInstance(self, args, &I::kIid);
}

template <class I, class S>
int ServerInit(PyObject* self, PyObject* args, PyObject*) {
  if (DrelPyInterface_InitInstance(self, args, &I::kIid) < 0) return -1;
  auto* w = reinterpret_cast<PyInterfaceObject*>(self);
  if (!w->ptr) {
    // A server of I serves I alone: an object whose type serves an
    // interface derived from I takes its server from that type's __init__.
    const InterfaceId* served = nullptr;
    PyTypeObject* type = DrelPyInterface_Served(Py_TYPE(self), &served);
    if (!type) return -1;
    if (!(*served == I::kIid)) {
      PyErr_Format(PyExc_TypeError, "%s object serves %s: the __init__ of %s cannot make its native object",
                   Py_TYPE(self)->tp_name, type->tp_name, PyName<I>::value);
      return -1;
    }
    auto* server = new (std::nothrow) DrelPyServerObject<S>(self);
    if (!server) {
      PyErr_NoMemory();
      return -1;
    }
    w->ptr = static_cast<IObject*>(static_cast<I*>(server));
  }
  return 0;
}

// An interface type: methods and attributes generated from the interface's
// operations; a pyserver makes it derivable by scripts.
template <class I>
class InterfaceDef : public TypeDef {
 public:
  InterfaceDef(std::string qualified, const char* short_name, Kind kind = Kind::Interface)
      : TypeDef(kind, std::move(qualified), short_name) {}

  // Base interface type by qualified name (default "drel.IObject").
  InterfaceDef& Base(const char* qualified) {
    base_ = qualified;
    return *this;
  }
  template <auto F>
  InterfaceDef& Method(const char* name) {
    methods_.push_back({name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&MethodThunk<F>)),
                        METH_FASTCALL, nullptr});
    return *this;
  }
  template <class G, class S = std::nullptr_t>
  InterfaceDef& Attr(const char* name, G get, S set = nullptr) {
    using V = decltype(get(static_cast<I*>(nullptr)));
    auto* a = new AttrAccess<I, V>{+get, nullptr};
    if constexpr (!std::is_same_v<S, std::nullptr_t>) a->set = +set;
    owned_.emplace_back(a, [](void* p) { delete static_cast<AttrAccess<I, V>*>(p); });
    getset_.push_back({name, &AttrGet<I, V>, std::is_same_v<S, std::nullptr_t> ? nullptr : &AttrSet<I, V>,
                       nullptr, a});
    return *this;
  }
  template <class S>
  InterfaceDef& Server() {
    init_ = &ServerInit<I, S>;
    return *this;
  }
  // Instances read their attributes directly (DirectGetAttr). For types
  // with attributes only: a type with its own attribute lookup loses the
  // interpreter's shortcut for method calls.
  InterfaceDef& DirectAttrs() {
    direct_ = true;
    return *this;
  }

  const InterfaceId* iid() const override { return &I::kIid; }

  bool Finish() override {
    if (!direct_) return true;
    using T = DirectAttrTable<I>;
    T::entries.clear();
    for (const PyGetSetDef& d : getset_) {
      if (!d.name) continue;
      PyObject* name = PyUnicode_InternFromString(d.name);
      if (!name) return false;
      T::entries.push_back({name, d.get, d.closure});
    }
    T::type = type();
    return true;
  }

 protected:
  void Fill(PyTypeObject& t) override {
    t.tp_basicsize = sizeof(PyInterfaceObject);
    t.tp_new = PyType_GenericNew;
    t.tp_init = init_;
    if (direct_) t.tp_getattro = &DirectGetAttr<I>;
  }

  initproc init_ = &PlainInit<I>;
  bool direct_ = false;
};

template <class ISeq>
class SequenceDef final : public InterfaceDef<ISeq> {
 public:
  SequenceDef(std::string qualified, const char* short_name)
      : InterfaceDef<ISeq>(std::move(qualified), short_name, Kind::Sequence) {}

  // The twelve operations as methods (the core's value sequences have them).
  SequenceDef& WithMethods() {
    this->template Method<&ISeq::GetItem>("GetItem");
    this->template Method<&ISeq::SetItem>("SetItem");
    this->template Method<&ISeq::Insert>("Insert");
    this->template Method<&ISeq::Erase>("Erase");
    this->template Method<&ISeq::Slice>("Slice");
    this->template Method<&ISeq::ReplaceRange>("ReplaceRange");
    this->template Method<&ISeq::Resize>("Resize");
    this->template Method<&ISeq::Size>("Size");
    this->template Method<&ISeq::Reserve>("Reserve");
    this->template Method<&ISeq::Capacity>("Capacity");
    return *this;
  }

 protected:
  void Fill(PyTypeObject& t) override {
    InterfaceDef<ISeq>::Fill(t);
    t.tp_as_sequence = &SeqProtocol<ISeq>::sequence;
    t.tp_as_mapping = &SeqProtocol<ISeq>::mapping;
    t.tp_iter = DrelPySeq_Iter;
  }
};

// ---------------------------------------------------------------------------
// Modules.

struct ComponentDef {
  const char* name;             // short name, also the module function's name
  const char* component_id;     // "drelscene.Transform"
  const InterfaceId* iid;       // the interface the module function asks for
  PyTypeObject* (*type)();      // its Python type
};

template <class I>
ComponentDef Component(const char* module_dot_name, const char* short_name) {
  return {short_name, module_dot_name, &I::kIid, &TypeOf<I>};
}

class Module {
 public:
  explicit Module(const char* name) : name_(name) {}

  template <class S>
  StructDef<S>& Struct(const char* short_name, std::vector<StructField> fields) {
    return Add<StructDef<S>>(short_name, std::move(fields));
  }
  EnumDef& Enum(const char* short_name, std::vector<DrelEnumEntry> values) {
    return Add<EnumDef>(short_name, std::move(values));
  }
  template <class I>
  InterfaceDef<I>& Interface(const char* short_name) {
    return Add<InterfaceDef<I>>(short_name);
  }
  template <class ISeq>
  SequenceDef<ISeq>& Sequence(const char* short_name) {
    return Add<SequenceDef<ISeq>>(short_name);
  }
  // A module function that makes a component through the core.
  template <class I>
  void Component(const char* short_name) {
    components_.push_back({short_name, strdup_((name_ + "." + short_name).c_str()), &I::kIid, &TypeOf<I>});
  }
  void Function(const char* name, PyCFunction fn, int flags = METH_VARARGS) {
    functions_.push_back({name, fn, flags, nullptr});
  }
  // A module attribute made when the module is created (a new reference,
  // or null with a Python error).
  void Value(const char* name, PyObject* (*make)()) { values_.push_back({name, make}); }

  // Readies every type once; false (with ImportError) on failure.
  bool Ready();
  // PyInit_<module>: readiness, module object, types, then registration.
  PyObject* Init(DrelCreateComponentFn create, DrelGetPyTypeFn get_type);
  void* GetPyType(const char* short_name);

 private:
  template <class D, class... A>
  D& Add(const char* short_name, A&&... a) {
    auto d = std::make_unique<D>(name_ + "." + short_name, short_name, std::forward<A>(a)...);
    D& ref = *d;
    types_.push_back(std::move(d));
    return ref;
  }
  const char* strdup_(const char* s) {
    strings_.emplace_back(s);
    return strings_.back().c_str();
  }
  static PyObject* ComponentFunction(PyObject* capsule, PyObject* args);

  std::string name_;
  std::vector<std::unique_ptr<TypeDef>> types_;
  std::vector<ComponentDef> components_;
  std::vector<PyMethodDef> functions_;
  std::vector<PyMethodDef> component_methods_;
  std::vector<std::pair<const char*, PyObject* (*)()>> values_;
  std::deque<std::string> strings_;
  PyModuleDef def_{};
  bool ready_ = false;
  bool in_progress_ = false;
  bool registry_filled_ = false;
  std::map<std::string, PyTypeObject*> registry_;
};

inline bool Module::Ready() {
  if (ready_) return true;
  if (in_progress_) {
    PyErr_Format(PyExc_ImportError, "module %s is being initialised", name_.c_str());
    return false;
  }
  in_progress_ = true;
  auto fail = [this]() {
    in_progress_ = false;
    return false;
  };
  for (auto& t : types_) {
    t->Build();
    LocalTypes()[t->qualified()] = t->type();
  }
  for (auto& t : types_) {
    if (t->kind() == Kind::Interface || t->kind() == Kind::Sequence) {
      const char* base = t->base_name() ? t->base_name() : "drel.IObject";
      PyTypeObject* bt = FindType(base);
      if (!bt) {
        if (!PyErr_Occurred())
          PyErr_Format(PyExc_ImportError, "%s: base type %s cannot be found", t->qualified().c_str(), base);
        return fail();
      }
      t->type()->tp_base = bt;
    }
    if (PyType_Ready(t->type()) < 0) return fail();
    if (t->iid() && DrelPyInterface_RegisterType(t->type(), t->iid()) < 0) return fail();
    if (t->enum_table() && DrelPyEnumType_Ready(t->type(), t->enum_table()) < 0) return fail();
    if (!t->Finish()) return fail();
  }
  in_progress_ = false;
  ready_ = true;
  return true;
}

inline PyObject* Module::ComponentFunction(PyObject* capsule, PyObject*) {
  auto* c = static_cast<ComponentDef*>(PyCapsule_GetPointer(capsule, "drel.component"));
  if (!c) return nullptr;
  PyTypeObject* t = c->type();
  if (!t) return nullptr;
  ResultScope results;
  InterfacePtr<IObject> obj = InterfacePtr<IObject>::adopt(DrelCreateInstance(c->component_id, c->iid));
  if (PyErr_Occurred()) return nullptr;
  return DrelPyInterface_New(t, obj.get());
}

inline PyObject* Module::Init(DrelCreateComponentFn create, DrelGetPyTypeFn get_type) {
  // The core's module first: it runs the exit hooks at interpreter exit.
  if (name_ != "drel") {
    PyRef core(PyImport_ImportModule("drel"));
    if (!core) return nullptr;
  }
  if (!Ready()) return nullptr;
  functions_.push_back({nullptr, nullptr, 0, nullptr});
  def_ = {PyModuleDef_HEAD_INIT, name_.c_str(), nullptr, -1, functions_.data(), nullptr, nullptr, nullptr, nullptr};
  PyRef m(PyModule_Create(&def_));
  if (!m) return nullptr;
  component_methods_.reserve(components_.size());
  for (auto& c : components_) {
    component_methods_.push_back({c.name, &ComponentFunction, METH_VARARGS, nullptr});
    PyRef cap(PyCapsule_New(&c, "drel.component", nullptr));
    if (!cap) return nullptr;
    PyRef fn(PyCFunction_NewEx(&component_methods_.back(), cap.get(), nullptr));
    if (!fn || PyModule_AddObjectRef(m.get(), c.name, fn.get()) < 0) return nullptr;
  }
  for (auto& t : types_)
    if (PyModule_AddObjectRef(m.get(), t->short_name(), reinterpret_cast<PyObject*>(t->type())) < 0)
      return nullptr;
  for (auto& [name, make] : values_) {
    PyRef v(make());
    if (!v || PyModule_AddObjectRef(m.get(), name, v.get()) < 0) return nullptr;
  }
  DrelRegisterModule(name_.c_str(), create, get_type);
  PyObject* r = m.get();
  Py_INCREF(r);
  return r;
}

inline void* Module::GetPyType(const char* short_name) {
  if (!short_name || !Ready()) {
    PyErr_Clear();
    return nullptr;
  }
  if (!registry_filled_) {
    for (auto& t : types_) registry_[t->short_name()] = t->type();
    registry_filled_ = true;
  }
  auto it = registry_.find(short_name);
  return it == registry_.end() ? nullptr : it->second;
}

}  // namespace py

// The three exports of a module. `create` is the module's C++ component
// factory (short name and interface id to one reference, or null).
#define DREL_PY_MODULE(modname, module_object, create)                                        \
  extern "C" DREL_EXPORT drel::IObject* modname##CreateComponent(const char* short_name,      \
                                                                 const drel::InterfaceId* iid) { \
    try {                                                                                     \
      return create(short_name, iid);                                                         \
    } catch (abi::__forced_unwind&) {                                                         \
      DrelPyStopThread();                                                                     \
    } catch (...) {                                                                           \
      return nullptr;                                                                         \
    }                                                                                         \
  }                                                                                           \
  extern "C" DREL_EXPORT void* modname##GetPyType(const char* short_name) {                   \
    return (module_object).GetPyType(short_name);                                             \
  }                                                                                           \
  extern "C" DREL_EXPORT PyObject* PyInit_##modname() {                                       \
    return (module_object).Init(&modname##CreateComponent, &modname##GetPyType);              \
  }

// An attribute from its overloaded setter and getter: DREL_ATTR(ISceneElement, rate).
#define DREL_ATTR(I, name)                                                      \
  Attr(                                                                         \
      #name, [](I* o) { return o->name(); },                                    \
      [](I* o, ::drel::py::SetterArg<decltype(std::declval<I&>().name())> v) { o->name(v); })
#define DREL_ATTR_RO(I, name) Attr(#name, [](I* o) { return o->name(); })

}  // namespace drel
