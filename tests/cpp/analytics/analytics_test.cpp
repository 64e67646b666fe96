// The analysis kernels (ranks, correlation, breakpoints, one date's record) and the analysis
// compute's outermost cross-sections.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../session/session_test_util.h"
#include "analytics/analysis_compute.h"
#include "analytics/correlation.h"
#include "analytics/date_ic.h"
#include "analytics/date_layout.h"
#include "analytics/ic_analysis.h"
#include "analytics/quantile.h"
#include "analytics/summary.h"

namespace vorel::testing {
namespace {

using namespace vorel::analytics;

TEST(Kernels, AverageRanksTiesAndNaN) {
  const std::vector<double> v{3, NaN, 1, 3, 2, 3};
  std::vector<double> out(v.size());
  RankScratch scratch;
  average_ranks(v, out, scratch);
  expect_same(out, {3, NaN, 0, 3, 1, 3}, "ranks");
}

TEST(Kernels, RadixRanksAndRerankMatchAPlainSort) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> pick(0, 9);
  for (size_t n : {5, 63, 64, 65, 300, 2000}) {
    std::vector<double> v(n);
    for (double& x : v) {
      const int k = pick(rng);  // ties, signed zeros, negatives, NaN and wide magnitudes
      x = k == 0 ? NaN : k == 1 ? -0.0 : k == 2 ? 0.0 : k == 3 ? -1e300 : k == 4 ? 3.5
                 : std::ldexp(static_cast<double>(rng() % 1000) - 500, static_cast<int>(rng() % 40) - 20);
    }
    std::vector<double> got(n), want(n, NaN);
    RankScratch scratch;
    average_ranks(v, got, scratch);
    for (size_t i = 0; i < n; ++i) {
      if (std::isnan(v[i])) continue;
      size_t below = 0, equal = 0;
      for (double w : v) below += w < v[i], equal += w == v[i];
      want[i] = static_cast<double>(below) + (static_cast<double>(equal) - 1) / 2;
    }
    expect_same(got, want, "ranks n=" + std::to_string(n));

    // Ranks of a subset, from the full ranks and those left out, without sorting.
    std::vector<double> subset_ranks, subset_values, left_out;
    std::vector<uint32_t> drop;
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (std::isnan(v[i])) continue;
      ++count;
      if (i % 3 == 0) subset_ranks.push_back(got[i]), subset_values.push_back(v[i]);
      else left_out.push_back(got[i]);
    }
    std::vector<double> reranked(subset_ranks.size()), direct(subset_ranks.size());
    rerank_without(subset_ranks, count, left_out, reranked, drop);
    average_ranks(subset_values, direct, scratch);
    expect_same(reranked, direct, "rerank n=" + std::to_string(n));
  }
}

TEST(Kernels, PearsonDegenerateCases) {
  struct Case {
    std::vector<double> a, b;
    double want;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, {2, 4, 6}, 1.0},
      {{1, 2, 3}, {3, 2, 1}, -1.0},
      {{0.1, 0.1, 0.1}, {1, 2, 4}, NaN},  // constant with a rounding residue in the sums
      {{1, 2, 3}, {5, 5, 5}, NaN},
      {{1, NaN, 3}, {1, 2, NaN}, NaN},     // one complete pair
      {{1, 2, NaN, 4}, {1, 2, 9, 4}, 1.0},
      // Far from zero the raw sums cancel: the centred values still give the line.
      {{100.01, 100.02}, {100.3, 100.1}, -1.0},
      {{1e12 + 1, 1e12 + 2, 1e12 + 4}, {2, 4, 8}, 1.0},
      // Squares below the smallest double, and above the largest.
      {{1e-170, 2e-170, 4e-170}, {2, 4, 8}, 1.0},
      {{1e160, 2e160, 4e160}, {-2, -4, -8}, -1.0},
  };
  for (const Case& c : cases) {
    const double got = pearson(c.a, c.b);
    EXPECT_TRUE(same(got, c.want) || std::fabs(got - c.want) <= 2e-16) << got;
  }
}

TEST(Kernels, BreakpointsAndGroups) {
  const std::vector<double> sorted{1, 2, 3, 4, 5};
  std::vector<double> b(6);
  quantile_breakpoints(sorted, 5, b);
  expect_same(b, {1, 1.8, 2.6, 3.4, 4.2, 5}, "breakpoints");
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(group_of(sorted[i], b), i);

  // Equal neighbours give their own value, so equal factor values share a group.
  const std::vector<double> tied{0.1, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7, 0.9};
  for (double p = 0; p <= 7; p += 0.125) {
    if (tied[static_cast<size_t>(std::floor(p))] == tied[static_cast<size_t>(std::ceil(p))]) {
      EXPECT_EQ(interpolate_sorted(tied, p), tied[static_cast<size_t>(p)]) << p;
    }
  }
}

