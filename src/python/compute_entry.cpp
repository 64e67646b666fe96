// `_compute_arrow`: import, concatenation, intake, computation and export of one call.
#include <fmt/format.h>

#include "python/args.h"
#include "python/arrow_bridge.h"
#include "python/entries.h"
#include "python/entry_point.h"
#include "python/errors.h"
#include "python/interruptible.h"
#include "session/table_intake.h"
#include "session/session.h"

namespace vorel::python {

// A failed import has already set its Python error, so this returns empty without raising again. A
// table with no batches raises ValueError rather than concatenating nothing. Several batches are
// joined into one ChunkedBatch, and a failure to join is reported as RuntimeError with the message
// prefixed "concat: ".
std::optional<arrow::ChunkedBatch> import_batch(PyObject* table) {
  auto contents = import_table(table);
  if (!contents) return std::nullopt;
  if (contents->batches.empty()) {
    raise(PyExc_ValueError, "empty input");
    return std::nullopt;
  }
  auto batch = arrow::ChunkedBatch::concatenate(std::move(contents->batches));
  if (!batch) {
    raise(PyExc_RuntimeError, fmt::format("concat: {}", batch.error().message));
    return std::nullopt;
  }
  return std::move(*batch);
}

Result<Workspace> take_in(std::optional<arrow::ChunkedBatch>& batch, CallerQueue& caller,
                          const std::vector<std::string>* formulas, SessionConfig* config) {
  std::optional<FieldsRead> fields;
  // The field set is computed only when both the formulas and the config are given; otherwise
  // build_workspace receives null instead of a field set.
  if (formulas && config) fields = fields_read(*formulas, *config);
  // Fields read in place hold `input`; the batch is then kept until the call ends, its owner
  // (the caller) outliving the workspace.
  auto input = std::make_shared<const char>('\0');
  auto workspace = build_workspace(*batch, fields ? &*fields : nullptr, input);
  // A count of one means no field kept a copy of `input`, so nothing reads the batch's buffers.
  // The reset is posted to the caller rather than done here because run_posted runs it on the
  // calling thread with the GIL restored, where the Python-owned buffers may be let go.
  if (input.use_count() == 1) caller.post([&batch] { batch.reset(); });
  return workspace;
}

PyObject* compute_on_table(PyObject* table, SessionConfig config,
                           const std::function<Result<ResultBatch>(Session&)>& run,
                           bool release_gil, const std::vector<std::string>* formulas) {
  std::optional<arrow::ChunkedBatch> batch = import_batch(table);
  if (!batch) return nullptr;

  // The intake and the computation run off this thread (see run_interruptible).
  std::optional<Result<ResultBatch>> result;
  // `result` is emplaced on both normal paths of the lambda. If the work throws, run_interruptible
  // rethrows instead of returning, so `*result` is only read after `finished` is true.
  const bool finished = run_interruptible([&](CallerQueue& caller) {
    auto workspace = take_in(batch, caller, formulas, &config);
    if (!workspace) {
      result.emplace(std::unexpected(std::move(workspace.error())));
      return;
    }
    // `config` is moved only after take_in has used it to compile the formulas.
    Session session(std::move(*workspace), std::move(config));
    result.emplace(run(session));
  }, release_gil);
  // False means either the signal handler's exception or the MemoryError for a thread that could
  // not start is already set.
  if (!finished) return nullptr;
  if (!*result) return raise_factor_error(result->error());

  arrow::ExportBatch out;
  const TimeBuffer& dt = (*result)->dt;
  // The time column goes out as a view plus its buffer's owner, so the exported table keeps that
  // buffer alive.
  out.dt = {dt.owner(), std::span<const int64_t>(*dt)};
  out.dictionary = std::move((*result)->symbols);
  out.keys = arrow::ExportBuffer<int32_t>::share(std::move((*result)->symbol_keys));
  out.names = std::move((*result)->names);
  for (DoubleColumn& column : (*result)->columns)
    out.columns.push_back(arrow::ExportBuffer<double>::own(std::move(column)));
  return export_table(std::move(out));
}

namespace {

// Returns None when there is no problem, and an empty PyRef with a Python error set when building
// the symbol or the tuple fails. With `with_previous` the tuple is (symbol, dt, previous),
// otherwise (symbol, dt); the times go out as long long ("L").
PyRef order_problem(const std::optional<OrderProblem>& problem, bool with_previous) {
  if (!problem) return PyRef::borrow(Py_None);
  PyRef symbol = utf8_text(problem->symbol);
  if (!symbol) return {};
  if (with_previous)
    return PyRef::steal(Py_BuildValue("(OLL)", symbol.get(), static_cast<long long>(problem->dt),
                                      static_cast<long long>(problem->previous)));
  return PyRef::steal(Py_BuildValue("(OL)", symbol.get(), static_cast<long long>(problem->dt)));
}

// Builds every value before writing any key, and returns false with a Python error set at the
// first failure. Formulas that no instrument failed are skipped but keep their index: failures
// counted {0, 3, 0} give the single entry (1, 3, message).
bool fill_report(PyObject* report, const std::vector<FormulaFailures>& failures,
                 const Session::OrderCheck& order, size_t instruments) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return false;
  for (size_t k = 0; k < failures.size(); ++k) {
    if (failures[k].instruments == 0) continue;
    PyRef message = utf8_text(failures[k].first_message);
    if (!message) return false;
    PyRef entry = PyRef::steal(Py_BuildValue("(nnO)", static_cast<Py_ssize_t>(k),
                                             static_cast<Py_ssize_t>(failures[k].instruments),
                                             message.get()));
    if (!entry || PyList_Append(list.get(), entry.get()) < 0) return false;
  }
  PyRef unordered = order_problem(order.unordered, true);
  PyRef duplicate = order_problem(order.duplicate, false);
  PyRef count = PyRef::steal(PyLong_FromSize_t(instruments));
  return unordered && duplicate && count &&
         PyDict_SetItemString(report, "instruments", count.get()) == 0 &&
         PyDict_SetItemString(report, "failures", list.get()) == 0 &&
         PyDict_SetItemString(report, "unordered", unordered.get()) == 0 &&
         PyDict_SetItemString(report, "duplicate", duplicate.get()) == 0;
}

// `aliased`: the alias table comes third, after `factors`; the other parameters follow as in
// `_compute_arrow`.
PyObject* compute_arrow_body(Bound bound, bool aliased) {
  PyObject* table = bound[0];
  std::vector<std::string> factors;
  if (!to_string_list(bound[1], "factors", factors)) return nullptr;
  SessionConfig config;
  // Bound layout is table, factors, then [aliases,] factor_names, fill_na_value, output[, report];
  // `rest` points at factor_names in either layout.
  PyObject* const* rest = bound + 2;
  PyObject* report = nullptr;
  if (aliased) {
    // `aliases` is a required parameter, but None leaves config.aliases empty, which means no
    // templates.
    if (bound[2] != Py_None) {
      config.aliases.emplace();
      if (!to_string_pairs(bound[2], "aliases", *config.aliases)) return nullptr;
    }
    rest = bound + 3;
    // Index 6 exists only in the aliased layout, and is null when `report` is omitted.
    if (bound[6] != nullptr && bound[6] != Py_None) {
      if (!PyDict_Check(bound[6])) {
        argument_error("report", "expected a dict or None, got " + type_name(bound[6]));
        return nullptr;
      }
      report = bound[6];
    }
  }
  std::optional<std::vector<std::string>> names;
  // Null means the keyword was omitted; None is treated the same, leaving the default names.
  if (rest[0] != nullptr && rest[0] != Py_None) {
    names.emplace();
    if (!to_string_list(rest[0], "factor_names", *names)) return nullptr;
  }
  std::optional<double> fill_na;
  if (!to_optional_double(rest[1], "fill_na_value", fill_na)) return nullptr;
  std::string output = "pyarrow";
  // An omitted `output` keeps "pyarrow".
  if (rest[2] != nullptr && !to_string(rest[2], "output", output)) return nullptr;

  return compute_formulas(table, factors, names ? &*names : nullptr, fill_na, report, output,
                          std::move(config), false);
}

}  // namespace

