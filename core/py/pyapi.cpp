// The Python helpers every module's binding calls: wrappers for interfaces,
// structs and enums, validation, errors, and Python-implemented objects.
#include <cstdint>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "drel/failures.h"
#include "drel/pykit.h"
#include "drel/thread_mark.h"

const char* drel::PyErrorSet::what() const noexcept { return "a Python error is set"; }

namespace {

// ---------------------------------------------------------------------------
// drel.IObject

// Spare wrappers of the kit's own interface types (not of script classes):
// objects handed to scripts one after another, such as the items of a loop
// over a sequence, reuse them. Under the GIL.
constexpr int kSpareWrappers = 64;
PyObject* g_spare_wrappers[kSpareWrappers];
int g_spare_count = 0;

bool PlainWrapperType(PyTypeObject* type) {
  return !(type->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_HAVE_GC)) && type->tp_alloc == PyType_GenericAlloc &&
         type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyInterfaceObject)) && type->tp_itemsize == 0;
}

PyObject* AllocWrapper(PyTypeObject* type) {
  if (g_spare_count == 0 || !PlainWrapperType(type)) return type->tp_alloc(type, 0);
  PyObject* o = g_spare_wrappers[--g_spare_count];
  std::memset(static_cast<void*>(o), 0, sizeof(PyInterfaceObject));
  return PyObject_Init(o, type);
}

void IObject_dealloc(PyObject* self) {
  auto* w = reinterpret_cast<PyInterfaceObject*>(self);
  // A wrapper let go of while an error propagates (one of the values of a
  // frame that raised): the error is set aside while the release runs, as
  // Python does around a finalizer, so the scripts it calls run with no
  // error set and the error reaches its handler unchanged.
  PyObject *pending_type = nullptr, *pending_value = nullptr, *pending_tb = nullptr;
  PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
  {
    // The release may call scripts (a dying object's last work): what their
    // operations hand it is let go of when the release is done.
    drel::ResultScope results;
    DrelPyWrapper_EndCalls(w);
    drel::IObject* p = w->ptr;
    w->ptr = nullptr;
    if (p) {
      try {
        p->Release();
      } catch (abi::__forced_unwind&) {
        DrelPyStopThread();
      } catch (...) {
        DrelPySetErrorFromException(std::current_exception());
        PyErr_WriteUnraisable(self);
      }
    }
  }
  if (pending_type) {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);  // left by the release
    PyErr_Restore(pending_type, pending_value, pending_tb);
  }
  PyTypeObject* type = Py_TYPE(self);
  if (g_spare_count < kSpareWrappers && type->tp_free == PyObject_Del && PlainWrapperType(type)) {
    g_spare_wrappers[g_spare_count++] = self;
    return;
  }
  type->tp_free(self);
}

int IObject_init(PyObject* self, PyObject* args, PyObject*) {
  return DrelPyInterface_InitInstance(self, args, &drel::IObject::kIid);
}

const void* IdentityOfWrapper(PyObject* o) {
  drel::IObject* p = reinterpret_cast<PyInterfaceObject*>(o)->ptr;
  return p ? p->GetIdentity() : static_cast<const void*>(o);
}

// Wrappers compare by the identity of the objects they hold.
PyObject* IObject_richcompare(PyObject* a, PyObject* b, int op) {
  PyTypeObject* base = DrelPyObject_Type();
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(a, base) || !PyObject_TypeCheck(b, base))
    Py_RETURN_NOTIMPLEMENTED;
  bool same = IdentityOfWrapper(a) == IdentityOfWrapper(b);
  return PyBool_FromLong(op == Py_EQ ? same : !same);
}

Py_hash_t IObject_hash(PyObject* self) {
  Py_hash_t h = static_cast<Py_hash_t>(reinterpret_cast<uintptr_t>(IdentityOfWrapper(self)) >> 4);
  return h == -1 ? -2 : h;
}

PyTypeObject g_iobject_type{};

// The kit's interface types and the interface a wrapper of each holds. Filled
// as modules are readied and read by __init__, under the GIL.
std::unordered_map<PyTypeObject*, const drel::InterfaceId*>* g_interface_types =
    new std::unordered_map<PyTypeObject*, const drel::InterfaceId*>;

// drel.IObject.__init_subclass__: a script class is refused as it is made
// when it derives from two interface types of which neither derives from
// the other (DrelPyInterface_Served), then the classes after drel.IObject
// see it as they would have.
PyObject* IObject_init_subclass(PyObject* cls, PyObject* args, PyObject* kwds) {
  if (!PyType_Check(cls)) {
    PyErr_SetString(PyExc_TypeError, "__init_subclass__ takes a class");
    return nullptr;
  }
  if (!DrelPyInterface_Served(reinterpret_cast<PyTypeObject*>(cls), nullptr)) return nullptr;
  drel::py::PyRef next(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                    reinterpret_cast<PyObject*>(&g_iobject_type), cls, nullptr));
  if (!next) return nullptr;
  drel::py::PyRef init(PyObject_GetAttrString(next.get(), "__init_subclass__"));
  if (!init) return nullptr;
  return PyObject_Call(init.get(), args, kwds);
}

