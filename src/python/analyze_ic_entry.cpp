// `_analyze_ic_arrow`: a factor's per-date IC analysis against a label, returned as nested
// Python dicts.
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <span>

#include "analytics/analysis_compute.h"
#include "analytics/ic_analysis.h"
#include "analytics/summary.h"
#include "core/interrupt_hook.h"
#include "python/args.h"
#include "python/entries.h"
#include "python/entry_point.h"
#include "python/errors.h"
#include "python/interruptible.h"
#include "python/utils_bridge.h"
#include "session/session.h"

namespace vorel::python {

namespace {

using analytics::AnalysisSettings;
using analytics::IcAnalysis;
using analytics::IcRichSummaryResult;

// An empty footprint never passes. When sysconf cannot report the machine's memory (non-positive
// page count or page size), the only requirement is that the footprint is known.
bool physical_memory_allows(uint64_t groups, uint64_t dates, uint64_t summaries) {
  const auto need = analytics::analysis_footprint(groups, dates, summaries);
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return need.has_value();
  // Physical memory is the page count times the page size. For example, 4,000,000 pages of 4096
  // bytes gives about 16.4e9 bytes, and the footprint must not exceed that.
  return need && *need <= static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

// Adds `value` (a new reference, may be null) under `key`; false with an error set on failure.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // The value is owned from the first line, so its reference is dropped even when the insertion
  // fails. PyDict_SetItemString takes its own reference. A null value fails at once, leaving the
  // error of whatever call produced it.
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

template <class Get>
PyObject* float_list(size_t n, Get get) {
  // If a float cannot be made, returning drops the list. Its unfilled slots are still null, which
  // list deallocation tolerates.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyObject* item = PyFloat_FromDouble(get(i));
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the new float's reference and is used only on the fresh list's
    // empty slots.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Keys go in this order: dt, ic, rank_ic, cross_section_count, benchmark, then one qret_g column
// per group, then q_long_short.
PyObject* atomic_dict(const analytics::PerDateTable& t) {
  const size_t n = t.size();
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef dates = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  PyRef counts = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!dates || !counts) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    // Each date is held as nanoseconds since the epoch and goes out as date text, not as a
    // timestamp.
    const std::string text = DateTime::from_unix_nanos(t.dates[i]).format_date();
    PyObject* date = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    PyObject* count = PyLong_FromUnsignedLongLong(t.count[i]);
    // Neither object has been placed in a list yet, so both are released here. Py_XDECREF skips
    // whichever is null.
    if (date == nullptr || count == nullptr) {
      Py_XDECREF(date);
      Py_XDECREF(count);
      return nullptr;
    }
    PyList_SET_ITEM(dates.get(), static_cast<Py_ssize_t>(i), date);
    PyList_SET_ITEM(counts.get(), static_cast<Py_ssize_t>(i), count);
  }
  auto column = [](const std::vector<double>& v) {
    return float_list(v.size(), [&](size_t i) { return v[i]; });
  };
  // The chain stops at the first failing put. A released list is owned by put from then on, so it
  // is dropped there even on failure.
  if (!put(dict.get(), "dt", dates.release()) || !put(dict.get(), "ic", column(t.ic)) ||
      !put(dict.get(), "rank_ic", column(t.rank_ic)) ||
      !put(dict.get(), "cross_section_count", counts.release()) ||
      !put(dict.get(), "benchmark", column(t.benchmark)))
    return nullptr;
  // There is one list per group. For example, groups = 5 gives qret_g0 to qret_g4, and entry i of
  // qret_gg is group_return(i, g).
  for (size_t g = 0; g < t.groups; ++g) {
    const std::string key = fmt::format("qret_g{}", g);
    if (!put(dict.get(), key.c_str(),
             float_list(n, [&](size_t i) { return t.group_return(i, g); })))
      return nullptr;
  }
  if (!put(dict.get(), "q_long_short", column(t.q_long_short))) return nullptr;
  return dict.release();
}

PyObject* summary_dict(const IcRichSummaryResult& s) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  auto text = [](const std::string& v) {
    // Decoding with "replace" turns bytes that are not valid UTF-8 into replacement characters
    // instead of raising.
    return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
  };
  // The figures from summary_figures follow the five fixed keys, in the order summary_figures
  // gives them.
  const auto floats = analytics::summary_figures(s);
  if (!put(dict.get(), "segment", text(s.segment)) ||
      !put(dict.get(), "start_date", text(s.start_date)) ||
      !put(dict.get(), "end_date", text(s.end_date)) ||
      !put(dict.get(), "observation_count", PyLong_FromUnsignedLongLong(s.observation_count)) ||
      !put(dict.get(), "cross_section_count", PyLong_FromUnsignedLongLong(s.cross_section_count)))
    return nullptr;
  for (const auto& [key, value] : floats)
    if (!put(dict.get(), key, PyFloat_FromDouble(value))) return nullptr;
  // One qaggret key follows per aggregate group return, numbered from 0.
  for (size_t g = 0; g < s.group_aggregate_returns.size(); ++g) {
    const std::string key = fmt::format("qaggret_g{}", g);
    if (!put(dict.get(), key.c_str(), PyFloat_FromDouble(s.group_aggregate_returns[g])))
      return nullptr;
  }
  return dict.release();
}

// A segment's bound: None gives no bound; a str is parsed (an unparseable text gives no bound).
bool segment_bound(PyObject* item, std::optional<DateTime>& out) {
  // Clearing first means that None, a missing item or any failure leaves the bound empty.
  out.reset();
  if (item == nullptr || item == Py_None) return true;
  if (!PyUnicode_Check(item)) {
    raise(PyExc_TypeError,
          fmt::format("'{}' object cannot be converted to 'PyString'", type_name(item)));
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(item, &size);
  if (data == nullptr) return false;
  // Whatever parse_bound yields is stored. This function still returns true when the text gives no
  // bound.
  out = analytics::parse_bound(std::string_view(data, static_cast<size_t>(size)));
  return true;
}

// Appends one summary per entry of `segments`, in the dict's order.
bool append_segments(PyObject* segments, const IcAnalysis& analysis, double ann_factor,
                     PyObject* summaries) {
  // A snapshot of the items: reading a value may run Python code that changes the dict.
  PyRef items = PyRef::steal(PyDict_Items(segments));
  if (!items) return false;
  // PyDict_Items returns a list of (key, value) pairs, so the unchecked GET macros below are used
  // on objects of known type.
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    if (!PyUnicode_Check(key)) {
      raise(PyExc_TypeError,
            fmt::format("'{}' object cannot be converted to 'PyString'", type_name(key)));
      return false;
    }
    // A str is a sequence too, so it is rejected before the general check. Otherwise "ab" would be
    // read as two bounds.
    if (PyUnicode_Check(value)) {
      raise(PyExc_TypeError, "a `str` cannot be extracted into a list of bounds");
      return false;
    }
    if (!PySequence_Check(value)) {
      raise(PyExc_TypeError,
            fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(value)));
      return false;
    }
    const Py_ssize_t length = PySequence_Size(value);
    if (length < 0) return false;
    std::optional<DateTime> bounds[2];
    // Only the first two items are read, as start then end. A one-item sequence such as
    // ["2020-01-01"] gives a start and no end, and further items are ignored.
    for (Py_ssize_t b = 0; b < 2 && b < length; ++b) {
      PyRef bound = PyRef::steal(PySequence_GetItem(value, b));
      if (!bound || !segment_bound(bound.get(), bounds[b])) return false;
    }
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(key, &size);
    if (name == nullptr) return false;
    // Each entry gives one summary under its key's name. Bounds left empty leave that side of the
    // segment open.
    const IcRichSummaryResult summary = analytics::summarise(
        analysis, std::string(name, static_cast<size_t>(size)), bounds[0], bounds[1], ann_factor);
    PyRef dict = PyRef::steal(summary_dict(summary));
    // PyList_Append takes its own reference; the local one is dropped when dict goes out of scope.
    if (!dict || PyList_Append(summaries, dict.get()) < 0) return false;
  }
  return true;
}

