// Statistics of one cross-section and the root rules the session applies date by date.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/node/cross_section.h"
#include "core/node/node_ops.h"
#include "core/radix_sort.h"

namespace vorel {

namespace cs {

double mean(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double sample_std(std::span<const double> v) {
  size_t n = v.size();
  if (n < 2) return 0.0;
  double m = mean(v), ss = 0.0;
  for (double x : v) ss += (x - m) * (x - m);
  return std::sqrt(ss / static_cast<double>(n - 1));
}

namespace {
// Central moments m2 and m_k (k = 3 or 4), population divisors.
void central_moments(std::span<const double> v, double& m2, double& m3, double& m4) {
  double n = static_cast<double>(v.size());
  double m = mean(v), s2 = 0.0, s3 = 0.0, s4 = 0.0;
  for (double x : v) {
    double d = x - m;
    double d2 = d * d;
    s2 += d2;
    s3 += d2 * d;
    s4 += d2 * d2;
  }
  m2 = s2 / n;
  m3 = s3 / n;
  m4 = s4 / n;
}

void sort_values(std::vector<double>& s) { std::stable_sort(s.begin(), s.end()); }

// Every rank in one sweep over n values in ascending order: both ends of x's tie run only move
// forward as x grows. put(k, below, through) for the k-th of them: [0, below) are below it,
// [below, through) tie with it.
template <class Put>
[[gnu::always_inline]] inline void sweep_ties(const double* s, size_t n, double tolerance,
                                              Put put) {
  size_t below = 0, through = 0;
  for (size_t k = 0; k < n; ++k) {
    const double x = s[k];
    while (below < n && s[below] < x && !(std::fabs(s[below] - x) < tolerance)) ++below;
    through = std::max(through, below);
    while (through < n && (s[through] <= x || std::fabs(s[through] - x) < tolerance)) ++through;
    put(k, below, through);
  }
}

// The rank of a value with `below` values under it and `through - below` tying with it.
inline double rank_of(size_t below, size_t through, double count) {
  return (static_cast<double>(below) + (static_cast<double>(through - below) + 1.0) * 0.5) /
         count;
}
}  // namespace

void ascending_order(std::span<const double> values, std::vector<uint32_t>& order) {
  const size_t n = values.size();
  order.resize(n);
  std::iota(order.begin(), order.end(), 0u);
  const bool has_nan = std::any_of(values.begin(), values.end(), [](double x) { return x != x; });
  if (n < 64 || has_nan || n > UINT32_MAX) {
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return values[a] < values[b]; });
    return;
  }
  // A stable radix sort of the values' order keys with their positions.
  thread_local std::vector<uint64_t> keys, words, spare;
  keys.resize(n);
  for (size_t i = 0; i < n; ++i) keys[i] = order_key(values[i]);
  sort_positions(keys.data(), n, words, spare);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(words[i] & kPositionBits);
}

void tolerant_ranks(std::span<double> values, double tolerance) {
  const size_t n = values.size();
  if (n == 0) return;
  // The values in ascending order, and where each came from. Any ascending order gives the same
  // ranks (the sweep below counts values, it does not look at which is which), except with NaN,
  // which has no place: such dates keep the comparison sort.
  thread_local std::vector<uint64_t> words, spare;
  thread_local std::vector<uint32_t> order;
  thread_local std::vector<double> sorted;
  sorted.resize(n);
  const bool has_nan = std::any_of(values.begin(), values.end(), [](double x) { return x != x; });
  const bool radix = n >= 64 && !has_nan && n <= UINT32_MAX;
  if (radix) {
    sort_valid_positions(
        n, [&](size_t i) { return order_key(values[i]); }, radix_detail::AllValid{}, words, spare);
    for (size_t k = 0; k < n; ++k) sorted[k] = values[words[k] & kPositionBits];
  } else {
    ascending_order(values, order);
    for (size_t k = 0; k < n; ++k) sorted[k] = values[order[k]];
  }
  auto from = [&](size_t k) { return radix ? words[k] & kPositionBits : order[k]; };
  const double count = static_cast<double>(n);
  sweep_ties(sorted.data(), n, tolerance, [&](size_t k, size_t below, size_t through) {
    values[from(k)] = rank_of(below, through, count);
  });
}

const double* distinct_ranks(size_t n) {
  if (n > kKeptRanksUpTo) return nullptr;
  const auto ranks_of = [](std::vector<double>& ranks, size_t count) {
    ranks.resize(count);
    for (size_t k = 0; k < count; ++k)
      ranks[k] = (static_cast<double>(k) + 1.0) / static_cast<double>(count);
    return ranks.data();
  };
  // A date's groups come in many sizes: every small count kept.
  if (n <= kEveryCountUpTo) {
    thread_local std::vector<std::vector<double>> by_count(kEveryCountUpTo + 1);
    std::vector<double>& ranks = by_count[n];
    return ranks.empty() ? ranks_of(ranks, n) : ranks.data();
  }
  // The dates of a panel hold a few counts of values: the last few kept.
  struct Ranks {
    size_t n = 0;
    std::vector<double> ranks;
  };
  constexpr size_t kKept = 8;
  thread_local Ranks kept[kKept];
  thread_local size_t next = 0;
  for (const Ranks& k : kept)
    if (k.n == n) return k.ranks.data();
  Ranks& slot = kept[next++ % kKept];
  slot.n = n;
  return ranks_of(slot.ranks, n);
}

void tolerant_row_ranks(std::span<double> row, double tolerance) {
  // The non-NaN cells' positions in ascending order of their values (NaN has no place, so it
  // never reaches the sort), then the same sweep as above.
  thread_local std::vector<uint64_t> words, spare;
  thread_local std::vector<double> sorted;
  double* r = row.data();
  sort_valid_positions(
      row.size(), [r](size_t i) { return order_key(r[i]); }, [r](size_t i) { return r[i] == r[i]; },
      words, spare);
  const size_t n = words.size();
  if (n == 0) return;
  sorted.resize(n);
  const uint64_t* w = words.data();
  double* s = sorted.data();
  for (size_t k = 0; k < n; ++k) s[k] = r[w[k] & kPositionBits];
  const double count = static_cast<double>(n);
  // Usually no two values tie: every neighbour above the one before by at least the tolerance
  // (so is every farther one, subtraction being monotonic), and the sweep would find the k-th
  // value with k below it and itself alone: rank_of(k, k + 1), which is (k + 1) / n.
  bool near = false;
  for (size_t k = 1; k < n; ++k) near |= !(s[k] - s[k - 1] >= tolerance) | !(s[k] > s[k - 1]);
  if (!near) {
    const double* ranks = distinct_ranks(n);
    if (!ranks) {
      for (size_t k = 0; k < n; ++k)
        r[w[k] & kPositionBits] = (static_cast<double>(k) + 1.0) / count;
      return;
    }
    for (size_t k = 0; k < n; ++k) r[w[k] & kPositionBits] = ranks[k];
    return;
  }
  sweep_ties(s, n, tolerance, [&](size_t k, size_t below, size_t through) {
    r[w[k] & kPositionBits] = rank_of(below, through, count);
  });
}

void scale_row(std::span<double> row, double target) {
  // The magnitudes summed in instrument order, as over the gathered values (adding +0.0 for a
  // NaN cell leaves the sum's bits alone: it is never -0.0).
  double sum = 0.0;
  for (double x : row) sum += x == x ? std::fabs(x) : 0.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double& x : row)
    if (x == x) x = sum == 0.0 ? nan : x / sum * target;
}

