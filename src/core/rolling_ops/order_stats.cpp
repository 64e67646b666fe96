// Percentile rank and quantiles over one sorted buffer of the window's non-NaN values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/rolling_ops.h"
#include "core/rolling_ops/resumable.h"
#include "core/rolling_ops/sorted_window.h"
#include "core/rolling_ops/window_driver.h"

namespace vorel {
namespace {

using namespace rolling_detail;

struct RankWindow {
  const double* x;
  SortedBuffer sorted;

  double step(size_t i, size_t leaving) {
    const double v = x[i];
    const size_t k = sorted.replace(v, leaving == kNoRow ? kNaN : x[leaving]);
    if (is_nan(v) || sorted.size() == 0) return kNaN;
    // Ties are rare: look one place on before bisecting for the end of the equal values.
    const double* s = sorted.data();
    const size_t l = (k + 1 < sorted.size() && s[k + 1] == v) ? sorted.upper_bound(v, k) - k : 1;
    return (static_cast<double>(k) + static_cast<double>(l + 1) / 2.0) /
           static_cast<double>(sorted.size());
  }
};

// Where the q-quantile of a values lies: between positions lo and hi of the sorted values, at
// frac of the way. Worked out once per count a window can hold, by the arithmetic a row would do.
struct QuantileStep {
  size_t lo, hi;
  double frac;
};

std::vector<QuantileStep> quantile_steps(size_t rows, double q) {
  // One count more than the window: the sorted buffer's room.
  std::vector<QuantileStep> steps(rows + 2, QuantileStep{0, 0, 0.0});
  for (size_t a = 2; a <= rows + 1; ++a) {
    const double h = q * static_cast<double>(a - 1);
    const double lo = std::floor(h);
    const double hi = std::ceil(h);
    steps[a] = {static_cast<size_t>(lo), static_cast<size_t>(hi), h - lo};
  }
  return steps;
}

struct QuantileWindow {
  const double* x;
  SortedBuffer sorted;
  std::vector<QuantileStep> steps;  // by the number of values in the window

  QuantileWindow(const double* xs, size_t rows, double q)
      : x(xs), sorted(rows), steps(quantile_steps(rows, q)) {}

  double step(size_t i, size_t leaving) {
    sorted.replace(x[i], leaving == kNoRow ? kNaN : x[leaving]);
    const size_t a = sorted.size();
    if (a == 0) return kNaN;
    const double* s = sorted.data();
    if (a == 1) return s[0];
    const QuantileStep& at = steps[a];
    if (at.lo == at.hi) return s[at.lo];
    return s[at.lo] + at.frac * (s[at.hi] - s[at.lo]);
  }
};

// Windows up to this many rows are ranked by counting: comparing the value with every row of
// its window, a few lanes at a time, costs less than keeping the window sorted (a bisection and
// a block move per row), and gives the same three counts.
constexpr int32_t kCountedRankWindow = 64;

using Lanes = double __attribute__((vector_size(32)));
using Counts = int64_t __attribute__((vector_size(32)));

// The rows below, equal to and not NaN among x[start, end), against v.
[[gnu::always_inline]] inline void count_window(const double* x, size_t start, size_t end,
                                                double v, int64_t& below, int64_t& equal,
                                                int64_t& valid) {
  constexpr size_t kWidth = sizeof(Lanes) / sizeof(double);
  const Lanes vv = {v, v, v, v};
  Counts lt = {}, eq = {}, ok = {};
  size_t j = start;
  for (; j + kWidth <= end; j += kWidth) {
    Lanes a;
    std::memcpy(&a, x + j, sizeof a);
    // Comparisons give -1 in a lane where they hold.
    lt -= a < vv;
    eq -= a == vv;
    ok -= a == a;
  }
  below = lt[0] + lt[1] + lt[2] + lt[3];
  equal = eq[0] + eq[1] + eq[2] + eq[3];
  valid = ok[0] + ok[1] + ok[2] + ok[3];
  for (; j < end; ++j) {
    below += x[j] < v;
    equal += x[j] == v;
    valid += !is_nan(x[j]);
  }
}

// RankWindow's numbers for windows of at most kCountedRankWindow rows: k values below the row's,
// l equal to it (itself included) among `size` non-NaN ones.
std::vector<double> counted_rank(std::span<const double> x, size_t w) {
  const size_t n = x.size();
  std::vector<double> out(n);
  const double* p = x.data();
  for (size_t i = 0; i < n; ++i) {
    const double v = p[i];
    if (is_nan(v)) {
      out[i] = kNaN;
      continue;
    }
    int64_t k, l, size;
    count_window(p, i + 1 >= w ? i + 1 - w : 0, i + 1, v, k, l, size);
    out[i] = (static_cast<double>(k) + static_cast<double>(l + 1) / 2.0) /
             static_cast<double>(size);
  }
  return out;
}

}  // namespace

std::vector<double> window_rank(std::span<const double> x, int32_t w) {
  check_window(w);
  if (w > 0 && w <= kCountedRankWindow) return counted_rank(x, static_cast<size_t>(w));
  RankWindow win{x.data(), SortedBuffer(window_capacity(x.size(), w))};
  return drive(x.size(), w, win);
}

std::vector<double> window_quantile(std::span<const double> x, int32_t w, double q) {
  check_window(w);
  if (!(q >= 0.0 && q <= 1.0)) panic("q must be in [0, 1].");
  QuantileWindow win(x.data(), window_capacity(x.size(), w), q);
  return drive(x.size(), w, win);
}

std::unique_ptr<ResumableWindow> resumable_rank(int32_t w) {
  if (w <= 0) return nullptr;
  const auto rows = static_cast<size_t>(w);
  return std::make_unique<SortedResumable<RankWindow>>(RankWindow{nullptr, SortedBuffer(rows)},
                                                       rows);
}

std::unique_ptr<ResumableWindow> resumable_quantile(int32_t w, double q) {
  if (w <= 0 || !(q >= 0.0 && q <= 1.0)) return nullptr;
  const auto rows = static_cast<size_t>(w);
  return std::make_unique<SortedResumable<QuantileWindow>>(QuantileWindow(nullptr, rows, q), rows);
}

}  // namespace vorel
