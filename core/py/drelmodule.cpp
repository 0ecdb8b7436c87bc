// The "drel" Python module: the core's own types and the System factory.
#include "drel/pykit.h"

DREL_PY_NAME(drel::ProfileInfo, "drel.ProfileInfo");

namespace {

using namespace drel;

// Built on the first call and never freed, so the types it hands out live as long as the process;
// later calls return the same module.
py::Module& DrelModule() {
  static py::Module* m = [] {
    auto* mod = new py::Module("drel");
    mod->Interface<ISystem>("ISystem")
        .DREL_ATTR_RO(ISystem, profiler)
        .Method<&ISystem::CreateUInt32Seq>("CreateUInt32Seq")
        .Method<&ISystem::CreateByteSeq>("CreateByteSeq")
        .Method<&ISystem::CreateFloatSeq>("CreateFloatSeq");
    mod->Interface<IProfiler>("IProfiler")
        .DREL_ATTR_RO(IProfiler, frameTime)
        .Method<&IProfiler::AddEntry>("AddEntry")
        .Method<&IProfiler::RemoveEntry>("RemoveEntry")
        .Method<&IProfiler::StartTiming>("StartTiming")
        .Method<&IProfiler::StopTiming>("StopTiming")
        .DREL_ATTR_RO(IProfiler, entries);
    mod->Interface<IProfileEntry>("IProfileEntry")
        .DREL_ATTR_RO(IProfileEntry, name)
        .DREL_ATTR_RO(IProfileEntry, info);
    mod->Sequence<IProfileEntrySeq>("IProfileEntrySeq");
    mod->Struct<ProfileInfo>("ProfileInfo", {py::Member("time", &ProfileInfo::time),
                                             py::Member("average", &ProfileInfo::average),
                                             py::Member("peak", &ProfileInfo::peak)});
    mod->Sequence<IByteSeq>("IByteSeq").WithMethods();
    mod->Sequence<IUInt32Seq>("IUInt32Seq").WithMethods();
    mod->Sequence<IFloatSeq>("IFloatSeq").WithMethods();
    mod->Component<ISystem>("System");
    // Exposed so that PyInit_drel can hand it to atexit; it runs the registered exit hooks, last
    // registered first.
    mod->Function("_run_exit_hooks", [](PyObject*, PyObject*) -> PyObject* {
      DrelRunExitHooks();
      Py_RETURN_NONE;
    });
    return mod;
  }();
  return *m;
}

}  // namespace

// The core serves "drel.System" itself; the module only adds its types.
extern "C" DREL_EXPORT void* drelGetPyType(const char* short_name) {
  // IObject is the core's base type rather than one of this module's, so it is answered before the
  // module's own lookup.
  if (short_name && std::strcmp(short_name, "IObject") == 0) return DrelPyObject_Type();
  return DrelModule().GetPyType(short_name);
}

extern "C" DREL_EXPORT PyObject* PyInit_drel() {
  PyTypeObject* base = DrelPyObject_Type();
  if (!base) return nullptr;
  py::PyRef m(DrelModule().Init(nullptr, &drelGetPyType));
  if (!m) return nullptr;
  if (PyModule_AddObjectRef(m.get(), "IObject", reinterpret_cast<PyObject*>(base)) < 0) return nullptr;
  // Exit hooks run before the interpreter finalises.
  py::PyRef atexit(PyImport_ImportModule("atexit"));
  // Each step runs only if the one before succeeded; a failed import, lookup or register leaves
  // the Python error set, and the module init returns null.
  py::PyRef hook(atexit ? PyObject_GetAttrString(m.get(), "_run_exit_hooks") : nullptr);
  py::PyRef r(hook ? PyObject_CallMethod(atexit.get(), "register", "O", hook.get()) : nullptr);
  if (!r) return nullptr;
  // The PyRef releases its reference when it goes out of scope, so one more is taken for the
  // module returned to the import.
  PyObject* out = m.get();
  Py_INCREF(out);
  return out;
}
