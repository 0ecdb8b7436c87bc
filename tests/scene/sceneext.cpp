// drelscene_test: a test-only extension (not installed, not part of
// drelscene) that makes the native element, so tests can mix native and
// Python-implemented elements. live() counts the native elements alive.
#include <cstring>

#include "drel/pykit.h"
#include "drelscene/element_impl.h"

namespace {

using namespace drelscene;

int g_live = 0;

class CCountedElement : public CSceneElement {
 public:
  CCountedElement() { ++g_live; }
  ~CCountedElement() override { --g_live; }
};

drel::IObject* Create(const char* name, const drel::InterfaceId* iid) {
  if (!name || !iid || std::strcmp(name, "Element") != 0) return nullptr;
  drel::InterfacePtr<CCountedElement> e = drel::DrelObject<CCountedElement>::Create();
  if (!e) return nullptr;
  return e->QueryInterface(iid).detach();
}

PyObject* Live(PyObject*, PyObject*) { return PyLong_FromLong(g_live); }

drel::py::Module& M() {
  static drel::py::Module* m = [] {
    auto* mod = new drel::py::Module("drelscene_test");
    mod->Component<ISceneElement>("Element");
    mod->Function("live", &Live, METH_NOARGS);
    return mod;
  }();
  return *m;
}

}  // namespace

DREL_PY_MODULE(drelscene_test, M(), Create)