// The per-date analysis of one factor, after a check that its result fits in memory. Empty
// with a Python error set on failure.
// What an analysis reads, made off the calling thread (interruptible, see run_interruptible): a
// session over the table's fields that `texts` read (compiled under the names the analysis
// compiles them by), `texts` evaluated per instrument, and the date layout.
struct Prepared {
  // The session is set once the intake succeeds. The layout is set only when computing also
  // succeeds, so each later field implies the earlier ones.
  std::optional<Session> session;
  std::optional<analytics::ComputeResult> computed;
  std::optional<analytics::DateLayout> layout;
};

// False with a Python error set when the table cannot be taken in, the call is interrupted or
// an evaluation fails.
bool prepare(PyObject* table, std::span<const std::string> texts, SessionConfig config,
             bool release_gil, Prepared& out) {
  // The table is imported on the calling thread, before any work moves off it.
  std::optional<arrow::ChunkedBatch> batch = import_batch(table);
  if (!batch) return false;
  std::optional<Result<analytics::ComputeResult>> computed;
  if (!run_interruptible([&](CallerQueue& caller) {
        std::vector<std::string> formulas;
        // The intake receives the normalised formulas, while compute_by_instrument is given the
        // texts as written.
        for (const std::string& text : texts) formulas.push_back(analytics::normalise_formula(text));
        auto workspace = take_in(batch, caller, &formulas, &config);
        if (!workspace) {
          // A failed intake is stored in computed like a failed evaluation, so the single check
          // after the worker reports both. The session stays empty in that case.
          computed.emplace(std::unexpected(std::move(workspace.error())));
          return;
        }
        // The config is moved into the session here, so it is consumed by this call.
        out.session.emplace(std::move(*workspace), std::move(config));
        computed.emplace(analytics::compute_by_instrument(*out.session, texts));
        // One layout serves every factor.
        if (*computed) out.layout.emplace(analytics::DateLayout::build(*out.session, true));
      }, release_gil))
    return false;
  // Once run_interruptible has returned true, the worker has set computed on each path, so it is
  // dereferenced without a check.
  if (!*computed) {
    raise_factor_error(computed->error());
    return false;
  }
  out.computed.emplace(std::move(**computed));
  return true;
}

