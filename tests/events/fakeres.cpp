// drel_fakeres: a stand-in "drelres" module for the Python tests while the
// resource module has no resource manager yet. Without a drelres module it
// registers the test stream manager (disk files) and resource manager
// (format handlers by extension) with the core, and serves the drelres types
// the events module names. With a drelres module that has streams only, the
// real module keeps serving its own components and types, and the stand-in
// adds the resource manager and the resource types. With a complete drelres
// module, importing it does nothing.
#include <dlfcn.h>

#include "drel/pykit.h"
#include "drelres/resource.h"
#include "fake_drelres.h"

DREL_PY_NAME(drelres::ResourcePriority, "drelres.ResourcePriority");
DREL_PY_NAME(drelres::CloneType, "drelres.CloneType");

namespace {

using namespace drelres;
namespace py = drel::py;

py::Module& M() {
  static py::Module* m = [] {
    auto* mod = new py::Module("drelres");
    mod->Enum("CloneType", {{"CLONE_STATE", CLONE_STATE}, {"CLONE_DATA", CLONE_DATA}});
    mod->Enum("ResourcePriority", {{"PRIORITY_LOWEST", PRIORITY_LOWEST},
                                   {"PRIORITY_LOW", PRIORITY_LOW},
                                   {"PRIORITY_DEFAULT", PRIORITY_DEFAULT},
                                   {"PRIORITY_HIGH", PRIORITY_HIGH},
                                   {"PRIORITY_HIGHEST", PRIORITY_HIGHEST}});
    mod->Interface<IResource>("IResource")
        .Method<&IResource::Clone>("Clone")
        .DREL_ATTR_RO(IResource, locator)
        .DREL_ATTR_RO(IResource, size)
        .DREL_ATTR(IResource, priority);
    mod->Interface<IResourceFormatHandler>("IResourceFormatHandler")
        .Method<&IResourceFormatHandler::Load>("Load")
        .Method<&IResourceFormatHandler::LoadStream>("LoadStream")
        .Method<&IResourceFormatHandler::Save>("Save")
        .DREL_ATTR_RO(IResourceFormatHandler, format);
    mod->Interface<IResourceManager>("IResourceManager")
        .Method<&IResourceManager::Load>("Load")
        .Method<&IResourceManager::Save>("Save")
        .Method<&IResourceManager::RegisterFormatHandler>("RegisterFormatHandler")
        .Method<&IResourceManager::UnregisterFormatHandler>("UnregisterFormatHandler");
    mod->Component<IResourceManager>("ResourceManager");
    return mod;
  }();
  return *m;
}

// The real module's entry points, when it is loaded.
DrelCreateComponentFn g_real_create = nullptr;
DrelGetPyTypeFn g_real_type = nullptr;

drel::IObject* Create(const char* name, const drel::InterfaceId* iid) {
  try {
    if (g_real_create && (!name || std::strcmp(name, "ResourceManager") != 0)) return g_real_create(name, iid);
    return evfake::Create(name, iid);
  } catch (...) {
    return nullptr;
  }
}

void* GetType(const char* short_name) {
  if (g_real_type)
    if (void* t = g_real_type(short_name)) return t;
  return M().GetPyType(short_name);
}

// Finds the entry points of the drelres extension Python already loaded
// (RTLD_NOLOAD: never a second copy).
bool FindRealModule() {
  PyObject* mod = PyImport_ImportModule("drelres");
  if (!mod) {
    PyErr_Clear();
    return false;
  }
  PyObject* file = PyObject_GetAttrString(mod, "__file__");
  Py_DECREF(mod);
  if (!file) {
    PyErr_Clear();
    return false;
  }
  const char* path = PyUnicode_AsUTF8(file);
  void* h = path ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr;
  Py_DECREF(file);
  if (!h) {
    PyErr_Clear();
    return false;
  }
  g_real_create = reinterpret_cast<DrelCreateComponentFn>(dlsym(h, "drelresCreateComponent"));
  g_real_type = reinterpret_cast<DrelGetPyTypeFn>(dlsym(h, "drelresGetPyType"));
  dlclose(h);  // the module stays loaded: Python holds it
  return g_real_create != nullptr;
}

PyModuleDef empty = {PyModuleDef_HEAD_INIT, "drel_fakeres", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" DREL_EXPORT PyObject* PyInit_drel_fakeres() {
  PyObject* core = PyImport_ImportModule("drel");
  if (!core) return nullptr;
  Py_DECREF(core);
  const bool real = FindRealModule();
  if (real) {
    drel::InterfacePtr<drelres::IResourceManager> rm = drel::InterfacePtr<drelres::IResourceManager>::adopt(
        static_cast<drelres::IResourceManager*>(g_real_create("ResourceManager", &drelres::IResourceManager::kIid)));
    if (rm) return PyModule_Create(&empty);  // the real module is complete
  } else if (DrelIsModuleRegistered("drelres")) {
    return PyModule_Create(&empty);
  }
  evfake::State().to_disk = true;
  PyObject* m = M().Init(&Create, &GetType);
  // Init registered the stand-in alone; register the combination.
  if (m) DrelRegisterModule("drelres", &Create, &GetType);
  return m;
}
