// LineFit (core/operator/line_fit.h) over several dates at once, a vector lane per date: each
// date's sums still add its rows one by one in the order given, by the same operations, so every
// lane gives the bits of that date's fit taken alone.
#pragma once

#include <cstddef>

namespace vorel {

inline constexpr size_t kLineFitLanes = 8;

// One instrument's values on a block of dates, a lane per date: x, and y where its row takes
// part (NaN where it does not, or where it has no row on that date).
struct alignas(64) LineFitRow {
  double x[kLineFitLanes];
  double y[kLineFitLanes];
};

// Fits every lane's date over rows[0 .. n) in that order and leaves each row's residual in its
// y: NaN where the row takes no part or its date has fewer than two rows that do. x is
// overwritten.
void fit_line_lanes(LineFitRow* rows, size_t n);

}  // namespace vorel