PyMethodDef g_iobject_methods[] = {
    {"__init_subclass__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&IObject_init_subclass)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// Python-implemented objects

std::mutex g_servers_mu;
std::unordered_map<const void*, PyObject*>* g_servers = new std::unordered_map<const void*, PyObject*>;

PyObject* FindServer(const void* identity) {
  std::lock_guard<std::mutex> lock(g_servers_mu);
  if (g_servers->empty()) return nullptr;
  auto it = g_servers->find(identity);
  return it == g_servers->end() ? nullptr : it->second;
}

// False when no object of `type` can be a script's own: servers are
// instances of script classes, so a type no class derives from has none.
bool MayHaveServers(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030C0000
  PyObject* subclasses = type->tp_subclasses;
  return subclasses && (!PyDict_Check(subclasses) || PyDict_GET_SIZE(subclasses) > 0);
#else
  (void)type;
  return true;
#endif
}

// Top-level static type of a possibly derived type (struct layouts).
PyTypeObject* StaticBase(PyTypeObject* t) {
  while (t && (t->tp_flags & Py_TPFLAGS_HEAPTYPE)) t = t->tp_base;
  return t;
}

int ImportForCore(const char* module) {
  if (!Py_IsInitialized()) return -1;
  drel::py::GilScope gil;
  drel::py::PyRef m(PyImport_ImportModule(module));
  if (m) return 0;
  PyErr_Clear();
  return -1;
}

struct InstallImporter {
  InstallImporter() { DrelSetModuleImporter(&ImportForCore); }
} install_importer;

PyObject* EnumNames(PyTypeObject* type) {
  PyObject* dict = type->tp_dict;
  return dict ? PyDict_GetItemString(dict, "__drel_names__") : nullptr;  // borrowed
}

PyObject* Struct_reduce(PyObject* self, PyObject*) {
  PyTypeObject* t = StaticBase(Py_TYPE(self));
  PyObject* values = PyList_New(0);
  if (!values) return nullptr;
  for (PyMemberDef* m = t->tp_members; m && m->name; ++m) {
    PyObject* v = PyObject_GetAttrString(self, m->name);
    if (!v || PyList_Append(values, v) < 0) {
      Py_XDECREF(v);
      Py_DECREF(values);
      return nullptr;
    }
    Py_DECREF(v);
  }
  PyObject* tuple = PyList_AsTuple(values);
  Py_DECREF(values);
  if (!tuple) return nullptr;
  return Py_BuildValue("(ON)", reinterpret_cast<PyObject*>(Py_TYPE(self)), tuple);
}

PyObject* Enum_reduce(PyObject* self, PyObject*) {
  long v = PyLong_AsLong(self);
  if (v == -1 && PyErr_Occurred()) return nullptr;
  return Py_BuildValue("(O(l))", reinterpret_cast<PyObject*>(Py_TYPE(self)), v);
}

PyObject* Enum_name(PyObject* self, void*) {
  PyObject* names = EnumNames(Py_TYPE(self));
  PyObject* name = nullptr;
  if (names) {
    PyObject* key = PyNumber_Long(self);
    if (!key) return nullptr;
    name = PyDict_GetItem(names, key);
    Py_DECREF(key);
  }
  if (!name) Py_RETURN_NONE;
  Py_INCREF(name);
  return name;
}

}  // namespace

PyMethodDef DrelPyStruct_methods[] = {{"__reduce__", Struct_reduce, METH_NOARGS, nullptr},
                                      {nullptr, nullptr, 0, nullptr}};
PyMethodDef DrelPyEnum_methods[] = {{"__reduce__", Enum_reduce, METH_NOARGS, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
PyGetSetDef DrelPyEnum_getset[] = {{"name", Enum_name, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};

void DrelPyWrapper_EndCalls(PyInterfaceObject* w) {
  std::vector<drel::IObject*>* retired = w->retired;
  w->retired = nullptr;
  if (!retired) return;
  for (drel::IObject* o : *retired) o->Release();
  delete retired;
}

PyTypeObject* DrelPyObject_Type() {
  PyTypeObject* t = &g_iobject_type;
  if (!(t->tp_flags & Py_TPFLAGS_READY)) {
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(t), 1);
    t->tp_name = "drel.IObject";
    t->tp_basicsize = sizeof(PyInterfaceObject);
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t->tp_dealloc = IObject_dealloc;
    t->tp_init = IObject_init;
    t->tp_new = PyType_GenericNew;
    t->tp_richcompare = IObject_richcompare;
    t->tp_hash = IObject_hash;
    t->tp_methods = g_iobject_methods;
    if (PyType_Ready(t) < 0) return nullptr;
    if (DrelPyInterface_RegisterType(t, &drel::IObject::kIid) < 0) return nullptr;
  }
  return t;
}

int DrelPyInterface_RegisterType(PyTypeObject* type, const drel::InterfaceId* iid) {
  try {
    (*g_interface_types)[type] = iid;
  } catch (...) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

PyTypeObject* DrelPyInterface_Served(PyTypeObject* type, const drel::InterfaceId** iid) {
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
    auto it = g_interface_types->find(type);
    if (it != g_interface_types->end()) {
      if (iid) *iid = it->second;
      return type;
    }
  }
  // A script class: the interface types among its bases, in the order of
  // its MRO, where a type comes before the types it derives from. Each
  // interface type has one base, so those that one of them derives from
  // form a chain: the first found must derive from every other.
  PyTypeObject* served = nullptr;
  const drel::InterfaceId* served_iid = nullptr;
  PyObject* mro = type->tp_mro;
  const Py_ssize_t n = mro && PyTuple_Check(mro) ? PyTuple_GET_SIZE(mro) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) continue;
    auto it = g_interface_types->find(t);
    if (it == g_interface_types->end()) continue;
    if (!served) {
      served = t;
      served_iid = it->second;
    } else if (!PyType_IsSubtype(served, t)) {
      PyErr_Format(PyExc_TypeError,
                   "%s derives from both %s and %s: a script object serves one interface "
                   "(and those it derives from)",
                   type->tp_name, served->tp_name, t->tp_name);
      return nullptr;
    }
  }
  if (!served) {
    PyErr_Format(PyExc_TypeError, "%s derives from no interface type", type->tp_name);
    return nullptr;
  }
  if (iid) *iid = served_iid;
  return served;
}

PyTypeObject* DrelPyGetTypeDescriptor(const char* qualified_name) {
  if (!qualified_name) return nullptr;
  if (std::strcmp(qualified_name, "drel.IObject") == 0) return DrelPyObject_Type();
  return static_cast<PyTypeObject*>(DrelFindPyType(qualified_name));
}

namespace {
// The iterator of the kit's sequences: it ends at the sequence's length, so
// a loop over a sequence makes no IndexError at its end. A sequence whose
// item fails with IndexError before that (a script's override) ends there
// too, as a loop over any sequence does.
struct SeqIterObject {
  PyObject_HEAD PyObject* seq;
  Py_ssize_t index;
};

void SeqIter_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Py_XDECREF(reinterpret_cast<SeqIterObject*>(self)->seq);
  PyObject_GC_Del(self);
}

int SeqIter_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<SeqIterObject*>(self)->seq);
  return 0;
}