double skew(std::span<const double> v) {
  if (v.size() < 3) return std::numeric_limits<double>::quiet_NaN();
  double m2, m3, m4;
  central_moments(v, m2, m3, m4);
  if (m2 <= 0.0) return std::numeric_limits<double>::quiet_NaN();
  return m3 / std::pow(m2, 1.5);
}

double kurt(std::span<const double> v) {
  if (v.size() < 4) return std::numeric_limits<double>::quiet_NaN();
  double m2, m3, m4;
  central_moments(v, m2, m3, m4);
  if (m2 <= 0.0) return std::numeric_limits<double>::quiet_NaN();
  return m4 / (m2 * m2) - 3.0;
}

double median_of_sorted(std::span<const double> s) {
  size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  return (s[n / 2 - 1] + s[n / 2]) * 0.5;
}

double median(std::span<const double> v) {
  std::vector<double> s(v.begin(), v.end());
  sort_values(s);
  return median_of_sorted(s);
}

void apply_root(CsOp op, std::span<double> values) {
  size_t n = values.size();
  if (n == 0) return;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  switch (op) {
    case CsOp::Rank: {
      thread_local std::vector<uint32_t> order;
      thread_local std::vector<double> ranks;
      ascending_order(values, order);
      ranks.resize(n);
      double dn = static_cast<double>(n);
      for (size_t u = 0; u < n;) {
        size_t g = 1;
        while (u + g < n && values[order[u + g]] == values[order[u]]) ++g;
        double r = (static_cast<double>(u) + (static_cast<double>(g) + 1.0) * 0.5) / dn;
        for (size_t k = u; k < u + g; ++k) ranks[order[k]] = r;
        u += g;
      }
      std::copy(ranks.begin(), ranks.end(), values.begin());
      return;
    }
    case CsOp::Zscore: {
      if (n < 2) {
        std::fill(values.begin(), values.end(), nan);
        return;
      }
      double m = mean(values), ss = 0.0;
      for (double x : values) ss += (x - m) * (x - m);
      double var = ss / static_cast<double>(n - 1);
      if (!(var > 0.0)) {
        std::fill(values.begin(), values.end(), nan);
        return;
      }
      double sd = std::sqrt(var);
      for (double& x : values) x = (x - m) / sd;
      return;
    }
    case CsOp::Mean: std::fill(values.begin(), values.end(), mean(values)); return;
    case CsOp::Std: std::fill(values.begin(), values.end(), sample_std(values)); return;
    case CsOp::Skew: std::fill(values.begin(), values.end(), skew(values)); return;
    case CsOp::Kurt: std::fill(values.begin(), values.end(), kurt(values)); return;
    case CsOp::Median: std::fill(values.begin(), values.end(), median(values)); return;
  }
}

void apply_root_scale(double target, std::span<double> values) {
  double s = 0.0;
  for (double x : values) s += std::fabs(x);
  if (s == 0.0) {
    std::fill(values.begin(), values.end(), std::numeric_limits<double>::quiet_NaN());
    return;
  }
  double k = target / s;
  for (double& x : values) x = k * x;
}

}  // namespace cs

}  // namespace vorel
