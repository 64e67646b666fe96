// The event kernels.
//
// The per-row window rescans (last, every, long_cross, trend) are answered by a forward cursor
// instead: the result of a rescan depends only on the first row in the range that breaks the
// condition, and since both ends of the range only move forward, the cursor that finds that row
// never moves back. Same results as the rescan, O(1) amortised per row.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/rolling_ops/sorted_window.h"
#include "ext/common.h"
#include "ext/event/kernels.h"

namespace vorel::ext::event {
namespace {

inline bool is_true(double v) { return v != 0.0 && !std::isnan(v); }

// Caps runs of the same non-zero signal at m; zeros and NaNs neither break nor extend a run.
void apply_max_overlap(Series& s, int64_t m) {
  if (m <= 0) return;
  double last = 0.0;
  int64_t run = 0;
  for (double& v : s) {
    if (std::isnan(v) || v == 0.0) continue;
    run = (v == last) ? run + 1 : 1;
    last = v;
    if (run > m) v = 0.0;
  }
}

// The three-valued crossing: 1 up through, -1 down through, 0 otherwise; NaN without the four
// values. With `downs` false a down-crossing is 0.
Series crossing(Span x, Span y, bool downs) {
  Series out = nan_output(x.size());
  for (size_t i = 1; i < x.size(); ++i) {
    const double x0 = x[i - 1], y0 = y[i - 1], x1 = x[i], y1 = y[i];
    if (std::isnan(x0) || std::isnan(y0) || std::isnan(x1) || std::isnan(y1)) continue;
    double s = 0.0;
    if (x1 > y1 && x0 <= y0)
      s = 1.0;
    else if (downs && x1 < y1 && x0 >= y0)
      s = -1.0;
    out[i] = s;
  }
  return out;
}

// Rows [a, b] all non-zero and non-NaN: 1; else the first offender decides (NaN or 0).
// `pos` is the caller's cursor: every row in [a, pos) is known to be true.
double all_true_since(Span c, size_t a, size_t b, size_t& pos) {
  if (pos < a) pos = a;
  while (pos <= b && is_true(c[pos])) ++pos;
  if (pos > b) return 1.0;
  return std::isnan(c[pos]) ? kNaN : 0.0;
}

enum class Step : uint8_t { Missing, Flat, Up, Down };

inline Step step_at(Span x, size_t m) {
  const double a = x[m - 1], b = x[m];
  if (std::isnan(a) || std::isnan(b)) return Step::Missing;
  if (b == a) return Step::Flat;
  return b > a ? Step::Up : Step::Down;
}

inline double interpolated(const double* s, double p) {
  const double lo = std::floor(p), hi = std::ceil(p);
  const double a = s[static_cast<size_t>(lo)], b = s[static_cast<size_t>(hi)];
  return a + (p - lo) * (b - a);
}

}  // namespace

Series cross(Span x, Span y) {
  check_same_length(x.size(), y.size());
  return crossing(x, y, false);
}

Series cross_signed(Span x, Span y, int64_t max_overlap) {
  check_same_length(x.size(), y.size());
  Series out = crossing(x, y, true);
  apply_max_overlap(out, max_overlap);
  return out;
}

Series last(Span c, size_t far, size_t near) {
  Series out = nan_output(c.size());
  size_t pos = 0;
  for (size_t i = far; i < c.size(); ++i) out[i] = all_true_since(c, i - far, i - near, pos);
  return out;
}

Series every(Span c, size_t w) {
  Series out = nan_output(c.size());
  if (w == 0) return out;
  size_t pos = 0;
  for (size_t i = w - 1; i < c.size(); ++i) out[i] = all_true_since(c, i + 1 - w, i, pos);
  return out;
}

Series exist(Span c, size_t w) {
  Series out = nan_output(c.size());
  if (w == 0) return out;
  size_t trues = 0, zeros = 0;  // NaNs are skipped: only these two counts decide
  for (size_t i = 0; i < c.size(); ++i) {
    if (is_true(c[i])) ++trues;
    else if (c[i] == 0.0) ++zeros;
    if (i >= w) {
      const double old = c[i - w];
      if (is_true(old)) --trues;
      else if (old == 0.0) --zeros;
    }
    if (i + 1 >= w) out[i] = trues > 0 ? 1.0 : (zeros > 0 ? 0.0 : kNaN);
  }
  return out;
}

Series between(Span x, Span lo, Span hi) {
  check_same_length(x.size(), lo.size());
  check_same_length(x.size(), hi.size());
  Series out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i]) || std::isnan(lo[i]) || std::isnan(hi[i]))
      out[i] = kNaN;
    else
      out[i] = (lo[i] <= x[i] && x[i] <= hi[i]) ? 1.0 : 0.0;
  }
  return out;
}

Series vol_filter(Span sig, Span vol, double t, int64_t max_overlap) {
  check_same_length(sig.size(), vol.size());
  Series out(sig.size());
  for (size_t i = 0; i < sig.size(); ++i) {
    if (std::isnan(sig[i]) || std::isnan(vol[i]))
      out[i] = kNaN;
    else
      out[i] = (t <= vol[i]) ? sig[i] : 0.0;
  }
  apply_max_overlap(out, max_overlap);
  return out;
}

