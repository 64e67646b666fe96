// The module's exception type, the mapping of engine errors to Python exceptions, and the guard
// that turns any internal fault escaping an entry point into a Python exception.
#pragma once

#include "python/py_ref.h"

#include <exception>
#include <string>

#include "core/error.h"

namespace vorel::python {

// `vorel_factor.VorelFactorError` (a RuntimeError), created once per process; borrowed.
// Null with a Python error set if it cannot be created.
PyObject* vorel_factor_error();

// Raises VorelFactorError with the error's display text; returns null for `return` chaining.
PyObject* raise_factor_error(const FactorError& error);
// Raises `type` with `message`; returns null.
PyObject* raise(PyObject* type, const std::string& message);

// Raises VorelFactorError "internal panic: {}" for the exception being handled; exhausted memory
// (std::bad_alloc) raises MemoryError.
PyObject* raise_current_panic();

// Runs an entry point body; a C++ exception escaping it becomes a Python exception.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return raise_current_panic();
  }
}

}  // namespace vorel::python
