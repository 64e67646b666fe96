// `_screen_arrow`: many candidate factors analysed against one label over one intake, a batch
// at a time, each candidate's whole-period summary (or its error) returned column by column.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "analytics/screen.h"
#include "python/args.h"
#include "python/entries.h"
#include "python/entry_point.h"
#include "python/errors.h"
#include "python/interruptible.h"
#include "python/utils_bridge.h"
#include "session/session.h"

namespace vorel::python {

namespace {

using analytics::ScreenOutcome;

// What the call returns, one row per candidate, filled as its batch finishes and handed to
// pyarrow in place. The rank IC series go straight into one candidates x dates block, so a
// batch's series are let go as soon as it is done.
struct Columns {
  // Fills the figures and coverage of failed rows, and the rank IC cells that no series of the
  // right length has filled.
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  // Sizes every column by candidate; rank_ic stays empty unless it is kept. Each row is first set
  // from a default outcome, so a row holds defined values until planning or its batch overwrites
  // it.
  Columns(size_t candidates, size_t dates, bool keep_rank_ic)
      : dates(dates),
        error(candidates),
        coverage(candidates),
        observations(candidates),
        figures(analytics::kSummaryFigures, std::vector<double>(candidates)),
        rank_ic(keep_rank_ic ? candidates * dates : 0, kNaN) {
    for (size_t k = 0; k < candidates; ++k) set(k, ScreenOutcome{});
  }

  // Row k: NaN figures and no dates observed when the candidate failed; its series stays NaN
  // unless it has one value per date.
  void set(size_t k, ScreenOutcome&& outcome) {
    // ok is read before the error is moved out of the outcome.
    const bool ok = !outcome.error;
    error[k] = std::move(outcome.error);
    coverage[k] = ok ? outcome.coverage : kNaN;
    // Date counts, far below 2^63.
    observations[k] = ok ? static_cast<int64_t>(outcome.summary.observation_count) : 0;
    const auto named = analytics::summary_figures(outcome.summary);
    // Figure columns are indexed by their position in summary_figures; figures_batch takes the
    // column names from that same order.
    for (size_t f = 0; f < named.size(); ++f) figures[f][k] = ok ? named[f].second : kNaN;
    // For example, with 3 dates, candidate 2 writes elements 6 to 8. A series of the wrong length
    // leaves the row as it was, which is NaN if it was never filled.
    if (!rank_ic.empty() && outcome.rank_ic.size() == dates)
      std::copy(outcome.rank_ic.begin(), outcome.rank_ic.end(), rank_ic.begin() + k * dates);
  }

