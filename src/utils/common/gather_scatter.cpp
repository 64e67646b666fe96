#include "utils/common/gather_scatter.h"

#include <algorithm>

namespace vorel::utils {

UtilsResult<std::vector<DateRun>> date_runs(std::span<const int64_t> dt) {
  if (auto ok = check_row_count(dt.size()); !ok) return fail(ok.error());
  std::vector<DateRun> runs;
  if (dt.empty()) return runs;
  RowIndex start = 0;
  for (size_t i = 1; i < dt.size(); ++i) {
    if (dt[i] == dt[i - 1]) continue;
    if (dt[i] < dt[i - 1]) return fail(UtilsError::schema("dt must be sorted non-decreasing"));
    runs.push_back({start, static_cast<RowIndex>(i)});
    start = static_cast<RowIndex>(i);
  }
  runs.push_back({start, static_cast<RowIndex>(dt.size())});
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
