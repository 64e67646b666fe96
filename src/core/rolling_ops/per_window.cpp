// Statistics recomputed from each window: mean absolute deviation and the weighted average.
#include <cmath>

#include "core/rolling_ops.h"
#include "core/rolling_ops/window_driver.h"

namespace vorel {
namespace {

using namespace rolling_detail;

// Recomputed from the window's rows at each step in two passes: the mean, then the mean absolute
// deviation from it. NaN rows are skipped in both passes and in the count. Example: 1, NaN, 3
// gives mean 2 and (1 + 1) / 2 = 1.
struct MadWindow {
  const double* x;

  double step(size_t i, size_t leaving) const {
    const size_t start = window_start(leaving);
    double sum = 0.0;
    int64_t count = 0;
    for (size_t j = start; j <= i; ++j) {
      if (!is_nan(x[j])) {
        sum += x[j];
        ++count;
      }
    }
    // An all-NaN window has no mean, so it yields NaN rather than 0 / 0.
    if (count == 0) return kNaN;
    const double mean = sum / static_cast<double>(count);
    double dev = 0.0;
    for (size_t j = start; j <= i; ++j) {
      if (!is_nan(x[j])) dev += std::fabs(x[j] - mean);
    }
    return dev / static_cast<double>(count);
  }
};

struct WmaWindow {
  const double* x;

  double step(size_t i, size_t leaving) const {
    const size_t start = window_start(leaving);
    const int64_t rows = static_cast<int64_t>(i - start + 1);
    // The weight divisor counts every row of the window, NaN rows included. With 3 rows it is 6,
    // so positions 1, 2 and 3 weigh 1/6, 2/6 and 3/6.
    const double total = static_cast<double>(rows * (rows + 1) / 2);
    double acc = 0.0;
    int64_t count = 0;
    for (size_t j = start; j <= i; ++j) {
      if (is_nan(x[j])) continue;
      const double p = static_cast<double>(j - start + 1);
      acc += (p / total) * x[j];
      ++count;
    }
    return count == 0 ? kNaN : acc / static_cast<double>(count);
  }
};

}  // namespace

std::vector<double> window_mad(std::span<const double> x, int32_t w) {
  check_window(w);
  MadWindow win{x.data()};
  return drive(x.size(), w, win);
}

std::vector<double> window_wma(std::span<const double> x, int32_t w) {
  check_window(w);
  WmaWindow win{x.data()};
  return drive(x.size(), w, win);
}

}  // namespace vorel
