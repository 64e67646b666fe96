// The screener: candidates evaluated together over one merged graph give each one's column as
// the analysis compute gives it alone, and each outcome is the analysis of that column.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "../session/session_test_util.h"
#include "analytics/screen.h"

namespace vorel::testing {
namespace {

using namespace vorel::analytics;

// Instruments starting late, a missing day, NaN, two rows of one instrument at one date.
std::vector<PanelSpec> messy_panels() {
  // Seeded afresh on each call, so every call returns the same panels and separate sessions built
  // from them hold identical data.
  std::mt19937_64 rng(3);
  std::vector<PanelSpec> panels;
  for (int k = 0; k < 6; ++k) {
    PanelSpec p{std::string(1, static_cast<char>('a' + k)), {}, {{"close", {}}, {"volume", {}}}};
    // Instrument k starts k days late, so the cross-section grows over the first six days.
    for (int64_t day = k; day < 50; ++day) {
      if (rng() % 7 == 0) continue;
      p.days.push_back(day);
      // Instrument c gets day 30 twice, giving two rows of one instrument at one date.
      if (k == 2 && day == 30) p.days.push_back(day);
    }
    // Values are filled after the days, one per row including the repeated one; close is NaN about
    // one row in thirteen, volume never.
    for (size_t i = 0; i < p.days.size(); ++i) {
      p.fields[0].second.push_back(rng() % 13 == 0 ? NaN : 50.0 + static_cast<double>(rng() % 100) / 9);
      p.fields[1].second.push_back(static_cast<double>(rng() % 1000));
    }
    panels.push_back(std::move(p));
  }
  return panels;
}

// The last formula repeats the first, so a duplicate candidate must still get its own column.
const std::vector<std::string> kFormulas = {
    "-Delta($close, 3)", "CSRank(-Delta($close, 3))", "CSZscore(Mean($close, 4)) - CSRank($volume)",
    "Mean($volume, 5) / $volume", "CSScale(Delta($close, 2), 2)", "-Delta($close, 3)"};

TEST(Screen, SharedColumnsEqualEachFormulaAlone) {
  Session session(make_workspace(messy_panels()));
  std::vector<std::shared_ptr<const CompiledExpr>> compiled;
  // Dereferenced without a check, so every formula here must compile.
  for (const auto& f : kFormulas) compiled.push_back(*session.compile_cached(f));
  // One column per compiled expression, in the order given, checked against computing each formula
  // by itself.
  const auto together = compute_shared(session, compiled);
  ASSERT_EQ(together.size(), kFormulas.size());
  for (size_t k = 0; k < kFormulas.size(); ++k) {
    const std::vector<std::string> one{kFormulas[k]};
    auto alone = compute_by_instrument(session, one);
    ASSERT_TRUE(alone.has_value());
    expect_same(together[k], std::vector<double>(alone->columns[0].begin(), alone->columns[0].end()),
                kFormulas[k]);
  }
}

// Outermost cross-sections completed band by band give the date-group completion's values:
// instruments listing late and leaving early, missing days, NaN, several bands of dates.
TEST(Screen, BandCompletionEqualsTheDateGroups) {
  std::mt19937_64 rng(8);
  std::vector<PanelSpec> panels;
  for (int k = 0; k < 9; ++k) {
    PanelSpec p{std::string(1, static_cast<char>('a' + k)), {}, {{"close", {}}}};
    for (int64_t day = 3 * k; day < 200 - 5 * k; ++day) {
      if (rng() % 6 == 0) continue;
      p.days.push_back(day);
      p.fields[0].second.push_back(rng() % 9 == 0 ? NaN : static_cast<double>(rng() % 50) / 7);
    }
    panels.push_back(std::move(p));
  }
  Session session(make_workspace(panels));
  // The true argument builds a layout gathered by instrument, which this test asserts before using
  // it.
  const DateLayout layout = DateLayout::build(session, true);
  ASSERT_TRUE(layout.by_instrument);
  // More dates than one band holds, so the band completion runs over at least two bands.
  ASSERT_GT(layout.date_count(), layout.band_dates);
  // The last formula ranks a two-valued series, so nearly every date is full of ties.
  for (const std::string f : {"CSRank($close)", "CSZscore(Delta($close, 2))", "CSScale($close, 3)",
                              "CSMean($close)", "CSRank(If($close > 3, 1, 0))"}) {
    std::vector<std::shared_ptr<const CompiledExpr>> compiled{*session.compile_cached(f)};
    // Passing the layout selects completion band by band; the call without it uses the session's
    // date groups.
    const auto by_bands = compute_shared(session, compiled, &layout);
    const auto by_groups = compute_shared(session, compiled);
    ASSERT_EQ(by_bands[0].size(), by_groups[0].size());
    for (size_t r = 0; r < by_bands[0].size(); ++r)
      EXPECT_EQ(std::bit_cast<uint64_t>(by_bands[0][r]), std::bit_cast<uint64_t>(by_groups[0][r]))
          << f << " row " << r;
  }
}

TEST(Screen, OutcomesAreEachCandidatesAnalysisAndErrorsStayTheirOwn) {
  // The label is the next row's close over this row's close, minus one.
  const std::string label = "Ref($close, -1) / $close - 1";
  for (bool dropna : {false, true}) {
    AnalysisSettings settings;
    settings.dropna = dropna;
    // The dropna case also winsorises, so both settings are exercised together.
    settings.winsor = dropna ? 0.1 : 0.0;
    Session session(make_workspace(messy_panels()));
    auto screener = Screener::make(session, label, settings, true);
    ASSERT_TRUE(screener.has_value());
    std::vector<std::string> candidates = kFormulas;
    // An unparsable candidate at index 2 shifts the others; only it may carry an error, and the
    // rest must come out as if it were absent.
    candidates.insert(candidates.begin() + 2, "Mean($close, ");
    const auto outcomes = screener->run(candidates);
    ASSERT_EQ(outcomes.size(), candidates.size());
    EXPECT_TRUE(outcomes[2].error.has_value());
    for (size_t k = 0; k < candidates.size(); ++k) {
      if (k == 2) continue;
      ASSERT_FALSE(outcomes[k].error.has_value()) << *outcomes[k].error;
      const std::vector<std::string> texts{label, candidates[k]};
      auto computed = compute_by_instrument(session, texts);
      ASSERT_TRUE(computed.has_value());
      auto analysis = analyse_by_date(session, *computed, candidates[k], label, settings);
      ASSERT_TRUE(analysis.has_value());
      // The reference is the full analysis of the label and this candidate computed together,
      // summarised over the whole range.
      const auto want = summarise(*analysis, "total_summary", std::nullopt, std::nullopt, 252.0);
      const auto got = summary_figures(outcomes[k].summary);
      const auto expected = summary_figures(want);
      for (size_t f = 0; f < got.size(); ++f)
        EXPECT_TRUE(same(got[f].second, expected[f].second)) << candidates[k] << " " << got[f].first;
      EXPECT_EQ(outcomes[k].summary.observation_count, want.observation_count);
      // The rank IC series, one entry per date of the layout.
      ASSERT_EQ(outcomes[k].rank_ic.size(), screener->layout().date_count());
      size_t filled = 0;
      // Only the count of filled dates is compared with the full analysis, not the values
      // themselves.
      for (double v : outcomes[k].rank_ic) filled += !std::isnan(v);
      size_t expected_filled = 0;
      for (double v : analysis->table.rank_ic) expected_filled += !std::isnan(v);
      EXPECT_EQ(filled, expected_filled) << candidates[k];
    }
  }
}

// Batches of one candidate each, with sub-expressions kept between batches (or not, or only one
// column of them), give every candidate the outcome the single batch gives it, whatever order
// the plan runs them in.
TEST(Screen, KeptSubExpressionsAndBatchOrderLeaveOutcomesAlone) {
  const std::string label = "Ref($close, -1) / $close - 1";
  const std::vector<std::string> candidates = {
      "Mean($close, 4) - Std($close, 6)", "CSRank(Std($close, 6))", "Mean($close, 4) / $volume",
      "Corr($close, $volume, 5)", "CSZscore(Corr($close, $volume, 5) * Mean($close, 4))",
      "If($close > Mean($close, 4), 1, -1)", "Mean($close, 4) - Std($close, 6)", "Nope("};
  Session session(make_workspace(messy_panels()));
  // This screener's single run over all candidates is the reference every batched run must match.
  auto whole = Screener::make(session, label, AnalysisSettings{}, false);
  ASSERT_TRUE(whole.has_value());
  const auto want = whole->run(candidates);
  // One column's size in bytes, at 8 bytes per double per row; the budgets tried are none, one
  // column and a hundred columns of kept sub-expressions.
  const uint64_t column = 8 * session.total_rows();
  for (uint64_t cache : {uint64_t{0}, column, 100 * column}) {
    auto screener = Screener::make(session, label, AnalysisSettings{}, false);
    ASSERT_TRUE(screener.has_value());
    // Batches of one candidate each; one optional error comes back per candidate, and only the
    // trailing "Nope(" must fail.
    const auto errors = screener->plan(candidates, 1, cache);
    ASSERT_EQ(errors.size(), candidates.size());
    EXPECT_TRUE(errors.back().has_value());
    std::vector<bool> seen(candidates.size(), false);
    for (size_t b = 0; b < screener->batch_count(); ++b)
      for (const auto& [k, got] : screener->run_batch(b)) {
        ASSERT_FALSE(got.error.has_value()) << *got.error;
        seen[k] = true;
        const auto a = summary_figures(got.summary), e = summary_figures(want[k].summary);
        for (size_t f = 0; f < a.size(); ++f)
          EXPECT_TRUE(same(a[f].second, e[f].second)) << candidates[k] << " " << a[f].first;
        // Coverage must match bit for bit, as in the shared-column tests.
        EXPECT_EQ(std::bit_cast<uint64_t>(got.coverage), std::bit_cast<uint64_t>(want[k].coverage));
      }
    // Stops before the last, failing, candidate; every other one, the duplicate at index 6
    // included, must have come out of some batch.
    for (size_t k = 0; k + 1 < candidates.size(); ++k) EXPECT_TRUE(seen[k]) << candidates[k];
  }
}

}  // namespace
}  // namespace vorel::testing
