/*
 * Sorts the row numbers by (dt, instrument, seq) and records where each date's run starts. It then
 * applies one cross-section rule to each date in parallel and writes every result back to its
 * original row. `cross_section_by_date` consumes the `DateRuns` that `rows_by_date` builds. The
 * per-date buffers are thread-local, so dates run on one thread reuse the same storage.
 */
#include "session/by_date.h"

#include <tbb/parallel_sort.h>

#include <cmath>
#include <numeric>

#include "core/node/cross_section.h"
#include "core/parallel.h"

namespace vorel {

DateRuns rows_by_date(std::span<const int64_t> dt, std::span<const int64_t> instrument,
                      std::span<const int64_t> seq) {
  const size_t n = dt.size();
  DateRuns runs;
  runs.order.resize(n);
  std::iota(runs.order.begin(), runs.order.end(), size_t{0});
  // `tbb::parallel_sort` is not stable, so the final row-number tie-break is what makes the order
  // the same on every run when all three keys are equal.
  tbb::parallel_sort(runs.order.begin(), runs.order.end(), [&](size_t a, size_t b) {
    if (dt[a] != dt[b]) return dt[a] < dt[b];
    if (instrument[a] != instrument[b]) return instrument[a] < instrument[b];
    if (seq[a] != seq[b]) return seq[a] < seq[b];
    return a < b;
  });
  const std::vector<size_t>& order = runs.order;
  for (size_t i = 0; i < n; ++i)
    if (i == 0 || dt[order[i]] != dt[order[i - 1]]) runs.starts.push_back(i);
  runs.starts.push_back(n);
  return runs;
}

DoubleColumn cross_section_by_date(std::span<const int64_t> dt,
                                   std::span<const int64_t> instrument,
                                   std::span<const int64_t> seq, std::span<const double> value,
                                   const ExprNode& node, bool nested) {
  const DateRuns runs = rows_by_date(dt, instrument, seq);
  const std::vector<size_t>& order = runs.order;
  const std::vector<size_t>& starts = runs.starts;
  DoubleColumn out(value.size());
  // There is one task per date. With no rows, starts is just [0], so there are no tasks and `out`
  // stays empty.
  parallel_for_each_index(starts.size() - 1, [&](size_t g) {
    // These buffers are reused by every date this thread handles. They are cleared here because
    // they still hold the previous date's rows.
    thread_local std::vector<double> values;
    thread_local std::vector<int64_t> owners;
    thread_local std::vector<size_t> where;
    values.clear();
    owners.clear();
    where.clear();
    for (size_t i = starts[g]; i < starts[g + 1]; ++i) {
      const size_t row = order[i];
      const double v = value[row];
      // Every row first takes its own value. Rows the root rules skip (NaN values) and dates with
      // nothing to pass keep it.
      out[row] = v;
      // The root rules see only the date's non-NaN values; the nested ones every row.
      if (!nested && std::isnan(v)) continue;
      values.push_back(v);
      owners.push_back(instrument[row]);
      where.push_back(row);
    }
    if (values.empty()) return;
    // `owners`, `values` and `where` are parallel: entry j is the same row in all three. The rules
    // rewrite `values` in place.
    if (nested) cs::apply_nested(node, owners, values);
    else if (node.kind == NodeKind::CSScale) cs::apply_root_scale(node.number, values);
    else cs::apply_root(static_cast<CsOp>(node.op), values);
    // Results go back to the rows they came from, through `where`, so `out` is in row order and
    // not sorted order.
    for (size_t j = 0; j < where.size(); ++j) out[where[j]] = values[j];
  }, 16);
  return out;
}

}  // namespace vorel