PyObject* SeqIter_next(PyObject* self) {
  auto* it = reinterpret_cast<SeqIterObject*>(self);
  if (!it->seq) return nullptr;
  PySequenceMethods* sm = Py_TYPE(it->seq)->tp_as_sequence;
  if (sm && sm->sq_length) {
    const Py_ssize_t n = sm->sq_length(it->seq);
    if (n < 0) return nullptr;
    if (it->index >= n) {
      Py_CLEAR(it->seq);
      return nullptr;
    }
  }
  PyObject* item = PySequence_GetItem(it->seq, it->index);
  if (!item) {
    if (PyErr_ExceptionMatches(PyExc_IndexError) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
      PyErr_Clear();
      Py_CLEAR(it->seq);
    }
    return nullptr;
  }
  ++it->index;
  return item;
}

PyTypeObject* SeqIterType() {
  static PyTypeObject type{};
  static const bool ready = [] {
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = "drel.SequenceIterator";
    type.tp_basicsize = sizeof(SeqIterObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type.tp_dealloc = SeqIter_dealloc;
    type.tp_traverse = SeqIter_traverse;
    type.tp_iter = PyObject_SelfIter;
    type.tp_iternext = SeqIter_next;
    return PyType_Ready(&type) == 0;
  }();
  return ready ? &type : nullptr;
}
}  // namespace

PyObject* DrelPySeq_Iter(PyObject* seq) {
  PyTypeObject* type = SeqIterType();
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "the sequence iterator type is not ready");
    return nullptr;
  }
  auto* it = PyObject_GC_New(SeqIterObject, type);
  if (!it) return nullptr;
  Py_INCREF(seq);
  it->seq = seq;
  it->index = 0;
  PyObject_GC_Track(it);
  return reinterpret_cast<PyObject*>(it);
}

PyObject* DrelPyInterface_New(PyTypeObject* type, drel::IObject* p) {
  if (!p) Py_RETURN_NONE;
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "no type for an interface result");
    return nullptr;
  }
  if (PyObject* self = MayHaveServers(type) ? FindServer(p->GetIdentity()) : nullptr) {
    if (PyObject_TypeCheck(self, type)) {
      Py_INCREF(self);
      return self;
    }
  }
  PyObject* o = AllocWrapper(type);
  if (!o) return nullptr;
  p->AddRef();
  reinterpret_cast<PyInterfaceObject*>(o)->ptr = p;
  return o;
}

PyObject* DrelPyInterface_Adopt(PyTypeObject* type, drel::IObject* p) {
  if (!p) Py_RETURN_NONE;
  if (!type) {
    p->Release();
    PyErr_SetString(PyExc_SystemError, "no type for an interface result");
    return nullptr;
  }
  if (PyObject* self = MayHaveServers(type) ? FindServer(p->GetIdentity()) : nullptr) {
    if (PyObject_TypeCheck(self, type)) {
      Py_INCREF(self);
      p->Release();
      return self;
    }
  }
  PyObject* o = AllocWrapper(type);
  if (!o) {
    p->Release();
    return nullptr;
  }
  reinterpret_cast<PyInterfaceObject*>(o)->ptr = p;
  return o;
}

