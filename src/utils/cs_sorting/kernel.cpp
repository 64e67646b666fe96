#include "utils/cs_sorting/kernel.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "core/parallel.h"
#include "core/radix_sort.h"
#include "utils/common/pair.h"
#include "utils/common/total_order.h"

namespace vorel::utils {

namespace {

// Per-date buffers, reused across the dates one task handles.
struct Scratch {
  std::vector<uint64_t> keys, top_candidates, bottom_candidates, order, spare;
  std::vector<uint32_t> counts;  // by the top 12 key bits: sign and exponent
};

constexpr int kTopBits = 12;

// Where the key at one place lies: its bucket of the top bits and how many keys lie in the
// buckets below.
struct EdgeBucket {
  uint32_t bucket = 0;
  size_t below = 0;
};

// Equal weights only need to know which rows fall in each bucket. One pass has built the keys
// and counted their sign and exponent, which places both bucket edges within one binade each; a
// second pass keeps those binades' keys and the edges are selected among them. Rows whose key
// equals an edge key take places in row order, as in the (key, position) order.
void weigh_equal(std::span<const double> x, size_t n, size_t t, size_t bottom_start,
                 Scratch& s, double* out) {
  const uint32_t* counts = s.counts.data();
  const uint64_t* keys = s.keys.data();
  const bool has_top = t > 0;
  const bool has_bottom = bottom_start < n;
  EdgeBucket top, bottom;
  {
    // Both places in one scan: t - 1 < bottom_start.
    size_t seen = 0;
    uint32_t d = 0;
    if (has_top) {
      for (; seen + counts[d] <= t - 1; ++d) seen += counts[d];
      top = {d, seen};
    }
    if (has_bottom) {
      for (; seen + counts[d] <= bottom_start; ++d) seen += counts[d];
      bottom = {d, seen};
    }
  }
  size_t top_count = 0, bottom_count = 0;
  s.top_candidates.resize(n);
  s.bottom_candidates.resize(n);
  uint64_t* top_keys = s.top_candidates.data();
  uint64_t* bottom_keys = s.bottom_candidates.data();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = keys[i];
    const auto d = static_cast<uint32_t>(key >> (64 - kTopBits));
    top_keys[top_count] = key;
    top_count += d == top.bucket;
    bottom_keys[bottom_count] = key;
    bottom_count += d == bottom.bucket;
  }
  constexpr int kFirstByte = 64 - kTopBits - 4;  // the byte that ends just below the top bits
  uint64_t top_edge = 0, bottom_edge = ~uint64_t{0};
  size_t below_top = 0, below_bottom = 0;
  if (has_top) {
    const SelectedKey e = select_key(top_keys, top_count, t - 1 - top.below, kFirstByte);
    top_edge = e.key;
    below_top = top.below + e.below;
  }
  if (has_bottom) {
    const SelectedKey e =
        select_key(bottom_keys, bottom_count, bottom_start - bottom.below, kFirstByte);
    bottom_edge = e.key;
    below_bottom = bottom.below + e.below;
  }

