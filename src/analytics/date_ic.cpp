#include "analytics/date_ic.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorel::analytics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Clips the non-NaN x to the values at fractional positions winsor * (n - 1) and
// (1 - winsor) * (n - 1) of their sorted list; `order` (sorted by x) is clipped alike, which
// keeps it sorted.
void winsorise(std::span<double> x, double winsor, RankScratch& order) {
  if (order.empty()) return;  // no factor value at this date: nothing to clip
  const double span = static_cast<double>(order.size() - 1);
  const double lower = interpolate_sorted(order, winsor * span);
  const double upper = interpolate_sorted(order, (1.0 - winsor) * span);
  for (double& v : x) {
    if (v < lower) v = lower;
    else if (v > upper) v = upper;
  }
  for (auto& entry : order) entry.first = x[entry.second];
}

}  // namespace

DateRecord analyse_date(std::span<double> x, std::span<const double> y, double winsor,
                        std::span<double> group_out, std::span<double> mono_out,
                        DateScratch& s, std::span<const double> y_ranks) {
  const size_t n = x.size();
  DateRecord record{};
  sort_non_nan(x, s.order_x);
  const bool clip = winsor_active(winsor);
  if (clip) {
    if (!mono_out.empty()) s.raw_x.assign(x.begin(), x.end());
    winsorise(x, winsor, s.order_x);
  }

  // Every x gets a rank unless some are NaN.
  if (s.order_x.size() == n) s.rank_x.resize(n);
  else s.rank_x.assign(n, kNaN);
  ranks_of_sorted(s.order_x, s.rank_x);
  if (y_ranks.size() != n) {
    s.rank_y.resize(n);
    average_ranks(y, s.rank_y, s.order_y);
    y_ranks = s.rank_y;
  }
  // The sums of the values and of their ranks in one pass. The regression through the origin
  // reads the same sums of x * y and x * x, the benchmark the sum of the labels.
  const auto [sums, rank_sums] = pair_sums_twice(x, y, s.rank_x, y_ranks);
  record.ic = pearson(x, y, sums);
  record.usable = sums.m;
  record.rank_ic = pearson(s.rank_x, y_ranks, rank_sums);

  record.benchmark =
      sums.label_count > 0 ? sums.label_sum / static_cast<double>(sums.label_count) : kNaN;

  record.factor_return = 0.0;
  if (n > 4 && sums.sxx > 0.0) record.factor_return = sums.sxy / sums.sxx;

  // The groups take the pairs whose factor and label are both present, in factor order: all
  // of order_x when no label is missing.
  std::span<const std::pair<double, uint32_t>> valid = s.order_x;
  if (sums.label_count < n) {
    s.valid.clear();
    for (const auto& entry : s.order_x)
      if (!std::isnan(y[entry.second])) s.valid.push_back(entry);
    valid = s.valid;
  }
  if (mono_out.empty()) {
    group_returns(valid, y, group_out.size(), group_out, s.groups);
    return record;
  }
  std::span<double> mono[kMonotonicityGroups.size()];
  size_t at = 0;
  for (size_t m = 0; m < kMonotonicityGroups.size(); ++m) {
    mono[m] = mono_out.subspan(at, kMonotonicityGroups[m]);
    at += kMonotonicityGroups[m];
  }
  if (clip) {
    group_returns(valid, y, group_out.size(), group_out, s.groups);
    // order_x is still in the order of the unclipped values.
    s.valid_raw.clear();
    for (const auto& entry : valid) s.valid_raw.emplace_back(s.raw_x[entry.second], entry.second);
    group_returns(s.valid_raw, y, std::span<const std::span<double>>(mono), s.groups);
    return record;
  }
  // Unclipped, a monotonicity grouping with as many groups as group_out gives the same returns.
  std::span<double> outs[1 + kMonotonicityGroups.size()] = {group_out};
  size_t count = 1;
  std::span<double> same;
  for (const std::span<double>& m : mono) {
    if (m.size() == group_out.size()) same = m;
    else outs[count++] = m;
  }
  group_returns(valid, y, std::span<const std::span<double>>(outs, count), s.groups);
  if (!same.empty()) std::copy(group_out.begin(), group_out.end(), same.begin());
  return record;
}

}  // namespace vorel::analytics
