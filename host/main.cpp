// drel-run: the host program. Embeds Python, puts the engine's modules on
// the path, imports the core and runs a game script:
//
//   drel-run script.py [args...]
//
// The exit status is the script's (SystemExit code, 1 for an uncaught
// exception, 0 otherwise). sys.argv is the script and its arguments;
// sys.executable is the Python interpreter the modules were built for, never
// this program or the script, so multiprocessing and subprocess calls of
// sys.executable start that interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// The modules live in <prefix>/lib/drel beside <prefix>/bin/drel-run.
std::string ModuleDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string exe(buf, static_cast<size_t>(n));
  std::string bin = exe.substr(0, exe.rfind('/'));
  std::string prefix = bin.substr(0, bin.rfind('/'));
  return prefix + "/lib/drel";
}

int Fail(PyStatus status) {
  if (PyStatus_IsExit(status)) return status.exitcode;
  std::fprintf(stderr, "drel-run: %s\n", status.err_msg ? status.err_msg : "cannot start Python");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s script.py [args...]\n", argv[0]);
    return 2;
  }
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.parse_argv = 0;
  PyStatus status = PyConfig_SetBytesArgv(&config, argc - 1, argv + 1);
  if (!PyStatus_Exception(status)) status = PyConfig_SetBytesString(&config, &config.executable, DREL_PYTHON_EXECUTABLE);
  if (!PyStatus_Exception(status)) status = PyConfig_SetBytesString(&config, &config.run_filename, argv[1]);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) return Fail(status);

  const std::string dir = ModuleDir();
  PyObject* path = PySys_GetObject("path");  // borrowed
  PyObject* entry = PyUnicode_DecodeFSDefault(dir.c_str());
  if (!path || !entry || PyList_Insert(path, 0, entry) < 0) {
    Py_XDECREF(entry);
    PyErr_Print();
    Py_FinalizeEx();
    return 1;
  }
  Py_DECREF(entry);
  PyObject* core = PyImport_ImportModule("drel");
  if (!core) {
    PyErr_Print();
    Py_FinalizeEx();
    return 1;
  }
  Py_DECREF(core);
  return Py_RunMain();
}