std::optional<IcAnalysis> analyse(const Session& session, const analytics::DateLayout& layout,
                                  const analytics::ComputeResult& computed,
                                  const std::string& factor, const std::string& label,
                                  const AnalysisSettings& settings, uint64_t summaries) {
  // With no instruments the memory check is skipped. It uses effective_groups(), while the message
  // names the groups setting as given.
  if (!session.instruments().empty() &&
      !physical_memory_allows(settings.effective_groups(), layout.date_count(), summaries)) {
    raise(PyExc_MemoryError,
          fmt::format("groups={} needs more memory than this machine has for {} dates",
                      settings.groups, layout.date_count()));
    return std::nullopt;
  }
  // Off this thread as well, so that Ctrl-C reaches the analysis too.
  std::optional<Result<IcAnalysis>> analysis;
  if (!run_interruptible([&](CallerQueue&) {
        // The interrupt hook is called with the Analysis phase before the analysis itself starts.
        interrupt_hook(InterruptPhase::Analysis);
        // The factor and label are normalised the same way as the formulas of the intake in
        // prepare.
        analysis.emplace(analytics::analyse_by_date(session, layout, computed,
                                                    analytics::normalise_formula(factor),
                                                    analytics::normalise_formula(label), settings));
      }))
    return std::nullopt;
  if (!*analysis) {
    raise_factor_error(analysis->error());
    return std::nullopt;
  }
  return std::move(**analysis);
}

