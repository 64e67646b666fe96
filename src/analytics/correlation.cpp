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
uint64_t order_key(double v) { return vorel::order_key(v == 0.0 ? 0.0 : v); }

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

void rerank_without(std::span<const double> ranks, size_t count, std::vector<double>& left_out,
                    std::span<double> out, std::vector<uint32_t>& drop) {
  // An average rank r drops by one for every left-out value ranked below it and by a half for
  // every left-out value tied with it; ranks are multiples of 0.5, so this is exact. Twice the
  // drop is tabled by twice the rank: between two left-out ranks it is constant.
  std::sort(left_out.begin(), left_out.end());
  drop.resize(2 * count + 1);
  uint32_t below = 0;
  size_t from = 0;
  for (size_t k = 0; k < left_out.size();) {
    const size_t slot = static_cast<size_t>(2.0 * left_out[k]);
    uint32_t tied = 0;
    for (; k < left_out.size() && left_out[k] == left_out[k - tied]; ++k) ++tied;
    std::fill(drop.begin() + static_cast<ptrdiff_t>(from),
              drop.begin() + static_cast<ptrdiff_t>(slot), 2 * below);
    drop[slot] = 2 * below + tied;
    below += tied;
    from = slot + 1;
  }
  std::fill(drop.begin() + static_cast<ptrdiff_t>(from), drop.end(), 2 * below);
  // Through a signed integer: converting a double to an unsigned one takes a slow path.
  for (size_t i = 0; i < ranks.size(); ++i)
    out[i] = ranks[i] - 0.5 * static_cast<double>(drop[static_cast<int64_t>(2.0 * ranks[i])]);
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

namespace {

// Order keys of the non-NaN values of v sorted with their positions: the low half of words[j]
// is the position in `keys` of the j-th smallest, index[position] its index in v. on_nan(i) is
// called for each NaN index. Returns the number of non-NaN values.
struct KeySort {
  std::vector<uint64_t> keys, words, spare;
  std::vector<uint32_t> index;
};

template <class OnNaN>
size_t sort_keys(std::span<const double> v, KeySort& ks, OnNaN on_nan) {
  const size_t n = v.size();
  ks.keys.resize(n);
  ks.index.resize(n);
  uint64_t* keys = ks.keys.data();
  uint32_t* index = ks.index.data();
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(v[i])) {
      on_nan(i);
      continue;
    }
    keys[m] = order_key(v[i]);
    index[m++] = static_cast<uint32_t>(i);
  }
  sort_positions(ks.keys.data(), m, ks.words, ks.spare);
  return m;
}

}  // namespace

void sort_non_nan(std::span<const double> v, RankScratch& order) {
  order.clear();
  if (v.size() <= 64) {
    for (size_t i = 0; i < v.size(); ++i)
      if (!std::isnan(v[i])) order.emplace_back(v[i], static_cast<uint32_t>(i));
    sort_by_value(order);
    return;
  }
  thread_local KeySort ks;
  const size_t m = sort_keys(v, ks, [](size_t) {});
  order.resize(m);
  const uint64_t* w = ks.words.data();
  const uint32_t* index = ks.index.data();
  for (size_t j = 0; j < m; ++j) {
    const uint32_t i = index[w[j] & kPositionBits];
    order[j] = {v[i], i};
  }
}

void average_ranks(std::span<const double> v, std::span<double> out, RankScratch& scratch) {
  const size_t n = v.size();
  if (n <= 64) {
    scratch.clear();
    for (size_t i = 0; i < n; ++i) {
      if (std::isnan(v[i])) out[i] = std::numeric_limits<double>::quiet_NaN();
      else scratch.emplace_back(v[i], static_cast<uint32_t>(i));
    }
    // Tied values share one rank, so their order after sorting does not matter.
    sort_by_value(scratch);
    ranks_of_sorted(scratch, out);
    return;
  }
  // Only the ranks are wanted: runs of equal keys (equal keys are equal values) are read
  // straight off the sorted words.
  thread_local KeySort ks;
  const size_t m =
      sort_keys(v, ks, [&](size_t i) { out[i] = std::numeric_limits<double>::quiet_NaN(); });
  const uint64_t* w = ks.words.data();
  const uint64_t* keys = ks.keys.data();
  const uint32_t* index = ks.index.data();
  for (size_t first = 0; first < m;) {
    const uint64_t key = keys[w[first] & kPositionBits];
    size_t last = first;
    // Words of different upper halves hold different keys; equal upper halves need a look.
    while (last + 1 < m && ((w[last + 1] ^ w[first]) & ~kPositionBits) == 0 &&
           keys[w[last + 1] & kPositionBits] == key)
      ++last;
    const double rank = (static_cast<double>(first) + static_cast<double>(last)) / 2.0;
    for (size_t k = first; k <= last; ++k) out[index[w[k] & kPositionBits]] = rank;
    first = last + 1;
  }
}

