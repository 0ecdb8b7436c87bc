// drel_fakeres: a stand-in "drelres" module for the Python tests while the
// resource module is not built. It registers the test stream manager (disk
// files) and resource manager (format handlers by extension) with the core,
// and serves the drelres types the events module names. Importing it does
// nothing when a "drelres" module is already known.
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

drel::IObject* Create(const char* name, const drel::InterfaceId* iid) {
  try {
    return evfake::Create(name, iid);
  } catch (...) {
    return nullptr;
  }
}

void* GetType(const char* short_name) { return M().GetPyType(short_name); }

PyModuleDef empty = {PyModuleDef_HEAD_INIT, "drel_fakeres", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" DREL_EXPORT PyObject* PyInit_drel_fakeres() {
  PyObject* core = PyImport_ImportModule("drel");
  if (!core) return nullptr;
  Py_DECREF(core);
  if (DrelIsModuleRegistered("drelres")) return PyModule_Create(&empty);
  evfake::State().to_disk = true;
  return M().Init(&Create, &GetType);
}