int DrelPyInterface_InitInstance(PyObject* self, PyObject* args, const drel::InterfaceId* iid) {
  // The object is queried for the interface the wrapper's type serves, which
  // its operations take the native object for: the __init__ of a type it
  // derives from would give it an object of that type alone. A class that
  // skipped drel.IObject's __init_subclass__ is refused here.
  if (!DrelPyInterface_Served(Py_TYPE(self), &iid)) return -1;
  const Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
  if (n == 0) return 0;
  if (n > 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most one object", Py_TYPE(self)->tp_name);
    return -1;
  }
  PyObject* a = PyTuple_GET_ITEM(args, 0);
  if (!PyObject_TypeCheck(a, DrelPyObject_Type()) || !reinterpret_cast<PyInterfaceObject*>(a)->ptr) {
    PyErr_Format(PyExc_TypeError, "%s() takes a drel.IObject with a native object, not %s",
                 Py_TYPE(self)->tp_name, Py_TYPE(a)->tp_name);
    return -1;
  }
  drel::InterfacePtr<drel::IObject> q = reinterpret_cast<PyInterfaceObject*>(a)->ptr->QueryInterface(iid);
  if (!q) {
    PyErr_Format(PyExc_TypeError, "the object does not implement %s", Py_TYPE(self)->tp_name);
    return -1;
  }
  auto* w = reinterpret_cast<PyInterfaceObject*>(self);
  drel::IObject* old = w->ptr;
  // The native object a script's object serves through is counted apart:
  // its first reference is this wrapper's, and every other one holds the
  // script's object. Letting go of it while native code holds it would
  // drop a reference that is not the wrapper's, and the script's object
  // could be freed under its holders; it stays for the wrapper's life.
  if (old && FindServer(old->GetIdentity()) == self) {
    PyErr_Format(PyExc_TypeError,
                 "%s object is implemented by its script: __init__ cannot give it another native object",
                 Py_TYPE(self)->tp_name);
    return -1;
  }
  if (old && w->calls > 0) {
    // A call through this wrapper still runs on the old object.
    try {
      if (!w->retired) w->retired = new std::vector<drel::IObject*>;
      w->retired->push_back(old);
    } catch (...) {
      PyErr_NoMemory();
      return -1;
    }
    old = nullptr;
  }
  w->ptr = q.detach();
  if (old) old->Release();
  return 0;
}

bool DrelPyType_Validate(PyObject* o, PyTypeObject* type) {
  if (!o || !type) {
    PyErr_SetString(PyExc_SystemError, "validation without an object or type");
    return false;
  }
  if (PyObject_TypeCheck(o, type)) return true;
  if (o == Py_None && PyType_IsSubtype(type, DrelPyObject_Type())) return true;
  if (type == &PyFloat_Type && PyLong_Check(o)) return true;
  PyErr_Format(PyExc_TypeError, "expected %s, got %s", type->tp_name, Py_TYPE(o)->tp_name);
  return false;
}

PyObject* DrelPyStruct_New(PyTypeObject* type, const void* data) {
  PyTypeObject* base = StaticBase(type);
  if (!base) {
    PyErr_SetString(PyExc_SystemError, "no struct type");
    return nullptr;
  }
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  const size_t size = static_cast<size_t>(base->tp_basicsize) - sizeof(PyObject);
  if (data) std::memcpy(DrelPyStruct_Data(o), data, size);
  return o;
}

