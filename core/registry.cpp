// The module registry: component ids and qualified type names are served by
// the module named before the first dot. No lock is held while a module's
// factory runs, so a component's Init may request further components.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "drel/core.h"

namespace {

struct Entry {
  DrelCreateComponentFn create = nullptr;
  DrelGetPyTypeFn get_type = nullptr;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Entry> modules;
  DrelModuleImporterFn importer = nullptr;
};

Registry& R() {
  static Registry* r = new Registry;  // outlives every module's exit hooks
  return *r;
}

// Splits "module.rest" at the first dot; false for a missing or empty part.
bool Split(const char* id, std::string& module, const char*& rest) {
  if (!id) return false;
  const char* dot = std::strchr(id, '.');
  if (!dot || dot == id || dot[1] == '\0') return false;
  module.assign(id, dot - id);
  rest = dot + 1;
  return true;
}

Entry Find(const std::string& module, bool want_create) {
  DrelModuleImporterFn importer;
  {
    std::lock_guard<std::mutex> lock(R().mu);
    auto it = R().modules.find(module);
    if (it != R().modules.end()) {
      const bool has = want_create ? it->second.create != nullptr : it->second.get_type != nullptr;
      if (has) return it->second;
    }
    importer = R().importer;
  }
  if (!importer || importer(module.c_str()) != 0) return {};
  std::lock_guard<std::mutex> lock(R().mu);
  auto it = R().modules.find(module);
  return it == R().modules.end() ? Entry{} : it->second;
}

}  // namespace

extern "C" {

drel::IObject* DrelCreateInstance(const char* component_id, const drel::InterfaceId* iid) {
  std::string module;
  const char* rest = nullptr;
  if (!iid || !Split(component_id, module, rest)) return nullptr;
  Entry e = Find(module, true);
  return e.create ? e.create(rest, iid) : nullptr;
}

void DrelRegisterModule(const char* module, DrelCreateComponentFn create, DrelGetPyTypeFn get_type) {
  if (!module) return;
  std::lock_guard<std::mutex> lock(R().mu);
  Entry& e = R().modules[module];
  if (create) e.create = create;
  if (get_type) e.get_type = get_type;
}

void DrelUnregisterModule(const char* module) {
  if (!module) return;
  std::lock_guard<std::mutex> lock(R().mu);
  R().modules.erase(module);
}

int DrelIsModuleRegistered(const char* module) {
  if (!module) return 0;
  std::lock_guard<std::mutex> lock(R().mu);
  return R().modules.count(module) ? 1 : 0;
}

void* DrelFindPyType(const char* qualified_name) {
  std::string module;
  const char* rest = nullptr;
  if (!Split(qualified_name, module, rest)) return nullptr;
  Entry e = Find(module, false);
  return e.get_type ? e.get_type(rest) : nullptr;
}

void DrelSetModuleImporter(DrelModuleImporterFn importer) {
  std::lock_guard<std::mutex> lock(R().mu);
  R().importer = importer;
}

}  // extern "C"
