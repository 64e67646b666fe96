// Window states of the foundation and technical kernels: a plain running sum with a NaN count, a
// NaN count alone, and the sorted window of the non-NaN values. They follow the core's window
// protocol (core/rolling_ops/window_driver.h): step(i, leaving) moves the window to end at row
// i, `leaving` being the row that just dropped out (kNoRow while the window only grows), so
// that `drive(n, w, state)` runs them, or a loop passing leaving_row(i, n).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "core/rolling_ops/sorted_window.h"
#include "core/rolling_ops/window_driver.h"

namespace vorel::ext {

using rolling_detail::drive;
using rolling_detail::kNoRow;

// The row leaving a window of n rows (n > 0) that now ends at row i.
inline size_t leaving_row(size_t i, size_t n) { return i >= n ? i - n : kNoRow; }

// Rows i-n+1 .. i of x (n > 0). NaNs are counted, not summed. The sum is plain addition and
// subtraction, never compensated, and rebuilt from the rows still in the window only when the
// leaving value dominates them (an infinity, or a value far larger than the rest; see the
// core's RunningSum).
struct RunningWindowSum {
  std::span<const double> x;
  size_t n;
  rolling_detail::RunningSum run{};
  size_t nans = 0;

  void step(size_t i, size_t leaving) {
    const double v = x[i];
    if (std::isnan(v)) ++nans;
    else run.add(v);
    if (leaving != kNoRow) {
      const double h = x[leaving];
      if (std::isnan(h)) --nans;
      else run.remove(x.data(), leaving, i);
    }
  }

  double sum() const { return run.sum; }

  // True when rows i-n+1 .. i all exist and none is NaN (after step(i, ...)).
  bool full(size_t i) const { return i + 1 >= n && nans == 0; }
};

// Number of NaNs among rows i-n+1 .. i of x (n > 0).
struct WindowNanCount {
  std::span<const double> x;
  size_t n;
  size_t nans = 0;

  void step(size_t i, size_t leaving) {
    if (std::isnan(x[i])) ++nans;
    if (leaving != kNoRow && std::isnan(x[leaving])) --nans;
  }
  bool full(size_t i) const { return i + 1 >= n && nans == 0; }
};

// The non-NaN values of rows i-n+1 .. i (n > 0), kept sorted in the core's sorted window (one
// bisection and one block move per row), with a count of the NaNs the window holds.
struct SortedWindow {
  std::span<const double> x;
  size_t n;
  rolling_detail::SortedBuffer sorted;
  size_t nans = 0;

  SortedWindow(std::span<const double> xs, size_t window)
      : x(xs), n(window), sorted(std::min(window, xs.size())) {}

  void step(size_t i, size_t leaving) { (void)move(i, leaving); }

  // step(i, leaving), returning the average 1-based rank of x[i] in the new window: the values
  // below it, plus half of (the values equal to it, itself included, + 1). Meaningless when
  // x[i] is NaN. Where x[i] lands is its lower bound, which already counts the values below.
  double step_rank(size_t i, size_t leaving) {
    const size_t below = move(i, leaving);
    const double v = x[i];
    size_t equal = 0;
    if (!std::isnan(v)) {
      const double* s = sorted.data();
      while (below + equal < sorted.size() && s[below + equal] == v) ++equal;
    }
    return static_cast<double>(below) + static_cast<double>(equal + 1) / 2.0;
  }

  bool full(size_t i) const { return i + 1 >= n && nans == 0; }

 private:
  size_t move(size_t i, size_t leaving) {
    const double v = x[i];
    const double h = leaving != kNoRow ? x[leaving] : std::numeric_limits<double>::quiet_NaN();
    if (std::isnan(v)) ++nans;
    if (leaving != kNoRow && std::isnan(h)) --nans;
    return sorted.replace(v, h);
  }
};

}  // namespace vorel::ext