namespace {

// The range of an integer member type; false for members of other types.
bool IntegerRange(int type, long long* lo, long long* hi) {
  switch (type) {
    case T_BYTE: *lo = INT8_MIN; *hi = INT8_MAX; return true;
    case T_UBYTE: *lo = 0; *hi = UINT8_MAX; return true;
    case T_SHORT: *lo = INT16_MIN; *hi = INT16_MAX; return true;
    case T_USHORT: *lo = 0; *hi = UINT16_MAX; return true;
    case T_INT: *lo = INT32_MIN; *hi = INT32_MAX; return true;
    case T_UINT: *lo = 0; *hi = UINT32_MAX; return true;
    default: return false;
  }
}

const char* IntegerTypeName(int type) {
  switch (type) {
    case T_BYTE: return "int8";
    case T_UBYTE: return "uint8";
    case T_SHORT: return "int16";
    case T_USHORT: return "uint16";
    case T_INT: return "int32";
    default: return "uint32";
  }
}

// Takes an integer for a member of integer type whole or not at all: a
// number outside the member's range is an error, never stored wrapped.
// Gives the Python int (a new reference) or null with an error set.
PyObject* IntegerForMember(PyTypeObject* t, const PyMemberDef* m, PyObject* value, long long* out) {
  long long lo = 0, hi = 0;
  IntegerRange(m->type, &lo, &hi);
  PyObject* number = PyNumber_Index(value);
  if (!number) return nullptr;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
  if (v == -1 && !overflow && PyErr_Occurred()) {
    Py_DECREF(number);
    return nullptr;
  }
  if (overflow || v < lo || v > hi) {
    Py_DECREF(number);
    PyErr_Format(PyExc_OverflowError, "%s.%s is %s: the value is out of range", t->tp_name, m->name,
                 IntegerTypeName(m->type));
    return nullptr;
  }
  *out = v;
  return number;
}

template <class T>
void StoreAt(PyObject* self, Py_ssize_t offset, T v) {
  std::memcpy(reinterpret_cast<char*>(self) + offset, &v, sizeof v);
}

// Stores one positional value of a struct's __init__ straight into its
// member: numbers as the member's C type (an enum field takes its plain
// integer), without going through the type's attributes.
int StoreMember(PyObject* self, PyTypeObject* t, const PyMemberDef* m, PyObject* value) {
  long long lo = 0, hi = 0;
  if (IntegerRange(m->type, &lo, &hi)) {
    long long v = 0;
    int overflow = 0;
    // A plain int is read as it is; anything else goes through its index.
    if (PyLong_CheckExact(value) && (v = PyLong_AsLongLongAndOverflow(value, &overflow), !overflow) && v >= lo &&
        v <= hi) {
    } else {
      PyObject* number = IntegerForMember(t, m, value, &v);
      if (!number) return -1;
      Py_DECREF(number);
    }
    switch (m->type) {
      case T_BYTE: StoreAt(self, m->offset, static_cast<int8_t>(v)); break;
      case T_UBYTE: StoreAt(self, m->offset, static_cast<uint8_t>(v)); break;
      case T_SHORT: StoreAt(self, m->offset, static_cast<int16_t>(v)); break;
      case T_USHORT: StoreAt(self, m->offset, static_cast<uint16_t>(v)); break;
      case T_INT: StoreAt(self, m->offset, static_cast<int32_t>(v)); break;
      default: StoreAt(self, m->offset, static_cast<uint32_t>(v)); break;
    }
    return 0;
  }
  if (m->type == T_FLOAT || m->type == T_DOUBLE) {
    // A plain int converts without a float object in between.
    const double d = PyLong_CheckExact(value) ? PyLong_AsDouble(value) : PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) return -1;
    if (m->type == T_FLOAT) StoreAt(self, m->offset, static_cast<float>(d));
    else StoreAt(self, m->offset, d);
    return 0;
  }
  return PyObject_SetAttrString(self, m->name, value);
}

}  // namespace

int DrelPyStruct_Init(PyObject* self, PyObject* args, PyObject* kwds) {
  PyTypeObject* t = StaticBase(Py_TYPE(self));
  const Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
  const PyMemberDef* m = t->tp_members;
  for (Py_ssize_t i = 0; i < n; ++i, ++m) {
    if (!m || !m->name) {
      Py_ssize_t fields = 0;
      for (const PyMemberDef* f = t->tp_members; f && f->name; ++f) ++fields;
      PyErr_Format(PyExc_TypeError, "%s() takes at most %zd values (%zd given)", t->tp_name, fields, n);
      return -1;
    }
    if (StoreMember(self, t, m, PyTuple_GET_ITEM(args, i)) < 0) return -1;
  }
  if (kwds && PyDict_Size(kwds) > 0) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
      const PyMemberDef* named = nullptr;
      if (PyUnicode_Check(key))
        for (const PyMemberDef* f = t->tp_members; f && f->name && !named; ++f)
          if (PyUnicode_CompareWithASCIIString(key, f->name) == 0) named = f;
      if (named ? StoreMember(self, t, named, value) < 0 : PyObject_SetAttr(self, key, value) < 0) return -1;
    }
  }
  return 0;
}


PyObject* DrelPyStruct_Vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* type = reinterpret_cast<PyTypeObject*>(callable);
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  const PyMemberDef* m = type->tp_members;
  Py_ssize_t fields = 0;
  for (const PyMemberDef* f = m; f && f->name; ++f) ++fields;
  if ((kwnames && PyTuple_GET_SIZE(kwnames) > 0) || n > fields) {
    // Named values and errors of count take the type's ordinary call.
    PyObject* tuple = PyTuple_New(n);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_INCREF(args[i]);
      PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    PyObject* kwds = nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
      kwds = PyDict_New();
      for (Py_ssize_t k = 0; kwds && k < PyTuple_GET_SIZE(kwnames); ++k) {
        if (PyDict_SetItem(kwds, PyTuple_GET_ITEM(kwnames, k), args[n + k]) < 0) Py_CLEAR(kwds);
      }
      if (!kwds) {
        Py_DECREF(tuple);
        return nullptr;
      }
    }
    PyObject* r = PyType_Type.tp_call(callable, tuple, kwds);
    Py_DECREF(tuple);
    Py_XDECREF(kwds);
    return r;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i, ++m) {
    if (StoreMember(self, type, m, args[i]) < 0) {
      Py_DECREF(self);
      return nullptr;
    }
  }
  return self;
}

