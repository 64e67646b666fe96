/*
 * Computes summary statistics for a date segment of a per-date factor analysis. `summarise` finds
 * the rows whose dates fall in [start, end) with `segment_range`. Over that slice it derives IC
 * means and ratios, annualised factor and long-leg figures, drawdowns, and aggregate and per-group
 * returns, using the `series` helpers, which skip NaN values. The pair-based figures (monotonicity
 * and rank autocorrelation) use separate date arrays of the pair data, cut with the same bounds.
 * `summary_figures` then lists the scalar results by name in a fixed order.
 */
#include "analytics/summary.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analytics/correlation.h"
#include "analytics/date_ic.h"

namespace vorel::analytics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Maps NaN and ±infinity to 0, so an annualised figure from a series with no usable values reports
// 0 instead of NaN.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

double sharpe(std::span<const double> r, double ann_factor) {
  const double m = series::mean(r), sd = series::std(r);
  // A NaN mean (no values) or a NaN deviation (fewer than two values) yields 0, not NaN.
  if (!std::isfinite(m) || !std::isfinite(sd)) return 0.0;
  return finite_or_zero(std::sqrt(ann_factor) * (m / (sd + 1e-8)));
}

// Sample deviation of the strictly negative returns only, scaled by sqrt(ann_factor). NaN fails `v
// < 0.0`, so it is skipped like a gain. The first pass sums the losses and notes whether any of
// them differs from the first.
double downside_volatility(std::span<const double> r, double ann_factor) {
  double sum = 0, first = 0;
  size_t k = 0;
  bool varies = false;
  for (double v : r)
    if (v < 0.0) {
      sum += v;
      if (k++ == 0) first = v;
      else varies |= v != first;
    }
  // Equal losses have no spread (the rounded mean's residue aside).
  if (k < 2 || !varies) return 0.0;
  // Worked example: the losses -0.01 and -0.03 give m = -0.02, ss = 0.0002 and a deviation of
  // about 0.01414; with ann_factor 252 the result is about 0.224.
  const double m = sum / static_cast<double>(k);
  double ss = 0;
  for (double v : r)
    if (v < 0.0) ss += (v - m) * (v - m);
  return std::sqrt(ann_factor) * std::sqrt(ss / static_cast<double>(k - 1));
}

// [first, last) of the ascending dates (ns) inside the bounds. The bounds are compared as
// calendar times: a bound may lie beyond the range of nanosecond timestamps.
std::pair<size_t, size_t> segment_range(const std::vector<int64_t>& dates,
                                        const std::optional<DateTime>& start,
                                        const std::optional<DateTime>& end) {
  // Converts each stored nanosecond date up to DateTime instead of converting the bound down, so a
  // bound outside the nanosecond range still compares without overflow.
  auto before = [](int64_t date, const DateTime& bound) {
    return DateTime::from_unix_nanos(date) < bound;
  };
  // `lower_bound` returns the first date not before the bound. That makes start inclusive and end
  // exclusive, and it requires `dates` to be ascending.
  auto at_bound = [&](const DateTime& bound) {
    return static_cast<size_t>(std::lower_bound(dates.begin(), dates.end(), bound, before) -
                               dates.begin());
  };
  const size_t first = start ? at_bound(*start) : 0;
  const size_t last = end ? at_bound(*end) : dates.size();
  // The max keeps the range from inverting when end precedes start; it becomes empty. Example:
  // five daily dates, start on day 2 and end on day 4 give [1, 3).
  return {first, std::max(first, last)};
}

// Sums each group's returns over the segment's pair dates, then scores the summed groups with
// `monotonicity`. Each date owns kMonotonicitySlots doubles, and this grouping's k values start at
// `offset` within them.
double segment_monotonicity(const PairDates& pairs, size_t first, size_t last, size_t k,
                            size_t offset) {
  // A group that never received a return stays NaN rather than counting as a return of 0.
  std::vector<double> accumulated(k, kNaN);
  bool any = false;
  for (size_t d = first; d < last; ++d) {
    // Dates with fewer than two pairs contribute nothing.
    if (pairs.pair_counts[d] < 2) continue;
    const double* returns = pairs.monotonicity_returns.data() + d * kMonotonicitySlots + offset;
    for (size_t g = 0; g < k; ++g) {
      if (std::isnan(returns[g])) continue;
      accumulated[g] = std::isnan(accumulated[g]) ? returns[g] : accumulated[g] + returns[g];
      any = true;
    }
  }
  // With no usable return at all the figure is 0, not NaN.
  if (!any) return 0.0;
  RankScratch scratch;
  std::vector<double> ranks;
  return monotonicity(accumulated, scratch, ranks);
}

