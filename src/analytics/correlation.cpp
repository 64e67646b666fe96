#include "analytics/correlation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorel::analytics {

void ranks_of_sorted(std::span<const std::pair<double, uint32_t>> sorted, std::span<double> out) {
  const size_t n = sorted.size();
  for (size_t first = 0; first < n;) {
    size_t last = first;
    while (last + 1 < n && sorted[last + 1].first == sorted[first].first) ++last;
    const double rank = (static_cast<double>(first) + static_cast<double>(last)) / 2.0;
    for (size_t k = first; k <= last; ++k) out[sorted[k].second] = rank;
    first = last + 1;
  }
}

void average_ranks(std::span<const double> v, std::span<double> out, RankScratch& scratch) {
  scratch.clear();
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) out[i] = std::numeric_limits<double>::quiet_NaN();
    else scratch.emplace_back(v[i], static_cast<uint32_t>(i));
  }
  // Tied values share one rank, so their order after sorting does not matter.
  std::sort(scratch.begin(), scratch.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ranks_of_sorted(scratch, out);
}

double pearson(std::span<const double> a, std::span<const double> b) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0;
  size_t m = 0;
  bool x_varies = false, y_varies = false;
  double x0 = 0, y0 = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    if (std::isnan(x) || std::isnan(y)) continue;
    if (m == 0) {
      x0 = x;
      y0 = y;
    } else {
      x_varies |= x != x0;
      y_varies |= y != y0;
    }
    ++m;
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * x;
    syy += y * y;
  }
  if (m < 2 || !x_varies || !y_varies) return nan;
  const double dm = static_cast<double>(m);
  const double product = (syy - sy * sy / dm) * (sxx - sx * sx / dm);
  if (product == 0.0) return nan;
  return (sxy - sy * sx / dm) / std::sqrt(product);
}

}  // namespace vorel::analytics
