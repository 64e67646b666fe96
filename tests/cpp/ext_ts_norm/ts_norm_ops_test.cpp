// The TSNorm operators: each row runs its own method with the declared defaults, parameters
// are read by position with their own failure texts, and method failures become Argument
// errors named after the operator.
#include <string>
#include <vector>

#include "../ext_foundation/op_test_util.h"
#include "core/error.h"
#include "utils/ts_norm/catalogue.h"
#include "utils/ts_norm/methods.h"

namespace vorel {
namespace {

using namespace op_test;
using utils::TsNormMethod;
using M = TsNormMethod;
using Vec = std::vector<double>;

struct Row {
  const char* op;
  M method;
  const char* category;
};

// The family's table order, which is also its registration order.
const Row kRows[] = {
    {"TSNormMama", M::Mama, "overlap"},
    {"TSNormDoubleSma", M::DoubleSma, "overlap"},
    {"TSNormSingleEma", M::SingleEmaNorm, "overlap"},
    {"TSNormSingleSma", M::SingleSmaNorm, "overlap"},
    {"TSNormTripleSma", M::TripleSma, "overlap"},
    {"TSNormDema", M::Dema, "overlap"},
    {"TSNormWma", M::Wma, "overlap"},
    {"TSNormSingleWma", M::SingleWmaNorm, "overlap"},
    {"TSNormTrima", M::Trima, "overlap"},
    {"TSNormTema", M::Tema, "overlap"},
    {"TSNormMid", M::MidNorm, "overlap"},
    {"TSNormT3", M::T3, "overlap"},
    {"TSNormBollReverse", M::BollReverseNorm, "volatility"},
    {"TSNormBoll", M::BollNorm, "volatility"},
    {"TSNormLinearSlope", M::LinearSlope, "statistic"},
    {"TSNormLinearR2", M::LinearR2Norm, "statistic"},
    {"TSNormTanh", M::TanhNorm, "transform"},
    {"TSNormRank", M::RankNorm, "transform"},
    {"TSNormKama", M::Kama, "overlap"},
    {"TSNormSma", M::Sma, "overlap"},
    {"TSNormEma", M::Ema, "overlap"},
    {"TSNormMms", M::MmsNorm, "transform"},
    {"TSNormRsiReverse", M::RsiReverseNorm, "momentum"},
};

Vec method_output(const utils::MethodSpec& setup, const Vec& x) {
  auto r = utils::compute_method(setup, x);
  EXPECT_TRUE(r.has_value());
  return r ? *r : Vec{};
}

// Their order in the catalogue is checked with the whole catalogue (session/catalogue_test).
TEST(TsNormOps, EveryRowIsRegisteredWithItsMetadata) {
  for (const Row& row : kRows) {
    const OperatorRegistration* r = find_registration(row.op);
    ASSERT_NE(r, nullptr) << row.op;
    EXPECT_STREQ(r->kind, "ts");
    EXPECT_STREQ(r->category, row.category);
    EXPECT_TRUE(std::string(r->description).starts_with(std::string(row.op) + "($x"));
  }
}

// With only the series, each operator gives its method's output at the catalogue defaults;
// parameters written out give the same as the method with those values.
TEST(TsNormOps, EachOperatorRunsItsMethod) {
  const Vec x = random_series(3, 400);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.op);
    EXPECT_TRUE(matches(run_series(row.op, {x}), method_output(utils::default_spec(row.method), x)));
  }
  utils::MethodSpec r = utils::default_spec(M::RsiReverseNorm);
  r.params[0].integer = 6;
  r.params[1].real = 65.0;
  r.params[2].real = 35.5;
  r.params[3].real = 52.0;
  EXPECT_TRUE(matches(run_series("TSNormRsiReverse", {x, 6, 65.0, 35.5, 52.0}), method_output(r, x)));
  utils::MethodSpec t = utils::default_spec(M::TripleSma);
  t.params[0].integer = 2;
  t.params[1].integer = 3;
  t.params[2].integer = 7;
  EXPECT_TRUE(matches(run_series("TSNormTripleSma", {x, 2, 3, 7}), method_output(t, x)));
}

