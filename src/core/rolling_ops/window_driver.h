// Shared pieces of the window kernels: the driver loop, precondition checks and the small
// fixed-capacity containers the incremental states use.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vorel::rolling_detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr size_t kNoRow = std::numeric_limits<size_t>::max();

inline bool is_nan(double v) { return v != v; }
// An infinity (NaN excluded): such a value poisons running sums until they are rebuilt.
inline bool is_inf(double v) { return std::fabs(v) == std::numeric_limits<double>::infinity(); }

inline bool is_finite(double v) { return std::fabs(v) < std::numeric_limits<double>::infinity(); }

// Rebuild on leave. Running states carry the rounding of every value that passed through
// them: after a value far larger than the rest of the window has left, what it left behind can
// outweigh everything the window still holds (a bad tick of 1e10 among prices near 100), and
// an overflow or an infinity never leaves at all. So a state starts again from the window's
// values, exactly as a kernel started at the window's first row would build it, when
//  - the leaving value dominates what stays: its magnitude above kDominance times the sum of
//    the remaining magnitudes (sums, pairs, regressions), or what it took out of a sum of
//    squared deviations above kDominance^2 times what is left (variances, moments); or
//  - an infinity leaves, or the state is no longer finite although the window holds no
//    infinity (an overflow).
// Below that, the leaving value's rounding stays within the last few bits. Series where no
// value dominates never rebuild and keep the plain running arithmetic bit for bit.
inline constexpr double kDominance = 0x1p10;
inline constexpr double kDominanceSq = kDominance * kDominance;

// The quick test run for every leaving value: it may say yes too often (a sum near zero), never
// too rarely, since a running sum is at most its window's sum of magnitudes (up to rounding far
// below the factor 2 of slack). Yes also for a non-finite sum.
[[gnu::always_inline]] inline bool may_dominate(double h, double sum) {
  return !(std::fabs(h) <= 0.5 * kDominance * std::fabs(sum) && is_finite(sum));
}

// Either of a pair, in one branch (a non-finite sum of the two sums says yes as well).
[[gnu::always_inline]] inline bool may_dominate_pair(double a, double sa, double b, double sb) {
  constexpr double c = 0.5 * kDominance;
  return !(std::fabs(a) <= c * std::fabs(sa)) | !(std::fabs(b) <= c * std::fabs(sb)) |
         !is_finite(sa + sb);
}

// The last row holding an infinity that a scan found in its window: while that row is inside,
// a non-finite state is the right one and is not rebuilt again.
struct InfinityMark {
  size_t row = kNoRow;
  void note(size_t j, double v) {
    if (is_inf(v)) row = j;
  }
  bool inside(size_t leaving) const { return row != kNoRow && row > leaving; }
};

// Sum of |v| over the non-NaN values of rows start .. end, noting infinities.
inline double magnitude(const double* x, size_t start, size_t end, InfinityMark& inf) {
  double m = 0.0;
  for (size_t j = start; j <= end; ++j) {
    const double v = x[j];
    if (is_nan(v)) continue;
    inf.note(j, v);
    m += std::fabs(v);
  }
  return m;
}

// Sums of |a| and |b| over the pairs of rows start .. end where neither is NaN, noting
// infinities.
inline std::pair<double, double> pair_magnitude(const double* x, const double* y, size_t start,
                                                size_t end, InfinityMark& inf) {
  double mx = 0.0;
  double my = 0.0;
  for (size_t j = start; j <= end; ++j) {
    if (is_nan(x[j]) || is_nan(y[j])) continue;
    inf.note(j, x[j]);
    inf.note(j, y[j]);
    mx += std::fabs(x[j]);
    my += std::fabs(y[j]);
  }
  return {mx, my};
}

// A running sum after the rebuild test, with the infinity mark the test may have moved.
struct SettledSum {
  double sum;
  size_t inf_row;
};

// The rebuild test once x[leaving] (not NaN) has been subtracted from `sum`: the window is now
// rows leaving+1 .. end. Out of line and on values, so that the callers' running sums stay in
// registers: a state whose address is taken is stored and reloaded at every row.
[[gnu::noinline, gnu::cold]] inline SettledSum settle_sum(const double* x, size_t leaving,
                                                          size_t end, double sum,
                                                          size_t inf_row) {
  InfinityMark inf{inf_row};
  const double h = x[leaving];
  if (!is_finite(sum) && !is_inf(h) && inf.inside(leaving)) return {sum, inf.row};
  const double rest = magnitude(x, leaving + 1, end, inf);
  if (std::fabs(h) > kDominance * rest ||
      (!is_finite(sum) && (is_inf(h) || !inf.inside(leaving)))) {
    sum = 0.0;
    for (size_t j = leaving + 1; j <= end; ++j)
      if (!is_nan(x[j])) sum += x[j];
  }
  return {sum, inf.row};
}