// Each grouping's groups are runs of the sorted pairs; several groupings share one pass.
TEST(Kernels, GroupReturnsByRuns) {
  struct Case {
    std::vector<double> x;  // ascending
    std::vector<size_t> groups;
    std::vector<double> want;  // every grouping's returns, one after another
  };
  const std::vector<Case> cases = {
      {{1, 2, 3, 4, 5}, {5}, {10, 20, 30, 40, 50}},
      // Breakpoints 1, 1, 1, 2: the tied values fill group 0, the last value the top group.
      {{1, 1, 1, 2}, {3}, {20, NaN, 40}},
      // Between -inf and inf the middle breakpoint is NaN: it ends no group.
      {{-Inf, Inf}, {2}, {15, NaN}},
      {{1, 2, 3, 4, 5, 6}, {2, 3}, {20, 50, 15, 35, 55}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<double, uint32_t>> valid;
    std::vector<double> y;
    for (size_t i = 0; i < c.x.size(); ++i) {
      valid.emplace_back(c.x[i], static_cast<uint32_t>(i));
      y.push_back(10.0 * static_cast<double>(i + 1));
    }
    std::vector<double> got(c.want.size());
    std::vector<std::span<double>> outs;
    size_t at = 0;
    for (size_t k : c.groups) outs.emplace_back(got.data() + at, k), at += k;
    GroupScratch scratch;
    group_returns(valid, y, outs, scratch);
    expect_same(got, c.want, "groups of " + std::to_string(c.x.size()));
  }
}

TEST(Kernels, GroupReturnsWithoutValidPairsAreNaN) {
  const std::vector<double> y{NaN, NaN};
  std::vector<double> out(4, 0.0);
  GroupScratch scratch;
  group_returns({}, y, 4, out, scratch);
  expect_same(out, {NaN, NaN, NaN, NaN}, "groups");
}

TEST(Kernels, MonotonicityLeavesEmptyGroupsOut) {
  RankScratch scratch;
  std::vector<double> ranks;
  EXPECT_EQ(monotonicity(std::vector<double>{1, NaN, 2, NaN, 3}, scratch, ranks), 1.0);
  EXPECT_EQ(monotonicity(std::vector<double>{3, 2, 1}, scratch, ranks), -1.0);
}

TEST(Kernels, DateRecordWinsorisesAndRegresses) {
  std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = 2 * x[i];
  std::vector<double> groups(5), mono(kMonotonicitySlots);
  DateScratch scratch;
  const DateRecord r = analyse_date(x, y, 0.1, groups, mono, scratch);
  expect_same(x, {2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10}, "winsorised");
  EXPECT_EQ(r.benchmark, 12.0);
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < x.size(); ++i) sxy += x[i] * y[i], sxx += x[i] * x[i];
  EXPECT_EQ(r.factor_return, sxy / sxx);
  // Monotonicity groups read the unclipped factor: 11 values over 5 groups.
  EXPECT_EQ(mono[0], (2 + 4 + 6) / 3.0);
}

TEST(Kernels, DateRecordCountsUsablePairs) {
  // The IC reads the pairs where factor and label are both present.
  std::vector<double> x{1, NaN, 3, 4, 5, 6};
  const std::vector<double> y{2, 4, NaN, 8, 10, 11};
  std::vector<double> groups(5), mono(kMonotonicitySlots);
  DateScratch scratch;
  EXPECT_EQ(analyse_date(x, y, 0.0, groups, mono, scratch).usable, 4u);
}

TEST(Summary, BoundsAndSeries) {
  EXPECT_EQ(parse_bound("2020-01-01"), (DateTime{DateTime::days_from_civil(2020, 1, 1), 0, 0}));
  EXPECT_EQ(parse_bound("2020-01-01 09:30:00")->seconds, 9 * 3600 + 30 * 60);
  EXPECT_FALSE(parse_bound("2020/01/01").has_value());
  EXPECT_DOUBLE_EQ(series::drawdown(std::vector<double>{0.5, -2}), 2.0 / 1.5);
  EXPECT_EQ(series::drawdown(std::vector<double>{}), 0.0);
  EXPECT_TRUE(std::isnan(series::std(std::vector<double>{1.0, NaN})));
  EXPECT_EQ(series::sum(std::vector<double>{NaN}), 0.0);
}

// ---------------------------------------------------------------- analysis compute

std::vector<double> analysis_column(const std::vector<PanelSpec>& panels, const std::string& f) {
  Session session(make_workspace(panels));
  const std::vector<std::string> formulas{f};
  auto result = compute_by_instrument(session, formulas);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
  if (!result) return {};
  EXPECT_EQ(result->names.at(0), normalise_formula(f));
  return {result->columns[0].begin(), result->columns[0].end()};
}

