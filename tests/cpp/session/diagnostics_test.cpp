// What a compute call reports besides its columns: failing formulas and rows out of time order.
#include "session_test_util.h"

namespace vorel::testing {
namespace {

// Nanoseconds in a day, 86,400 s × 10^9. The expected problems give each date as a day count times
// this, so day 2 of a panel is 2 * kDay.
constexpr int64_t kDay = 86'400'000'000'000;

// check_order reports at most one out-of-order row and one duplicate date. In {3, 1, 3}, day 1
// follows day 3, so the unordered problem is dt 1 with previous 3. Day 3 also recurs two rows
// apart, so duplicates are caught even when they are not side by side.
TEST(Diagnostics, RowsOutOfOrderAndDuplicateDates) {
  struct Case {
    const char* what;
    std::vector<PanelSpec> panels;
    std::optional<OrderProblem> unordered, duplicate;
  };
  // Builds an instrument with the given days and one field x of ones. Passing no days gives an
  // instrument without rows, like b in the first case.
  auto one = [](std::string symbol, std::vector<int64_t> days) {
    return PanelSpec{std::move(symbol), days, {{"x", std::vector<double>(days.size(), 1.0)}}};
  };
  const std::vector<Case> cases = {
      {"increasing", {one("a", {1, 2, 5}), one("b", {})}, std::nullopt, std::nullopt},
      {"a repeated day side by side", {one("a", {1, 2, 2, 3})}, std::nullopt,
       OrderProblem{"a", 2 * kDay, 0}},
      {"a step back", {one("a", {1, 3, 2})}, OrderProblem{"a", 2 * kDay, 3 * kDay}, std::nullopt},
      {"a step back onto an earlier day", {one("a", {3, 1, 3})},
       OrderProblem{"a", 1 * kDay, 3 * kDay}, OrderProblem{"a", 3 * kDay, 0}},
      // The first instrument in symbol order is named, for each problem on its own.
      {"first by symbol", {one("c", {2, 1}), one("b", {1, 1}), one("a", {1, 2})},
       OrderProblem{"c", 1 * kDay, 2 * kDay}, OrderProblem{"b", 1 * kDay, 0}},
  };
  // A wanted previous of 0 skips that comparison, and every duplicate case relies on this. When
  // either side is empty, the two match only if both are.
  auto same_problem = [](const std::optional<OrderProblem>& got,
                         const std::optional<OrderProblem>& want) {
    if (!got || !want) return got.has_value() == want.has_value();
    return got->symbol == want->symbol && got->dt == want->dt &&
           (want->previous == 0 || got->previous == want->previous);
  };
  for (const Case& c : cases) {
    Session session(make_workspace(c.panels));
    Session::OrderCheck check = session.check_order();
    EXPECT_TRUE(same_problem(check.unordered, c.unordered)) << c.what;
    EXPECT_TRUE(same_problem(check.duplicate, c.duplicate)) << c.what;
  }
}

// Each formula gets one failure entry even when nothing fails. $x fails nowhere. CSClip fails on
// the three instruments that have values. The unknown instrument fails on all four. Each entry
// keeps a single message.
TEST(Diagnostics, FailuresCountInstrumentsAndKeepTheFirstMessage) {
  // CSClip with lower > upper fails on an instrument's first non-NaN value: `a` has none.
  std::vector<PanelSpec> panels;
  for (std::string symbol : {"d", "c", "b", "a"})
    panels.push_back({symbol, {1, 2}, {{"x", symbol == "a" ? std::vector{NaN, NaN}
                                                           : std::vector{1.0, 2.0}}}});
  Session session(make_workspace(panels));
  std::vector<std::string> formulas{"$x", "CSClip($x, 1, 0)", "ChangeInstrument('nope', $x)"};
  auto batch = session.compute(formulas, nullptr, std::nullopt);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->failures.size(), 3u);
  EXPECT_EQ(batch->failures[0].instruments, 0u);
  EXPECT_EQ(batch->failures[0].first_message, "");
  EXPECT_EQ(batch->failures[1].instruments, 3u);
  EXPECT_TRUE(batch->failures[1].first_message.starts_with("evaluation error: operator 'csclip'"))
      << batch->failures[1].first_message;
  EXPECT_EQ(batch->failures[2].instruments, 4u);
  EXPECT_EQ(batch->failures[2].first_message, "instrument not found: nope");
}

}  // namespace
}  // namespace vorel::testing
