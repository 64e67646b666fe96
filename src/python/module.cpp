// Module initialisation: `_compute_arrow`, `_analyze_ic_arrow`, `get_operators`,
// `VorelFactorError` and the `utils` submodule, created once per process.
#include "python/entries.h"
#include "python/errors.h"
#include "python/py_ref.h"

namespace vorel::python {

namespace {

template <class F>
PyCFunction as_method(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef kMethods[] = {
    {"_compute_arrow", as_method(compute_arrow), METH_FASTCALL | METH_KEYWORDS, kComputeArrowDoc},
    {"_analyze_ic_arrow", as_method(analyze_ic_arrow), METH_FASTCALL | METH_KEYWORDS,
     kAnalyzeIcArrowDoc},
    {"get_operators", as_method(get_operators), METH_FASTCALL | METH_KEYWORDS, kGetOperatorsDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_vorel_factor",
    "vorel_factor's native engine: factor computation over Arrow tables.",
    // Non-negative, so that the import system calls the initialiser again for a new interpreter
    // (which refuses it) instead of copying this module's dictionary there.
    0,
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Private helpers of the package, added after the documented contents.
PyMethodDef kPackageMethods[] = {
    {"_analyze_ic_batch_arrow", as_method(analyze_ic_batch_arrow), METH_FASTCALL | METH_KEYWORDS,
     kAnalyzeIcBatchArrowDoc},
    {"_compute_arrow_aliased", as_method(compute_arrow_aliased), METH_FASTCALL | METH_KEYWORDS,
     kComputeArrowAliasedDoc},
    {"_inspect_formulas", as_method(inspect_formulas), METH_FASTCALL | METH_KEYWORDS,
     kInspectFormulasDoc},
    {"_plan_stages", as_method(plan_stages_entry), METH_FASTCALL | METH_KEYWORDS, kPlanStagesDoc},
    {"_evaluate_stage_arrow", as_method(evaluate_stage_arrow), METH_FASTCALL | METH_KEYWORDS,
     kEvaluateStageArrowDoc},
    {"_cross_section_by_date", as_method(cross_section_by_date), METH_FASTCALL | METH_KEYWORDS,
     kCrossSectionByDateDoc},
    {"_compile_plan", as_method(compile_plan_entry), METH_FASTCALL | METH_KEYWORDS,
     kCompilePlanDoc},
    {"_register_user_operator", as_method(register_user_operator), METH_FASTCALL | METH_KEYWORDS,
     kRegisterUserOperatorDoc},
    {"_unregister_user_operator", as_method(unregister_user_operator),
     METH_FASTCALL | METH_KEYWORDS, kUnregisterUserOperatorDoc},
    {"_test_interrupt_at", as_method(test_interrupt_at), METH_FASTCALL | METH_KEYWORDS,
     kTestInterruptAtDoc},
    {"_screen_arrow", as_method(screen_arrow), METH_FASTCALL | METH_KEYWORDS, kScreenArrowDoc},
    {"_test_last_intake", test_last_intake, METH_NOARGS, kTestLastIntakeDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kUtilsMethods[] = {
    {"ts_norm", as_method(ts_norm), METH_FASTCALL | METH_KEYWORDS, kTsNormDoc},
    {"cs_sorting_weights", as_method(cs_sorting_weights), METH_FASTCALL | METH_KEYWORDS,
     kCsSortingWeightsDoc},
    {"event_driven_weights", as_method(event_driven_weights), METH_FASTCALL | METH_KEYWORDS,
     kEventDrivenWeightsDoc},
    {"direct_exposure_weights", as_method(direct_exposure_weights), METH_FASTCALL | METH_KEYWORDS,
     kDirectExposureWeightsDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kUtilsModule = {
    PyModuleDef_HEAD_INIT, "utils", nullptr, -1, kUtilsMethods, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;  // kept for the life of the process
PyInterpreterState* g_interpreter = nullptr;

PyObject* create_module() {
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
  if (PyModule_AddFunctions(module.get(), kPackageMethods) < 0) return nullptr;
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
