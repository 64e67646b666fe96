// The module's entry points, each declared once (python/entry_point.h), and what they share.
#pragma once

#include "python/py_ref.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "arrow/record_batch.h"
#include "core/panel.h"
#include "python/entry_point.h"
#include "python/interruptible.h"
#include "core/expr.h"
#include "session/session.h"

namespace vorel::python {

// Import and concatenation of a table on the calling thread (its buffers are read in place).
// Empty with a Python error set on failure.
std::optional<arrow::ChunkedBatch> import_batch(PyObject* table);

// The intake of an imported batch, run off the calling thread inside run_interruptible so that
// reading a large table can be interrupted. The batch holds the caller's buffers: fields whose
// rows come grouped by instrument are read in place, so the batch must outlive the workspace;
// when every field was copied it is let go on the calling thread at once. With `formulas`, only
// the fields they read are taken in (compiled through `config`'s cache, which the session then
// reuses).
Result<Workspace> take_in(std::optional<arrow::ChunkedBatch>& batch, CallerQueue& caller,
                          const std::vector<std::string>* formulas = nullptr,
                          SessionConfig* config = nullptr);

// Import, concatenation and intake of a table, then `run` over a session of it (off the calling
// thread, interruptible), its result exported as a pyarrow.Table. Null with a Python error set on
// failure.
// With `release_gil`, other Python threads run while the intake and the computation do. With
// `formulas`, only the fields they read are taken in.
PyObject* compute_on_table(PyObject* table, SessionConfig config,
                           const std::function<Result<ResultBatch>(Session&)>& run,
                           bool release_gil = false,
                           const std::vector<std::string>* formulas = nullptr);

// The body of `_compute_arrow_aliased` once its arguments are read: the formulas over a table,
// the call's side report written to `report` (a dict, or null), "pandas" `output` converted.
PyObject* compute_formulas(PyObject* table, const std::vector<std::string>& factors,
                           const std::vector<std::string>* names, std::optional<double> fill_na,
                           PyObject* report, const std::string& output, SessionConfig config,
                           bool release_gil);

// What compiling a formula tells, as `_inspect_formulas` lists it: a dict with "error" and, when
// it compiles, "required_fields", "lookback", "lookahead" and "resample".
PyObject* formula_info(const Result<std::shared_ptr<const CompiledExpr>>& compiled);

// The staged plan of `factors` as `_plan_stages` returns it, or null with an error set.
PyObject* staged_plan_dict(Session& session, const std::vector<std::string>& factors,
                           const std::optional<std::vector<std::string>>& names);

// One level of the staged plan over a table, as `_evaluate_stage_arrow` returns it.
PyObject* evaluate_stage(PyObject* table, const std::vector<std::string>& factors,
                         const std::optional<std::vector<std::string>>& names, uint64_t level,
                         SessionConfig config, bool release_gil);

// `_analyze_ic_batch_arrow` with its formulas compiled beforehand (`config`, whose aliases
// apply) and the lock released while it computes: its bound arguments up to `segments`.
PyObject* analyze_ic_batch_bound(Bound bound, SessionConfig config, bool release_gil);

// `_compile_plan`: the compiled plan object of the package's `Plan`.
extern const EntryPoint kCompilePlan;
// Adds the plan type to the module.
bool add_plan_type(PyObject* module);
// The carried-state functions of live streams (stream_entry.cpp).
bool add_stream_functions(PyObject* module);

extern const EntryPoint kComputeArrow;

extern const EntryPoint kComputeArrowAliased;

extern const EntryPoint kAnalyzeIcArrow;

// Several factors against one label over one intake, for the package's `analyze_ic`.
extern const EntryPoint kScreenArrow;
extern const EntryPoint kAnalyzeIcBatchArrow;

// Compile-time facts of formulas (fields, history, errors), for the package's checks.
extern const EntryPoint kInspectFormulas;
// The staged plan, for the package's chunked and cluster modes.
extern const EntryPoint kPlanStages;
extern const EntryPoint kEvaluateStageArrow;
extern const EntryPoint kCrossSectionByDate;

// User operators compiled by the package (python/vorel_factor/udf.py).
extern const EntryPoint kRegisterUserOperator;
extern const EntryPoint kUnregisterUserOperator;

// Test support: arms the engine's interrupt stop (core/interrupt_hook.h).
extern const EntryPoint kTestInterruptAt;

// Test support: what the last intake took in (session/table_intake.h).
extern const EntryPoint kTestLastIntake;

extern const EntryPoint kOperatorParameters;
extern const EntryPoint kGetOperators;

// The `utils` submodule.
extern const EntryPoint kTsNorm;

extern const EntryPoint kCsSortingWeights;

extern const EntryPoint kEventDrivenWeights;

extern const EntryPoint kDirectExposureWeights;

}  // namespace vorel::python
