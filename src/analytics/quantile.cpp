#include "analytics/quantile.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace vorel::analytics {

namespace {

// The value at fractional position p of `size` ascending values, at(i) giving the i-th.
template <class At>
double interpolate(At at, size_t size, double p) {
  const size_t last = size - 1;
  const double floor_p = std::floor(p);
  const size_t lo = std::min(static_cast<size_t>(floor_p), last);
  const size_t hi = std::min(static_cast<size_t>(std::ceil(p)), last);
  const double a = at(lo), b = at(hi);
  if (lo == hi || a == b) return a;
  const double f = p - floor_p;
  return (1.0 - f) * a + f * b;
}

template <class At>
void breakpoints(At at, size_t size, size_t k, std::span<double> b) {
  const double span = static_cast<double>(size - 1);
  for (size_t l = 0; l <= k; ++l)
    b[l] = interpolate(at, size, span * static_cast<double>(l) / static_cast<double>(k));
}

}  // namespace

double interpolate_sorted(std::span<const double> sorted, double p) {
  return interpolate([&](size_t i) { return sorted[i]; }, sorted.size(), p);
}

double interpolate_sorted(std::span<const std::pair<double, uint32_t>> sorted, double p) {
  return interpolate([&](size_t i) { return sorted[i].first; }, sorted.size(), p);
}

void quantile_breakpoints(std::span<const double> sorted, size_t k, std::span<double> b) {
  breakpoints([&](size_t i) { return sorted[i]; }, sorted.size(), k, b);
}

size_t group_of(double x, std::span<const double> b) {
  const size_t k = b.size() - 1;
  // First breakpoint among b[1..k] that is >= x: group g is (b[g], b[g + 1]].
  const auto at = std::lower_bound(b.begin() + 1, b.end(), x);
  const size_t g = static_cast<size_t>(at - (b.begin() + 1));
  return std::min(g, k - 1);
}

void group_returns(std::span<const std::pair<double, uint32_t>> valid, std::span<const double> y,
                   size_t k, std::span<double> out, GroupScratch& scratch) {
  const std::span<double> outs[] = {out};
  group_returns(valid, y, std::span<const std::span<double>>(outs), scratch);
}

void group_returns(std::span<const std::pair<double, uint32_t>> valid, std::span<const double> y,
                   std::span<const std::span<double>> outs, GroupScratch& scratch) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (valid.empty()) {
    for (const std::span<double>& out : outs) std::fill(out.begin(), out.end(), nan);
    return;
  }
  // Every grouping's slots side by side: one pass over the pairs sums them all.
  const size_t m = outs.size();
  size_t slots = 0;
  for (const std::span<double>& out : outs) slots += out.size();
  scratch.breakpoints.resize(slots + m);
  // Pairs left out keep -1; when every pair takes part the sweep writes every entry.
  if (valid.size() == y.size()) scratch.group.resize(y.size() * m);
  else scratch.group.assign(y.size() * m, -1);
  // Ascending x: group g of a grouping is a run of the sorted pairs, ending before the first x
  // above its upper breakpoint (right-closed groups; the last group takes the rest; a NaN
  // breakpoint ends no group).
  int32_t* group = scratch.group.data();
  scratch.counts.assign(slots, 0);
  size_t base = 0;
  for (size_t j = 0; j < m; ++j) {
    const size_t k = outs[j].size();
    double* b = scratch.breakpoints.data() + base + j;
    breakpoints([&](size_t i) { return valid[i].first; }, valid.size(), k,
                std::span<double>(b, k + 1));
    size_t p = 0;
    for (size_t g = 0; g < k; ++g) {
      size_t end = valid.size();
      if (g + 1 < k) {
        const double upper = b[g + 1];
        end = static_cast<size_t>(
            std::partition_point(valid.begin() + static_cast<ptrdiff_t>(p), valid.end(),
                                 [&](const auto& entry) { return !(entry.first > upper); }) -
            valid.begin());
      }
      const int32_t slot = static_cast<int32_t>(base + g);
      scratch.counts[base + g] = end - p;
      for (; p < end; ++p) group[valid[p].second * m + j] = slot;
    }
    base += k;
  }
  scratch.sums.assign(slots, 0.0);
  // Sums run in pair order.
  double* sums = scratch.sums.data();
  for (size_t i = 0; i < y.size(); ++i) {
    if (group[i * m] < 0) continue;  // a pair takes part in every grouping or none
    for (size_t j = 0; j < m; ++j) sums[group[i * m + j]] += y[i];
  }
  base = 0;
  for (const std::span<double>& out : outs) {
    for (size_t g = 0; g < out.size(); ++g) {
      const size_t slot = base + g;
      out[g] = scratch.counts[slot] > 0 ? scratch.sums[slot] / static_cast<double>(scratch.counts[slot]) : nan;
    }
    base += out.size();
  }
}

double monotonicity(std::span<const double> accumulated, RankScratch& scratch,
                    std::vector<double>& ranks) {
  const size_t k = accumulated.size();
  ranks.resize(2 * k);
  std::span<double> group_ranks(ranks.data(), k), value_ranks(ranks.data() + k, k);
  // Only the groups that received returns are ranked, group numbers among themselves too.
  for (size_t g = 0; g < k; ++g) group_ranks[g] = std::isnan(accumulated[g]) ? accumulated[g] : static_cast<double>(g);
  average_ranks(group_ranks, group_ranks, scratch);
  average_ranks(accumulated, value_ranks, scratch);
  return pearson(group_ranks, value_ranks);
}

}  // namespace vorel::analytics
