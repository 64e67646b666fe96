#include "analytics/correlation.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "core/radix_sort.h"

namespace vorel::analytics {

namespace {

// The bits of a double as an unsigned key in the same order (-0 and +0 share one key).
uint64_t order_key(double v) {
  if (v == 0.0) v = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

}  // namespace

void sort_by_value(RankScratch& entries) {
  const size_t n = entries.size();
  if (n <= 64) {
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return;
  }
  // A cross-section is sorted once per date and measure: a radix sort of the values' order keys
  // with their positions, stable like a comparison sort on the values (equal keys are equal
  // values; -0 and +0 share one).
  thread_local std::vector<uint64_t> keys, order, spare;
  thread_local RankScratch unsorted;  // swapped with the entries when done
  keys.resize(n);
  for (size_t i = 0; i < n; ++i) keys[i] = order_key(entries[i].first);
  sort_positions(keys.data(), n, order, spare);
  unsorted.resize(n);
  for (size_t i = 0; i < n; ++i) unsorted[i] = entries[order[i] & kPositionBits];
  entries.swap(unsorted);
}

void rerank_ranks(std::span<const double> ranks, size_t bound, std::span<double> out,
                  std::vector<uint32_t>& counts) {
  // Average ranks are multiples of 0.5: twice a rank is an exact small integer.
  const size_t slots = 2 * bound + 1;
  counts.assign(slots, 0);
  for (double r : ranks) ++counts[static_cast<size_t>(2.0 * r)];
  // counts[k] becomes the new average rank of key k: its run covers [first, first + count).
  uint32_t first = 0;
  std::vector<uint32_t>& c = counts;
  for (size_t k = 0; k < slots; ++k) {
    const uint32_t count = c[k];
    // Twice the average of first and first + count - 1, kept as an integer.
    c[k] = count > 0 ? 2 * first + count - 1 : 0;
    first += count;
  }
  for (size_t i = 0; i < ranks.size(); ++i)
    out[i] = static_cast<double>(c[static_cast<size_t>(2.0 * ranks[i])]) / 2.0;
}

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
  sort_by_value(scratch);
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
