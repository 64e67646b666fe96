// The TA-Lib operators' own kernels, the indicator cache and how the session shares one
// multi-output computation among sibling operators.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../ext_foundation/op_test_util.h"
#include "../session/session_test_util.h"
#include "core/error.h"
#include "ext/talib/kernels.h"
#include "ext/talib_cache.h"
#include "session/session.h"

namespace vorel {
namespace {

using Vec = std::vector<double>;
using ext::IndicatorCache;
using ext::IndicatorKey;
using ext::IndicatorOutputs;
using op_test::NaN;

// Exact comparison: the same bits, NaN matching NaN.
bool same_vec(const Vec& a, const Vec& b) { return op_test::matches(a, b); }

TEST(TaKernels, HandWorkedValues) {
  using namespace ext::talib;
  const Vec ramp{1, 2, 3, 4, 5};
  // Population variance (divisor n): {1..5} has mean 3 and squares 10, giving 2; the window {1, 2}
  // gives 0.5 / 2 = 0.25; window 0 and a window longer than the input give all NaN.
  EXPECT_TRUE(same_vec(ta_var(ramp, 5), {NaN, NaN, NaN, NaN, 2.0}));
  EXPECT_TRUE(same_vec(ta_var(ramp, 2), {NaN, 0.25, 0.25, 0.25, 0.25}));
  EXPECT_TRUE(same_vec(ta_var(ramp, 0), Vec(5, NaN)));
  EXPECT_TRUE(same_vec(ta_var(ramp, 6), Vec(5, NaN)));
  // The deviation multiplier scales the standard deviation: sqrt(0.25) * 3 = 1.5.
  EXPECT_TRUE(same_vec(ta_stddev(ramp, 2, 3.0), {NaN, 1.5, 1.5, 1.5, 1.5}));
  // Returns of y are twice those of x: beta 2; a flat x leaves no spread: 0.
  const Vec x{1, 1.1, 1.21, 1.089, 1.2};
  Vec y{1};
  // Each step of y moves by twice x's return.
  for (size_t i = 1; i < x.size(); ++i) y.push_back(y.back() * (1 + 2 * (x[i] - x[i - 1]) / x[i - 1]));
  const Vec b = ta_beta(x, y, 3);
  // A window of 3 returns needs 4 prices, so index 3 is the first output.
  EXPECT_TRUE(std::isnan(b[2]));
  for (size_t i = 3; i < b.size(); ++i) EXPECT_NEAR(b[i], 2.0, 1e-9) << i;
  // A constant x has no spread, and the beta there is 0 rather than NaN, from index 2 for window
  // 2.
  EXPECT_TRUE(same_vec(ta_beta(Vec(6, 3.0), Vec{1, 2, 3, 4, 5, 6}, 2), {NaN, NaN, 0.0, 0.0, 0.0, 0.0}));
  EXPECT_TRUE(same_vec(ta_beta(x, y, 5), Vec(5, NaN)));           // n must be below the length
  EXPECT_TRUE(same_vec(ta_beta(x, Vec{1, 2}, 2), Vec(5, NaN)));   // never reads past y
}

TEST(TaKernels, ConstantWindowsHaveNoSpread) {
  Vec x;
  // A wobbling ramp of 40 values, then 20 copies of one value.
  for (int i = 0; i < 40; ++i) x.push_back(100.0 + 0.37 * i * (i % 3 == 0 ? -1 : 1));
  for (int i = 0; i < 20; ++i) x.push_back(0.1 * 3);
  const Vec v = ext::talib::ta_var(x, 5), s = ext::talib::ta_stddev(x, 5, 2.0);
  // From row 44 every window of 5 lies in the constant tail, where variance and deviation must be
  // exactly 0, with no rounding residue.
  for (size_t i = 44; i < x.size(); ++i) {
    EXPECT_EQ(v[i], 0.0) << i;
    EXPECT_EQ(s[i], 0.0) << i;
  }
}

TEST(TaKernels, FirstCompleteRow) {
  using ext::talib::Input;
  const Vec a{NaN, 1, 2, 3}, b{NaN, NaN, 5, 6}, c{NaN, NaN, NaN, NaN};
  const Input ab[] = {a, b}, ac[] = {a, c};
  // First row where every input is present: a lacks row 0 and b rows 0 and 1, so 2; when one input
  // is all NaN the answer is the length, 4.
  EXPECT_EQ(ext::talib::first_complete_row(ab), 2u);
  EXPECT_EQ(ext::talib::first_complete_row(ac), 4u);
}

// ---- The cache -----------------------------------------------------------------------------

IndicatorKey key_of(const Value& v, double param) {
  // One input and one real parameter under a test family.
  IndicatorKey k;
  k.family = "test";
  k.add_input(v);
  k.add_real(param);
  return k;
}

// Counts the computations actually run, returning two one-value outputs.
IndicatorOutputs outputs(double a, double b, int* runs) {
  ++*runs;
  return {make_float_buffer({a}), make_float_buffer({b})};
}

TEST(IndicatorCache, KeysOnTheWholeInputAndExactParameters) {
  IndicatorCache cache;
  int runs = 0;
  const Value x = Value::array(Vec{1, 2, 3});
  // The first call computes and returns output 1; the second, with the same key, returns output 0
  // from the stored entry without running its lambda.
  EXPECT_EQ((*cache.get_or_compute(key_of(x, 2.0001), 1, [&] { return outputs(1, 2, &runs); }))[0], 2.0);
  EXPECT_EQ((*cache.get_or_compute(key_of(x, 2.0001), 0, [&] { return outputs(9, 9, &runs); }))[0], 1.0);
  EXPECT_EQ(runs, 1);
  // A deviation that the thousandths would not tell apart is a different computation.
  EXPECT_EQ((*cache.get_or_compute(key_of(x, 2.0004), 0, [&] { return outputs(5, 6, &runs); }))[0], 5.0);
  // Another buffer with the same rows is the same input; other rows are not.
  const Value copy = Value::array(Vec{1, 2, 3}), other = Value::array(Vec{1, 2, 4});
  // Equal contents in another buffer hit the stored entry; changed contents compute anew.
  EXPECT_EQ((*cache.get_or_compute(key_of(copy, 2.0001), 0, [&] { return outputs(9, 9, &runs); }))[0], 1.0);
  EXPECT_EQ((*cache.get_or_compute(key_of(other, 2.0001), 0, [&] { return outputs(7, 8, &runs); }))[0], 7.0);
  // Scalars are known by value and length.
  EXPECT_EQ((*cache.get_or_compute(key_of(Value::scalar(1, 3), 1), 0, [&] { return outputs(3, 3, &runs); }))[0], 3.0);
  EXPECT_EQ((*cache.get_or_compute(key_of(Value::scalar(1, 4), 1), 0, [&] { return outputs(4, 4, &runs); }))[0], 4.0);
  // Runs: the first key, 2.0004, the other rows and the two scalar lengths, five in all.
  EXPECT_EQ(runs, 5);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(IndicatorCache, AnEntryKeepsItsInputAlive) {
  IndicatorCache cache;
  int runs = 0;
  auto x = std::make_unique<Value>(Value::array(Vec{1, 2, 3}));
  cache.get_or_compute(key_of(*x, 1), 0, [&] { return outputs(1, 1, &runs); });
  const void* address = x->float_buffer()->data();
  // The entry holds x's buffer, so releasing x here does not free it.
  x.reset();
  // Whatever buffer comes next cannot sit at the old address while the entry holds it.
  const Value y = Value::array(Vec{7, 8, 9});
  EXPECT_NE(static_cast<const void*>(y.float_buffer()->data()), address);
  EXPECT_EQ((*cache.get_or_compute(key_of(y, 1), 0, [&] { return outputs(2, 2, &runs); }))[0], 2.0);
  EXPECT_EQ(runs, 2);
}

TEST(IndicatorCache, AFailureDoesNotLeaveTheCacheInUse) {
  IndicatorCache cache;
  int runs = 0;
  const Value x = Value::array(Vec{1, 2, 3});
  // A panic or a bad_alloc from the computation propagates and stores nothing.
  EXPECT_THROW(cache.get_or_compute(key_of(x, 1), 0, [&]() -> IndicatorOutputs { panic("boom"); }), Panic);
  EXPECT_THROW(cache.get_or_compute(key_of(x, 1), 0, [&]() -> IndicatorOutputs { throw std::bad_alloc(); }),
               std::bad_alloc);
  // The cache still works: this call computes once and the next one, for output 1, reuses it.
  cache.get_or_compute(key_of(x, 1), 0, [&] { return outputs(1, 1, &runs); });
  cache.get_or_compute(key_of(x, 1), 1, [&] { return outputs(1, 1, &runs); });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(IndicatorCache, ReentryComputesWithoutTheCache) {
  IndicatorCache cache;
  int runs = 0;
  const Value x = Value::array(Vec{1, 2, 3});
  // The inner lookup happens while the outer computation is running; it is computed without being
  // stored, so only the outer entry remains and the result is 5 + 1.
  const FloatBuffer got = cache.get_or_compute(key_of(x, 1), 0, [&] {
    const FloatBuffer inner = cache.get_or_compute(key_of(x, 2), 0, [&] { return outputs(5, 5, &runs); });
    return outputs((*inner)[0] + 1, 0, &runs);
  });
  EXPECT_EQ((*got)[0], 6.0);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(IndicatorCache, ManyDistinctComputationsStayCorrect) {
  IndicatorCache cache;
  int runs = 0;
  const Value x = Value::array(Vec{1, 2, 3});
  // Two passes over 100 parameters: each result must equal its own parameter whichever entries
  // remain, and the cache never holds more than 100.
  for (int round = 0; round < 2; ++round)
    for (int p = 0; p < 100; ++p)
      EXPECT_EQ((*cache.get_or_compute(key_of(x, p), 0, [&] { return outputs(p, p, &runs); }))[0], p);
  EXPECT_LE(cache.size(), 100u);
}

// ---- Through the operators and the session -------------------------------------------------

Vec walk(size_t n, unsigned seed) {
  // Gaussian random walk from 100, with no NaN.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step;
  Vec x(n);
  double v = 100.0;
  for (double& e : x) e = v += step(rng);
  return x;
}

TEST(TaOperators, MacdSiblingsRunMacdOnce) {
  const Vec close = walk(300, 1);
  std::vector<testing::PanelSpec> panels{{"A", {}, {{"close", close}}}};
  // One day per row, numbered from 0.
  for (size_t i = 0; i < close.size(); ++i) panels[0].days.push_back(static_cast<int64_t>(i));
  Session session(testing::make_workspace(panels));
  const std::vector<std::string> formulas{"TSMacd($close)", "TSMacdSig($close)", "TSMacdHist($close)",
                                          "TSMacd($close, 5, 10, 3)"};
  const uint64_t before = IndicatorCache::computations();
  auto batch = session.compute(formulas, nullptr, std::nullopt);
  ASSERT_TRUE(batch.has_value());
  // The three default-parameter siblings share one MACD computation; the call with explicit
  // periods is a second.
  EXPECT_EQ(IndicatorCache::computations() - before, 2u);
  const auto& c = batch->columns;
  for (size_t i = 0; i < close.size(); ++i) {
    // The first 33 rows are warm-up and NaN in all three outputs; after that the histogram equals
    // the line minus the signal, bit for bit.
    if (i < 33) {
      EXPECT_TRUE(std::isnan(c[0][i]) && std::isnan(c[1][i]) && std::isnan(c[2][i])) << i;
      continue;
    }
    EXPECT_EQ(c[2][i], c[0][i] - c[1][i]) << i;
  }
}

TEST(TaOperators, TheSessionClearsTheCacheForEachInstrument) {
  // Two instruments with the same rows: each still gets its own computation.
  const Vec close = walk(100, 2);
  std::vector<testing::PanelSpec> panels{{"A", {}, {{"close", close}}}, {"B", {}, {{"close", close}}}};
  for (auto& p : panels)
    for (size_t i = 0; i < close.size(); ++i) p.days.push_back(static_cast<int64_t>(i));
  Session session(testing::make_workspace(panels));
  const std::vector<std::string> formulas{"TSBbUp($close)", "TSBbLow($close)"};
  const uint64_t before = IndicatorCache::computations();
  auto batch = session.compute(formulas, nullptr, std::nullopt);
  ASSERT_TRUE(batch.has_value());
  // The upper and lower bands share one computation per instrument, and the cache is cleared
  // between instruments, so identical rows still count twice.
  EXPECT_EQ(IndicatorCache::computations() - before, 2u);
}

TEST(TaOperators, ErrorsCarryTheIndicatorsText) {
  struct Case {
    const char* op;
    std::vector<op_test::Arg> args;
    const char* message;
  };
  const Vec x = walk(40, 3);
  // The messages show 4294967310 as given and -5 as 0.
  const Case cases[] = {
      {"TSDema", {x, 1}, "TALib DEMA error: invalid parameter: timeperiod = 1 (must be between 2 and 100000)"},
      {"TSRsi", {x, 4294967310.0}, "TALib RSI error: invalid parameter: timeperiod = 4294967310 (must be between 2 and 100000)"},
      {"TSRsi", {x, -5}, "TALib RSI error: invalid parameter: timeperiod = 0 (must be between 2 and 100000)"},
      {"TSLinRegAngle", {x, 1}, "TALib LINEARREG_ANGLE error: invalid parameter: timeperiod = 1 (must be between 2 and 100000)"},
      {"TSSarExt", {x, x, 0, -1}, "TALib SAR_EXT error: invalid parameter: offsetonreverse = -1 (must be a number between 0 and 3e+37)"},
      {"TSCorrel", {x, Vec(39, 1.0)}, "TALib CORREL error: input length mismatch: expected 40, got 39"},
      {"TSBeta", {x, Vec(39, 1.0)}, "TALib BETA error: input length mismatch: expected 40, got 39"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // The row count comes from the first series, 40, so a 39-row second input is a length
    // mismatch.
    auto r = op_test::run(c.op, c.args);
    ASSERT_FALSE(r.has_value());
    // Operator errors are displayed behind the evaluation-error prefix.
    EXPECT_EQ(r.error().display(), std::string("evaluation error: ") + c.message);
  }
}

}  // namespace
}  // namespace vorel