  size_t dates;
  std::vector<std::optional<std::string>> error;
  std::vector<double> coverage;
  std::vector<int64_t> observations;
  std::vector<std::vector<double>> figures;  // per figure of summary_figures
  std::vector<double> rank_ic;               // candidates x dates, when kept
};

// Steals value, so a null value (a failed creation whose error is already set) simply yields
// false. The dict takes its own reference, and owned drops ours.
bool put(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// Each slot is filled with PyList_SET_ITEM, which steals the item. If an item fails part way, the
// list is freed with its remaining slots still null, which a list's deallocation tolerates.
PyObject* error_list(const std::vector<std::optional<std::string>>& errors) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(errors.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < errors.size(); ++i) {
    PyObject* item = errors[i] ? utf8_text(*errors[i]).release() : Py_NewRef(Py_None);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// One row per candidate: coverage, observation_count, then the summary figures.
PyObject* figures_batch(Columns& columns) {
  using arrow::ExportBuffer;
  using arrow::ExportColumn;
  // The columns are moved out, so figures_batch can run only once per Columns.
  std::vector<ExportColumn> out;
  out.push_back(ExportColumn::float64("coverage", ExportBuffer<double>::own(
                                                      std::move(columns.coverage))));
  out.push_back(ExportColumn::int64("observation_count", ExportBuffer<int64_t>::own(
                                                             std::move(columns.observations))));
  // Only the names are used: a default summary gives them in the same order that set used for the
  // values.
  const auto names = analytics::summary_figures(analytics::IcRichSummaryResult{});
  for (size_t f = 0; f < names.size(); ++f)
    out.push_back(ExportColumn::float64(
        names[f].first, ExportBuffer<double>::own(std::move(columns.figures[f]))));
  return export_record_batch(std::move(out));
}

// The layout's dates are copied, not moved, because the screener still owns the layout. The first
// put that fails stops the rest through short-circuiting.
PyObject* result_dict(Columns& columns, const analytics::DateLayout& layout, bool keep_rank_ic) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  std::vector<arrow::ExportColumn> dates;
  dates.push_back(arrow::ExportColumn::timestamp_ns(
      "dt", arrow::ExportBuffer<int64_t>::own(std::vector<int64_t>(layout.dates))));
  if (!put(dict.get(), "error", error_list(columns.error)) ||
      !put(dict.get(), "figures", figures_batch(columns)) ||
      !put(dict.get(), "dates", export_record_batch(std::move(dates))) ||
      !put(dict.get(), "rank_ic",
           keep_rank_ic ? export_float64(std::move(columns.rank_ic)) : Py_NewRef(Py_None)))
    return nullptr;
  return dict.release();
}

// Parses the arguments, imports the table on this thread, then plans on a worker thread.
// Candidates that fail planning are recorded first; each batch then runs in its own interruptible
// call, progress is reported after each batch, and the columns are exported at the end.
PyObject* screen_body(Bound bound) {
  std::string label;
  std::vector<std::string> candidates;
  analytics::AnalysisSettings settings;
  // These local defaults apply when the matching argument is absent, that is, when bound holds
  // null for it.
  uint64_t groups = settings.groups, batch = 16, cache_bytes = 0;
  bool keep_rank_ic = false;
  if (!to_string(bound[1], "label", label) ||
      !to_string_list(bound[2], "candidates", candidates))
    return nullptr;
  if (bound[3] && !to_bool(bound[3], "dropna", settings.dropna)) return nullptr;
  if (bound[4] && !to_double(bound[4], "ann_factor", settings.ann_factor)) return nullptr;
  if (bound[5] && !to_double(bound[5], "winsor", settings.winsor)) return nullptr;
  if (bound[6] && !to_u64(bound[6], "groups", groups)) return nullptr;
  settings.groups = static_cast<size_t>(groups);
  SessionConfig config;
  if (bound[7] && bound[7] != Py_None) {
    config.aliases.emplace();
    if (!to_string_pairs(bound[7], "aliases", *config.aliases)) return nullptr;
  }
  if (bound[8] && !to_u64(bound[8], "batch", batch)) return nullptr;
  // A batch of 0 becomes 1.
  batch = std::max<uint64_t>(batch, 1);
  if (bound[9] && !to_bool(bound[9], "keep_rank_ic", keep_rank_ic)) return nullptr;
  // A progress of None is treated as absent; otherwise it must be callable, which is checked after
  // the other arguments have been read.
  PyObject* progress = bound[10] && bound[10] != Py_None ? bound[10] : nullptr;
  if (bound[11] && !to_u64(bound[11], "cache_bytes", cache_bytes)) return nullptr;
  if (progress && !PyCallable_Check(progress))
    return argument_error("progress", "expected a callable or None"), nullptr;

  std::optional<arrow::ChunkedBatch> table = import_batch(bound[0]);
  if (!table) return nullptr;
  // Declared outside the worker so that they outlive it. The screener's Result records an intake
  // failure, which is raised on this thread once the worker has finished.
  std::optional<Session> session;
  std::optional<Result<analytics::Screener>> screener;
  std::vector<std::optional<std::string>> errors;
  if (!run_interruptible([&](CallerQueue& caller) {
        // Only the fields the label and the candidates read are taken in; compiling them
        // here fills the cache the session's compiles then read.
        std::vector<std::string> formulas{analytics::normalise_formula(label)};
        for (const std::string& text : candidates)
          formulas.push_back(analytics::normalise_formula(text));
        // A failed intake is stored as the screener's error, so it is raised below as a factor
        // error rather than thrown.
        auto workspace = take_in(table, caller, &formulas, &config);
        if (!workspace) {
          screener.emplace(std::unexpected(std::move(workspace.error())));
          return;
        }
        session.emplace(std::move(*workspace), std::move(config));
        screener.emplace(analytics::Screener::make(*session, analytics::normalise_formula(label),
                                                   settings, keep_rank_ic));
        // errors has one entry per candidate, read by position below; it is filled only when the
        // screener was made.
        if (*screener) errors = (*screener)->plan(candidates, batch, cache_bytes);
      }, true))
    return nullptr;
  if (!*screener) return raise_factor_error(screener->error());
  analytics::Screener& screen = **screener;

  // The layout's date count sets the width of the rank IC block.
  Columns columns(candidates.size(), screen.layout().date_count(), keep_rank_ic);
  size_t done = 0;
  // Candidates that failed planning count as done before any batch runs. For example, if 2 of 10
  // fail planning and the first batch returns 4 outcomes, progress first receives 6.
  for (size_t k = 0; k < candidates.size(); ++k)
    if (errors[k]) {
      ScreenOutcome failed;
      failed.error = std::move(errors[k]);
      columns.set(k, std::move(failed));
      ++done;
    }
  for (size_t b = 0; b < screen.batch_count(); ++b) {
    std::vector<std::pair<size_t, ScreenOutcome>> ran;
    // Each batch is interruptible on its own: Ctrl-C stops the call between or within batches.
    if (!run_interruptible([&](CallerQueue&) { ran = screen.run_batch(b); }, true))
      return nullptr;
    done += ran.size();
    for (auto& [k, outcome] : ran) columns.set(k, std::move(outcome));
    if (progress) {
      PyRef count = PyRef::steal(PyLong_FromSize_t(done));
      if (!count) return nullptr;
      // The callback's return value is dropped; an exception it raises ends the whole call.
      PyRef ignored = PyRef::steal(PyObject_CallOneArg(progress, count.get()));
      if (!ignored) return nullptr;
    }
  }
  // Moves the columns' vectors into the returned arrays.
  return result_dict(columns, screen.layout(), keep_rank_ic);
}

}  // namespace

// The default texts listed here match the local defaults that screen_body uses when an argument is
// absent.
const EntryPoint kScreenArrow{
    "_screen_arrow",
    {{"table"}, {"label"}, {"candidates"}, {"dropna", "False"}, {"ann_factor", "252.0"},
     {"winsor", "0.0"}, {"groups", "5"}, {"aliases", "None"}, {"batch", "16"},
     {"keep_rank_ic", "False"}, {"progress", "None"}, {"cache_bytes", "0"}},
    "Screens candidate formulas against a label over one intake: the label and the date layout\n"
    "made once, the candidates evaluated `batch` at a time (equal sub-expressions once per\n"
    "batch; those later batches read kept within cache_bytes). Returns a dict: `error`, a list\n"
    "with per candidate None or its message; `figures`, a pyarrow.RecordBatch with one row per\n"
    "candidate (coverage, observation_count, then the whole-period figures of the IC analysis;\n"
    "NaN and 0 for a failed one); `dates`, a pyarrow.RecordBatch of the layout's dates (dt as\n"
    "timestamp[ns]); `rank_ic`, None, or with keep_rank_ic a Float64 pyarrow.Array of\n"
    "candidates x dates: per candidate, its rank IC per date. progress: called with the number\n"
    "of candidates done after every batch.",
    screen_body};

}  // namespace vorel::python
