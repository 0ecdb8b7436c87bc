// drelxml_fakeres: installs the test stream manager as the core's "drelres"
// module for Python tests that run without the real one. Reads and writes
// go to disk files.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "fake_res.h"

namespace {

PyObject* Install(PyObject*, PyObject*) {
  xmltest::Reset();
  xmltest::Files().write_to_disk = true;
  xmltest::InstallFakeRes();
  Py_RETURN_NONE;
}

PyObject* Uninstall(PyObject*, PyObject*) {
  xmltest::UninstallFakeRes();
  xmltest::Reset();
  Py_RETURN_NONE;
}

PyObject* Reads(PyObject*, PyObject*) {
  return Py_BuildValue("(KI)", static_cast<unsigned long long>(xmltest::Files().reads),
                       xmltest::Files().largest_read);
}

PyMethodDef kMethods[] = {
    {"install", Install, METH_NOARGS, nullptr},
    {"uninstall", Uninstall, METH_NOARGS, nullptr},
    {"reads", Reads, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "drelxml_fakeres", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_drelxml_fakeres() {
  return PyModule_Create(&kModule);
}
