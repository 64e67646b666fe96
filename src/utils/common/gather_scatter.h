// Date runs of a batch sorted by dt, and moving one group's values out of a column (gather) and
// per-group results back into a full-length column (scatter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/column.h"
#include "core/date_index.h"
#include "utils/common/error.h"
#include "utils/common/symbol_index.h"

namespace vorel::utils {

// A Float64 column read in place, with the producer's null count (validity is never read).
struct ValueColumn {
  std::span<const double> values;
  int64_t null_count = 0;

  size_t size() const { return values.size(); }
};

// The per-date weights of a batch sorted by dt: weigh(factor of a date, out of that date) for
// every date, dates spread over the worker pool, each date's rows of the result written by its
// call alone. Fails when the lengths differ, the factor has nulls, dt decreases, or the batch
// has 2^32 rows or more.
template <class Weigh>
UtilsResult<DoubleColumn> weigh_by_date(std::span<const int64_t> dt, const ValueColumn& factor,
                                        Weigh&& weigh) {
  if (dt.size() != factor.size()) return fail(UtilsError::schema("dt and factor length mismatch"));
  if (factor.null_count != 0) return fail(UtilsError::schema("factor must not contain nulls"));
  if (auto ok = check_row_count(dt.size()); !ok) return fail(ok.error());
  if (dt.empty()) return DoubleColumn{};
  const auto bands = DateBands::of_sorted(dt);
  if (!bands) return fail(UtilsError::schema("dt must be sorted non-decreasing"));
  DoubleColumn out(dt.size());
  bands->for_each_date([&](size_t first, size_t rows) {
    weigh(factor.values.subspan(first, rows), out.data() + first);
  });
  return out;
}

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
