// Module initialisation: `_compute_arrow`, `_analyze_ic_arrow`, `get_operators`,
// `VorelFactorError` and the `utils` submodule, created once per process.
#include "python/entries.h"
#include "python/errors.h"
#include "python/py_ref.h"

namespace vorel::python {

namespace {

// The method tables are built on first use, when every entry point's declaration (in the other
// translation units) has been constructed.
PyMethodDef* documented_methods() {
  static PyMethodDef rows[] = {
      method_row<kComputeArrow>(),
      method_row<kAnalyzeIcArrow>(),
      method_row<kGetOperators>(),
      {nullptr, nullptr, 0, nullptr},
  };
  return rows;
}

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_vorel_factor",
    "vorel_factor's native engine: factor computation over Arrow tables.",
    // Non-negative, so that the import system calls the initialiser again for a new interpreter
    // (which refuses it) instead of copying this module's dictionary there.
    0,
    nullptr,  // documented_methods(), set by create_module
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Private helpers of the package, added after the documented contents.
PyMethodDef* package_methods() {
  static PyMethodDef rows[] = {
      method_row<kAnalyzeIcBatchArrow>(),
      method_row<kComputeArrowAliased>(),
      method_row<kInspectFormulas>(),
      method_row<kPlanStages>(),
      method_row<kEvaluateStageArrow>(),
      method_row<kCrossSectionByDate>(),
      method_row<kCompilePlan>(),
      method_row<kRegisterUserOperator>(),
      method_row<kUnregisterUserOperator>(),
      method_row<kTestInterruptAt>(),
      method_row<kScreenArrow>(),
      method_row<kTestLastIntake>(),
      method_row<kOperatorParameters>(),
      {nullptr, nullptr, 0, nullptr},
  };
  return rows;
}

PyMethodDef* utils_methods() {
  static PyMethodDef rows[] = {
      method_row<kTsNorm>(),
      method_row<kCsSortingWeights>(),
      method_row<kEventDrivenWeights>(),
      method_row<kDirectExposureWeights>(),
      {nullptr, nullptr, 0, nullptr},
  };
  return rows;
}

PyModuleDef kUtilsModule = {
    PyModuleDef_HEAD_INIT, "utils", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;  // kept for the life of the process
PyInterpreterState* g_interpreter = nullptr;

PyObject* create_module() {
  kModule.m_methods = documented_methods();
  kUtilsModule.m_methods = utils_methods();
  PyRef module = PyRef::steal(PyModule_Create(&kModule));
  if (!module) return nullptr;

  PyObject* error_type = vorel_factor_error();
  if (error_type == nullptr) return nullptr;
  Py_INCREF(error_type);
  if (PyModule_AddObject(module.get(), "VorelFactorError", error_type) < 0) {
    Py_DECREF(error_type);
    return nullptr;
  }

  PyRef utils = PyRef::steal(PyModule_Create(&kUtilsModule));
  if (!utils) return nullptr;
  Py_INCREF(utils.get());
  if (PyModule_AddObject(module.get(), "utils", utils.get()) < 0) {
    Py_DECREF(utils.get());
    return nullptr;
  }
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (PyDict_SetItemString(modules, "vorel_factor._vorel_factor.utils", utils.get()) < 0)
    return nullptr;
  if (PyModule_AddFunctions(module.get(), package_methods()) < 0) return nullptr;
  if (!add_plan_type(module.get())) return nullptr;
  if (!add_stream_functions(module.get())) return nullptr;
  return module.release();
}

}  // namespace

}  // namespace vorel::python

PyMODINIT_FUNC PyInit__vorel_factor(void) {
  using namespace vorel::python;
  return guarded([]() -> PyObject* {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    if (g_module != nullptr) {
      if (interpreter != g_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "_vorel_factor cannot be loaded in a sub-interpreter: it keeps "
                        "process-wide state");
        return nullptr;
      }
      Py_INCREF(g_module);
      return g_module;
    }
    PyObject* module = create_module();
    if (module == nullptr) return nullptr;
    g_module = module;
    g_interpreter = interpreter;
    Py_INCREF(g_module);  // our own reference: the module is never released
    return module;
  });
}
