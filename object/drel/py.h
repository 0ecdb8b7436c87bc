// The Python helpers of the core library (libdrel_py): wrapper objects for
// interfaces, structs and enums, validation and error reporting.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "drel/core.h"
#include "drel/export.h"

// Layout of every interface wrapper: the Python header, then one interface
// pointer holding one reference (null until set). calls counts the calls into
// the native object under way through this wrapper; an object that __init__
// replaces meanwhile waits in retired until they end, so a call never loses
// the object it runs on, and no call counts references of its own.
struct PyInterfaceObject {
  PyObject_HEAD
  drel::IObject* ptr;
  uint32_t calls;
  std::vector<drel::IObject*>* retired;
};

// Layout of every struct object: the Python header, then the struct's bytes.
struct PyStructObject {
  PyObject_HEAD
};
inline void* DrelPyStruct_Data(PyObject* o) { return reinterpret_cast<char*>(o) + sizeof(PyObject); }

struct DrelEnumEntry {
  const char* name;
  long value;
};

namespace drel {
// Thrown when a Python call made on behalf of native code failed; the Python
// error is set. Every Python-facing wrapper catches it.
class DREL_EXPORT PyErrorSet : public std::exception {
 public:
  const char* what() const noexcept override;
};
}  // namespace drel

// The type object of any module's type by qualified name, or null (no error).
DREL_EXPORT PyTypeObject* DrelPyGetTypeDescriptor(const char* qualified_name);
// A new wrapper of `type` holding its own reference to p; None for null. A
// Python-implemented object comes back as the script's own object.
DREL_EXPORT PyObject* DrelPyInterface_New(PyTypeObject* type, drel::IObject* p);
// The same, taking over the caller's reference to p (released on every path
// that does not keep it).
DREL_EXPORT PyObject* DrelPyInterface_Adopt(PyTypeObject* type, drel::IObject* p);
// __init__ of interface and sequence types: no arguments, or one drel.IObject
// that is queried for `iid`. Below 0 on failure with an error set.
// An iterator over a sequence object (of the kit's sequence types): items by
// index up to the sequence's length.
DREL_EXPORT PyObject* DrelPySeq_Iter(PyObject* seq);
DREL_EXPORT int DrelPyInterface_InitInstance(PyObject* self, PyObject* args, const drel::InterfaceId* iid);
// Records an interface type of the kit and the interface its wrappers hold.
// Below 0 on failure with an error set.
DREL_EXPORT int DrelPyInterface_RegisterType(PyTypeObject* type, const drel::InterfaceId* iid);
// The interface type whose interface a wrapper of `type` holds, and that
// interface in *iid (when iid is not null): the type itself for the kit's
// types; for a script class, the interface type it derives from that derives
// from every other it derives from. Null with TypeError for a class that
// derives from two interface types of which neither derives from the other:
// one native object cannot serve both. The GIL is held.
DREL_EXPORT PyTypeObject* DrelPyInterface_Served(PyTypeObject* type, const drel::InterfaceId** iid);
// True for an instance of the type or a subtype, None for an interface type,
// an int for a float or an enum; else false with TypeError set.
DREL_EXPORT bool DrelPyType_Validate(PyObject* o, PyTypeObject* type);
// A new struct object holding a copy of the bytes; zero-filled for null.
DREL_EXPORT PyObject* DrelPyStruct_New(PyTypeObject* type, const void* data);
DREL_EXPORT PyObject* DrelPyEnum_New(PyTypeObject* type, long value);
DREL_EXPORT int DrelPyEnumType_Ready(PyTypeObject* type, const DrelEnumEntry* table);
[[noreturn]] DREL_EXPORT void DrelPyError_CallFailed();
[[noreturn]] DREL_EXPORT void DrelPyError_InvalidRetVal();

DREL_EXPORT PyObject* DrelPySafeForPickle(PyObject* self, void* closure);
DREL_EXPORT extern PyMethodDef DrelPyStruct_methods[];
DREL_EXPORT PyObject* DrelPyStruct_Repr(PyObject* self);
DREL_EXPORT int DrelPyStruct_Init(PyObject* self, PyObject* args, PyObject* kwds);
// The call of a struct type whose __init__ is DrelPyStruct_Init: positional
// values are stored as that __init__ stores them, without an argument tuple.
DREL_EXPORT PyObject* DrelPyStruct_Vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                                              PyObject* kwnames);
// Attribute writes of struct objects: an integer field takes only values of
// its range (OverflowError otherwise), so nothing is stored wrapped.
DREL_EXPORT int DrelPyStruct_SetAttr(PyObject* self, PyObject* name, PyObject* value);
// Structs of one type compare equal when every field compares equal.
DREL_EXPORT PyObject* DrelPyStruct_RichCompare(PyObject* a, PyObject* b, int op);
DREL_EXPORT extern PyMethodDef DrelPyEnum_methods[];
DREL_EXPORT extern PyGetSetDef DrelPyEnum_getset[];
DREL_EXPORT PyObject* DrelPyEnum_Repr(PyObject* self);

// Releases the objects __init__ replaced while calls ran through the wrapper
// (called when the last of them ends).
DREL_EXPORT void DrelPyWrapper_EndCalls(PyInterfaceObject* wrapper);

// drel.IObject, the base of every interface type.
DREL_EXPORT PyTypeObject* DrelPyObject_Type();

// Python-implemented objects: the server's identity to the script's object.
DREL_EXPORT void DrelPyServer_Register(const void* identity, PyObject* self);
DREL_EXPORT void DrelPyServer_Unregister(const void* identity);

// Reports an exception caught at a boundary as the current Python error.
DREL_EXPORT void DrelPySetErrorFromException(std::exception_ptr e);

// Hands a failure that no caller can receive (on a thread of the engine, or
// in a walk that goes on) to sys.unraisablehook, as Python does with an
// error raised in __del__: the Python error it stands for (a script's), or
// one made from the C++ exception, else RuntimeError(fallback). `source`
// (ctx) makes the object it came from, or null for none; it runs with the
// error set aside. The GIL is held.
DREL_EXPORT void DrelPyWriteUnraisable(std::exception_ptr failure, const char* fallback,
                                       PyObject* (*source)(void*), void* ctx);

// A thread that takes the GIL back while the interpreter finalises (a
// daemon thread at exit) is ended by Python through pthread_exit, whose
// unwinding runs the destructors and catch-alls of the native frames it
// crosses: between a call into a script and its native caller, those hold
// the GIL, Python references and the wrappers' call counts, none of which
// the thread holds any more, and a catch-all that goes on after it aborts
// the process. Such a thread is stopped in the first of those frames
// instead: it sleeps until the process ends, holding no GIL, and releases
// nothing.
//
// True on a thread that Python is ending so: the interpreter finalises (or
// is gone) and the GIL is not this thread's.
DREL_EXPORT bool DrelPyThreadEnded();
// Stops the calling thread for good: it sleeps until the process ends.
[[noreturn]] DREL_EXPORT void DrelPyStopThread();

// Runs wait(ctx), with the GIL released when this thread holds it, so that
// other Python threads run meanwhile. A thread Python ends when it takes
// the GIL back stops there (DrelPyStopThread).
DREL_EXPORT void DrelPyWaitWithoutGil(void (*wait)(void*), void* ctx);
