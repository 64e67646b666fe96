// A compiled plan: its formulas merged into one graph (equal sub-expressions once) give the bits
// of one call per formula, on a panel with NaN, a late starter, a repeated timestamp and rows out
// of order.
#include <string>
#include <vector>

#include "session/plan.h"
#include "session/shared_graph.h"
#include "session_test_util.h"

namespace vorel::testing {
namespace {

// Five instruments whose symbols are neither sorted nor of one case. Index 2 (a) starts nine days
// late, every close has NaN at its sixth row, zz repeats a day, and k has two rows swapped.
std::vector<PanelSpec> messy_panel() {
  std::vector<PanelSpec> panels;
  const char* symbols[] = {"m", "B", "a", "zz", "k"};
  for (int s = 0; s < 5; ++s) {
    PanelSpec p;
    p.symbol = symbols[s];
    std::vector<double> close, volume, open;
    for (int d = s == 2 ? 9 : 0; d < 40; ++d) {
      p.days.push_back(19000 + d);
      close.push_back(10 + std::sin(d * 0.7 + s) * 3 + s);
      open.push_back(10 + std::cos(d * 0.3 + s) * 2);
      volume.push_back(100 + (d * 37 + s * 11) % 17);
    }
    // Index 5 counts from each instrument's own first row, so for a the NaN lands on day 19014 and
    // for the others on day 19005.
    close[5] = NaN;
    if (s == 4) std::swap(p.days[10], p.days[11]);  // rows out of time order
    if (s == 3) p.days[7] = p.days[6];              // a repeated timestamp
    p.fields = {{"close", close}, {"open", open}, {"volume", volume}};
    panels.push_back(std::move(p));
  }
  return panels;
}

// Mean($volume, 5) recurs across several formulas, and the first formula is repeated last. So the
// readers entries above 0 must be fewer than the evaluated entries summed over all formulas.
TEST(Plan, MergedGraphGivesTheBitsOfOneCallPerFormula) {
  const std::vector<std::string> formulas = {
      "Mean($volume, 5) / $volume",
      "Mean($volume, 5) - Std($close, 3)",
      "CSRank(Mean($volume, 5)) + CSRank(Mean($volume, 5))",
      "Corr(CSRank($close), CSRank($volume), 4)",
      "Corr(CSRank($close), CSRank($volume), 4) * Std($close, 3)",
      "CSZscore(Mean($volume, 5) / $volume)",
      "TSDecayLinear(CSRank($close), 3) + TSProd($close / $open, 2)",
      "TSDecayLinear(CSRank($close), 3) - TSDecayLinear(CSRank($close), 4)",
      "TResample($close, '2d', 'AVG') + TResample($close, '2d', 'AVG')",
      "TSRsi($close, 0) + Mean($volume, 5)",
      "Mean($volume, 5) / $volume",
  };
  CompiledPlan plan(formulas, std::nullopt);
  ASSERT_EQ(plan.first_error(), nullptr);
  const SharedGraph& graph = *plan.graph();
  size_t written = 0, merged = 0;
  for (const auto& e : graph.evaluated) written += e.size();
  for (uint32_t r : graph.readers) merged += r > 0;
  EXPECT_LT(merged, written);

  // Only this session takes the plan's config. Each reference below uses a fresh workspace and
  // session computing its formula alone, and the columns, failure counts and first messages must
  // all match.
  Session session(make_workspace(messy_panel()), plan.session_config());
  auto all = session.compute(formulas, nullptr, std::nullopt);
  ASSERT_TRUE(all) << all.error().display();
  for (size_t k = 0; k < formulas.size(); ++k) {
    Session alone(make_workspace(messy_panel()));
    std::vector<std::string> one{formulas[k]};
    auto want = alone.compute(one, nullptr, std::nullopt);
    ASSERT_TRUE(want) << want.error().display();
    expect_same(all->columns[k], want->columns[0], formulas[k]);
    EXPECT_EQ(all->failures[k].instruments, want->failures[0].instruments) << formulas[k];
    EXPECT_EQ(all->failures[k].first_message, want->failures[0].first_message) << formulas[k];
  }
}

// Formula 0 still compiles. first_error is the error of formula 1, the first one that fails, and
// with any compile failure here no merged graph is given.
TEST(Plan, CompileErrorsStayPerFormula) {
  CompiledPlan plan({"$close", "Mean($close,", "Nope($close)"}, std::nullopt);
  ASSERT_NE(plan.first_error(), nullptr);
  EXPECT_TRUE(plan.compiled()[0].has_value());
  EXPECT_EQ(plan.first_error()->display(), plan.compiled()[1].error().display());
  EXPECT_EQ(plan.graph(), nullptr);
}

}  // namespace
}  // namespace vorel::testing
