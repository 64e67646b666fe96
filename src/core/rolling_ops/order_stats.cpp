// Percentile rank and quantiles over one sorted buffer of the window's non-NaN values.
#include <algorithm>
#include <cmath>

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

struct QuantileWindow {
  const double* x;
  SortedBuffer sorted;
  double q;

  double step(size_t i, size_t leaving) {
    sorted.replace(x[i], leaving == kNoRow ? kNaN : x[leaving]);
    const size_t a = sorted.size();
    if (a == 0) return kNaN;
    const double* s = sorted.data();
    if (a == 1) return s[0];
    const double h = q * static_cast<double>(a - 1);
    const double lo = std::floor(h);
    const double hi = std::ceil(h);
    const size_t ilo = static_cast<size_t>(lo);
    const size_t ihi = static_cast<size_t>(hi);
    if (ilo == ihi) return s[ilo];
    return s[ilo] + (h - lo) * (s[ihi] - s[ilo]);
  }
};

}  // namespace

std::vector<double> window_rank(std::span<const double> x, int32_t w) {
  check_window(w);
  RankWindow win{x.data(), SortedBuffer(window_capacity(x.size(), w))};
  return drive(x.size(), w, win);
}

std::vector<double> window_quantile(std::span<const double> x, int32_t w, double q) {
  check_window(w);
  if (!(q >= 0.0 && q <= 1.0)) panic("q must be in [0, 1].");
  QuantileWindow win{x.data(), SortedBuffer(window_capacity(x.size(), w)), q};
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
  return std::make_unique<SortedResumable<QuantileWindow>>(
      QuantileWindow{nullptr, SortedBuffer(rows), q}, rows);
}

}  // namespace vorel
