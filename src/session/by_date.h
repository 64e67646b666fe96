// Cross-sections over the rows of whole dates given as columns (a staged run's stage inputs):
// rows are ordered by (dt, instrument, seq), then each date's run is handed to the rule.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/column.h"
#include "core/expr.h"

namespace vorel {

// Row numbers ordered by (dt, instrument, seq, row), and where each date's run starts (the
// last entry is the row count).
struct DateRuns {
  std::vector<size_t> order;
  std::vector<size_t> starts;
};
DateRuns rows_by_date(std::span<const int64_t> dt, std::span<const int64_t> instrument,
                      std::span<const int64_t> seq);

// A CS or CSScale `node` applied date by date to `value`: within a date, rows in (instrument,
// seq) order; with `nested`, the rules of a cross-section inside a formula (every row takes
// part), else the root rules (over the date's non-NaN values). One value per row, in row order.
DoubleColumn cross_section_by_date(std::span<const int64_t> dt,
                                   std::span<const int64_t> instrument,
                                   std::span<const int64_t> seq, std::span<const double> value,
                                   const ExprNode& node, bool nested);

}  // namespace vorel