// [total, then what `add_segments(list)` appends].
template <class AddSegments>
PyObject* summary_list(const IcAnalysis& analysis, double ann_factor, AddSegments add_segments) {
  PyRef summaries = PyRef::steal(PyList_New(0));
  if (!summaries) return nullptr;
  // The total summary comes first, named "total_summary", with both bounds open so that it spans
  // every date.
  PyRef total = PyRef::steal(summary_dict(
      analytics::summarise(analysis, "total_summary", std::nullopt, std::nullopt, ann_factor)));
  if (!total || PyList_Append(summaries.get(), total.get()) < 0) return nullptr;
  // When add_segments fails it leaves an error set, and the half-built list is dropped.
  if (!add_segments(summaries.get())) return nullptr;
  return summaries.release();
}

// {"atomic": ..., "summaries": summary_list(...)}.
template <class AddSegments>
PyObject* result_dict(const IcAnalysis& analysis, double ann_factor, AddSegments add_segments) {
  PyRef atomic = PyRef::steal(atomic_dict(analysis.table));
  if (!atomic) return nullptr;
  // The summaries list is built only after the atomic dict exists. Any failure below drops
  // whichever objects are still held.
  PyRef summaries = PyRef::steal(summary_list(analysis, ann_factor, add_segments));
  PyRef result = PyRef::steal(PyDict_New());
  if (!summaries || !result || !put(result.get(), "atomic", atomic.release()) ||
      !put(result.get(), "summaries", summaries.release()))
    return nullptr;
  return result.release();
}

// The bound positions follow kAnalyzeIcArrow's parameter list, from 0 (table) to 12 (segments). A
// null entry is an argument that was not given, and it keeps the AnalysisSettings default.
PyObject* analyze_ic_body(Bound bound) {
  PyObject* table = bound[0];
  std::string factor, label, norm = "none";
  AnalysisSettings settings;
  if (!to_string(bound[1], "factor", factor) || !to_string(bound[2], "label", label)) return nullptr;
  if (bound[3] && !to_bool_accepting_numpy(bound[3], "dropna", settings.dropna)) return nullptr;
  if (bound[4] && !to_double(bound[4], "ann_factor", settings.ann_factor)) return nullptr;
  if (bound[5] && !to_bool_accepting_numpy(bound[5], "by_date", settings.by_date)) return nullptr;
  if (bound[6] && !to_size_keeping_overflow(bound[6], "workers", settings.workers)) return nullptr;
  if (bound[7] && !to_double(bound[7], "winsor", settings.winsor)) return nullptr;
  if (bound[8] && !to_bool_accepting_numpy(bound[8], "cs_zscore", settings.cs_zscore))
    return nullptr;
  if (bound[9] && !to_string(bound[9], "norm", norm)) return nullptr;
  if (bound[10] && !to_double(bound[10], "norm_q", settings.norm_q)) return nullptr;
  if (bound[11] && !to_size_keeping_overflow(bound[11], "groups", settings.groups)) return nullptr;
  // Both None and an absent argument mean no segments.
  PyObject* segments = bound[12] == Py_None ? nullptr : bound[12];
  if (segments && !PyDict_Check(segments)) return cannot_convert("segments", segments, "PyDict"), nullptr;
  // Only the exact texts "standard" and "robust" select a normalisation. Any other text,
  // "Standard" included, gives Norm::None.
  settings.norm = norm == "standard" ? analytics::Norm::Standard
                  : norm == "robust" ? analytics::Norm::Robust
                                     : analytics::Norm::None;

  const std::string texts[] = {factor, label};
  Prepared prepared;
  // The single-factor path uses a default SessionConfig and keeps the GIL.
  if (!prepare(table, texts, SessionConfig{}, false, prepared)) return nullptr;
  Session& session = *prepared.session;
  // These point into the optionals that a successful prepare has filled.
  const analytics::DateLayout* layout = &*prepared.layout;
  const analytics::ComputeResult* computed = &*prepared.computed;

  // The summary count is the total plus one per segment entry, so a two-entry dict gives 3. It
  // feeds the memory check.
  const uint64_t summaries = 1 + (segments ? static_cast<uint64_t>(PyDict_Size(segments)) : 0);
  auto analysis = analyse(session, *layout, *computed, factor, label, settings, summaries);
  if (!analysis) return nullptr;
  // Segments are appended only when a dict was given. Otherwise the list holds just the total
  // summary.
  PyRef result = PyRef::steal(result_dict(*analysis, settings.ann_factor, [&](PyObject* list) {
    return !segments || append_segments(segments, *analysis, settings.ann_factor, list);
  }));
  return result.release();
}

