// Summary records of the per-date analysis: the whole period and named date segments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/ic_analysis.h"
#include "core/datetime.h"

namespace vorel::analytics {

struct IcRichSummaryResult {
  std::string segment;
  std::string start_date;
  std::string end_date;
  uint64_t observation_count = 0;
  uint64_t cross_section_count = 0;
  double ic_mean, rank_ic_mean, ic_ir, rank_ic_ir;
  double factor_annual_return, factor_sharpe, factor_annual_volatility, factor_downside_volatility;
  double factor_max_drawdown, long_max_drawdown, long_short_max_drawdown;
  double long_annual_return, long_sharpe;
  double benchmark_aggregate_return, factor_aggregate_return, long_short_aggregate_return;
  double excess_aggregate_return;
  double factor_rank_autocorr;
  double monotonicity_5, monotonicity_8, monotonicity_10;
  std::vector<double> group_aggregate_returns;  // "qaggret_g{}", one per group
};

// The summary's figures by name, in the order results list them (without the group returns).
inline constexpr size_t kSummaryFigures = 21;
std::array<std::pair<const char*, double>, kSummaryFigures> summary_figures(
    const IcRichSummaryResult& s);

// A segment bound: "%Y-%m-%d" (midnight) or "%Y-%m-%d %H:%M:%S"; anything else is no bound.
std::optional<DateTime> parse_bound(std::string_view text);

// Series statistics over the non-NaN values of r.
namespace series {
double mean(std::span<const double> r);  // NaN when empty
double std(std::span<const double> r);   // sample deviation; NaN with fewer than two values,
                                         // 0 when they are all equal
double sum(std::span<const double> r);   // 0 when empty
// Largest fall from the running peak of 1 + cumulative sum, the peak starting at 1.
double drawdown(std::span<const double> r);
}  // namespace series

// The summary of the dates d with start <= d < end (either bound optional).
IcRichSummaryResult summarise(const IcAnalysis& analysis, std::string name,
                              std::optional<DateTime> start, std::optional<DateTime> end,
                              double ann_factor);

}  // namespace vorel::analytics
