/*
 * Evaluates formulas for every instrument of a session into columns covering all session rows,
 * then finishes any formula whose outermost node is a cross-section. compute_by_instrument
 * compiles and deduplicates the formulas and evaluates each instrument's slice in parallel. Where
 * a cross-section is outermost, only what lies below it is evaluated per instrument.
 * complete_cross_section then takes one value per instrument in each date group and passes them to
 * apply_cross_section. Worker threads reuse thread-local scratch, and ext thread caches are
 * cleared around each instrument.
 */
#include "analytics/analysis_compute.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/node/cross_section.h"
#include "core/node/eval.h"
#include "core/parallel.h"
#include "ext/registration.h"
#include "session/root_mode.h"

namespace vorel::analytics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kZscoreFloor = 1e-14;

}  // namespace

// The z-score treats a deviation below 1e-14 as degenerate, as nested cross-sections do.
void apply_cross_section(const RootMode& mode, std::span<double> values) {
  // Scale roots are handled wholly by cs::apply_root_scale; the z-score and other ops below never
  // see them.
  if (mode.kind == RootMode::Scale) {
    cs::apply_root_scale(mode.target, values);
    return;
  }
  if (mode.op == CsOp::Zscore) {
    // The size check comes first so sample_std never runs on fewer than two values; e.g. {3, 3}
    // gives sd 0 and both become NaN.
    const double sd = values.size() < 2 ? 0.0 : cs::sample_std(values);
    if (values.size() < 2 || sd < kZscoreFloor) {
      std::fill(values.begin(), values.end(), kNaN);
      return;
    }
    const double m = cs::mean(values);
    for (double& v : values) v = (v - m) / sd;
    return;
  }
  cs::apply_root(mode.op, values);
}

void apply_cross_section_present(const RootMode& mode, std::span<double> values,
                                 std::vector<double>& present) {
  // Gathers the non-NaN values, applies the statistic to them and scatters the results back in
  // order: {1, NaN, 3} becomes present {1, 3}, written back to positions 0 and 2 while position 1
  // stays NaN.
  present.clear();
  for (double v : values)
    if (!std::isnan(v)) present.push_back(v);
  // When every value is NaN, the statistic is not called on an empty span.
  if (!present.empty()) apply_cross_section(mode, present);
  for (size_t i = 0, j = 0; i < values.size(); ++i)
    values[i] = std::isnan(values[i]) ? kNaN : present[j++];
}

// Within a date group rows come instrument by instrument, so an instrument's rows at one
// date-time are adjacent.
void complete_cross_section(const Session& session, const RootMode& mode, DoubleColumn& column) {
  const BulkVector<int32_t>& keys = session.symbol_keys();
  parallel_for_each_index(session.date_group_count(), [&](size_t g) {
    const std::span<const size_t> rows = session.date_group(g);
    // Scratch is reused by every group a thread handles, so it is cleared before each group.
    thread_local std::vector<double> values;
    thread_local std::vector<size_t> run_ends;  // one past the last row of each instrument run
    thread_local std::vector<size_t> value_runs;
    values.clear();
    run_ends.clear();
    value_runs.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
      // Rows are skipped until the last one of a run of equal keys: keys A, A, B give run_ends {2,
      // 3}, with cells read from rows[1] and rows[2].
      if (i + 1 < rows.size() && keys[rows[i + 1]] == keys[rows[i]]) continue;
      run_ends.push_back(i + 1);
      const double cell = column[rows[i]];  // the instrument's last row at this date-time
      if (!std::isnan(cell)) {
        values.push_back(cell);
        // Records which run each kept value came from, so results can be matched back after NaN
        // cells were left out.
        value_runs.push_back(run_ends.size() - 1);
      }
    }
    if (!values.empty()) apply_cross_section(mode, values);
    size_t next_value = 0, begin = 0;
    for (size_t run = 0; run < run_ends.size(); ++run) {
      double cell = kNaN;
      // A run whose last cell was NaN gets NaN on all of its rows.
      if (next_value < value_runs.size() && value_runs[next_value] == run) cell = values[next_value++];
      for (size_t i = begin; i < run_ends[run]; ++i) column[rows[i]] = cell;
      begin = run_ends[run];
    }
  }, 16);
}

const DoubleColumn* ComputeResult::column(const std::string& name) const {
  for (size_t k = 0; k < names.size(); ++k)
    if (names[k] == name) return &columns[k];
  return nullptr;
}

std::string normalise_formula(const std::string& text) {
  if (text.find('$') == std::string::npos && text.find('(') == std::string::npos)
    return "$" + text;
  return text;
}

Result<ComputeResult> compute_by_instrument(Session& session,
                                            std::span<const std::string> formulas) {
  ComputeResult result;
  std::vector<std::shared_ptr<const CompiledExpr>> compiled;
  for (const std::string& text : formulas) {
    std::string name = normalise_formula(text);
    auto expr = session.compile_cached(name);
    if (!expr) return fail(std::move(expr.error()));
    // The same text twice gives the same column: evaluate it once.
    if (result.column(name) != nullptr) continue;
    result.names.push_back(std::move(name));
    compiled.push_back(std::move(*expr));
  }
  std::vector<RootMode> modes;
  for (const auto& expr : compiled) modes.push_back(root_mode(*expr));

  const size_t total = session.total_rows();
  // Columns are sized before the parallel loop, so each instrument writes only its own slice,
  // offsets[i] up to offsets[i + 1], and no resizing happens concurrently.
  result.columns.resize(compiled.size());
  for (DoubleColumn& column : result.columns) column.resize(total);

  const auto& instruments = session.instruments();
  const auto& offsets = session.offsets();
  CrossSectionCaches cs_caches;  // this call's nested cross-section caches, one per thread
  parallel_for_each_index(instruments.size(), [&](size_t i) {
    // Clears caches left on this thread by a previous instrument before this one's series is
    // evaluated.
    ext::clear_thread_caches();
    const FactorData& data = *instruments[i].data;
    const size_t begin = offsets[i], rows = offsets[i + 1] - begin;
    for (size_t k = 0; k < compiled.size(); ++k) {
      const std::span<double> out(result.columns[k].data() + begin, rows);
      auto written = modes[k].kind == RootMode::None
                         ? evaluate_root(*compiled[k], data, &session.workspace(), false,
                                         &cs_caches, out)
                         : evaluate_root_below_cross_section(*compiled[k], data,
                                                             &session.workspace(), false,
                                                             &cs_caches, out);
      // A failed evaluation leaves this instrument's slice all NaN rather than partly written.
      if (!written) std::fill(out.begin(), out.end(), kNaN);
    }
    // Cached indicator results hold this instrument's series: let them go with it.
    ext::clear_thread_caches();
  });

  // This must follow the parallel loop, because each date's cross-section needs every instrument's
  // values already written.
  for (size_t k = 0; k < compiled.size(); ++k)
    if (modes[k].kind != RootMode::None) complete_cross_section(session, modes[k], result.columns[k]);
  return result;
}

}  // namespace vorel::analytics
