// Quantile breakpoints and group returns of one date, and the monotonicity of group returns
// summed over a segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <span>
#include <vector>

#include "analytics/correlation.h"

namespace vorel::analytics {

// The value at fractional position p (0 <= p <= size - 1) of ascending values: linear between
// the two neighbours, and exactly their value when they are equal (interpolating between equal
// values can miss them by one unit in the last place).
double interpolate_sorted(std::span<const double> sorted, double p);
// The same over (value, index) entries ascending by value.
double interpolate_sorted(std::span<const std::pair<double, uint32_t>> sorted, double p);

// b[0..k] for k groups over ascending, non-empty factor values: b[l] at position
// (n - 1) * l / k.
void quantile_breakpoints(std::span<const double> sorted, size_t k, std::span<double> b);

// The group of x: 0 when x <= b[1], else the first g >= 1 with b[g] < x <= b[g + 1]; k - 1
// when none. Right-closed, so equal values always share a group.
size_t group_of(double x, std::span<const double> b);

struct GroupScratch {
  std::vector<double> breakpoints, sums;
  std::vector<size_t> counts;
  std::vector<int32_t> group;  // per pair; -1 when the pair takes no part
};

// The mean y of each of k groups (out has k entries, NaN for an empty group). Only pairs with x
// and y both non-NaN take part; `valid` lists exactly those as (x, pair index), ascending by x.
// With no such pair every group is NaN. Sums run in pair order.
void group_returns(std::span<const std::pair<double, uint32_t>> valid, std::span<const double> y,
                   size_t k, std::span<double> out, GroupScratch& scratch);

// group_returns for several group counts over the same pairs at once: outs[j] gets the returns
// of outs[j].size() groups.
void group_returns(std::span<const std::pair<double, uint32_t>> valid, std::span<const double> y,
                   std::span<const std::span<double>> outs, GroupScratch& scratch);

// Rank correlation between group number and accumulated group return. Groups that never
// received a return are NaN and take no part.
double monotonicity(std::span<const double> accumulated, RankScratch& scratch,
                    std::vector<double>& ranks);

}  // namespace vorel::analytics
