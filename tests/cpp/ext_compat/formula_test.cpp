// A few formulas end to end: name lookup, literal arguments, and failures that only blank the
// instrument's rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../session/session_test_util.h"

namespace vorel::testing {
namespace {

const std::vector<PanelSpec> kOne = {
    {"A", {0, 1, 2, 3, 4}, {{"close", {1, 3, 2, 4, 5}}, {"open", {2, 2, 2, 2, 2}}}}};

TEST(ExtensionFormulas, EvaluateThroughTheSession) {
  struct Case {
    std::string formula;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {"EVCross($close, $open)", {NaN, 1, 0, 1, 0}},
      {"evcrosspair($close, $open, 1)", {NaN, 1, 0, 0, 0}},
      {"EVCrossPair($close, $open, 0) * 2", {NaN, 2, 0, 2, 0}},
      {"TSArgMax($close, 3)", {0, 0, 1, 0, 0}},
      {"TSSequence(3)", {1, 2, 3, NaN, NaN}},
      {"TSQuantile($close, 3, 0.5)", {1, 2, 2, 3, 4}},
      {"TSQuantile($close, 0.5, 3)", {1, 2, 2, 3, 4}},
      {"EVTrend($close, 2, -1)", {NaN, NaN, 0, 0, 1}},
      // Failures blank the instrument's rows without failing the call.
      {"TSProd($close)", {NaN, NaN, NaN, NaN, NaN}},
      {"TSMean($close, -1)", {NaN, NaN, NaN, NaN, NaN}},
      {"EVTrend($close, 2, 0 / 0)", {NaN, NaN, NaN, NaN, NaN}},
  };
  for (const auto& c : cases) expect_same(compute_one(kOne, c.formula), c.want, c.formula);
}

}  // namespace
}  // namespace vorel::testing
