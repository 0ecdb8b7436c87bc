// Text that is bytes 0 to 255 (font text, font-made layer names) between
// C++ and Python: scripts pass bytes, or a str of characters up to U+00FF;
// such text comes back as a Latin-1 str, one character per byte.
#pragma once

#include <cstring>
#include <string>

#include "drel/latin1.h"
#include "drel/pykit.h"

namespace drel::py {

// An argument or result that is bytes 0 to 255 as a C string.
struct Latin1 {
  const char* s;
};

// A str of characters up to U+00FF, or bytes, as the bytes of a C string;
// false with ValueError or TypeError set. `what` names the text in the
// messages ("font text").
inline bool ToLatin1(PyObject* o, std::string& out, const char* what = "text") {
  if (PyBytes_Check(o)) {
    out.assign(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o)));
  } else if (PyUnicode_Check(o)) {
    const Py_ssize_t n = PyUnicode_GetLength(o);
    if (n < 0) return false;
    out.resize(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 c = PyUnicode_ReadChar(o, i);
      if (c > 0xFF) {
        PyErr_SetString(PyExc_ValueError, Latin1RefusalText(what, {uint32_t(c), size_t(i)}).c_str());
        return false;
      }
      out[size_t(i)] = char(c);
    }
  } else {
    PyErr_Format(PyExc_TypeError, "expected str or bytes, got %s", Py_TYPE(o)->tp_name);
    return false;
  }
  if (out.find('\0') != std::string::npos) {
    PyErr_Format(PyExc_ValueError, "embedded null character in %s", what);
    return false;
  }
  return true;
}

template <>
struct Conv<Latin1> {
  using Holder = std::string;
  static bool from(PyObject* o, Holder& out) { return ToLatin1(o, out); }
  static Latin1 get(const Holder& h) { return {h.c_str()}; }
  static PyObject* to(Latin1 v) {
    if (!v.s) Py_RETURN_NONE;
    return PyUnicode_DecodeLatin1(v.s, Py_ssize_t(std::strlen(v.s)), nullptr);
  }
};

// A text attribute of a script's object as bytes 0 to 255, valid until the
// outermost native call that asked for it returns, as every text result of a
// script (for the servers of script objects; raises into the native caller
// as the other attribute reads do). `store` is the attribute's place in the
// server: a text read again unchanged there is handed out once per call.
inline const char* Latin1Attr(PyObject* self, const char* name, std::string& store, const char* what) {
  GilScope gil;
  PyRef hold(Py_NewRef(self));
  if (!DrelPyIsOverridden(self, name)) DrelPyError_CallFailed();
  PyRef r(PyObject_GetAttrString(self, name));
  if (!r) DrelPyError_CallFailed();
  if (!PyUnicode_Check(r.get()) && !PyBytes_Check(r.get())) DrelPyError_InvalidRetVal();
  std::string text;
  if (!ToLatin1(r.get(), text, what)) DrelPyError_CallFailed();
  const void* kept = DrelKept_HoldBytes(&store, text.data(), text.size());
  if (!kept) {
    PyErr_NoMemory();
    DrelPyError_CallFailed();
  }
  return static_cast<const char*>(kept);
}

}  // namespace drel::py
