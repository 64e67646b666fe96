// Date runs of a batch sorted by dt, and moving one group's values out of a column (gather) and
// per-group results back into a full-length column (scatter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/common/error.h"
#include "utils/common/symbol_index.h"

namespace vorel::utils {

// A Float64 column read in place, with the producer's null count (validity is never read).
struct ValueColumn {
  std::span<const double> values;
  int64_t null_count = 0;

  size_t size() const { return values.size(); }
};

// Rows [start, end) sharing one dt value.
struct DateRun {
  RowIndex start;
  RowIndex end;

  size_t size() const { return end - start; }
};

// Consecutive rows with equal dt, covering every row in order. Fails when dt decreases or the
// batch has 2^32 rows or more.
UtilsResult<std::vector<DateRun>> date_runs(std::span<const int64_t> dt);

// The column's values at the group's rows, in group order, into `out` (resized to fit).
void gather(std::span<const double> column, std::span<const RowIndex> group,
            std::vector<double>& out);

// One group's output: values[j] belongs at rows[j]. `rows` points into the symbol index.
struct GroupResult {
  std::span<const RowIndex> rows;
  std::vector<double> values;
};

// A zero-filled column of `rows` values with each result written at its rows (the shorter of
// the two lengths); rows that no result covers stay 0.0.
std::vector<double> scatter(size_t rows, std::vector<GroupResult> results);

}  // namespace vorel::utils
