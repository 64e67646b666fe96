#include "utils/common/gather_scatter.h"

#include <algorithm>
#include <atomic>

#include "core/parallel.h"

namespace vorel::utils {

namespace {

// The first row after `start` whose dt differs from dt[start], if dt is sorted. Panels usually
// have dates of one length, so the previous date's length is tried first; otherwise a doubling
// search, then bisection. A date costs a read or two instead of one per row.
size_t run_end(std::span<const int64_t> dt, size_t start, size_t guess) {
  const int64_t value = dt[start];
  const size_t end = start + guess;
  if (guess > 0 && end <= dt.size() && dt[end - 1] == value &&
      (end == dt.size() || dt[end] != value))
    return end;
  size_t lo = start, step = 1;  // dt[lo] == value
  while (lo + step < dt.size() && dt[lo + step] == value) {
    lo += step;
    step *= 2;
  }
  size_t hi = std::min(lo + step, dt.size());  // dt[hi] != value, or the end
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (dt[mid] == value ? lo : hi) = mid;
  }
  return hi;
}

}  // namespace

UtilsResult<std::vector<DateRun>> date_runs(std::span<const int64_t> dt) {
  if (auto ok = check_row_count(dt.size()); !ok) return fail(ok.error());
  std::vector<DateRun> runs;
  if (dt.empty()) return runs;
  for (size_t start = 0; start < dt.size();) {
    const size_t end = run_end(dt, start, runs.empty() ? 0 : runs.back().size());
    runs.push_back({static_cast<RowIndex>(start), static_cast<RowIndex>(end)});
    start = end;
  }
  // The search trusts the order; every row is checked here, on the pool: each run holds one
  // value, and the values rise from run to run. Then dt is sorted and the runs are its dates.
  std::atomic<bool> sorted{true};
  parallel_for_each_index(runs.size(), [&](size_t r) {
    const DateRun run = runs[r];
    const int64_t value = dt[run.start];
    uint64_t differs = 0;
    for (size_t i = run.start; i < run.end; ++i)
      differs |= static_cast<uint64_t>(dt[i] ^ value);
    if (differs != 0 || (r > 0 && dt[run.start - 1] >= value))
      sorted.store(false, std::memory_order_relaxed);
  }, 16);
  if (!sorted.load()) return fail(UtilsError::schema("dt must be sorted non-decreasing"));
  return runs;
}

void gather(std::span<const double> column, std::span<const RowIndex> group,
            std::vector<double>& out) {
  out.resize(group.size());
  for (size_t j = 0; j < group.size(); ++j) out[j] = column[group[j]];
}

std::vector<double> scatter(size_t rows, std::vector<GroupResult> results) {
  std::vector<double> out(rows, 0.0);
  for (GroupResult& result : results) {
    const size_t n = std::min(result.rows.size(), result.values.size());
    for (size_t j = 0; j < n; ++j)
      if (result.rows[j] < rows) out[result.rows[j]] = result.values[j];
    // Each group's buffer goes as soon as it has been written.
    std::vector<double>().swap(result.values);
  }
  return out;
}

}  // namespace vorel::utils