// A bound in nanoseconds since the epoch, or None.
bool nanos_bound(PyObject* item, std::optional<DateTime>& out) {
  out.reset();
  if (item == Py_None) return true;
  // A return of -1 is also a valid value, so only a set error marks failure. A value that is not
  // an integer or does not fit a long long leaves an error set.
  const long long ns = PyLong_AsLongLong(item);
  if (ns == -1 && PyErr_Occurred()) return false;
  out = DateTime::from_unix_nanos(ns);
  return true;
}

struct NamedSegment {
  std::string name;
  std::optional<DateTime> start, end;
};

bool to_segments(PyObject* object, std::vector<NamedSegment>& out) {
  if (object == nullptr || object == Py_None) return true;
  // PySequence_Fast accepts any sequence, raising TypeError with this message for other objects.
  // Items are appended to out, which is not cleared first.
  PyRef items = PyRef::steal(PySequence_Fast(object, "argument 'segments': expected a list"));
  if (!items) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // Every item must be a tuple of exactly three members: name, start in nanoseconds or None, and
    // end in nanoseconds or None.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3)
      return argument_error("segments", "expected (name, start_ns, end_ns) tuples");
    NamedSegment segment;
    if (!to_string(PyTuple_GET_ITEM(item, 0), "segments", segment.name) ||
        !nanos_bound(PyTuple_GET_ITEM(item, 1), segment.start) ||
        !nanos_bound(PyTuple_GET_ITEM(item, 2), segment.end))
      return false;
    out.push_back(std::move(segment));
  }
  return true;
}

using Shared = std::shared_ptr<const IcAnalysis>;

// A column of the analysis, exported in place: the batch keeps the analysis alive.
template <class T>
arrow::ExportBuffer<T> view(const Shared& owner, std::span<const T> values) {
  return {owner, values};
}

// Counts stay far below 2^63, so their bits read as Int64 are the same numbers.
arrow::ExportBuffer<int64_t> counts_view(const Shared& owner, const std::vector<uint64_t>& v) {
  // The reinterpretation keeps the bits. A value of 2^63 or more would read back as negative.
  return view(owner, std::span(reinterpret_cast<const int64_t*>(v.data()), v.size()));
}

// The per-date table as a record batch, its columns those of `_analyze_ic_arrow`'s "atomic"
// in the same order (dt as Timestamp(ns) rather than text), then usable_pairs: per date, the
// pairs with both values present (cross_section_count counts the others too when dropna is
// off; the tear sheet shows both).
PyObject* per_date_batch(const Shared& analysis) {
  const analytics::PerDateTable& t = analysis->table;
  using Column = arrow::ExportColumn;
  std::vector<Column> columns;
  // Dates leave as int64 nanoseconds typed Timestamp(ns), viewed in place.
  columns.push_back(Column::timestamp_ns("dt", view<int64_t>(analysis, t.dates)));
  columns.push_back(Column::float64("ic", view<double>(analysis, t.ic)));
  columns.push_back(Column::float64("rank_ic", view<double>(analysis, t.rank_ic)));
  columns.push_back(Column::int64("cross_section_count", counts_view(analysis, t.count)));
  columns.push_back(Column::float64("benchmark", view<double>(analysis, t.benchmark)));
  // The table keeps the groups of a date together; a column per group needs them apart.
  for (size_t g = 0; g < t.groups; ++g) {
    // Group columns are gathered into new vectors that the export buffers own, instead of viewing
    // the analysis.
    std::vector<double> column(t.size());
    for (size_t i = 0; i < t.size(); ++i) column[i] = t.group_return(i, g);
    columns.push_back(Column::float64(fmt::format("qret_g{}", g),
                                      arrow::ExportBuffer<double>::own(std::move(column))));
  }
  columns.push_back(Column::float64("q_long_short", view<double>(analysis, t.q_long_short)));
  columns.push_back(Column::int64("usable_pairs", counts_view(analysis, t.usable)));
  return export_record_batch(std::move(columns));
}

