// Average ranks and the Pearson correlation the IC analysis uses for IC, rank IC, monotonicity
// and the rank autocorrelation.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vorel::analytics {

// Sort buffer reused by one thread across calls.
using RankScratch = std::vector<std::pair<double, uint32_t>>;

// Sorts (value, index) entries by value (no NaN values), ties in any order.
void sort_by_value(RankScratch& entries);

// The non-NaN values of v as (value, index), ascending by value, ties in any order.
void sort_non_nan(std::span<const double> v, RankScratch& order);

// out[i] is the 0-based position of v[i] among the non-NaN values of v, ties sharing the
// average position of their run, (first + last) / 2; NaN values get NaN.
void average_ranks(std::span<const double> v, std::span<double> out, RankScratch& scratch);

// Ranks from values already sorted ascending (no NaN), written at their original indices.
void ranks_of_sorted(std::span<const std::pair<double, uint32_t>> sorted, std::span<double> out);

// Ranks among a subset of values, from their average ranks among all `count` non-NaN values
// and the ranks of the values left out (sorted here), without sorting the subset: ranking keeps
// their order and ties. `drop` is scratch.
void rerank_without(std::span<const double> ranks, size_t count, std::vector<double>& left_out,
                    std::span<double> out, std::vector<uint32_t>& drop);

// Plain left-to-right sums over the positions where both a and b are non-NaN, and over the
// non-NaN values of b alone (label_sum, label_count).
struct PairSums {
  size_t m = 0;
  double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0;
  bool x_varies = false, y_varies = false;
  double label_sum = 0;
  size_t label_count = 0;
};
PairSums pair_sums(std::span<const double> a, std::span<const double> b);
// pair_sums(a, b) and pair_sums(c, d) in one pass (all four of the same length).
std::pair<PairSums, PairSums> pair_sums_twice(std::span<const double> a,
                                              std::span<const double> b,
                                              std::span<const double> c,
                                              std::span<const double> d);

// Pearson correlation over the positions where both a and b are non-NaN, in [-1, 1]; `s` holds
// their sums (pair_sums(a, b)). NaN with fewer than two such positions, or when either side is
// constant (the centred sums would otherwise leave a rounding residue and a meaningless ratio).
// The plain left-to-right sums give it unless centring them cancels too many digits (values far
// from their mean) or their squares leave the range of doubles; then the co-moments are taken
// from centred values instead.
double pearson(std::span<const double> a, std::span<const double> b, const PairSums& s);
inline double pearson(std::span<const double> a, std::span<const double> b) {
  return pearson(a, b, pair_sums(a, b));
}

}  // namespace vorel::analytics