PyObject* compute_formulas(PyObject* table, const std::vector<std::string>& factors,
                           const std::vector<std::string>* names, std::optional<double> fill_na,
                           PyObject* report, const std::string& output, SessionConfig config,
                           bool release_gil) {
  std::vector<FormulaFailures> failures;
  Session::OrderCheck order;
  size_t instruments = 0;
  // The report data is captured inside `run`, which runs off the calling thread, and only when a
  // report was asked for and the computation succeeded. The Python dict is filled afterwards,
  // here, on the calling thread.
  PyRef exported = PyRef::steal(
      compute_on_table(table, std::move(config), [&](Session& session) {
        auto result = session.compute(factors, names, fill_na);
        if (report != nullptr && result) {
          failures = std::move(result->failures);
          order = session.check_order();
          instruments = session.instruments().size();
        }
        return result;
      }, release_gil, &factors));
  if (!exported) return nullptr;
  if (report != nullptr && !fill_report(report, failures, order, instruments)) return nullptr;
  // Only "pandas" converts; any other `output` string returns the pyarrow table unchanged.
  if (output == "pandas") return PyObject_CallMethod(exported.get(), "to_pandas", nullptr);
  return exported.release();
}

// The parameter order must match the bound offsets read by compute_arrow_body with `aliased`
// false.
const EntryPoint kComputeArrow{
    "_compute_arrow",
    {{"table"}, {"factors"}, {"factor_names", "None"}, {"fill_na_value", "None"},
     {"output", "\"pyarrow\""}},
    "Compute factor expressions. Input/output are pyarrow.Table objects.\n"
    "\n"
    "The Python layer prepares the data (IO, validation, timestamp conversion); this native\n"
    "module performs the import, the concatenation of the batches, the grouping by instrument,\n"
    "the computation and the export of the result, in that order.",
    [](Bound bound) { return compute_arrow_body(bound, false); }};

// The parameter order must match the bound offsets read by compute_arrow_body with `aliased` true:
// aliases third and report seventh.
const EntryPoint kComputeArrowAliased{
    "_compute_arrow_aliased",
    {{"table"}, {"factors"}, {"aliases"}, {"factor_names", "None"}, {"fill_na_value", "None"},
     {"output", "\"pyarrow\""}, {"report", "None"}},
    "_compute_arrow with alias templates: `aliases` maps signatures such as \"Dev(x, n)\" to\n"
    "bodies such as \"x / Mean(x, n) - 1\", expanded in every formula before it is compiled\n"
    "(None: no templates).\n"
    "\n"
    "`report`, a dict, receives what the result alone does not say: \"instruments\", their\n"
    "count; \"failures\", a list of (column index, instruments failed, first error message)\n"
    "for each formula that failed for some instrument; \"unordered\", None or (symbol, dt ns,\n"
    "previous dt ns) for the first instrument with a row earlier than the row before;\n"
    "\"duplicate\", None or (symbol, dt ns) for the first instrument with two rows at one time.",
    [](Bound bound) { return compute_arrow_body(bound, true); }};

}  // namespace vorel::python
