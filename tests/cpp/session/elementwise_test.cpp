// Element-wise formulas evaluated end to end on one instrument.
#include <cmath>

#include "session_test_util.h"

namespace vorel::testing {
namespace {

// One instrument whose rows mix NaN, zero and negative values, so each formula below meets those
// cases.
const std::vector<PanelSpec> kOne = {{
    "A",
    {0, 1, 2, 3, 4},
    {{"close", {10.0, -2.0, 0.0, NaN, 4.0}},
     {"open", {9.0, -1.0, 1.0, 2.0, 4.0}},
     {"x", {1.0, 0.0, NaN, -3.0, 2.0}},
     {"y", {NaN, 5.0, NaN, -4.0, 1.0}}},
}};

// $close / 0 gives 10/0 = Inf, -2/0 = -Inf and 0/0 = NaN. Greater takes the other side when one
// side is NaN (row 0: 1 against NaN gives 1) and gives NaN only when both are. Comparisons
// involving NaN give 0. 1 < $x < 3 chains, so row 0 (x = 1) gives 0; read left to right it would
// be (1 < 1) < 3 = 1. In the assignment case, row 0 has a = 2 and b = 4, so the result is 2.
TEST(Elementwise, FormulaTable) {
  struct Case {
    std::string formula;
    std::vector<double> want;
  } cases[] = {
      {"$close / 0", {Inf, -Inf, NaN, NaN, Inf}},
      {"Log(0) + 0 * $x", {-Inf, -Inf, NaN, -Inf, -Inf}},
      {"Log(-1)", {NaN, NaN, NaN, NaN, NaN}},
      {"Sqrt(-1)", {NaN, NaN, NaN, NaN, NaN}},
      {"Greater($x, $y)", {1.0, 5.0, NaN, -3.0, 2.0}},
      {"Less($x, $y)", {1.0, 0.0, NaN, -4.0, 1.0}},
      {"$x > $y", {0, 0, 0, 1, 1}},
      {"$x != $y", {1, 1, 1, 1, 1}},
      {"$close * ($close > $open)", {10.0, -0.0, 0.0, NaN, 0.0}},
      {"If($x > 0, 1, -1)", {1, -1, -1, -1, 1}},
      {"Not($x)", {0, 1, 1, 0, 0}},
      {"~$x", {0, 1, 1, 0, 0}},
      {"Power($x, 0)", {1, 1, 1, 1, 1}},
      {"$x ** 2", {1, 0, NaN, 9, 4}},
      {"1 + 2", {3, 3, 3, 3, 3}},
      {"1 < 2", {1, 1, 1, 1, 1}},
      {"Sign($x)", {1, 0, NaN, -1, 1}},
      {"-($x > 0)", {-1.0, -0.0, -0.0, -0.0, -1.0}},
      {"Abs($y) + Exp(0) - Log1p(0)", {NaN, 6, NaN, 5, 2}},
      {"$x & $y", {0, 0, 0, 1, 1}},
      {"$x | $y", {1, 1, 0, 1, 1}},
      {"And($x, 1) + Or(0, 0)", {1, 0, 0, 1, 1}},
      {"If($x > 0, $x > 1, $y > 0)", {0, 1, 0, 0, 1}},
      {"a = $x + 1; b = a * a; b - a", {2, 0, NaN, 6, 6}},
      {"$CLOSE - $close + Feature('close') - PFeature(' $$close ')", {0, 0, 0, NaN, 0}},
      {"1 < $x < 3", {0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) expect_same(compute_one(kOne, c.formula), c.want, c.formula);
}

// The fill value replaces every NaN in the output, not only those from missing fields: close's NaN
// at row 3 also becomes -1.
TEST(Elementwise, MissingFieldGivesNaNOrFill) {
  Session session(make_workspace(kOne));
  std::vector<std::string> formulas{"$nope + 1", "$close"};
  auto plain = session.compute(formulas, nullptr, std::nullopt);
  ASSERT_TRUE(plain);
  expect_same(plain->columns[0], {NaN, NaN, NaN, NaN, NaN}, "missing field");
  auto filled = session.compute(formulas, nullptr, -1.0);
  ASSERT_TRUE(filled);
  expect_same(filled->columns[0], {-1, -1, -1, -1, -1}, "filled");
  expect_same(filled->columns[1], {10.0, -2.0, 0.0, -1.0, 4.0}, "filled close");
}

// With a fill of 0, the 0/0 row and the NaN row become 0, while +Inf and -Inf stay as they are.
TEST(Elementwise, InfinityIsNotFilled) {
  Session session(make_workspace(kOne));
  std::vector<std::string> formulas{"$close / 0"};
  auto r = session.compute(formulas, nullptr, 0.0);
  ASSERT_TRUE(r);
  expect_same(r->columns[0], {Inf, -Inf, 0.0, 0.0, Inf}, "fill leaves infinities");
}

}  // namespace
}  // namespace vorel::testing