// The rank correlation of each pair of consecutive dates, dated by the later one: the tear
// sheet plots what factor_rank_autocorr averages.
PyObject* rank_autocorr_batch(const Shared& analysis) {
  const analytics::PairDates& links = analysis->pairs;
  // Each correlation is dated by the later date of its pair, so the first link date is dropped.
  // For example, link dates d0, d1, d2 give dt d1, d2. With fewer than two dates the column is
  // empty.
  const std::span<const int64_t> dates =
      links.link_dates.size() < 2 ? std::span<const int64_t>()
                                  : std::span(links.link_dates).subspan(1);
  std::vector<arrow::ExportColumn> columns;
  columns.push_back(arrow::ExportColumn::timestamp_ns("dt", view(analysis, dates)));
  columns.push_back(arrow::ExportColumn::float64(
      "rank_autocorr", view<double>(analysis, links.rank_autocorr)));
  return export_record_batch(std::move(columns));
}

// Several factors against one label over one intake: the label is evaluated once.
PyObject* analyze_ic_batch_body(Bound bound, std::optional<SessionConfig> preset,
                                bool release_gil) {
  std::vector<std::string> factors;
  std::string label;
  AnalysisSettings settings;
  std::vector<NamedSegment> segments;
  // The bound positions follow kAnalyzeIcBatchArrow's parameter list, from 0 (table) to 8
  // (aliases).
  if (!to_string_list(bound[1], "factors", factors) || !to_string(bound[2], "label", label))
    return nullptr;
  if (bound[3] && !to_bool_accepting_numpy(bound[3], "dropna", settings.dropna)) return nullptr;
  if (bound[4] && !to_double(bound[4], "ann_factor", settings.ann_factor)) return nullptr;
  if (bound[5] && !to_double(bound[5], "winsor", settings.winsor)) return nullptr;
  if (bound[6] && !to_size_keeping_overflow(bound[6], "groups", settings.groups)) return nullptr;
  if (!to_segments(bound[7], segments)) return nullptr;
  // A preset config is used as is, and then the aliases argument is never read.
  SessionConfig config = preset ? std::move(*preset) : SessionConfig{};
  if (!preset && bound[8] && bound[8] != Py_None) {
    config.aliases.emplace();
    if (!to_string_pairs(bound[8], "aliases", *config.aliases)) return nullptr;
  }

  // The label comes first, and each factor follows it in the same intake, so the label is
  // evaluated only once.
  std::vector<std::string> texts{label};
  texts.insert(texts.end(), factors.begin(), factors.end());
  Prepared prepared;
  if (!prepare(bound[0], texts, std::move(config), release_gil, prepared)) return nullptr;
  Session& session = *prepared.session;
  const analytics::DateLayout* layout = &*prepared.layout;
  const analytics::ComputeResult* computed = &*prepared.computed;

  PyRef results = PyRef::steal(PyList_New(0));
  if (!results) return nullptr;
  for (const std::string& factor : factors) {
    // Each factor is analysed on its own, with its own memory check sized for the total plus every
    // segment.
    auto analysis =
        analyse(session, *layout, *computed, factor, label, settings, 1 + segments.size());
    if (!analysis) return nullptr;
    // The analysis is shared so that the exported batches can keep it alive after this iteration
    // ends.
    const Shared shared = std::make_shared<const IcAnalysis>(std::move(*analysis));
    // Segment summaries follow the total in the list's order, each over its own nanosecond bounds.
    PyRef summaries = PyRef::steal(summary_list(*shared, settings.ann_factor, [&](PyObject* list) {
      for (const NamedSegment& segment : segments) {
        PyRef summary = PyRef::steal(summary_dict(analytics::summarise(
            *shared, segment.name, segment.start, segment.end, settings.ann_factor)));
        if (!summary || PyList_Append(list, summary.get()) < 0) return false;
      }
      return true;
    }));
    if (!summaries) return nullptr;
    PyRef per_date = PyRef::steal(per_date_batch(shared));
    if (!per_date) return nullptr;
    PyRef autocorr = PyRef::steal(rank_autocorr_batch(shared));
    if (!autocorr) return nullptr;
    // PyTuple_Pack takes its own references to the three objects, so the local references are
    // released as usual.
    PyRef entry = PyRef::steal(PyTuple_Pack(3, summaries.get(), per_date.get(), autocorr.get()));
    if (!entry || PyList_Append(results.get(), entry.get()) < 0) return nullptr;
  }
  return results.release();
}

}  // namespace