namespace {

// The sums of pair_sums, one pair at a time in the order given.
struct PairAccumulator {
  double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0, label_sum = 0;
  size_t m = 0, label_count = 0;
  bool x_varies = false, y_varies = false;
  double x0 = 0, y0 = 0;

  void add(double x, double y) {
    if (std::isnan(y)) return;
    label_sum += y;
    ++label_count;
    if (std::isnan(x)) return;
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
  PairSums sums() const { return {m, sx, sy, sxy, sxx, syy, x_varies, y_varies, label_sum, label_count}; }
};

}  // namespace

PairSums pair_sums(std::span<const double> a, std::span<const double> b) {
  PairAccumulator acc;
  for (size_t i = 0; i < a.size(); ++i) acc.add(a[i], b[i]);
  return acc.sums();
}

std::pair<PairSums, PairSums> pair_sums_twice(std::span<const double> a,
                                              std::span<const double> b,
                                              std::span<const double> c,
                                              std::span<const double> d) {
  // Two chains of sums side by side: each waits on its own additions only.
  PairAccumulator first, second;
  for (size_t i = 0; i < a.size(); ++i) {
    first.add(a[i], b[i]);
    second.add(c[i], d[i]);
  }
  return {first.sums(), second.sums()};
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// How many digits the plain sums may lose. A centred sum of squares formed as Sxx - Sx^2/m
// carries rounding relative to Sxx, and the sums' own rounding grows about as sqrt(m); while
// (Sxx / centred) * sqrt(m) stays within this bound on both sides the correlation is within
// about 1e-14 of a two-pass computation. Ranks (Sxx about 4 times the centred sum) stay on
// the plain path up to 65,536 pairs.
constexpr double kMaxLoss = 1024.0;
// A centred sum below this, per pair, may hold squares that fell below the normal range.
constexpr double kLeastCentred = 0x1p-1000;

// The mean of v over the positions where v and w are both non-NaN, whose plain sum is `sum`.
double pair_mean(std::span<const double> v, std::span<const double> w, double sum, size_t m) {
  const double dm = static_cast<double>(m);
  if (std::isfinite(sum)) return sum / dm;
  // The sum overflowed: add the values scaled down by a power of two (exact) instead.
  double scaled = 0;
  for (size_t i = 0; i < v.size(); ++i)
    if (!std::isnan(v[i]) && !std::isnan(w[i])) scaled += v[i] * 0x1p-64;
  return scaled / dm * 0x1p64;
}

// The correlation from deviations about the means, each side scaled by a power of two to
// magnitudes below 2 so that no square overflows or vanishes. The deviations of rounded means
// do not quite sum to zero: their sums correct the co-moments (the corrected two-pass form).
double centred_pearson(std::span<const double> a, std::span<const double> b, const PairSums& s) {
  const double dm = static_cast<double>(s.m);
  const double mx = pair_mean(a, b, s.sx, s.m), my = pair_mean(b, a, s.sy, s.m);
  double big_x = 0, big_y = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) || std::isnan(b[i])) continue;
    big_x = std::max(big_x, std::fabs(a[i] - mx));
    big_y = std::max(big_y, std::fabs(b[i] - my));
  }
  if (!(big_x > 0 && std::isfinite(big_x) && big_y > 0 && std::isfinite(big_y))) return kNaN;
  const int ex = std::ilogb(big_x), ey = std::ilogb(big_y);
  double su = 0, sv = 0, suu = 0, svv = 0, suv = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) || std::isnan(b[i])) continue;
    const double u = std::scalbn(a[i] - mx, -ex), v = std::scalbn(b[i] - my, -ey);
    su += u;
    sv += v;
    suu += u * u;
    svv += v * v;
    suv += u * v;
  }
  const double cuu = suu - su * su / dm, cvv = svv - sv * sv / dm, cuv = suv - su * sv / dm;
  const double product = cuu * cvv;
  if (!(product > 0)) return kNaN;
  return std::clamp(cuv / std::sqrt(product), -1.0, 1.0);
}

}  // namespace

double pearson(std::span<const double> a, std::span<const double> b, const PairSums& s) {
  if (s.m < 2 || !s.x_varies || !s.y_varies) return kNaN;
  const double dm = static_cast<double>(s.m);
  const double cyy = s.syy - s.sy * s.sy / dm, cxx = s.sxx - s.sx * s.sx / dm;
  const double product = cyy * cxx;
  const double least = dm * kLeastCentred, loss = kMaxLoss / std::sqrt(dm);
  // Written so that a NaN or infinite sum fails the test and takes the centred path.
  const bool plain = cxx >= least && cyy >= least && s.sxx <= loss * cxx &&
                     s.syy <= loss * cyy && product >= std::numeric_limits<double>::min() &&
                     product < std::numeric_limits<double>::infinity() && std::isfinite(s.sxy);
  if (!plain) [[unlikely]]
    return centred_pearson(a, b, s);
  return std::clamp((s.sxy - s.sy * s.sx / dm) / std::sqrt(product), -1.0, 1.0);
}

}  // namespace vorel::analytics