// Averages `rank_autocorr` over d in [first, last - 1), one entry fewer than the link dates in
// range. For example, [3, 6) averages entries 3 and 4. NaN entries are skipped, and a segment with
// fewer than two link dates, or only NaN entries, gives NaN.
double segment_rank_autocorr(const PairDates& pairs, size_t first, size_t last) {
  // `segment_range` guarantees last >= first, so this unsigned subtraction cannot wrap.
  if (last - first < 2) return kNaN;
  double sum = 0;
  size_t count = 0;
  for (size_t d = first; d + 1 < last; ++d) {
    const double v = pairs.rank_autocorr[d];
    if (std::isnan(v)) continue;
    sum += v;
    ++count;
  }
  return count > 0 ? sum / static_cast<double>(count) : kNaN;
}

}  // namespace

std::optional<DateTime> parse_bound(std::string_view text) { return DateTime::parse(text); }

namespace series {

// Mean of the non-NaN values; [1, NaN, 3] gives 2.
double mean(std::span<const double> r) {
  double s = 0;
  size_t k = 0;
  for (double v : r)
    if (!std::isnan(v)) {
      s += v;
      ++k;
    }
  return k > 0 ? s / static_cast<double>(k) : kNaN;
}

// The first pass counts the non-NaN values and detects whether any differs from the first. The
// second pass sums squared deviations with the k - 1 divisor. Example: [1, 2, 3] has mean 2, ss 2
// and a deviation of 1.
double std(std::span<const double> r) {
  size_t k = 0;
  bool varies = false;
  double first = kNaN;
  for (double v : r) {
    if (std::isnan(v)) continue;
    if (k++ == 0) first = v;
    else varies |= v != first;
  }
  const double m = mean(r);
  if (k < 2 || std::isnan(m)) return kNaN;
  // Equal values have no spread: their rounded mean would leave a residue of a few ulps, and a
  // ratio over it (ic_ir) a huge figure instead of none.
  if (!varies) return 0.0;
  double ss = 0;
  for (double v : r)
    if (!std::isnan(v)) ss += (v - m) * (v - m);
  return std::sqrt(ss / static_cast<double>(k - 1));
}

// NaN values add nothing, so an all-NaN series also sums to 0.
double sum(std::span<const double> r) {
  double s = 0;
  for (double v : r)
    if (!std::isnan(v)) s += v;
  return s;
}

// Equity is 1 plus the plain running sum of returns, without compounding, and the peak starts at
// 1, so an opening loss already counts. Example: 0.1 then -0.2 gives equity 1.1 and then 0.9, a
// drawdown of 0.2 / 1.1 ≈ 0.182. An empty or all-NaN series gives 0.
double drawdown(std::span<const double> r) {
  double cumulative = 0, peak = 1, worst = 0;
  for (double v : r) {
    if (std::isnan(v)) continue;
    cumulative += v;
    const double equity = 1 + cumulative;
    peak = std::max(peak, equity);
    if (peak > 0) worst = std::max(worst, (peak - equity) / peak);
  }
  return worst;
}

}  // namespace series