// Plain running sum of the non-NaN values, rebuilt on leave.
struct RunningSum {
  double sum = 0.0;
  InfinityMark inf{};

  [[gnu::always_inline]] void add(double v) { sum += v; }

  // Subtracts x[leaving] (not NaN); the window is now rows leaving+1 .. end.
  [[gnu::always_inline]] void remove(const double* x, size_t leaving, size_t end) {
    const double h = x[leaving];
    sum -= h;
    if (may_dominate(h, sum)) [[unlikely]] {
      const SettledSum settled = settle_sum(x, leaving, end, sum, inf.row);
      sum = settled.sum;
      inf.row = settled.inf_row;
    }
  }
};

inline void check_window(int32_t w) {
  if (w < 0) panic("window must be >= 0.");
}

// Rows a window can hold at once, for sizing scratch buffers: never more than the series.
inline size_t window_capacity(size_t n, int32_t w) {
  return w == 0 ? n : std::min(n, static_cast<size_t>(w));
}

// First row of the window whose leaving row is `leaving`.
inline size_t window_start(size_t leaving) { return leaving == kNoRow ? 0 : leaving + 1; }

// The one loop every incremental kernel runs: win.step(i, leaving) moves the window to end at
// row i, `leaving` being the row that just dropped out (kNoRow while the window only grows),
// and returns the row value. Two loops so the growing phase carries no leaving-row test.
// The state is moved into a local whose address never escapes (the states' members are all
// inlined), so the compiler keeps it in registers instead of storing and reloading it every
// row; `win` is left moved-from.
template <class Window>
std::vector<double> drive(size_t n, int32_t w, Window& win) {
  std::vector<double> out(n);
  double* o = out.data();
  Window s = std::move(win);
  const size_t grow = window_capacity(n, w);
  for (size_t i = 0; i < grow; ++i) o[i] = s.step(i, kNoRow);
  const size_t uw = static_cast<size_t>(w);
  for (size_t i = grow; i < n; ++i) o[i] = s.step(i, i - uw);
  return out;
}

// The states that keep a sum of squared deviations (variance with ddof, moments) share their
// rebuild and step. A State has `x`, `w`, `inf`, reset() (everything but `inf`), add(v) (skips
// NaN), remove(v) returning what v took out of the squared deviations, spread() (what they hold
// now) and top() (its first sum to overflow).
template <class State>
void rebuild_squares(State& s, size_t start, size_t end) {
  s.reset();
  for (size_t j = start; j <= end; ++j) {
    s.inf.note(j, s.x[j]);
    s.add(s.x[j]);
  }
}

// Moves the window to end at row i: from scratch at the first row and for w = 1 (no overlap),
// else the leaving value out and the new one in, rebuilt on leave as said above.
template <class State>
[[gnu::always_inline]] inline void step_squares(State& s, size_t i, size_t leaving) {
  if (i == 0 || s.w == 1) {
    rebuild_squares(s, window_start(leaving), i);
    return;
  }
  const double h = leaving != kNoRow ? s.x[leaving] : kNaN;
  const double taken = is_nan(h) ? 0.0 : s.remove(h);
  s.add(s.x[i]);
  if (!is_nan(h) && (taken > kDominanceSq * s.spread() ||
                     (!is_finite(s.top()) && (is_inf(h) || !s.inf.inside(leaving))))) [[unlikely]] {
    rebuild_squares(s, leaving + 1, i);
  }
}

// Fixed-capacity double-ended queue of row indices (monotonic queues, NaN positions).
class IndexRing {
 public:
  explicit IndexRing(size_t capacity) : buf_(std::max<size_t>(capacity, 1)) {}

  bool empty() const { return size_ == 0; }
  size_t front() const { return buf_[head_]; }
  size_t back() const { return buf_[wrap(head_ + size_ - 1)]; }
  void pop_front() {
    head_ = wrap(head_ + 1);
    --size_;
  }
  void pop_back() { --size_; }
  void push_back(size_t row) {
    buf_[wrap(head_ + size_)] = row;
    ++size_;
  }

 private:
  size_t wrap(size_t k) const { return k >= buf_.size() ? k - buf_.size() : k; }

  std::vector<size_t> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace vorel::rolling_detail
