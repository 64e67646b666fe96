// An entry point of the module, declared once: its name, its parameters (with their defaults as
// the text signature shows them), the rest of its docstring and its body. The argument binding,
// the docstring's text-signature line, the panic guard and the method-table row all follow from
// the declaration, as CPython's Argument Clinic derives them from one comment block.
//
//   const EntryPoint kTsNorm{"ts_norm", {{"batch"}, {"factor"}, {"methods"}}, "",
//                            [](Bound a) -> PyObject* { ... a[0] ... }};
//   // module.cpp: method_row<kTsNorm>()
#pragma once

#include <array>
#include <initializer_list>
#include <string>

#include "python/args.h"
#include "python/errors.h"

namespace vorel::python {

// Most parameters any entry point takes.
inline constexpr size_t kMaxEntryArgs = 16;

struct EntryArg {
  const char* name;
  const char* shown_default = nullptr;  // as the text signature shows it; null: required
};

// The bound arguments: one borrowed pointer per declared parameter, null when omitted.
using Bound = PyObject* const*;

class EntryPoint {
 public:
  using Body = PyObject* (*)(Bound args);
  // A method of one of the module's types: `self` is the object it was called on.
  using MethodBody = PyObject* (*)(PyObject* self, Bound args);

  EntryPoint(const char* name, std::initializer_list<EntryArg> args, const char* summary,
             Body body);
  EntryPoint(const char* name, std::initializer_list<EntryArg> args, const char* summary,
             MethodBody body);

  const char* name() const { return name_; }
  // "name(a, b=None)\n--\n\n" and the summary: what inspect.signature and help() read.
  const char* doc() const { return doc_.c_str(); }
  // Binds a call's arguments to the declared parameters (see Signature::bind); `out` holds
  // kMaxEntryArgs pointers.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
    return signature_.bind(args, nargs, kwnames, out);
  }
  // Binds the call's arguments and runs the body under the panic guard.
  PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) const;

 private:
  const char* name_;
  Signature signature_;
  std::string doc_;
  Body body_ = nullptr;
  MethodBody method_body_ = nullptr;
};

template <const EntryPoint& E>
PyObject* entry_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return E.call(self, args, nargs, kwnames);
}

// The method-table row of an entry point (a module's function or a type's method).
template <const EntryPoint& E>
PyMethodDef method_row() {
  return {E.name(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                        &entry_trampoline<E>)),
          METH_FASTCALL | METH_KEYWORDS, E.doc()};
}

}  // namespace vorel::python
