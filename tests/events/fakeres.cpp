// drel_fakeres: registers a stand-in "drelres" module with the core whose
// ResourceManager has nothing to preload. Importing it does nothing when a
// "drelres" module is already known.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "drel/core.h"
#include "drel/export.h"
#include "drelres/resource.h"

namespace {

using drel::InterfacePtr;

class FakeResourceManager : public drelres::IResourceManager {
 public:
  using Interfaces = drel::Interfaces<drelres::IResourceManager>;
  InterfacePtr<drelres::IResource> Load(const char*) override { return {}; }
  InterfacePtr<drelres::IResource> LoadStream(const char*) override { return {}; }
  InterfacePtr<drelres::IPreloadHandle> Preload(const char*) override { return {}; }
  void FlushPreloadQueue() override {}
  bool Save(drelres::IResource*, const char*) override { return false; }
  void Advise(drelres::IResourceNotificationSink*) override {}
  void Unadvise(drelres::IResourceNotificationSink*) override {}
  void Notify(drelres::IResource*, drelres::ResourceNotification) override {}
  bool RegisterFormatHandler(drelres::IResourceFormatHandler*) override { return false; }
  bool UnregisterFormatHandler(const char*) override { return false; }
  int32_t cacheBytes() override { return 0; }
  int32_t NumPreloadElements() override { return 0; }
  void ProcessPreloading() override {}
  void verboseOutput(bool) override {}
  bool verboseOutput() override { return false; }
};

drel::IObject* Create(const char* name, const drel::InterfaceId* iid) {
  if (!name || std::strcmp(name, "ResourceManager") != 0) return nullptr;
  InterfacePtr<FakeResourceManager> rm = drel::DrelSingletonObject<FakeResourceManager>::GetOrCreate();
  return rm ? rm->QueryInterface(iid).detach() : nullptr;
}

PyModuleDef def = {PyModuleDef_HEAD_INIT, "drel_fakeres", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" DREL_EXPORT PyObject* PyInit_drel_fakeres() {
  PyObject* core = PyImport_ImportModule("drel");
  if (!core) return nullptr;
  Py_DECREF(core);
  if (!DrelIsModuleRegistered("drelres")) DrelRegisterModule("drelres", &Create, nullptr);
  return PyModule_Create(&def);
}
