/*
 * Copies one group's values out of a column, and writes per-group results back into a full-length,
 * zero-filled column.
 */
#include "utils/common/gather_scatter.h"

#include <algorithm>

namespace vorel::utils {

void gather(std::span<const double> column, std::span<const RowIndex> group,
            std::vector<double>& out) {
  out.resize(group.size());
  for (size_t j = 0; j < group.size(); ++j) out[j] = column[group[j]];
}

std::vector<double> scatter(size_t rows, std::vector<GroupResult> results) {
  std::vector<double> out(rows, 0.0);
  for (GroupResult& result : results) {
    // Only the common prefix of rows and values is written, and rows at or past `rows` are
    // dropped; a later result overwrites an earlier one at a shared row.
    const size_t n = std::min(result.rows.size(), result.values.size());
    for (size_t j = 0; j < n; ++j)
      if (result.rows[j] < rows) out[result.rows[j]] = result.values[j];
    // Each group's buffer goes as soon as it has been written.
    std::vector<double>().swap(result.values);
  }
  return out;
}

}  // namespace vorel::utils