Series long_cross(Span x, Span y, size_t w) {
  check_same_length(x.size(), y.size());
  const size_t len = x.size();
  Series out = nan_output(len);
  if (w == 0 || w >= len) return out;
  // The cursor stops at the first earlier row where x was not strictly below y (or a NaN).
  size_t pos = 0;
  for (size_t i = w; i < len; ++i) {
    const size_t a = i - w, b = i - 1;
    if (pos < a) pos = a;
    while (pos <= b && x[pos] < y[pos]) ++pos;  // false for NaN
    const bool all_below = pos > b;
    if (!all_below && (std::isnan(x[pos]) || std::isnan(y[pos]))) continue;
    if (std::isnan(x[i]) || std::isnan(y[i])) continue;
    out[i] = (all_below && x[i] > y[i]) ? 1.0 : 0.0;
  }
  return out;
}

Series turning_point(Span x, int64_t max_overlap) {
  Series out = nan_output(x.size());
  for (size_t i = 2; i < x.size(); ++i) {
    if (std::isnan(x[i - 2]) || std::isnan(x[i - 1]) || std::isnan(x[i])) continue;
    const double d1 = x[i - 1] - x[i - 2], d2 = x[i] - x[i - 1];
    out[i] = (d1 < 0.0 && d2 > 0.0) ? 1.0 : ((d1 > 0.0 && d2 < 0.0) ? -1.0 : 0.0);
  }
  apply_max_overlap(out, max_overlap);
  return out;
}

Series value_when(Span c, Span d) {
  check_same_length(c.size(), d.size());
  Series out(c.size());
  double carry = kNaN;
  for (size_t i = 0; i < c.size(); ++i) {
    if (is_true(c[i])) carry = d[i];
    out[i] = carry;
  }
  return out;
}

Series trend(Span x, size_t w, int64_t max_overlap) {
  const size_t len = x.size();
  Series out = nan_output(len);
  if (w == 0 || w >= len) return out;
  // The scan over steps i-w+1..i ends at its first step that is missing, flat, or runs against
  // the first step; the cursor finds that step. Every step in (first, pos) matches the first.
  size_t pos = 0;
  for (size_t i = w; i < len; ++i) {
    const size_t first = i - w + 1;
    const Step s0 = step_at(x, first);
    if (s0 == Step::Missing) continue;
    if (s0 == Step::Flat) {
      out[i] = 0.0;
      continue;
    }
    if (pos <= first) pos = first + 1;
    while (pos <= i && step_at(x, pos) == s0) ++pos;
    if (pos > i)
      out[i] = s0 == Step::Up ? 1.0 : -1.0;
    else if (step_at(x, pos) != Step::Missing)
      out[i] = 0.0;
  }
  apply_max_overlap(out, max_overlap);
  return out;
}

Series change_rate(Span x, size_t w, double t, int64_t max_overlap) {
  Series out = nan_output(x.size());
  if (w == 0) return out;
  for (size_t i = w; i < x.size(); ++i) {
    const double base = x[i - w], cur = x[i];
    if (std::isnan(base) || std::isnan(cur) || base == 0.0) continue;
    const double r = (cur - base) / std::fabs(base);
    out[i] = r > t ? 1.0 : (r < -t ? -1.0 : 0.0);
  }
  apply_max_overlap(out, max_overlap);
  return out;
}

Series quantile_break(Span x, size_t w, double q, int64_t max_overlap) {
  const size_t len = x.size();
  Series out = nan_output(len);
  if (w == 0 || w > len) return out;
  // A sorted buffer kept across rows holds the same values as a sorted copy of each window
  // (equal values are interchangeable; at most the signs of zeros move, which neither the
  // interpolation's value nor the comparisons can see).
  rolling_detail::SortedBuffer sorted(w);
  size_t nans = 0;
  const double p_up = q * static_cast<double>(w - 1);
  const double p_lo = (1.0 - q) * static_cast<double>(w - 1);
  for (size_t i = 0; i < len; ++i) {
    const double v = x[i];
    const double old = i >= w ? x[i - w] : kNaN;
    if (std::isnan(v)) ++nans;
    if (i >= w && std::isnan(old)) --nans;
    sorted.replace(v, old);
    if (i + 1 < w || nans > 0) continue;
    const double upper = interpolated(sorted.data(), p_up), lower = interpolated(sorted.data(), p_lo);
    out[i] = v > upper ? 1.0 : (v < lower ? -1.0 : 0.0);
  }
  apply_max_overlap(out, max_overlap);
  return out;
}

Series filter(Span c, size_t w) {
  Series out(c.size());
  bool triggered = false;
  size_t t = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    const double v = c[i];
    if (std::isnan(v) || v == 0.0) {
      out[i] = std::isnan(v) ? kNaN : 0.0;
    } else if (triggered && i - t <= w) {
      out[i] = 0.0;
    } else {
      out[i] = 1.0;
      triggered = true;
      t = i;
    }
  }
  return out;
}

}  // namespace vorel::ext::event
