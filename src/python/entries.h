// The module's entry points (METH_FASTCALL | METH_KEYWORDS) and their docstrings.
#pragma once

#include "python/py_ref.h"

namespace vorel::python {

extern const char kComputeArrowDoc[];
PyObject* compute_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

extern const char kGetOperatorsDoc[];
PyObject* get_operators(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

}  // namespace vorel::python
