// drelscene_badbase: a test-only extension whose interface type names a base
// type that does not exist, so its import must fail with ImportError, every
// time it is tried.
#include "drel/pykit.h"
#include "drelscene/scene.h"

namespace {

drel::IObject* Create(const char*, const drel::InterfaceId*) { return nullptr; }

drel::py::Module& M() {
  static drel::py::Module* m = [] {
    auto* mod = new drel::py::Module("drelscene_badbase");
    mod->Interface<drelscene::IListener>("IOrphan").Base("drelnowhere.IThing");
    return mod;
  }();
  return *m;
}

}  // namespace

DREL_PY_MODULE(drelscene_badbase, M(), Create)