int DrelPyStruct_SetAttr(PyObject* self, PyObject* name, PyObject* value) {
  PyTypeObject* t = StaticBase(Py_TYPE(self));
  const PyMemberDef* member = nullptr;
  if (value && PyUnicode_Check(name)) {
    for (PyMemberDef* m = t ? t->tp_members : nullptr; m && m->name; ++m)
      if (PyUnicode_CompareWithASCIIString(name, m->name) == 0) {
        member = m;
        break;
      }
  }
  long long lo = 0, hi = 0;
  if (!member || !IntegerRange(member->type, &lo, &hi)) return PyObject_GenericSetAttr(self, name, value);
  // A field with a typed face (an enum) checks the value itself, type first.
  PyObject* face = _PyType_Lookup(t, name);
  if (face && Py_IS_TYPE(face, &PyGetSetDescr_Type)) return PyObject_GenericSetAttr(self, name, value);
  long long v = 0;
  PyObject* number = IntegerForMember(t, member, value, &v);
  if (!number) return -1;
  // An int (or a subclass: an enum value) goes on as given, so that a field
  // with a typed face still checks its type; other index-like objects as the
  // plain int they stand for.
  const int r = PyObject_GenericSetAttr(self, name, PyLong_Check(value) ? value : number);
  Py_DECREF(number);
  return r;
}

PyObject* DrelPyStruct_Repr(PyObject* self) {
  PyTypeObject* t = StaticBase(Py_TYPE(self));
  std::string s = Py_TYPE(self)->tp_name;
  s += "(";
  bool first = true;
  for (PyMemberDef* m = t->tp_members; m && m->name; ++m) {
    PyObject* v = PyObject_GetAttrString(self, m->name);
    if (!v) return nullptr;
    PyObject* r = PyObject_Repr(v);
    Py_DECREF(v);
    if (!r) return nullptr;
    const char* text = PyUnicode_AsUTF8(r);
    if (!text) {
      Py_DECREF(r);
      return nullptr;
    }
    if (!first) s += ", ";
    s += m->name;
    s += "=";
    s += text;
    Py_DECREF(r);
    first = false;
  }
  s += ")";
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* DrelPyStruct_RichCompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || StaticBase(Py_TYPE(a)) != StaticBase(Py_TYPE(b)))
    Py_RETURN_NOTIMPLEMENTED;
  PyTypeObject* t = StaticBase(Py_TYPE(a));
  bool equal = true;
  for (PyMemberDef* m = t->tp_members; m && m->name && equal; ++m) {
    PyObject* x = PyObject_GetAttrString(a, m->name);
    PyObject* y = x ? PyObject_GetAttrString(b, m->name) : nullptr;
    int r = y ? PyObject_RichCompareBool(x, y, Py_EQ) : -1;
    Py_XDECREF(x);
    Py_XDECREF(y);
    if (r < 0) return nullptr;
    equal = r == 1;
  }
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject* DrelPySafeForPickle(PyObject*, void*) { Py_RETURN_TRUE; }

PyObject* DrelPyEnum_New(PyTypeObject* type, long value) {
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "no enum type");
    return nullptr;
  }
  return PyObject_CallFunction(reinterpret_cast<PyObject*>(type), "l", value);
}

int DrelPyEnumType_Ready(PyTypeObject* type, const DrelEnumEntry* table) {
  if (!type || !type->tp_dict) {
    PyErr_SetString(PyExc_SystemError, "enum type is not ready");
    return -1;
  }
  PyObject* names = PyDict_New();
  if (!names) return -1;
  for (const DrelEnumEntry* e = table; e && e->name; ++e) {
    PyObject* v = DrelPyEnum_New(type, e->value);
    PyObject* key = v ? PyLong_FromLong(e->value) : nullptr;
    PyObject* name = key ? PyUnicode_FromString(e->name) : nullptr;
    int bad = !name || PyDict_SetItemString(type->tp_dict, e->name, v) < 0 ||
              (!PyDict_Contains(names, key) && PyDict_SetItem(names, key, name) < 0);
    Py_XDECREF(v);
    Py_XDECREF(key);
    Py_XDECREF(name);
    if (bad) {
      Py_DECREF(names);
      return -1;
    }
  }
  int r = PyDict_SetItemString(type->tp_dict, "__drel_names__", names);
  Py_DECREF(names);
  PyType_Modified(type);
  return r;
}

PyObject* DrelPyEnum_Repr(PyObject* self) {
  PyObject* name = Enum_name(self, nullptr);
  if (!name) return nullptr;
  if (name != Py_None) return name;
  Py_DECREF(name);
  return PyLong_Type.tp_repr(self);
}

void DrelPyError_CallFailed() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "a Python-implemented operation failed");
  throw drel::PyErrorSet();
}

void DrelPyError_InvalidRetVal() {
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_TypeError, "a Python-implemented operation returned a value of the wrong type");
  throw drel::PyErrorSet();
}

void DrelPySetErrorFromException(std::exception_ptr e) {
  if (PyErr_Occurred()) return;
  try {
    std::rethrow_exception(e);
  } catch (const drel::PyErrorSet&) {
    PyErr_SetString(PyExc_RuntimeError, "a Python error was lost");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& ex) {
    PyErr_SetString(PyExc_RuntimeError, ex.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native failure");
  }
}

void DrelPyWriteUnraisable(std::exception_ptr failure, const char* fallback, PyObject* (*source)(void*), void* ctx) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const drel::PyErrorSet&) {
      // The script's error is the current one.
    } catch (...) {
      DrelPySetErrorFromException(std::current_exception());
    }
  }
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, fallback);
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* obj = source ? source(ctx) : nullptr;
  if (!obj) PyErr_Clear();
  PyErr_Restore(type, value, tb);
  PyErr_WriteUnraisable(obj ? obj : Py_None);
  Py_XDECREF(obj);
}

