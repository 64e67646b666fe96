// `_compile_plan` and its `_Plan` objects: formulas compiled once, then computed, staged or
// analysed over any number of tables without compiling again. The plan's calls let the
// interpreter lock go while the engine works, so other Python threads keep running.
#include <algorithm>
#include <memory>
#include <optional>

#include "python/args.h"
#include "python/entries.h"
#include "python/entry_point.h"
#include "python/errors.h"
#include "python/interruptible.h"
#include "session/plan.h"

namespace vorel::python {

namespace {

struct PlanObject {
  PyObject_HEAD
  CompiledPlan* plan;
};

PyTypeObject* g_plan_type = nullptr;

CompiledPlan& plan_of(PyObject* self) { return *reinterpret_cast<PlanObject*>(self)->plan; }

// The plan's first compile error, raised as a compute call would raise it; false when there is
// none.
bool refuse_broken(const CompiledPlan& plan) {
  if (const FactorError* error = plan.first_error()) {
    raise_factor_error(*error);
    return true;
  }
  return false;
}

bool optional_names(PyObject* object, std::optional<std::vector<std::string>>& out) {
  if (object == nullptr || object == Py_None) return true;
  out.emplace();
  return to_string_list(object, "factor_names", *out);
}

// The prelude of the plan's methods that take only factor_names: the plan refused if it holds a
// broken formula, the names read. Null with a Python error set on failure.
const CompiledPlan* plan_and_names(PyObject* self, PyObject* names_arg,
                                   std::optional<std::vector<std::string>>& names) {
  const CompiledPlan& plan = plan_of(self);
  if (refuse_broken(plan) || !optional_names(names_arg, names)) return nullptr;
  return &plan;
}

PyObject* plan_info(PyObject* self, Bound) {
  const CompiledPlan& plan = plan_of(self);
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& c : plan.compiled()) {
    PyRef dict = PyRef::steal(formula_info(c));
    if (!dict || PyList_Append(list.get(), dict.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* plan_stages(PyObject* self, Bound bound) {
  std::optional<std::vector<std::string>> names;
  const CompiledPlan* plan = plan_and_names(self, bound[0], names);
  if (plan == nullptr) return nullptr;
  Session session(Workspace{}, plan->session_config());
  return staged_plan_dict(session, plan->formulas(), names);
}

PyObject* plan_compute(PyObject* self, Bound bound) {
  const CompiledPlan& plan = plan_of(self);
  if (refuse_broken(plan)) return nullptr;
  std::optional<std::vector<std::string>> names;
  if (!optional_names(bound[1], names)) return nullptr;
  std::optional<double> fill_na;
  if (!to_optional_double(bound[2], "fill_na_value", fill_na)) return nullptr;
  PyObject* report = bound[3] == Py_None ? nullptr : bound[3];
  if (report != nullptr && !PyDict_Check(report)) {
    argument_error("report", "expected a dict or None, got " + type_name(report));
    return nullptr;
  }
  // A slice of the formulas (the progress bar's steps): their compiled forms are the plan's.
  uint64_t start = 0, stop = plan.formulas().size();
  if (bound[4] != nullptr && !to_u64(bound[4], "start", start)) return nullptr;
  if (bound[5] != nullptr && bound[5] != Py_None && !to_u64(bound[5], "stop", stop))
    return nullptr;
  stop = std::min<uint64_t>(stop, plan.formulas().size());
  start = std::min(start, stop);
  const auto first = plan.formulas().begin();
  const std::vector<std::string> formulas(first + static_cast<std::ptrdiff_t>(start),
                                          first + static_cast<std::ptrdiff_t>(stop));
  return compute_formulas(bound[0], formulas, names ? &*names : nullptr, fill_na, report,
                          "pyarrow", plan.session_config(), true);
}

PyObject* plan_evaluate_stage(PyObject* self, Bound bound) {
  const CompiledPlan& plan = plan_of(self);
  if (refuse_broken(plan)) return nullptr;
  uint64_t level = 0;
  if (!to_u64(bound[1], "level", level)) return nullptr;
  std::optional<std::vector<std::string>> names;
  if (!optional_names(bound[2], names)) return nullptr;
  return evaluate_stage(bound[0], plan.formulas(), names, level, plan.session_config(), true);
}

// The arguments of `_analyze_ic_batch_arrow` but the aliases: the plan holds the label and the
// factors compiled.
PyObject* plan_analyze(PyObject* self, Bound bound) {
  const CompiledPlan& plan = plan_of(self);
  if (refuse_broken(plan)) return nullptr;
  return analyze_ic_batch_bound(bound, plan.session_config(), true);
}

PyObject* plan_explain(PyObject* self, Bound bound) {
  std::optional<std::vector<std::string>> names;
  const CompiledPlan* plan = plan_and_names(self, bound[0], names);
  if (plan == nullptr) return nullptr;
  return utf8_text(describe_shared_graph(*plan->graph(), names ? *names : plan->formulas()))
      .release();
}

const EntryPoint kPlanInfo{"info", {}, "Per formula, what compiling it tells (as _inspect_formulas).",
                           plan_info};
const EntryPoint kPlanStages{"stages", {{"factor_names", "None"}},
                             "The staged plan (as _plan_stages).", plan_stages};
const EntryPoint kPlanCompute{
    "compute_arrow",
    {{"table"}, {"factor_names", "None"}, {"fill_na_value", "None"}, {"report", "None"},
     {"start", "0"}, {"stop", "None"}},
    "The formulas (those from start to stop) over a table (as _compute_arrow_aliased).",
    plan_compute};
const EntryPoint kPlanEvaluateStage{"evaluate_stage_arrow",
                                    {{"table"}, {"level"}, {"factor_names", "None"}},
                                    "One level of the staged plan (as _evaluate_stage_arrow).",
                                    plan_evaluate_stage};
const EntryPoint kPlanExplain{
    "explain",
    {{"factor_names", "None"}},
    "The merged graph: each node in evaluation order, the formulas sharing it, the roots.",
    plan_explain};
const EntryPoint kPlanAnalyze{
    "analyze_ic_batch_arrow",
    {{"table"}, {"factors"}, {"label"}, {"dropna", "False"}, {"ann_factor", "252.0"},
     {"winsor", "0.0"}, {"groups", "5"}, {"segments", "None"}},
    "As _analyze_ic_batch_arrow, with the label and factors read from this plan.",
    plan_analyze};

void plan_dealloc(PyObject* self) {
  delete reinterpret_cast<PlanObject*>(self)->plan;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Built on first use, when the declarations above have been constructed.
PyMethodDef* plan_methods() {
  static PyMethodDef rows[] = {
      method_row<kPlanInfo>(),    method_row<kPlanStages>(),  method_row<kPlanCompute>(),
      method_row<kPlanEvaluateStage>(), method_row<kPlanExplain>(), method_row<kPlanAnalyze>(),
      {nullptr, nullptr, 0, nullptr},
  };
  return rows;
}

PyType_Slot kPlanSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(plan_dealloc)},
    {Py_tp_methods, nullptr},  // plan_methods(), set by add_plan_type
    {Py_tp_doc, const_cast<char*>("Formulas compiled once (see _compile_plan).")},
    {0, nullptr},
};

PyType_Spec kPlanSpec = {
    "vorel_factor._vorel_factor._Plan",
    sizeof(PlanObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kPlanSlots,
};

PyObject* compile_plan_body(Bound bound) {
  std::vector<std::string> factors;
  if (!to_string_list(bound[0], "factors", factors)) return nullptr;
  std::optional<AliasTable> aliases;
  if (!to_optional_string_pairs(bound[1], "aliases", aliases)) return nullptr;
  // Compiled off this thread, on the workers' large stack, as a compute call compiles.
  std::unique_ptr<CompiledPlan> plan;
  if (!run_interruptible([&](CallerQueue&) {
        plan = std::make_unique<CompiledPlan>(std::move(factors), std::move(aliases));
      }, true))
    return nullptr;
  PyObject* object = PyType_GenericAlloc(g_plan_type, 0);
  if (object == nullptr) return nullptr;
  reinterpret_cast<PlanObject*>(object)->plan = plan.release();
  return object;
}

}  // namespace

bool add_plan_type(PyObject* module) {
  kPlanSlots[1].pfunc = plan_methods();
  PyObject* type = PyType_FromSpec(&kPlanSpec);
  if (type == nullptr) return false;
  g_plan_type = reinterpret_cast<PyTypeObject*>(type);  // the module's reference keeps it
  Py_INCREF(type);  // ours, for the life of the process
  if (PyModule_AddObject(module, "_Plan", type) < 0) {
    Py_DECREF(type);
    Py_DECREF(type);
    return false;
  }
  return true;
}

const EntryPoint kCompilePlan{
    "_compile_plan",
    {{"factors"}, {"aliases", "None"}},
    "Compiles the formulas once (alias templates expanded first) into a plan object whose\n"
    "methods compute them over tables: info(), stages(), compute_arrow(),\n"
    "evaluate_stage_arrow() and analyze_ic_batch_arrow(). A formula that does not compile keeps\n"
    "its error in info(); the other methods refuse a plan holding one.",
    compile_plan_body};

}  // namespace vorel::python
