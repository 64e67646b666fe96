// Ranks within windows and the step change of a window quantile.
#include <algorithm>
#include <cmath>

#include "ext/common.h"
#include "ext/foundation/kernels.h"
#include "ext/foundation/window_state.h"

namespace vorel::ext::foundation {
namespace {

// Window length up to which ranks are counted by a scan of the window rather than kept in a
// sorted buffer (measured: the scan wins clearly at 20, the buffer at 250).
constexpr size_t kRankRescanMax = 64;

// Average 1-based rank of x[i] among x[i-n+1..i]: the values below it, plus half of (the values
// equal to it, itself included, + 1).
double rank_in_window(std::span<const double> x, size_t i, size_t n) {
  const double v = x[i];
  const double* w = x.data() + (i + 1 - n);
  size_t below = 0, equal = 0;
  for (size_t k = 0; k < n; ++k) {
    below += w[k] < v;
    equal += w[k] == v;
  }
  return static_cast<double>(below) + static_cast<double>(equal + 1) / 2.0;
}

// Average ranks of x[i] and y[i] within their own full windows. Ranks depend only on counts,
// so sorted window buffers give exactly what a rescan would, in O(log n) plus a block move.
template <class Combine>
Series ts_rank_pair(std::span<const double> x, std::span<const double> y, int32_t window,
                    Combine combine) {
  const size_t len = x.size(), both = std::min(x.size(), y.size());
  const size_t n = static_cast<size_t>(window);
  Series out = nan_output(len);
  if (n == 0) {
    // An empty window ranks both values at 1/2.
    for (size_t i = 0; i < both; ++i)
      if (!std::isnan(x[i]) && !std::isnan(y[i])) out[i] = combine(0.5, 0.5);
    return out;
  }
  if (n <= kRankRescanMax) {
    // Short windows: counting over the window beats keeping it sorted.
    WindowNanCount nx{x, n}, ny{y, n};
    for (size_t i = 0; i < both; ++i) {
      const size_t leaving = leaving_row(i, n);
      nx.step(i, leaving);
      ny.step(i, leaving);
      if (nx.full(i) && ny.full(i)) out[i] = combine(rank_in_window(x, i, n), rank_in_window(y, i, n));
    }
    return out;
  }
  SortedWindow sx(x.first(both), n), sy(y.first(both), n);
  for (size_t i = 0; i < both; ++i) {
    const size_t leaving = leaving_row(i, n);
    const double rx = sx.step_rank(i, leaving), ry = sy.step_rank(i, leaving);
    if (sx.full(i) && sy.full(i)) out[i] = combine(rx, ry);
  }
  return out;
}

}  // namespace

Series rank_div(std::span<const double> x, std::span<const double> y, int32_t n) {
  return ts_rank_pair(x, y, n, [](double rx, double ry) { return rx / ry; });
}

Series rank_sub(std::span<const double> x, std::span<const double> y, int32_t n) {
  return ts_rank_pair(x, y, n, [](double rx, double ry) { return rx - ry; });
}

// Step change of the q-quantile of each full window.
Series quantile_diff(std::span<const double> x, size_t n, double q) {
  Series out = nan_output(x.size());
  if (n == 0) return out;
  SortedWindow win(x, n);
  double prev = kNaN;
  for (size_t i = 0; i < x.size(); ++i) {
    win.step(i, leaving_row(i, n));
    double cur = kNaN;
    if (win.full(i)) {
      const double* s = win.sorted.data();
      const size_t k = win.sorted.size();
      if (k == 1) {
        cur = s[0];
      } else if (k >= 2) {
        const double w = q * static_cast<double>(k - 1);
        const double lo = std::floor(w), hi = std::ceil(w);
        const double a = s[static_cast<size_t>(lo)], b = s[static_cast<size_t>(hi)];
        cur = a + (w - lo) * (b - a);
      }
    }
    if (i > 0) out[i] = cur - prev;
    prev = cur;
  }
  return out;
}

}  // namespace vorel::ext::foundation