namespace {

// The failure hooks (drel/failures.h). A script's error set aside is held
// as its exception object, with its traceback attached.

bool IsScriptFailure(const std::exception_ptr* failure) {
  if (!failure || !*failure) return false;
  try {
    std::rethrow_exception(*failure);
  } catch (const drel::PyErrorSet&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The current error as one exception object, or null for none; it is no
// longer current.
PyObject* TakeCurrentError() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

// Makes `error` (taken by TakeCurrentError; the reference is consumed) the
// current error; null changes nothing.
void RestoreError(PyObject* error) {
  if (!error) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(error);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
  Py_INCREF(type);
  PyErr_Restore(type, error, PyException_GetTraceback(error));
#endif
}

void* SetAsideFailure(const std::exception_ptr* failure) {
  if (!IsScriptFailure(failure) || !Py_IsInitialized()) return nullptr;
  drel::py::GilScope gil;
  return TakeCurrentError();
}

void RestoreFailure(void* held) {
  if (!held || !Py_IsInitialized()) return;
  drel::py::GilScope gil;
  RestoreError(static_cast<PyObject*>(held));
}

PyObject* FailureSource(void* source) {
  return source ? DrelPyInterface_New(DrelPyObject_Type(), static_cast<drel::IObject*>(source)) : nullptr;
}

void ReportFailure(const std::exception_ptr* failure, void* held, drel::IObject* source) {
  if (!Py_IsInitialized()) return;
  drel::py::GilScope gil;
  // The error to report is made the current one; another that was current
  // is current again afterwards.
  PyObject* other = !held && IsScriptFailure(failure) ? nullptr : TakeCurrentError();
  RestoreError(static_cast<PyObject*>(held));
  DrelPyWriteUnraisable(held || !failure ? std::exception_ptr() : *failure, "a Python error was lost",
                        &FailureSource, source);
  RestoreError(other);
}

// A quit request is a BaseException that is no Exception (SystemExit,
// KeyboardInterrupt, GeneratorExit, or a script's class derived from one).
int IsQuitRequest(const std::exception_ptr* failure, void* held) {
  if (!Py_IsInitialized() || (!held && !IsScriptFailure(failure))) return 0;
  drel::py::GilScope gil;
  PyObject* type = held ? reinterpret_cast<PyObject*>(Py_TYPE(static_cast<PyObject*>(held))) : PyErr_Occurred();
  return type && PyErr_GivenExceptionMatches(type, PyExc_BaseException) &&
         !PyErr_GivenExceptionMatches(type, PyExc_Exception);
}

const DrelFailureHooks kFailureHooks{&SetAsideFailure, &RestoreFailure, &ReportFailure, &IsQuitRequest};

struct InstallFailureHooks {
  InstallFailureHooks() { DrelSetFailureHooks(&kFailureHooks); }
} g_install_failure_hooks;

// A thread's Python thread state by its id, which the interpreter never
// gives again: the state goes when the thread ends, before Python reports
// it joined.
uint64_t CurrentThreadState() {
  PyThreadState* t = PyGILState_GetThisThreadState();  // asks no lock
  return t ? PyThreadState_GetID(t) : 0;
}

int ThreadStateExists(uint64_t id) {
  if (!Py_IsInitialized() || !PyGILState_Check()) return 1;
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); t; t = PyThreadState_Next(t))
    if (PyThreadState_GetID(t) == id) return 1;
  return 0;
}

const DrelThreadHooks kThreadHooks{&CurrentThreadState, &ThreadStateExists};

struct InstallThreadHooks {
  InstallThreadHooks() { DrelSetThreadHooks(&kThreadHooks); }
} g_install_thread_hooks;

}  // namespace

void DrelPyServer_Register(const void* identity, PyObject* self) {
  std::lock_guard<std::mutex> lock(g_servers_mu);
  (*g_servers)[identity] = self;
}

void DrelPyServer_Unregister(const void* identity) {
  std::lock_guard<std::mutex> lock(g_servers_mu);
  g_servers->erase(identity);
}

bool drel::py::DrelPyIsOverridden(PyObject* self, const char* name) {
  PyObject* mro = Py_TYPE(self)->tp_mro;
  if (!mro) return true;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (!t->tp_dict || !PyDict_GetItemString(t->tp_dict, name)) continue;
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) return true;
    PyErr_Format(PyExc_NotImplementedError, "%s does not implement '%s'", Py_TYPE(self)->tp_name, name);
    return false;
  }
  return true;  // not found: the call itself reports AttributeError
}

