// One date's cross-section: winsorisation, IC, rank IC, benchmark, factor return and the
// quantile group returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "analytics/correlation.h"
#include "analytics/quantile.h"

namespace vorel::analytics {

// Group counts of the monotonicity measures, in output order.
inline constexpr std::array<size_t, 3> kMonotonicityGroups = {5, 8, 10};
inline constexpr size_t kMonotonicitySlots = 5 + 8 + 10;

struct DateRecord {
  double ic;
  double rank_ic;
  double benchmark;
  double factor_return;
  uint64_t usable;  // pairs whose factor and label are both present: what ic is computed over
};

// Buffers one thread reuses from date to date.
struct DateScratch {
  std::vector<double> raw_x, rank_x, rank_y;
  RankScratch order_x, order_y, valid, valid_raw;
  GroupScratch groups;
};

// True when `winsor` clips the tails: 0 < winsor < 0.5.
inline bool winsor_active(double winsor) { return winsor > 0.0 && winsor < 0.5; }

// Analyses the pairs (x[i], y[i]) of one date, at least two of them. x is winsorised in place.
// group_out gets the mean label of each factor group (winsorised x); mono_out, when not empty,
// gets the group returns for 5, 8 and 10 groups of the unwinsorised x, one after another.
// Afterwards scratch.rank_x holds the ranks of the (winsorised) x. `y_ranks`, when not empty,
// are the ranks of y as average_ranks gives them (a caller analysing many factors against one
// label keeps them); otherwise scratch.rank_y gets them.
DateRecord analyse_date(std::span<double> x, std::span<const double> y, double winsor,
                        std::span<double> group_out, std::span<double> mono_out,
                        DateScratch& scratch, std::span<const double> y_ranks = {});

}  // namespace vorel::analytics
