// Hand-worked values, argument handling and failures of the foundation operators.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/rolling_ops.h"
#include "op_test_util.h"

namespace vorel {
namespace {

using namespace op_test;

struct Case {
  const char* name;
  const char* op;
  std::vector<Arg> args;
  std::vector<double> want;
  double rel = 0.0;  // 0: same bits
};

TEST(Foundation, HandWorkedValues) {
  // The expected TSPctSigmoid values are the logistic of the one-step relative change: 1 to 2 is
  // +1, which gives e1, and 2 to 0 is -1. The move away from 0 has no base and gives NaN.
  const double e1 = 1.0 / (1.0 + std::exp(-1.0));
  // With n = 3, the rows at distance 2 carry weight exp(-8). Each expected value averages only the
  // current and past non-NaN values with these weights and renormalises. Row 2, itself NaN,
  // therefore still gets a value from rows 1 and 0.
  const double g2 = std::exp(-2.0);  // σ = 0.5: weight at distance 1
  // For TSIv, the window {1,3} gives 2/√2, its mean over its sample deviation, and a constant
  // window gives NaN. For TSBias, the window {4,0} has mean 2, so 0 gives (0-2)/2 = -1. For
  // TSRankDiv at row 3, 2 ranks 1.5 within {3,2,2} because ties share an average rank, and 1 ranks
  // 1.5 within {2,1,1}, giving 1. For TSVwap at row 2, the result is (2·1 + 3·2)/(1 + 2) = 8/3.
  const Case cases[] = {
      // Element-wise
      {"cos", "CSCos", {{0.0, NaN}}, {1.0, NaN}},
      {"sin", "CSSin", {{0.0, NaN}}, {0.0, NaN}},
      {"tan", "CSTan", {{0.0, NaN}}, {0.0, NaN}},
      {"tanh", "CSTanh", {{0.0, Inf, NaN}}, {0.0, 1.0, NaN}},
      {"exp", "CSExp", {{0.0, 1.0, NaN}}, {1.0, std::exp(1.0), NaN}},
      {"inv: zeros of both signs have no inverse", "CSInv", {{2.0, -4.0, 0.0, -0.0, NaN, Inf}},
       {0.5, -0.25, NaN, NaN, NaN, 0.0}},
      {"fillna keeps infinities", "CSFillNa", {{NaN, Inf, 1.0}, 7}, {7.0, Inf, 1.0}},
      {"clip", "CSClip", {{-5.0, 0.5, 9.0, NaN, -0.0}, 0, 1}, {0.0, 0.5, 1.0, NaN, -0.0}},
      {"clip with bad bounds passes an all-NaN input", "CSClip", {{NaN, NaN}, 5, 1}, {NaN, NaN}},
      {"clip with a NaN bound passes an all-NaN input", "CSClip", {{NaN}, NaN, 1}, {NaN}},
      // Returns
      {"logret: zero or negative prices give NaN", "TSLogRet", {{1.0, std::exp(1.0), 0.0, 2.0, -1.0, 3.0}},
       {NaN, std::log(std::exp(1.0) / 1.0), NaN, NaN, NaN, NaN}},
      {"pct sigmoid", "TSPctSigmoid", {{1.0, 2.0, 0.0, 5.0, NaN, 1.0}, 3, 4},
       {NaN, e1, 1.0 / (1.0 + std::exp(1.0)), NaN, NaN, NaN}},
      // Window statistics
      {"iv window 3", "TSIv", {{1.0, 2.0, 3.0}, 3}, {NaN, NaN, 2.0}},
      {"iv window 1 is all NaN", "TSIv", {{1.0, 2.0, 3.0}, 1}, {NaN, NaN, NaN}},
      {"iv: zero variance and NaN windows", "TSIv", {{2.0, 2.0, NaN, 1.0, 3.0}, 2}, {NaN, NaN, NaN, NaN, 2.0 / std::sqrt(2.0)}},
      {"bias", "TSBias", {{1.0, 2.0, 3.0, NaN, 4.0, 0.0}, 2},
       {NaN, (2.0 - 1.5) / 1.5, (3.0 - 2.5) / 2.5, NaN, NaN, (0.0 - 2.0) / 2.0}},
      {"bias: zero mean gives NaN", "TSBias", {{-1.0, 1.0}, 2}, {NaN, NaN}},
      {"bias recovers once an infinity has left", "TSBias", {{1.0, Inf, 1.0, 1.0, 3.0}, 2},
       {NaN, NaN, NaN, 0.0, 0.5}},
      {"bias window 0 is all NaN", "TSBias", {{1.0, 2.0}, 0}, {NaN, NaN}},
      {"zscore: a value from the second row on", "TSZScore", {{1.0, 3.0, 3.0, 3.0}, 20},
       {NaN, 1.0 / std::sqrt(2.0), (2.0 / 3.0) / std::sqrt(4.0 / 3.0), 0.5}, 1e-15},
      {"zscore: equal values give NaN", "TSZScore", {{5.0, 5.0, NaN}, 20}, {NaN, NaN, NaN}},
      {"snr alternating", "TSSnr", {{1.0, 2.0, 1.0, 2.0}, 2}, {NaN, NaN, 0.0, 0.0}},
      {"snr trend", "TSSnr", {{1.0, 2.0, 3.0}, 2}, {NaN, NaN, 1.0}},
      {"snr: NaN step and flat path", "TSSnr", {{1.0, NaN, 3.0, 4.0, 5.0, 5.0, 5.0}, 2},
       {NaN, NaN, NaN, NaN, 1.0, 1.0, NaN}},
      {"snr window 0 is all NaN", "TSSnr", {{1.0, 2.0}, 0}, {NaN, NaN}},
      {"xy rsquare of a line", "TSXyRsquare", {{1.0, 2.0, 3.0, 5.0}, {3.0, 5.0, 7.0, 11.0}, 3}, {NaN, NaN, 1.0, 1.0}, 1e-15},
      {"xy rsquare: flat y and NaN", "TSXyRsquare", {{1.0, 2.0, 3.0, NaN}, {2.0, 2.0, 2.0, 1.0}, 2}, {NaN, NaN, NaN, NaN}},
      {"xy rsquare hand value", "TSXyRsquare", {{1.0, 2.0, 3.0}, {1.0, 3.0, 2.0}, 3}, {NaN, NaN, 0.25}},
      {"autocorr", "TSAutoCorr", {{1.0, 2.0, 3.0, 4.0, 1.0}, 3}, {NaN, NaN, 1.0, 1.0, -1.0}},
      {"autocorr needs window 3", "TSAutoCorr", {{1.0, 2.0, 3.0}, 2}, {NaN, NaN, NaN}},
      {"rank div", "TSRankDiv", {{1.0, 3.0, 2.0, 2.0}, {3.0, 2.0, 1.0, 1.0}, 3},
       {NaN, NaN, 2.0 / 1.0, 1.5 / 1.5}},
      {"rank sub", "TSRankSub", {{1.0, 3.0, 2.0, 2.0}, {3.0, 2.0, 1.0, 1.0}, 3},
       {NaN, NaN, 2.0 - 1.0, 1.5 - 1.5}},
      {"rank div window 0", "TSRankDiv", {{1.0, NaN, 3.0}, {5.0, 1.0, 2.0}, 0}, {1.0, NaN, 1.0}},
      {"rank sub window 0", "TSRankSub", {{1.0, NaN, 3.0}, {5.0, 1.0, 2.0}, 0}, {0.0, NaN, 0.0}},
      {"rank: NaN in either window", "TSRankSub", {{1.0, 2.0, 3.0, 4.0}, {1.0, NaN, 3.0, 4.0}, 2},
       {NaN, NaN, NaN, 0.0}},
      {"quantile diff", "TSQuantileDiff", {{1.0, 2.0, 3.0, 4.0}, 2, 0.5}, {NaN, NaN, 1.0, 1.0}},
      {"quantile diff window 1", "TSQuantileDiff", {{1.0, 4.0, NaN, 2.0, 2.5}, 1, 0.3}, {NaN, 3.0, NaN, NaN, 0.5}},
      {"quantile diff window 0", "TSQuantileDiff", {{1.0, 4.0}, 0, 0.5}, {NaN, NaN}},
      {"quantile diff q 1", "TSQuantileDiff", {{3.0, 1.0, 2.0, 5.0}, 3, 1.0}, {NaN, NaN, NaN, 2.0}},
      {"rolling gap", "TSRollingGap", {{1.0, NaN, 5.0, NaN, NaN}, 3}, {NaN, NaN, 4.0, 0.0, 0.0}},
      {"rolling gap expanding", "TSRollingGap", {{NaN, 2.0, 5.0}, 0}, {NaN, 0.0, 3.0}},
      {"vwap", "TSVwap", {{1.0, 2.0, 3.0, NaN}, {1.0, 1.0, 2.0, 1.0}, 2}, {NaN, 1.5, 8.0 / 3.0, 2.0}},
      {"vwap: zero volume", "TSVwap", {{1.0, 2.0}, {0.0, 0.0}, 1}, {NaN, NaN}},
      {"vwap: shorter input sets the length", "TSVwap", {{1.0, 2.0, 3.0}, {1.0, 1.0}, 1}, {1.0, 2.0}},
      {"mar", "TSMar", {{1.0, 2.0, 4.0, 3.0}, 2}, {NaN, NaN, 0.0, 0.75}},
      {"mar window 0 is all NaN", "TSMar", {{1.0, 2.0, 4.0}, 0}, {NaN, NaN, NaN}},
      // Smoothers
      {"gaussian n 1 keeps finite values", "TSGaussianSmooth", {{1.0, NaN, Inf, 4.0}, 1}, {1.0, NaN, NaN, 4.0}},
      {"gaussian n 3", "TSGaussianSmooth", {{1.0, 2.0, NaN, 4.0}, 3},
       {1.0, (2.0 + g2 * 1.0) / (1.0 + g2), (g2 * 2.0 + std::exp(-8.0) * 1.0) / (g2 + std::exp(-8.0)),
        (4.0 + std::exp(-8.0) * 2.0) / (1.0 + std::exp(-8.0))},
       1e-15},
      {"ultimate smooth period 0", "TSUltimateSmooth", {{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, 0},
       {1.0, 2.0, 3.0, 4.0, NaN, NaN}},
      {"ultimate smooth keeps a constant", "TSUltimateSmooth", {{5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0}, 10, 20},
       {5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0}, 1e-14},
      {"ultimate smooth short input", "TSUltimateSmooth", {{1.0, NaN}, 10}, {1.0, NaN}},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case name; the loop carries on past a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(matches(run_series(c.op, c.args), c.want, c.rel));
  }
}

// Recomputes the recursion with the same constants. The first four inputs pass through, and each
// later value mixes three inputs with the two previous outputs. The NaN at index 8 feeds back
// through want[i-1] and want[i-2], so every later expected value is NaN too. The test expects the
// third argument, 99, to have no effect.
TEST(Foundation, UltimateSmoothRecursion) {
  const double p = 10.0;
  const double a1 = std::exp(-1.414 * M_PI / p);
  const double c2 = 2.0 * a1 * std::cos(1.414 * 180.0 / p);
  const double c3 = -a1 * a1;
  const double c1 = (1.0 + c2 - c3) / 4.0;
  const std::vector<double> x = {1, 3, 2, 5, 4, 6, 8, 7, NaN, 9, 10};
  std::vector<double> want(x.begin(), x.begin() + 4);
  for (size_t i = 4; i < x.size(); ++i)
    want.push_back((1 - c1) * x[i] + (2 * c1 - c2) * x[i - 1] - (c1 + c3) * x[i - 2] +
                   c2 * want[i - 1] + c3 * want[i - 2]);
  EXPECT_TRUE(matches(run_series("TSUltimateSmooth", {x, p, 99}), want, 1e-13));
}

struct ErrorCase {
  const char* name;
  const char* op;
  std::vector<Arg> args;
  ErrorKind kind;
  const char* op_text;
  const char* message;
};

// Window errors carry "operator" as the operator text, while the q and n checks name their
// operator. A window of -2 is reported even though q = 7 is also out of range. n = 0.5 is
// truncated before the check, so the message shows 0.
TEST(Foundation, ParameterErrors) {
  const ErrorCase cases[] = {
      {"negative window", "TSBias", {{1.0, 2.0}, -1}, ErrorKind::Argument, "operator",
       "window must be a finite non-negative number, got -1"},
      {"NaN window", "TSIv", {{1.0, 2.0}, NaN}, ErrorKind::Argument, "operator",
       "window must be a finite non-negative number, got NaN"},
      {"second window of a pair", "TSVwap", {{1.0}, {1.0}, -Inf}, ErrorKind::Argument, "operator",
       "window must be a finite non-negative number, got -inf"},
      {"q above 1", "TSQuantileDiff", {{1.0, 2.0}, 2, 1.5}, ErrorKind::Argument, "TSQuantileDiff",
       "q must be in [0, 1], got 1.5"},
      {"q NaN", "TSQuantileDiff", {{1.0, 2.0}, 2, NaN}, ErrorKind::Argument, "TSQuantileDiff",
       "q must be in [0, 1], got NaN"},
      {"window read before q", "TSQuantileDiff", {{1.0, 2.0}, -2, 7}, ErrorKind::Argument, "operator",
       "window must be a finite non-negative number, got -2"},
      {"gaussian n 0", "TSGaussianSmooth", {{1.0}, 0}, ErrorKind::Argument, "TSGaussianSmooth",
       "n must be >= 1, got 0"},
      {"gaussian n truncated to 0", "TSGaussianSmooth", {{1.0}, 0.5}, ErrorKind::Argument, "TSGaussianSmooth",
       "n must be >= 1, got 0"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.op, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().op, c.op_text);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// A window of 2.7 behaves as window 2, and -0 behaves as window 0. TSRankDiv of x by itself is 1
// on every row.
TEST(Foundation, ArgumentHandling) {
  const std::vector<double> x = {1, 2, 4, 3, 5};
  // A truncated window, -0 and an extra trailing argument.
  EXPECT_TRUE(matches(run_series("TSBias", {x, 2.7}), run_series("TSBias", {x, 2})));
  EXPECT_TRUE(matches(run_series("TSRankDiv", {x, x, -0.0}), std::vector<double>(5, 1.0)));
  EXPECT_TRUE(matches(run_series("TSSnr", {x, 2, 99, 98}), run_series("TSSnr", {x, 2})));
  // A window given as a series takes its first row.
  EXPECT_TRUE(matches(run_series("TSIv", {x, {3.0, 1.0, 1.0, 1.0, 1.0}}), run_series("TSIv", {x, 3})));
  // A scalar primary argument is repeated over the rows.
  auto op = make_op("CSExp");
  // Three rows of the scalar 0 give exp(0) = 1 on each row.
  EXPECT_TRUE(matches(values_of(run(*op, 3, {0.0})), {1.0, 1.0, 1.0}));
}

TEST(Foundation, MissingArgumentsAndBadBoundsPanic) {
  // The evaluator's guard turns these into "operator '{}' panicked: {}".
  EXPECT_THROW((void)run("TSIv", {{1.0, 2.0}}), Panic);
  EXPECT_THROW((void)run("CSFillNa", {{1.0}}), Panic);
  // Bounds 5 > 1 panic here because the input has finite values; the all-NaN inputs in the value
  // table pass through with the same bounds.
  auto clip = make_op("CSClip");
  try {
    (void)run(*clip, 3, {{NaN, 2.0, 3.0}, 5, 1});
    ADD_FAILURE() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "min > max, or either was NaN. min = 5, max = 1");
  }
  // A NaN upper bound panics as well, once the input holds a value.
  EXPECT_THROW((void)run(*clip, 1, {{1.0}, 0, NaN}), Panic);
}

// The window scalar has zero rows, so its first read fails with an evaluation error.
TEST(Foundation, ZeroRowsFailOnTheFirstParameter) {
  auto r = run("TSZScore", {std::vector<double>{}, 5});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Eval);
  EXPECT_EQ(r.error().message, "index 0 out of bounds for scalar of length 0");
  // Operators without parameters return an empty series.
  EXPECT_TRUE(matches(run_series("TSLogRet", {std::vector<double>{}}), {}));
}

// Builds a string argument at the given position; position 1 is used to follow a numeric argument
// at position 0.
OperatorArg string_arg(std::string s, uint32_t position = 0) {
  OperatorArg a;
  a.string = std::move(s);
  a.kind = 1;
  a.position = position;
  return a;
}

TEST(Foundation, ExtFeature) {
  const OperatorRegistration* r = find_registration("CSExtFeature");
  ASSERT_NE(r, nullptr);
  FactorData data = panel(3, {{"close", {1.0, 2.0, 3.0}}, {"Vol", {4.0, 5.0, 6.0}}});
  OperatorContext ctx{data, nullptr, false};
  // Leading and trailing spaces, any number of $ signs, a space after $ and any letter case all
  // resolve to the close column. required_fields reports the name exactly as written.
  for (const char* name : {"close", "$close", " $$CLOSE ", "$ Close"}) {
    SCOPED_TRACE(name);
    auto op = r->factory("csextfeature", std::vector<OperatorArg>{string_arg(name)});
    ASSERT_TRUE(op.has_value());
    EXPECT_TRUE(matches(values_of((*op)->compute(ctx, {})), {1.0, 2.0, 3.0}));
    std::set<std::string> fields;
    (*op)->required_fields(fields);
    EXPECT_EQ(fields, std::set<std::string>{name});
  }
  // An unknown field passes the factory and only fails at compute, with a message naming the field
  // without its $.
  auto missing = r->factory("csextfeature", std::vector<OperatorArg>{string_arg("$nope")});
  ASSERT_TRUE(missing.has_value());
  auto res = (*missing)->compute(ctx, {});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::FieldNotFound);
  EXPECT_EQ(res.error().message, "nope");
}

TEST(Foundation, ExtFeatureFactoryErrors) {
  const OperatorRegistration* r = find_registration("CSExtFeature");
  ASSERT_NE(r, nullptr);
  OperatorArg number;
  number.expr_slot = 0;
  number.number = 3.0;
  struct FactoryCase {
    std::vector<OperatorArg> args;
    const char* message;
  };
  // With a number at position 0, the string at position 1 does not satisfy the position-0 check.
  // Every error carries the lower-case key passed to the factory as its operator text.
  const FactoryCase cases[] = {
      {{}, "missing argument at position 0"},
      {{number, string_arg("close", 1)}, "argument at position 0 is not a string"},
  };
  for (const FactoryCase& c : cases) {
    auto op = r->factory("csextfeature", c.args);
    ASSERT_FALSE(op.has_value());
    EXPECT_EQ(op.error().kind, ErrorKind::Argument);
    EXPECT_EQ(op.error().op, "csextfeature");
    EXPECT_EQ(op.error().message, c.message);
  }
}

// Their order in the catalogue is checked with the whole catalogue (session/catalogue_test).
TEST(Foundation, EveryRowIsRegisteredWithItsMetadata) {
  // Twenty-five names; each must be registered with kind ts or cs and a description that starts
  // with its name followed by an opening parenthesis.
  const std::vector<std::string> table = {
      "TSIv",       "TSGaussianSmooth", "CSExtFeature", "CSCos",       "CSSin",
      "TSQuantileDiff", "TSUltimateSmooth", "CSFillNa", "CSTanh",      "TSBias",
      "TSXyRsquare", "CSInv",           "TSSnr",        "TSAutoCorr",  "TSRankDiv",
      "CSTan",      "TSRankSub",        "TSRollingGap", "TSVwap",      "CSClip",
      "CSExp",      "TSMar",            "TSPctSigmoid", "TSLogRet",    "TSZScore"};
  for (const std::string& name : table) {
    const OperatorRegistration* r = find_registration(name);
    ASSERT_NE(r, nullptr) << name;
    const std::string kind = r->kind;
    EXPECT_TRUE(kind == "ts" || kind == "cs") << name;
    EXPECT_TRUE(std::string(r->description).starts_with(name + "(")) << name;
  }
  // The full description text is compared only for TSGaussianSmooth.
  EXPECT_STREQ(find_registration("TSGaussianSmooth")->description,
               "TSGaussianSmooth($x, n): \u56e0\u679c\u9ad8\u65af\u6838\u52a0\u6743\u79fb\u52a8"
               "\u5e73\u5747\uff08\u03c3=n/6\uff09");
}

}  // namespace
}  // namespace vorel