// Each parameter position matches a bound index in analyze_ic_body. A default text is given for
// every parameter except the first three.
const EntryPoint kAnalyzeIcArrow{
    "_analyze_ic_arrow",
    {{"table"}, {"factor"}, {"label"}, {"dropna", "False"}, {"ann_factor", "252.0"},
     {"by_date", "True"}, {"workers", "0"}, {"winsor", "0.0"}, {"cs_zscore", "False"},
     {"norm", "\"none\""}, {"norm_q", "0.05"}, {"groups", "5"}, {"segments", "None"}},
    "Analyze IC. Input is a pyarrow.Table, returns structured Python dict.\n"
    "\n"
    "Returns {\"atomic\": {...}, \"summaries\": [{...}, ...]} where:\n"
    "- atomic: per-date arrays (dt, ic, rank_ic, etc.)\n"
    "- summaries: list of IcRichSummaryResult dicts (total_summary + user segments)",
    analyze_ic_body};

// The parameter order sets the bound indices read in analyze_ic_batch_body.
const EntryPoint kAnalyzeIcBatchArrow{
    "_analyze_ic_batch_arrow",
    {{"table"}, {"factors"}, {"label"}, {"dropna", "False"}, {"ann_factor", "252.0"},
     {"winsor", "0.0"}, {"groups", "5"}, {"segments", "None"}, {"aliases", "None"}},
    "The IC analysis of several factors against one label over one intake. segments: a list of\n"
    "(name, start, end) with bounds in nanoseconds since the epoch or None. aliases: alias\n"
    "templates (signature to body) expanded in the factors and the label. Returns a list of\n"
    "(summaries, per_date, rank_autocorr) per factor: the summaries as _analyze_ic_arrow gives\n"
    "them; per_date a pyarrow.RecordBatch with the columns of its \"atomic\" (dt as\n"
    "timestamp[ns]) and usable_pairs (per date, the pairs with both values present);\n"
    "rank_autocorr a pyarrow.RecordBatch (dt, rank_autocorr): the factor's rank correlation\n"
    "between each two consecutive dates, dated by the later one.",
    [](Bound bound) { return analyze_ic_batch_body(bound, std::nullopt, false); }};

// The caller always supplies a config here, so any aliases argument in bound is ignored.
PyObject* analyze_ic_batch_bound(Bound bound, SessionConfig config, bool release_gil) {
  return analyze_ic_batch_body(bound, std::move(config), release_gil);
}

}  // namespace vorel::python
