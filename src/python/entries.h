// The module's entry points (METH_FASTCALL | METH_KEYWORDS) and their docstrings.
#pragma once

#include "python/py_ref.h"

#include <optional>

#include "core/panel.h"

namespace vorel::python {

// Import, concatenation and intake of a table, shared by the entry points that read one.
// Empty with a Python error set on failure.
std::optional<Workspace> load_workspace(PyObject* table);

extern const char kComputeArrowDoc[];
PyObject* compute_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

extern const char kComputeArrowAliasedDoc[];
PyObject* compute_arrow_aliased(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);

extern const char kAnalyzeIcArrowDoc[];
PyObject* analyze_ic_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

// Several factors against one label over one intake, for the package's `analyze_ic`.
extern const char kAnalyzeIcBatchArrowDoc[];
PyObject* analyze_ic_batch_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

// Compile-time facts of formulas (fields, history, errors), for the package's checks.
extern const char kInspectFormulasDoc[];
PyObject* inspect_formulas(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

extern const char kGetOperatorsDoc[];
PyObject* get_operators(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

// The `utils` submodule.
extern const char kTsNormDoc[];
PyObject* ts_norm(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char kCsSortingWeightsDoc[];
PyObject* cs_sorting_weights(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);

extern const char kEventDrivenWeightsDoc[];
PyObject* event_driven_weights(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

extern const char kDirectExposureWeightsDoc[];
PyObject* direct_exposure_weights(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);

}  // namespace vorel::python