TEST(TsNormOps, HandWorkedCalls) {
  const Vec close = {1, 2, 3, 4, 5};
  EXPECT_TRUE(matches(run_series("TSNormSma", {close, 3}), {0, 0, 1, 1, 1}));
  // Integer parameters are truncated toward zero; -0 reads as 0.
  EXPECT_TRUE(matches(run_series("TSNormSma", {close, 3.9}), {0, 0, 1, 1, 1}));
  // A trailing argument beyond the declared ones is ignored.
  EXPECT_TRUE(matches(run_series("TSNormSma", {close, 3, 99}), {0, 0, 1, 1, 1}));
  EXPECT_TRUE(matches(run_series("TSNormDoubleSma", {Vec{1, 2, 1}, 1, 2}), {0, 1, -1}));
  const Vec x = random_series(5, 200);
  EXPECT_TRUE(matches(run_series("TSNormDoubleSma", {x, 5}), run_series("TSNormDoubleSma", {x, 5, 20})));
  EXPECT_TRUE(matches(run_series("TSNormRsiReverse", {x, 14, 60}), run_series("TSNormRsiReverse", {x, 14, 60, 30, 50})));
  // A window given as a series reads its first row.
  EXPECT_TRUE(matches(run_series("TSNormSma", {close, Vec{3, 1, 1, 1, 1}}), {0, 0, 1, 1, 1}));
  // An empty instrument gives an empty output.
  EXPECT_TRUE(matches(run_series("TSNormSma", {Vec{}}), {}));
}

TEST(TsNormOps, Failures) {
  struct Fail {
    const char* op;
    std::vector<Arg> args;
    const char* message;
  };
  const Vec close = {1, 2, 3, 4, 5};
  const Fail cases[] = {
      {"TSNormSma", {close, -1}, "argument 1 must be a finite non-negative number, got -1"},
      {"TSNormSma", {close, NaN}, "argument 1 must be a finite non-negative number, got NaN"},
      {"TSNormSma", {close, -Inf}, "argument 1 must be a finite non-negative number, got -inf"},
      {"TSNormSma", {close, 0.5}, "n must be greater than 0"},
      {"TSNormMama", {close, 0.05, 0.5}, "fastlimit must be greater than or equal to slowlimit"},
      {"TSNormDoubleSma", {close, 20, 5}, "n must be smaller than m"},
      {"TSNormRsiReverse", {close, 14, 40}, "require rsi_lower < rsi_exit < rsi_upper"},
      {"TSNormTripleSma", {Vec(20, 1.0)}, "series length 20 must be greater than m3 20"},
      {"TSNormTripleSma", {Vec{}}, "series length 0 must be greater than m3 20"},
      {"TSNormMms", {close, 5, -2.5}, "argument 2 must be a finite non-negative number, got -2.5"},
      {"TSNormBoll", {close, 5, Inf}, "k must be a positive finite number"},
      // Beyond what validation documents: periods the indicator library would refuse.
      {"TSNormDema", {close, 1}, "n must be greater than 1"},
      {"TSNormRsiReverse", {close, 1}, "n must be greater than 1"},
      {"TSNormSma", {close, 1e300}, "n must be at most 100000"},
  };
  for (const Fail& c : cases) {
    SCOPED_TRACE(std::string(c.op) + ": " + c.message);
    auto r = run(c.op, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Argument);
    EXPECT_EQ(r.error().op, c.op);
    EXPECT_EQ(r.error().message, c.message);
  }
  // A parameter read on an instrument without rows fails with the read's own error.
  auto empty = run("TSNormSma", {Vec{}, 3});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().op, "TSNormSma");
  EXPECT_TRUE(empty.error().message.starts_with("argument 1: ")) << empty.error().message;
  EXPECT_NE(empty.error().message.find("index 0 out of bounds for scalar of length 0"), std::string::npos);
}

}  // namespace
}  // namespace vorel