TEST(AnalysisCompute, RootCrossSections) {
  // Instrument a has two rows on day 1: the later value is ranked and written to both rows.
  const std::vector<PanelSpec> panels = {
      {"a", {1, 1, 2}, {{"x", {50, 15, 1}}}},
      {"b", {1, 2}, {{"x", {10, 2}}}},
      {"c", {1, 2}, {{"x", {20, 2}}}},
  };
  expect_same(analysis_column(panels, "CSRank($x)"),
              {2.0 / 3, 2.0 / 3, 1.0 / 3, 1.0 / 3, 5.0 / 6, 1, 5.0 / 6}, "rank");
  // A row order of a, a, a, b, b, c, c (instruments in symbol order).
  const auto scaled = analysis_column(panels, "CSScale($x)");
  const double k = 1.0 / 45;  // target / sum of absolute values on day 1
  expect_same(scaled, {k * 15, k * 15, 0.2, k * 10, 0.4, k * 20, 0.4}, "scale");
  const auto mean = analysis_column(panels, "CSMean($x)");
  expect_same(mean, {15, 15, 5.0 / 3, 15, 5.0 / 3, 15, 5.0 / 3}, "mean");
}

TEST(AnalysisCompute, ZscoreOfNearlyEqualValuesIsNaN) {
  const std::vector<PanelSpec> panels = {
      {"a", {1, 2}, {{"x", {1.0, 1.0}}}},
      {"b", {1, 2}, {{"x", {1.0 + 1e-15, 2.0}}}},
  };
  const auto z = analysis_column(panels, "CSZscore($x)");
  EXPECT_TRUE(std::isnan(z[0]) && std::isnan(z[2]));
  EXPECT_DOUBLE_EQ(z[1], -std::sqrt(0.5));
}

TEST(AnalysisCompute, BareNameIsAFieldAndMissingFieldIsNaN) {
  const std::vector<PanelSpec> panels = {{"a", {1, 2}, {{"close", {1.0, 2.0}}}}};
  expect_same(analysis_column(panels, "close"), {1.0, 2.0}, "close");
  expect_same(analysis_column(panels, "$open"), {NaN, NaN}, "missing");
}

// The layout lists each date-time's rows exactly as the session's own date groups do (rows
// ascending), whatever the shape of the instruments' timestamps.
TEST(DateLayout, MatchesTheSessionDateGroups) {
  auto panel = [](std::string symbol, std::vector<int64_t> days) {
    std::vector<double> x(days.size());
    for (size_t r = 0; r < x.size(); ++r) x[r] = static_cast<double>(r);
    return PanelSpec{std::move(symbol), std::move(days), {{"x", x}}};
  };
  const std::vector<std::pair<std::string, std::vector<PanelSpec>>> cases = {
      {"shared days", {panel("a", {1, 2, 3}), panel("b", {1, 2, 3})}},
      {"gaps", {panel("a", {1, 3, 5}), panel("b", {2, 3}), panel("c", {6}), panel("d", {})}},
      {"out of order and repeated", {panel("a", {5, 2, 2, 9, 1}), panel("b", {2, 9, 9})}},
      {"the epoch and before", {panel("a", {-3, 0, 4}), panel("b", {0})}},
      // Near the end of the nanosecond range (2262).
      {"far future", {panel("a", {106000, 1, 106001}), panel("b", {0, 106000})}},
  };
  for (const auto& [name, panels] : cases) {
    Session session(make_workspace(panels));
    const DateLayout layout = DateLayout::build(session);
    ASSERT_EQ(layout.date_count(), session.date_group_count()) << name;
    std::vector<double> row_values(session.total_rows()), moved(session.total_rows(), NaN);
    for (size_t row = 0; row < row_values.size(); ++row) row_values[row] = static_cast<double>(row);
    const double* columns[] = {row_values.data()};
    double* outs[] = {moved.data()};
    layout.transpose(session.offsets(), columns, outs);
    for (size_t g = 0; g < layout.date_count(); ++g) {
      const std::span<const size_t> rows = session.date_group(g);
      const size_t k = static_cast<size_t>(session.symbol_keys()[rows[0]]);
      EXPECT_EQ(layout.dates[g], session.instruments()[k].data->dates()[rows[0] - session.offsets()[k]])
          << name << " date " << g;
      ASSERT_EQ(layout.offsets[g + 1] - layout.offsets[g], rows.size()) << name << " date " << g;
      for (size_t i = 0; i < rows.size(); ++i) {
        const size_t pos = layout.offsets[g] + i;
        EXPECT_EQ(layout.position[rows[i]], pos) << name;
        EXPECT_EQ(layout.keys[pos], session.symbol_keys()[rows[i]]) << name;
        EXPECT_EQ(moved[pos], static_cast<double>(rows[i])) << name;
      }
    }
  }
}