IcRichSummaryResult summarise(const IcAnalysis& analysis, std::string name,
                              std::optional<DateTime> start, std::optional<DateTime> end,
                              double ann_factor) {
  const PerDateTable& t = analysis.table;
  const size_t G = t.groups;
  IcRichSummaryResult s;
  s.segment = std::move(name);

  const auto [first, last] = segment_range(t.dates, start, end);
  const size_t n = last - first;
  // Every per-date column in the table is indexed like `t.dates`, so the same [first, first + n)
  // rows select the segment in each.
  auto part = [&](const std::vector<double>& column) {
    return std::span<const double>(column.data() + first, n);
  };
  // An empty segment leaves the dates empty and the counts 0. It sets most figures to NaN, but
  // both volatilities to 0, matching what `finite_or_zero` yields for undefined volatility. The
  // pair figures below are still computed from their own date ranges.
  if (n == 0) {
    s.ic_mean = s.rank_ic_mean = s.ic_ir = s.rank_ic_ir = kNaN;
    s.factor_annual_return = s.factor_sharpe = kNaN;
    s.factor_annual_volatility = s.factor_downside_volatility = 0.0;
    s.factor_max_drawdown = s.long_max_drawdown = s.long_short_max_drawdown = kNaN;
    s.long_annual_return = s.long_sharpe = kNaN;
    s.benchmark_aggregate_return = s.factor_aggregate_return = kNaN;
    s.long_short_aggregate_return = s.excess_aggregate_return = kNaN;
    s.group_aggregate_returns.assign(G, kNaN);
  } else {
    const double a = ann_factor;
    s.start_date = DateTime::from_unix_nanos(t.dates[first]).format_date();
    s.end_date = DateTime::from_unix_nanos(t.dates[last - 1]).format_date();
    s.observation_count = n;
    // `cross_section_count` totals the per-date `t.count` over the segment.
    for (size_t d = first; d < last; ++d) s.cross_section_count += t.count[d];

    const auto ic = part(t.ic), rank_ic = part(t.rank_ic);
    s.ic_mean = series::mean(ic);
    s.rank_ic_mean = series::mean(rank_ic);
    const double ic_sd = series::std(ic), rank_ic_sd = series::std(rank_ic);
    // A ratio needs a positive deviation. NaN (fewer than two values) and 0 (all equal) both give
    // NaN. Example: mean 0.03 with deviation 0.1 gives 0.3.
    s.ic_ir = ic_sd > 0 ? s.ic_mean / ic_sd : kNaN;
    s.rank_ic_ir = rank_ic_sd > 0 ? s.rank_ic_mean / rank_ic_sd : kNaN;

    const auto factor = part(t.factor_return), bench = part(t.benchmark);
    const auto long_short = part(t.q_long_short);
    std::vector<double> long_leg(n);
    // The long leg is the top group, G - 1, on each date.
    for (size_t d = 0; d < n; ++d) long_leg[d] = t.group_return(first + d, G - 1);

    // Mean per-date return times ann_factor; 0.0004 * 252 = 0.1008.
    s.factor_annual_return = finite_or_zero(a * series::mean(factor));
    s.factor_sharpe = sharpe(factor, a);
    s.factor_annual_volatility = finite_or_zero(std::sqrt(a) * series::std(factor));
    s.factor_downside_volatility = downside_volatility(factor, a);
    // Drawdowns are not passed through `finite_or_zero`, since `series::drawdown` already returns
    // 0 when it has no values.
    s.factor_max_drawdown = series::drawdown(factor);
    s.long_max_drawdown = series::drawdown(long_leg);
    s.long_short_max_drawdown = series::drawdown(long_short);
    s.long_annual_return = finite_or_zero(a * series::mean(long_leg));
    s.long_sharpe = sharpe(long_leg, a);
    s.benchmark_aggregate_return = series::sum(bench);
    s.factor_aggregate_return = series::sum(factor);
    s.long_short_aggregate_return = series::sum(long_short);
    // A date counts only when factor and benchmark are both present. This figure can therefore
    // differ from `factor_aggregate_return - benchmark_aggregate_return`, which skip NaNs
    // independently.
    s.excess_aggregate_return = 0;
    for (size_t d = 0; d < n; ++d) {
      const double excess = factor[d] - bench[d];
      if (!std::isnan(excess)) s.excess_aggregate_return += excess;
    }
    // Groups start at 0 here. In a non-empty segment, a group with only NaN returns reports 0,
    // while an empty segment reports NaN.
    s.group_aggregate_returns.assign(G, 0.0);
    for (size_t d = first; d < last; ++d)
      for (size_t g = 0; g < G; ++g) {
        const double v = t.group_return(d, g);
        if (!std::isnan(v)) s.group_aggregate_returns[g] += v;
      }
  }

  const PairDates& pairs = analysis.pairs;
  const auto [pfirst, plast] = segment_range(pairs.dates, start, end);
  // The three groupings occupy consecutive slots: 0–4, 5–12 and 13–22.
  s.monotonicity_5 = segment_monotonicity(pairs, pfirst, plast, 5, 0);
  s.monotonicity_8 = segment_monotonicity(pairs, pfirst, plast, 8, 5);
  s.monotonicity_10 = segment_monotonicity(pairs, pfirst, plast, 10, 13);
  // Rank autocorrelation uses `link_dates`, its own date array, cut with the same bounds.
  const auto [lfirst, llast] = segment_range(pairs.link_dates, start, end);
  s.factor_rank_autocorr = segment_rank_autocorr(pairs, lfirst, llast);
  return s;
}

// The array's order is the order results list the figures. It holds kSummaryFigures pairs: more
// entries fail to compile, and fewer leave trailing pairs with a null name and 0.
std::array<std::pair<const char*, double>, kSummaryFigures> summary_figures(
    const IcRichSummaryResult& s) {
  return {{
      {"ic_mean", s.ic_mean},
      {"rank_ic_mean", s.rank_ic_mean},
      {"ic_ir", s.ic_ir},
      {"rank_ic_ir", s.rank_ic_ir},
      {"factor_annual_return", s.factor_annual_return},
      {"factor_sharpe", s.factor_sharpe},
      {"factor_annual_volatility", s.factor_annual_volatility},
      {"factor_downside_volatility", s.factor_downside_volatility},
      {"factor_max_drawdown", s.factor_max_drawdown},
      {"long_max_drawdown", s.long_max_drawdown},
      {"long_short_max_drawdown", s.long_short_max_drawdown},
      {"long_annual_return", s.long_annual_return},
      {"long_sharpe", s.long_sharpe},
      {"benchmark_aggregate_return", s.benchmark_aggregate_return},
      {"factor_aggregate_return", s.factor_aggregate_return},
      {"long_short_aggregate_return", s.long_short_aggregate_return},
      {"excess_aggregate_return", s.excess_aggregate_return},
      {"factor_rank_autocorr", s.factor_rank_autocorr},
      {"monotonicity_5", s.monotonicity_5},
      {"monotonicity_8", s.monotonicity_8},
      {"monotonicity_10", s.monotonicity_10},
  }};
}

}  // namespace vorel::analytics
