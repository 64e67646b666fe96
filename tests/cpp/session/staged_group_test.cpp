// Group cross-sections through the staged plan: their inputs per instrument, then their rule
// date by date over the whole panel (group_by_date), give what one compute call gives.
#include <gtest/gtest.h>

#include <random>

#include "session/staged.h"
#include "session_test_util.h"

namespace vorel::testing {
namespace {

// Instruments starting late, NaN values and groups, groups that change from row to row (g) and
// groups fixed per instrument (h, one instrument without any), and optionally a repeated day
// (two rows at one timestamp, the earlier one a row of its own for the group's rule; without
// it the compute call lays the dates out on the date matrix).
std::vector<PanelSpec> group_panels(bool repeated) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<PanelSpec> panels;
  for (int k = 0; k < 9; ++k) {
    PanelSpec p{"s" + std::to_string(k), {}, {{"x", {}}, {"g", {}}, {"h", {}}}};
    for (int64_t d = k % 3; d < 12; ++d) {
      p.days.push_back(d);
      if (repeated && k == 4 && d == 6) p.days.push_back(d);
    }
    for (size_t r = 0; r < p.days.size(); ++r) {
      p.fields[0].second.push_back(u(rng) < 0.1 ? NaN : std::round(u(rng) * 20) / 4);
      p.fields[1].second.push_back(u(rng) < 0.1 ? NaN : static_cast<double>((k + r % 2) % 3));
      p.fields[2].second.push_back(k == 7 ? NaN : static_cast<double>(k % 3));
    }
    panels.push_back(std::move(p));
  }
  return panels;
}

class StagedGroups : public ::testing::TestWithParam<bool> {};

TEST_P(StagedGroups, EveryFormAndDepthEqualsTheSingleCall) {
  const std::vector<std::string> formulas = {
      "CSNeutralize($x, $g)", "Mean(CSGroupRank($x, $g), 3)",
      "CSGroupZScore(Mean($x, 2), $g) * 2", "CSResidual($x, Ref($x, 1))",
      "CSGroupMean($x, $g) + CSGroupMean(Ref($x, 1), $g)", "CSGroupRank($x, $h)",
      "CSNeutralize($x, $h) - CSNeutralize($x, $h)"};
  std::vector<PanelSpec> panels = group_panels(GetParam());
  Session session(make_workspace(panels));
  auto want = session.compute(formulas, nullptr, std::nullopt);
  ASSERT_TRUE(want.has_value()) << want.error().display();
  auto plan = plan_stages(session, formulas, nullptr);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  ASSERT_EQ(plan->levels, 1);
  ASSERT_EQ(plan->stages.size(), 9u);

  // Per row of the session layout: its date, its instrument (workspace order) and position.
  const auto& offsets = session.offsets();
  const size_t total = session.total_rows();
  std::vector<int64_t> dt(session.dt_values().begin(), session.dt_values().end());
  std::vector<int64_t> instrument(total), seq(total);
  for (size_t i = 0; i + 1 < offsets.size(); ++i)
    for (size_t r = offsets[i]; r < offsets[i + 1]; ++r) {
      instrument[r] = static_cast<int64_t>(i);
      seq[r] = static_cast<int64_t>(r - offsets[i]);
    }
  auto inputs = evaluate_level(session, *plan, 0);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().display();
  size_t at = 0;
  for (const PlanStage& s : plan->stages) {
    ASSERT_NE(s.rule, nullptr);
    std::vector<std::span<const double>> columns;
    for (size_t k = 0; k < s.inputs.size(); ++k) columns.emplace_back(inputs->columns[at + k]);
    at += s.inputs.size();
    const DoubleColumn values = group_by_date(dt, instrument, seq, columns, *s.rule);
    // The stage's column, as the next level reads it: a field of every instrument.
    for (size_t i = 0; i < panels.size(); ++i)
      panels[i].fields.emplace_back(
          s.column, std::vector<double>(values.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                                        values.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1])));
  }
  ASSERT_EQ(at, inputs->columns.size());
  Session with_stages(make_workspace(panels));
  auto got = evaluate_level(with_stages, *plan, plan->levels);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  for (size_t f = 0; f < formulas.size(); ++f)
    expect_same(got->columns[f], want->columns[f], formulas[f]);
}

INSTANTIATE_TEST_SUITE_P(Layouts, StagedGroups, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "RepeatedDay" : "DateMatrix";
                         });

}  // namespace
}  // namespace vorel::testing
