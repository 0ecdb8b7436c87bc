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

// transform_point(transform, point): a native TransformPoint call on any
// ITransform, the Python-implemented ones included.
PyObject* TransformPoint(PyObject*, PyObject* args) {
  PyObject *t, *p;
  PyTypeObject* tt = DrelPyGetTypeDescriptor("drelscene.ITransform");
  PyTypeObject* pt = DrelPyGetTypeDescriptor("drelscene.Point");
  if (!tt || !pt) return PyErr_Format(PyExc_SystemError, "drelscene is not loaded");
  if (!PyArg_ParseTuple(args, "O!O!", tt, &t, pt, &p)) return nullptr;
  auto* tr = static_cast<ITransform*>(drel::py::NativeOf(t));
  if (!tr) return PyErr_Format(PyExc_TypeError, "no native object");
  Point out{-1, -1, -1};
  try {
    tr->TransformPoint(static_cast<const Point*>(DrelPyStruct_Data(p)), &out);
  } catch (const drel::PyErrorSet&) {
    return nullptr;
  }
  return DrelPyStruct_New(pt, &out);
}

drel::py::Module& M() {
  static drel::py::Module* m = [] {
    auto* mod = new drel::py::Module("drelscene_test");
    mod->Component<ISceneElement>("Element");
    mod->Function("live", &Live, METH_NOARGS);
    mod->Function("transform_point", &TransformPoint);
    return mod;
  }();
  return *m;
}

}  // namespace

DREL_PY_MODULE(drelscene_test, M(), Create)