namespace {
// Interned member names by the address of the literal naming them; the text
// is compared too, so an address reused for other text is not mistaken.
PyObject* InternedName(const char* name) {
  static auto* names = new std::unordered_map<const char*, PyObject*>;  // under the GIL
  auto it = names->find(name);
  if (it != names->end()) {
    const char* text = PyUnicode_AsUTF8(it->second);
    if (text && std::strcmp(text, name) == 0) return it->second;
    PyErr_Clear();
  }
  PyObject* pyname = PyUnicode_InternFromString(name);
  if (!pyname) return nullptr;
  PyObject*& slot = (*names)[name];
  Py_XDECREF(slot);
  slot = pyname;
  return pyname;
}

bool CurrentVersion(PyTypeObject* type, unsigned int& version) {
  if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag == 0) return false;
  version = type->tp_version_tag;
  return true;
}
}  // namespace

PyObject* drel::py::DrelPyServerName(PyObject* self, const char* name, ServerNames& names) {
  PyTypeObject* type = Py_TYPE(self);
  ServerNames::Entry* entry = nullptr;
  for (unsigned i = 0; i < names.used; ++i) {
    if (names.entries[i].name == name) {
      entry = &names.entries[i];
      break;
    }
  }
  unsigned int version = 0;
  const bool versioned = CurrentVersion(type, version);
  // The names are the literals of the server's own members: an entry found
  // by address names the same member.
  if (entry && versioned && entry->type == type && entry->version == version) return entry->pyname;
  if (!entry) {
    PyObject* pyname = InternedName(name);
    if (!pyname) return nullptr;
    entry = names.used < ServerNames::kSize ? &names.entries[names.used++]
                                            : &names.entries[names.next++ % ServerNames::kSize];
    *entry = ServerNames::Entry{name, pyname, nullptr, 0};
  }
  if (!DrelPyIsOverridden(self, name)) return nullptr;
  // Cached only under a valid version: the lookup of the call assigns one.
  if (versioned) {
    entry->type = type;
    entry->version = version;
  }
  return entry->pyname;
}

PyObject* drel::py::DrelPyNameText(const char* text) {
  if (!text) Py_RETURN_NONE;
  // Callers hand the same names from the same places again and again (a
  // parser's names from its own tables): first by the text's address, the
  // characters compared, which costs less than hashing them.
  struct Seen {
    const char* text;
    PyObject* str;
  };
  static Seen seen[256] = {};  // under the GIL
  // Names a table keeps side by side are bytes apart: the address is mixed.
  Seen& at = seen[(reinterpret_cast<uintptr_t>(text) * 0x9E3779B97F4A7C15u) >> 56];
  if (at.text == text) {
    const size_t len = static_cast<size_t>(PyUnicode_GET_LENGTH(at.str));
    const char* kept = static_cast<const char*>(PyUnicode_DATA(at.str));
    size_t same = 0;
    while (same < len && text[same] == kept[same]) ++same;
    if (same == len && text[len] == 0) {
      Py_INCREF(at.str);
      return at.str;
    }
  }
  // Direct-mapped by a hash of the bytes; only ASCII names are kept, so a
  // kept str's characters are its UTF-8 bytes.
  constexpr size_t kSlots = 512;
  constexpr size_t kLongest = 64;
  static PyObject* cache[kSlots] = {};  // under the GIL
  auto remember = [&at, text](PyObject* str) {
    Py_INCREF(str);
    Py_XSETREF(at.str, str);
    at.text = text;
  };
  uint32_t h = 2166136261u;
  size_t n = 0;
  for (; n <= kLongest && text[n]; ++n) h = (h ^ static_cast<unsigned char>(text[n])) * 16777619u;
  if (n > kLongest) return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "surrogateescape");
  PyObject*& slot = cache[h & (kSlots - 1)];
  if (slot && static_cast<size_t>(PyUnicode_GET_LENGTH(slot)) == n && std::memcmp(PyUnicode_DATA(slot), text, n) == 0) {
    remember(slot);
    Py_INCREF(slot);
    return slot;
  }
  PyObject* str = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(n), "surrogateescape");
  if (!str || !PyUnicode_IS_ASCII(str)) return str;
  PyUnicode_InternInPlace(&str);
  Py_INCREF(str);
  Py_XSETREF(slot, str);
  remember(str);
  return str;
}

bool DrelPyThreadEnded() {
  // The interpreter says it is initialised until it starts finalising; from
  // then on only the finalising thread holds the GIL. A thread with no
  // state left (the interpreter's thread states are gone) holds nothing.
  if (Py_IsInitialized()) return false;
  PyThreadState* mine = PyGILState_GetThisThreadState();
#if PY_VERSION_HEX >= 0x030D0000
  return !mine || mine != PyThreadState_GetUnchecked();
#else
  return !mine || mine != _PyThreadState_UncheckedGet();
#endif
}

void DrelPyStopThread() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void DrelPyWaitWithoutGil(void (*wait)(void*), void* ctx) {
  if (!Py_IsInitialized() || !PyGILState_Check()) {
    wait(ctx);
    return;
  }
  PyThreadState* state = PyEval_SaveThread();
  wait(ctx);
  try {
    PyEval_RestoreThread(state);
  } catch (...) {  // nothing else leaves this C function: the forced unwind of pthread_exit
    DrelPyStopThread();
  }
}