// Dates analysed band by band, gathered from the instruments, give what the dates laid out in
// one piece give, wherever the band and chunk edges fall: between two dates of a rank
// autocorrelation link, next to dates without pairs, dates with one instrument, dates without a
// factor value.
TEST(DateLayout, BandsMatchTheLaidOutDates) {
  std::mt19937_64 rng(13);
  std::vector<PanelSpec> panels;
  for (int k = 0; k < 7; ++k) {
    PanelSpec p{std::string(1, static_cast<char>('a' + k)), {}, {{"x", {}}, {"y", {}}}};
    for (int64_t day = 0; day < 40; ++day) {
      if (day == 20 && k > 0) continue;  // one instrument only
      if (rng() % 5 == 0 && day != 20) continue;
      p.days.push_back(day);
      const double x = day == 25 || rng() % 9 == 0 ? NaN : static_cast<double>(rng() % 4);
      const double y = day == 10 || rng() % 11 == 0 ? NaN : static_cast<double>(rng() % 100) / 7;
      p.fields[0].second.push_back(x);
      p.fields[1].second.push_back(y);
    }
    panels.push_back(std::move(p));
  }
  Session session(make_workspace(panels));
  const std::vector<std::string> formulas{"$x", "$y"};
  auto computed = compute_by_instrument(session, formulas);
  ASSERT_TRUE(computed.has_value());
  auto same = [](const IcAnalysis& got, const IcAnalysis& want, const std::string& what) {
    const PerDateTable &g = got.table, &w = want.table;
    ASSERT_EQ(g.dates, w.dates) << what;
    EXPECT_EQ(g.count, w.count) << what;
    expect_same(g.ic, w.ic, what + " ic");
    expect_same(g.rank_ic, w.rank_ic, what + " rank_ic");
    expect_same(g.benchmark, w.benchmark, what + " benchmark");
    expect_same(g.factor_return, w.factor_return, what + " factor_return");
    expect_same(g.group_returns, w.group_returns, what + " groups");
    expect_same(g.q_long_short, w.q_long_short, what + " long-short");
    EXPECT_EQ(got.pairs.dates, want.pairs.dates) << what;
    EXPECT_EQ(got.pairs.pair_counts, want.pairs.pair_counts) << what;
    expect_same(got.pairs.monotonicity_returns, want.pairs.monotonicity_returns, what + " mono");
    EXPECT_EQ(got.pairs.link_dates, want.pairs.link_dates) << what;
    expect_same(got.pairs.rank_autocorr, want.pairs.rank_autocorr, what + " autocorr");
  };
  AnalysisSettings dropna, winsor;
  dropna.dropna = true;
  winsor.winsor = 0.2;
  const std::vector<std::pair<std::string, AnalysisSettings>> cases = {
      {"default", AnalysisSettings{}}, {"dropna", dropna}, {"winsor", winsor}};
  for (const auto& [name, settings] : cases) {
    DateLayout whole = DateLayout::build(session);
    ASSERT_FALSE(whole.by_instrument);
    whole.band_dates = 1000;
    auto want = analyse_by_date(session, whole, *computed, "$x", "$y", settings);
    ASSERT_TRUE(want.has_value());
    // Days 10 and 25 have no pairs without their NaN rows, and stay in the chain of links,
    // which follows the factor alone.
    if (name == "dropna") {
      EXPECT_LE(want->pairs.dates.size() + 2, whole.date_count());
    }
    EXPECT_EQ(want->pairs.link_dates.size(), whole.date_count()) << name;
    EXPECT_EQ(want->pairs.rank_autocorr.size() + 1, want->pairs.link_dates.size()) << name;
    for (bool by_instrument : {false, true}) {
      for (size_t band : {1, 2, 3, 5, 64}) {
        DateLayout layout = DateLayout::build(session, by_instrument);
        ASSERT_EQ(layout.by_instrument, by_instrument);
        layout.band_dates = band;
        auto got = analyse_by_date(session, layout, *computed, "$x", "$y", settings);
        ASSERT_TRUE(got.has_value());
        same(*got, *want,
             name + (by_instrument ? " gathered" : " laid out") + " band " + std::to_string(band));
      }
    }
  }
}

TEST(AnalysisCompute, EmptySessionHasNoData) {
  Session session(Workspace{});
  const std::vector<std::string> formulas{"$x", "$y"};
  auto computed = compute_by_instrument(session, formulas);
  ASSERT_TRUE(computed.has_value());
  auto analysis = analyse_by_date(session, *computed, "$x", "$y", AnalysisSettings{});
  ASSERT_FALSE(analysis.has_value());
  EXPECT_EQ(analysis.error().display(), "evaluation error: no data in ComputeResult");
}

}  // namespace
}  // namespace vorel::testing