  const double top_w = has_top ? 0.5 / static_cast<double>(t) : 0.0;
  const double bottom_w = has_bottom ? -0.5 / static_cast<double>(n - bottom_start) : 0.0;
  const auto top_bits = std::bit_cast<uint64_t>(top_w);
  const auto bottom_bits = std::bit_cast<uint64_t>(bottom_w);
  size_t top_place = below_top, bottom_place = below_bottom;  // next place of an edge key
  auto weigh_row = [&](size_t i) {
    const double v = x[i];
    const uint64_t key = ~total_order_key(v);
    // Masks rather than branches: which side of an edge a row falls on is data. The buckets
    // never overlap, and NaN rows weigh 0.
    uint64_t bits = (top_bits & (uint64_t{0} - (key < top_edge))) |
                    (bottom_bits & (uint64_t{0} - (key > bottom_edge)));
    bits &= uint64_t{0} - (v == v);
    if ((key == top_edge) | (key == bottom_edge)) [[unlikely]] {
      if (has_top && key == top_edge && top_place++ < t) bits = top_bits;
      if (has_bottom && key == bottom_edge && bottom_place++ >= bottom_start) bits = bottom_bits;
    }
    out[i] = std::bit_cast<double>(bits);
  };
  // Two rows at a time compare as doubles against the edge values (NaN for a missing edge, which
  // nothing passes). Away from the edges the numeric order is the total order and NaN fails both
  // tests; a row numerically equal to an edge (the edge itself, its ties, or a zero of the other
  // sign) takes the row-by-row path above, in row order.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double top_value = has_top ? value_of_key(~top_edge) : nan;
  const double bottom_value = has_bottom ? value_of_key(~bottom_edge) : nan;
  const Pair tops = {top_value, top_value}, bottoms = {bottom_value, bottom_value};
  const PairBits top_lanes = {top_bits, top_bits}, bottom_lanes = {bottom_bits, bottom_bits};
  size_t i = 0;
  for (; i + 2 <= x.size(); i += 2) {
    const Pair v = {x[i], x[i + 1]};
    const PairBits at_edge = reinterpret_cast<PairBits>((v == tops) | (v == bottoms));
    if ((at_edge[0] | at_edge[1]) != 0) [[unlikely]] {
      weigh_row(i);
      weigh_row(i + 1);
      continue;
    }
    const PairBits bits = (top_lanes & reinterpret_cast<PairBits>(v > tops)) |
                          (bottom_lanes & reinterpret_cast<PairBits>(v < bottoms));
    out[i] = std::bit_cast<double>(bits[0]);
    out[i + 1] = std::bit_cast<double>(bits[1]);
  }
  if (i < x.size()) weigh_row(i);
}

// The scores from, from ± 1, ..., to added one by one in doubles. While they stay below 2^26
// every partial sum is an integer below 2^53, so each addition is exact and the total is the
// formula's.
double sum_of_scores(uint64_t from, uint64_t to) {
  const uint64_t lo = std::min(from, to), hi = std::max(from, to);
  if (hi < (uint64_t{1} << 26)) return static_cast<double>((lo + hi) * (hi - lo + 1) / 2);
  double sum = 0.0;
  for (uint64_t k = from;; k = from < to ? k + 1 : k - 1) {
    sum += static_cast<double>(k);
    if (k == to) return sum;
  }
}

void weigh_date(std::span<const double> x, double top_pct, double bottom_pct,
                WeightingMethod method, Scratch& s, double* out) {
  const bool equal = method == WeightingMethod::Equal;
  // Largest value first; equal values keep row order. The key is the descending total order as
  // an ascending key; (key, row) pairs are unique, so any selection or sort gives the same order.
  // Ranks come from sorting the whole date, straight from the rows: the sort skips the NaN rows
  // and its words carry row numbers. Its passes cost less than selecting even small buckets by
  // comparisons first. Equal weights only select: the valid rows' keys are compacted, counted by
  // their top bits.
  size_t n = 0;
  if (!equal) {
    sort_valid_positions(
        x.size(), [x](size_t i) { return ~total_order_key(x[i]); },
        [x](size_t i) { return x[i] == x[i]; }, s.order, s.spare);
    n = s.order.size();
  } else {
    s.keys.resize(x.size());
    uint64_t* keys = s.keys.data();
    s.counts.assign(size_t{1} << kTopBits, 0);
    uint32_t* counts = s.counts.data();
    for (size_t i = 0; i < x.size(); ++i) {
      const uint64_t key = ~total_order_key(x[i]);
      const bool valid = x[i] == x[i];
      keys[n] = key;
      n += valid;
      counts[key >> (64 - kTopBits)] += valid;
    }
  }
  const auto t = static_cast<uint32_t>(top_pct * static_cast<double>(n));
  const auto b = static_cast<uint32_t>(bottom_pct * static_cast<double>(n));
  if (t == 0 && b == 0) {
    std::fill(out, out + x.size(), 0.0);
    return;
  }

  // Rounding can make t + b exceed n by a row or so; the top bucket keeps the shared rows.
  const size_t bottom_start = std::max<size_t>(n - b, t);
  const size_t bottom_rows = n - bottom_start;

  // Equal weights only need to know the two buckets' rows.
  if (equal) {
    weigh_equal(x, n, t, bottom_start, s, out);
    return;
  }

  // Each place's weight: its score over its bucket's total, the quotients two at a time (the
  // same divisions, twice as many per instruction). put(p, w) stores the weight of place p.
  auto weigh = [&](auto put) {
    auto run = [&](size_t first, size_t last, double score, double sum) {
      size_t p = first;
      if (last - first >= 2) {
        const Pair sums = {sum, sum};
        Pair scores = {score, score - 1.0};
        for (; p + 2 <= last; p += 2) {
          const Pair q = scores / sums;
          put(p, q[0]);
          put(p + 1, q[1]);
          scores -= Pair{2.0, 2.0};
        }
        score = scores[0];
      }
      if (p < last) put(p, score / sum);
    };
    // Scores t, t-1, ..., 1 from the largest value down.
    if (t > 0) run(0, t, static_cast<double>(t), sum_of_scores(t, 1));
    // The row at 0-based place p scores p + 1 - (n - b) + 1: the least extreme bottom row
    // scores 2, the smallest value b + 1. Weights are the negated scores over their total.
    if (bottom_rows > 0) {
      const uint64_t first = bottom_start + 2 + b - n;
      run(bottom_start, n, -static_cast<double>(first), sum_of_scores(first, b + 1));
    }
  };
  // Zeros first for the rows left out (NaN, or between the buckets); the sequential fill also
  // brings the date's output lines into cache before the weights land on them in rank order.
  std::fill(out, out + x.size(), 0.0);
  const uint64_t* order = s.order.data();
  weigh([&](size_t p, double w) { out[order[p] & kPositionBits] = w; });
}

}  // namespace

UtilsResult<WeightingMethod> parse_weighting_method(std::string_view text) {
  if (text == "equal") return WeightingMethod::Equal;
  if (text == "rank_weighted") return WeightingMethod::RankWeighted;
  return fail(UtilsError::invalid_parameter(
      fmt::format("weighting_method must be 'equal' or 'rank_weighted', got '{}'", text)));
}

UtilsResult<DoubleColumn> cs_sorting_weights_kernel(std::span<const int64_t> dt,
                                                           const ValueColumn& factor,
                                                           double top_pct, double bottom_pct,
                                                           WeightingMethod method) {
  if (!(top_pct > 0.0 && top_pct < 1.0))
    return fail(UtilsError::invalid_parameter("top_pct must be in (0, 1)"));
  if (!(bottom_pct > 0.0 && bottom_pct < 1.0))
    return fail(UtilsError::invalid_parameter("bottom_pct must be in (0, 1)"));
  if (top_pct + bottom_pct > 1.0)
    return fail(UtilsError::invalid_parameter("top_pct + bottom_pct must not exceed 1"));
  return weigh_by_date(dt, factor, [&](std::span<const double> x, double* out) {
    thread_local Scratch scratch;
    weigh_date(x, top_pct, bottom_pct, method, scratch, out);
  });
}

}  // namespace vorel::utils
