// The incremental sample-variance states behind window_var / window_std, shared with the
// R-squared kernel, whose standard-deviation floor must see exactly window_std's values.
#pragma once

#include "core/rolling_ops/window_driver.h"

namespace vorel::rolling_detail {

// Welford with removal (add the new value first, then remove the leaving one).
// Every member is inlined so the driver can keep the state in registers: the mean is one long
// chain of dependent divisions, and a store and reload per update would lengthen it.
struct WelfordVarWindow {
  const double* x;
  bool windowed;  // w > 0: removal, equal-run test, recomputation and equal-values scan

  int64_t n = 0;
  double mean = 0.0;
  double m2 = 0.0;
  double last = kNaN;  // last added non-NaN value
  int64_t run = 0;     // consecutive equal values added most recently
  InfinityMark inf{};

  [[gnu::always_inline]] void add(double v) {
    ++n;
    const double next = mean + (v - mean) / static_cast<double>(n);
    m2 += (v - mean) * (v - next);
    mean = next;
    run = (v == last) ? run + 1 : 1;
    last = v;
  }

  // Returns what v took out of M2 (0 when the window is left empty).
  [[gnu::always_inline]] double remove(double v) {
    --n;
    if (n == 0) {
      mean = 0.0;
      m2 = 0.0;
      return 0.0;
    }
    const double next = mean - (v - mean) / static_cast<double>(n);
    const double taken = (v - mean) * (v - next);
    m2 -= taken;
    if (m2 < 0.0) m2 = 0.0;  // written so that a NaN state stays NaN
    mean = next;
    return taken;
  }

  // Fresh Welford over the window; the run count is kept.
  [[gnu::always_inline]] void recompute(size_t start, size_t end) {
    n = 0;
    mean = 0.0;
    m2 = 0.0;
    for (size_t j = start; j <= end; ++j) {
      const double v = x[j];
      if (is_nan(v)) continue;
      inf.note(j, v);
      ++n;
      const double next = mean + (v - mean) / static_cast<double>(n);
      m2 += (v - mean) * (v - next);
      mean = next;
    }
  }

  [[gnu::always_inline]] bool window_all_equal(size_t start, size_t end) const {
    size_t seen = 0;
    double first = 0.0;
    for (size_t j = start; j <= end; ++j) {
      const double v = x[j];
      if (is_nan(v)) continue;
      if (seen == 0) {
        first = v;
      } else if (v != first) {
        return false;
      }
      ++seen;
    }
    return seen >= 2;
  }

  [[gnu::always_inline]] double step(size_t i, size_t leaving) {
    const double v = x[i];
    if (!is_nan(v)) add(v);
    if (leaving != kNoRow) {
      const double h = x[leaving];
      if (!is_nan(h)) {
        const double taken = remove(h);
        // A leaving value that held nearly all of M2, or a state an overflow or an infinity
        // has made non-finite, leaves nothing reliable behind: start again from the window.
        if (taken > kDominanceSq * m2 ||
            (!is_finite(m2) && (is_inf(h) || !inf.inside(leaving)))) [[unlikely]] {
          recompute(leaving + 1, i);
        }
      }
    }
    return value(window_start(leaving), i);
  }

  // Common case first. s2 = mean*mean + m2/n never exceeds mean*mean + var (var >= 1e-300 means
  // m2 > 0, and rounding is monotonic), so a var above that bound's thresholds and above 1e-300 is the row
  // value whatever the sign of s2: the slow path would return it unchanged. This saves the
  // division for s2, which would otherwise hold up the dependent divisions of the next row.
  [[gnu::always_inline]] double value(size_t start, size_t end) {
    if (n < 2) return kNaN;
    if (windowed && run >= n) return 0.0;
    const double var = m2 / (static_cast<double>(n) - 1.0);
    if (var >= 1e-300 && var > (mean * mean + var) * 0x1p-46) [[likely]] {
      if (windowed && var <= 1e-16 && window_all_equal(start, end)) [[unlikely]] return 0.0;
      return var;
    }
    return value_slow(start, end);
  }

  // Every threshold in full, for small, flat or non-finite windows.
  [[gnu::always_inline]] double value_slow(size_t start, size_t end) {
    constexpr double kEps = 0x1p-46;
    double dn = static_cast<double>(n);
    double var = m2 / (dn - 1.0);
    if (var < 0.0) var = 0.0;
    double s2 = mean * mean + m2 / dn;
    if (s2 > 0.0) {
      if (var <= 0.1 * s2 * kEps) return 0.0;
      if (windowed && var <= s2 * kEps) {
        // The running state may have cancelled away its digits: start again from the window.
        recompute(start, end);
        if (n < 2) return kNaN;
        dn = static_cast<double>(n);
        var = m2 / (dn - 1.0);
        if (var < 0.0) var = 0.0;
        s2 = mean * mean + m2 / dn;
        if (s2 > 0.0 && var <= 0.1 * s2 * kEps) return 0.0;
        if (s2 <= 0.0 && var < 1e-300) return 0.0;
      }
    } else if (s2 <= 0.0 && var < 1e-300) {
      return 0.0;
    }
    if (windowed && var > 0.0 && var <= 1e-16 && window_all_equal(start, end)) return 0.0;
    return var;
  }
};

// Window of two rows: the closed form.
struct PairVarWindow {
  const double* x;

  double step(size_t i, size_t /*leaving*/) {
    if (i == 0 || is_nan(x[i]) || is_nan(x[i - 1])) return kNaN;
    const double d = x[i] - x[i - 1];
    return d * d * 0.5;
  }
};

}  // namespace vorel::rolling_detail
