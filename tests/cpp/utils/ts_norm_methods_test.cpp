// The normalisation methods: hand-worked signals, the position machines, NaN gaps, flat windows
// and the catalogue's validation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "utils/ts_norm/catalogue.h"
#include "utils/ts_norm/methods.h"

namespace vorel::utils {
namespace {

using Vec = std::vector<double>;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Same values, NaN matching NaN; -0 and +0 count as equal signals.
::testing::AssertionResult same(const Vec& got, const Vec& want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "length " << got.size() << " != " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    // Plain == makes -0 equal +0, and NaN in both places counts as a match.
    const bool ok = (std::isnan(got[i]) && std::isnan(want[i])) || got[i] == want[i];
    if (!ok) return ::testing::AssertionFailure() << "at " << i << ": " << got[i] << " != " << want[i];
  }
  return ::testing::AssertionSuccess();
}

// Parameters are filled in order, each as integer or real by the catalogue's flag for that slot;
// integer slots truncate, so 3.0 becomes 3.
MethodSpec setup(TsNormMethod m, std::vector<double> params = {}) {
  MethodSpec s = default_spec(m);
  const MethodInfo& info = method_info(m);
  for (size_t i = 0; i < params.size(); ++i) {
    if (info.params[i].integer) s.params[i].integer = static_cast<uint64_t>(params[i]);
    else s.params[i].real = params[i];
  }
  return s;
}

Vec run(const MethodSpec& s, const Vec& x) {
  auto r = compute_method(s, x);
  // Records a failure with the method's message and returns an empty vector, so later comparisons
  // fail on length.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : Vec{};
}

using M = TsNormMethod;

struct Case {
  const char* name;
  M method;
  // Integers and reals share this list of doubles; setup converts each by slot.
  std::vector<double> params;  // leading parameters; the rest keep their defaults
  Vec x, want;
};

TEST(TsNormMethods, HandWorkedSignals) {
  const Vec up = {1, 2, 3, 4, 5, 6, 7};
  const Case cases[] = {
      {"sma: warm-up then above the average", M::Sma, {3}, {1, 2, 3, 4, 5}, {0, 0, 1, 1, 1}},
      {"sma: too short for the indicator", M::Sma, {5}, {1, 2, 3}, {0, 0, 0}},
      {"sma period 1 is the series itself", M::Sma, {1}, {1, 3, 2}, {0, 0, 0}},
      {"ema below a falling series' average", M::Ema, {2}, {5, 4, 3}, {0, -1, -1}},
      {"double sma", M::DoubleSma, {1, 2}, {1, 2, 1}, {0, 1, -1}},
      {"triple sma on 21 rows is all warm-up", M::TripleSma, {}, Vec(21, 1.0), Vec(21, 0.0)},
      {"single sma norm", M::SingleSmaNorm, {2}, {1, 2, 3, 4}, {0, 0, 1, 1}},
      {"linear slope", M::LinearSlope, {3}, {5, 4, 3, 3, 3}, {0, 0, -1, -1, 0}},
      {"linear r2 of a line", M::LinearR2Norm, {3}, {1, 2, 3, 4, 5}, {0, 0, 1, 1, 1}},
      {"linear r2 of a falling line", M::LinearR2Norm, {3}, {9, 7, 5, 3}, {0, 0, -1, -1}},
      {"mid norm", M::MidNorm, {2}, {1, 2, 3, 2, 1}, {0, 0, 1, 0, -1}},
      {"boll norm", M::BollNorm, {2, 0.1}, {1, 2, 3, 4}, {0, 0, 1, 1}},
      {"boll norm inside the band", M::BollNorm, {2, 10.0}, {1, 2, 3, 4}, {0, 0, 0, 0}},
      {"mms norm", M::MmsNorm, {1, 3}, {1, 3, 2, 5}, {0, 0, 0, 1}},
      {"mms norm on a constant", M::MmsNorm, {2, 2}, {4, 4, 4, 4}, {0, 0, 0, 0}},
      {"tanh norm rounds to two decimals", M::TanhNorm, {2}, {1, 2, 4}, {0, 0, 0.61}},
      {"tanh norm on a constant", M::TanhNorm, {3}, Vec(8, 1.0), Vec(8, 0.0)},
      {"rank norm", M::RankNorm, {3}, up, {0, 0, 0, 0, 1, 1, 1}},
      {"rank norm on a constant", M::RankNorm, {3}, Vec(7, 2.0), {0, 0, 0, 0, -1, -1, -1}},
      {"rank norm, ties take the lowest rank", M::RankNorm, {3}, {1, 2, 3, 9, 3, 3, 3}, {0, 0, 0, 0, 1, 0, -1}},
  };
  // SCOPED_TRACE labels any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same(run(setup(c.method, c.params), c.x), c.want));
  }
}

TEST(TsNormMethods, PositionMachines) {
  // Upper 70, lower 30, exit 50: 25 opens a long, 55 above the exit closes it, 75 opens a short,
  // 45 below the exit closes it.
  EXPECT_TRUE(same(rsi_reverse_positions(Vec{50, 25, 40, 55, 75, 60, 45}, 70, 30, 50),
                   {0, 1, 1, 0, -1, -1, 0}));
  const Vec up(7, 12.0), mid(7, 10.0), lo(7, 8.0);
  // 13 above the upper band 12 opens a short, 9 below the middle 10 closes it, 7 below the lower
  // band 8 opens a long and 11 closes it.
  EXPECT_TRUE(same(boll_reverse_positions(Vec{10, 13, 11, 9, 7, 9, 11}, up, mid, lo), {0, -1, -1, 0, 1, 1, 0}));
  // A NaN row inside an open position shows 0 and keeps the position for the next row.
  EXPECT_TRUE(same(rsi_reverse_positions(Vec{50, 25, NaN, 40, 55}, 70, 30, 50), {0, 1, 0, 1, 0}));
  Vec mid_gap = mid;
  mid_gap[2] = NaN;
  // The NaN middle band at row 2 shows 0, but the short opened at row 1 is still open at row 3.
  EXPECT_TRUE(same(boll_reverse_positions(Vec{10, 13, 11, 11, 9}, up, mid_gap, lo), {0, -1, 0, -1, 0}));
  // Comparisons are strict: touching a band or the exit level changes nothing.
  EXPECT_TRUE(same(rsi_reverse_positions(Vec{30, 70, 29, 50, 49}, 70, 30, 50), {0, 0, 1, 1, 1}));
}

TEST(TsNormMethods, ReversalStrategiesEndToEnd) {
  // A rising then falling series: RSI of the 2-row mean saturates, opening a short that the
  // fall closes.
  const Vec x = {1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 1, 0};
  const Vec got = run(setup(M::RsiReverseNorm, {2}), x);
  EXPECT_TRUE(same(got, {0, 0, 0, -1, -1, -1, -1, 0, 1, 1, 1, 1}));
  // A spike beyond the upper band of the rolling mean opens a short; the return below the
  // middle band closes it.
  Vec y(30, 10.0);
  // Alternating ±0.5 around 10 keeps the rolling spread non-zero, so the bands are defined before
  // the spike at row 24.
  for (size_t i = 0; i < y.size(); ++i) y[i] += (i % 2) ? 0.5 : -0.5;
  y[24] = 40.0;
  const Vec b = run(setup(M::BollReverseNorm, {3, 1.0}), y);
  EXPECT_EQ(b[24], -1.0);
  double last = 0.0;
  // Keeps only the final row, which must be flat after the close.
  for (size_t i = 25; i < b.size(); ++i) last = b[i];
  EXPECT_EQ(last, 0.0);
}

TEST(TsNormMethods, TripleSmaRefusesShortSeries) {
  // The default m3 is 20, and a length must exceed it, so 0, 5 and 20 are all refused; the error
  // carries both numbers.
  for (size_t len : {0, 5, 20}) {
    auto r = compute_method(default_spec(M::TripleSma), Vec(len, 1.0));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, MethodError::Kind::TooShort);
    EXPECT_EQ(r.error().length, len);
    EXPECT_EQ(r.error().m3, 20u);
  }
}

TEST(TsNormMethods, EmptySeriesGivesEmptyOutput) {
  for (const MethodInfo& m : method_catalogue()) {
    // TripleSma is skipped because an empty series is refused as too short.
    if (m.method == M::TripleSma) continue;
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(run(default_spec(m.method), {}).empty());
  }
}

// Indicators carry running sums: they start at the first finite value and restart after a gap,
// so a gap costs only its own rows and a fresh warm-up.
TEST(TsNormMethods, IndicatorsRestartAfterGaps) {
  const Case cases[] = {
      {"leading NaN", M::Sma, {3}, {NaN, NaN, 1, 2, 3, 4, 5}, {0, 0, 0, 0, 1, 1, 1}},
      {"NaN inside", M::Sma, {3}, {1, 2, 3, 4, NaN, 5, 6, 7, 8}, {0, 0, 1, 1, 0, 0, 0, 1, 1}},
      {"infinity inside", M::Sma, {2}, {1, 2, Inf, 3, 4, 5}, {0, 1, 0, 0, 1, 1}},
      {"ema after a leading gap", M::Ema, {2}, {NaN, 1, 2, 3}, {0, 0, 1, 1}},
      {"double sma after a gap", M::DoubleSma, {1, 2}, {NaN, 1, 2, 1}, {0, 0, 1, -1}},
      {"linear slope restarts", M::LinearSlope, {2}, {1, 2, NaN, 5, 4}, {0, 1, 0, 0, -1}},
      {"linear r2 restarts", M::LinearR2Norm, {2}, {1, 2, NaN, 5, 4}, {0, 1, 0, 0, -1}},
      {"single ema norm, gap in the mean", M::SingleEmaNorm, {2}, {1, 2, 3, NaN, 4, 5, 6, 7},
       {0, 0, 1, 0, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same(run(setup(c.method, c.params), c.x), c.want));
  }
  // After a gap every indicator method gives exactly what it gives on the rows after the gap
  // alone, so a factor that starts with its own warm-up still yields signals.
  std::mt19937_64 rng(11);
  std::normal_distribution<double> step(0.0, 1.0);
  // Rows 0 to 4 and row 70 stay NaN, the rest are a random walk.
  Vec x(160, NaN);
  double level = 50.0;
  for (size_t i = 0; i < x.size(); ++i)
    if (i >= 5 && i != 70) x[i] = (level += step(rng));
  // head holds rows 5 to 69 and tail rows 71 to 159, the two runs on either side of the gaps.
  const Vec head(x.begin() + 5, x.begin() + 70), tail(x.begin() + 71, x.end());
  for (M m : {M::Sma, M::Ema, M::Wma, M::Dema, M::Tema, M::Trima, M::Kama, M::Mama, M::T3,
              M::LinearSlope, M::DoubleSma, M::SingleSmaNorm, M::SingleEmaNorm, M::SingleWmaNorm}) {
    SCOPED_TRACE(method_info(m).name);
    const Vec out = run(default_spec(m), x);
    EXPECT_TRUE(same(Vec(out.begin() + 5, out.begin() + 70), run(default_spec(m), head)));
    EXPECT_TRUE(same(Vec(out.begin() + 71, out.end()), run(default_spec(m), tail)));
    EXPECT_EQ(out[70], 0.0);
    size_t nonzero = 0;
    for (size_t i = 71; i < out.size(); ++i) nonzero += out[i] != 0.0;
    // More than 20 non-zero signals after row 70 shows the restarted warm-up still leaves room to
    // signal.
    EXPECT_GT(nonzero, 20u);
  }
}

// A window of equal values is not a move, however the mean's rounding falls.
TEST(TsNormMethods, FlatWindowsGiveZero) {
  // Values such as 0.3 and 0.1 need not survive summing and dividing exactly, yet every row must
  // still be 0.
  for (double v : {0.3, 0.1, 1e-7, 123.456}) {
    SCOPED_TRACE(v);
    const Vec x(20, v);
    EXPECT_TRUE(same(run(setup(M::TanhNorm, {5}), x), Vec(20, 0.0)));
    EXPECT_TRUE(same(run(setup(M::BollNorm, {5, 0.1}), x), Vec(20, 0.0)));
  }
  // rank_norm with n 1 ranks a value against itself alone.
  EXPECT_TRUE(same(run(setup(M::RankNorm, {1}), {1, 3, 2}), {0, 0, 0}));
}

TEST(TsNormMethods, EveryMethodStaysBoundedOnNoisyData) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> step(0.0, 1.0);
  Vec x(600);
  double level = 100.0;
  for (size_t i = 0; i < x.size(); ++i) x[i] = (level += step(rng));
  // A ten-row gap and a single NaN at row 400 test bounds around restarts.
  for (size_t i = 200; i < 210; ++i) x[i] = NaN;
  x[400] = NaN;
  for (const MethodInfo& m : method_catalogue()) {
    SCOPED_TRACE(m.name);
    const Vec out = run(default_spec(m.method), x);
    ASSERT_EQ(out.size(), x.size());
    size_t nonzero = 0;
    for (double v : out) {
      ASSERT_TRUE(v >= -1.0 && v <= 1.0) << v;
      nonzero += v != 0.0;
    }
    // Each method must produce over 100 non-zero rows out of 600, and row 205, inside the gap,
    // must be 0.
    EXPECT_GT(nonzero, 100u);
    EXPECT_EQ(out[205], 0.0);
  }
}

TEST(TsNormMethods, RollingStatistics) {
  const Vec s = {1, 2, 4, NaN, 3, 5, 7};
  // Any window containing NaN gives NaN, as do the first n-1 rows: 1.5 is the mean of 1 and 2.
  EXPECT_TRUE(same(rolling_mean(s, 2), {NaN, 1.5, 3, NaN, NaN, 4, 6}));
  EXPECT_TRUE(same(rolling_max(s, 3), {NaN, NaN, 4, NaN, NaN, NaN, 7}));
  EXPECT_TRUE(same(rolling_min(s, 2), {NaN, 1, 2, NaN, NaN, 3, 5}));
  // The spread divides by n-1: for 1 and 2 the squared deviations sum to 0.5, over 1, giving
  // sqrt(0.5).
  EXPECT_TRUE(same(rolling_std(s, 2), {NaN, std::sqrt(0.5), std::sqrt(2.0), NaN, NaN, std::sqrt(2.0), std::sqrt(2.0)}));
  // With n 1 the divisor n-1 is zero, and every row is NaN.
  EXPECT_TRUE(same(rolling_std(s, 1), Vec(7, NaN)));
  EXPECT_TRUE(same(rolling_mean(s, 0), Vec(7, NaN)));
  EXPECT_TRUE(same(rolling_mean(s, 8), Vec(7, NaN)));
  // A window of 0, longer than the series, or the largest uint64 gives all NaN rather than
  // failing.
  EXPECT_TRUE(same(rolling_mean(s, std::numeric_limits<uint64_t>::max()), Vec(7, NaN)));
}

TEST(TsNormMethods, CatalogueNamesAndDefaults) {
  const char* names[] = {"sma", "ema", "wma", "dema", "tema", "trima", "kama", "mama",
                         "t3", "linear_slope", "double_sma", "triple_sma", "single_sma_norm",
                         "single_ema_norm", "single_wma_norm", "linear_r2_norm", "mid_norm",
                         "boll_norm", "boll_reverse_norm", "mms_norm", "rsi_reverse_norm",
                         "tanh_norm", "rank_norm"};
  for (size_t i = 0; i < kMethodCount; ++i) {
    EXPECT_STREQ(method_catalogue()[i].name, names[i]);
    // Catalogue position i matches enum value i, and name lookup is case-sensitive, as "SMA"
    // shows.
    EXPECT_EQ(method_by_name(names[i]), static_cast<M>(i));
    // Every default spec must pass validation.
    EXPECT_EQ(validation_message(default_spec(static_cast<M>(i))), std::nullopt) << names[i];
  }
  EXPECT_EQ(method_by_name("SMA"), std::nullopt);
  const MethodSpec r = default_spec(M::RsiReverseNorm);
  EXPECT_EQ(r.integer(0), 14u);
  EXPECT_EQ(r.real(1), 70.0);
  EXPECT_EQ(r.real(2), 30.0);
  EXPECT_EQ(r.real(3), 50.0);
  EXPECT_EQ(default_spec(M::Kama).integer(0), 10u);
  EXPECT_EQ(default_spec(M::MidNorm).integer(0), 13u);
  EXPECT_EQ(default_spec(M::BollReverseNorm).real(1), 2.0);
}

TEST(TsNormMethods, Validation) {
  struct V {
    M method;
    std::vector<double> params;
    // The failure message expected from validation_message; nullptr means the spec must pass.
    const char* want;  // nullptr: valid
  };
  const V cases[] = {
      {M::Sma, {0}, "n must be greater than 0"},
      {M::Sma, {1}, nullptr},
      {M::Mama, {0.05, 0.5}, "fastlimit must be greater than or equal to slowlimit"},
      {M::Mama, {0.0, 0.05}, "fastlimit must be in the interval (0, 1]"},
      {M::Mama, {0.5, NaN}, "slowlimit must be in the interval (0, 1]"},
      {M::Mama, {0.3, 0.3}, nullptr},
      {M::T3, {0, 0.7}, "n must be greater than 0"},
      {M::T3, {5, 0.0}, "vfactor must be in the interval (0, 1]"},
      {M::T3, {5, 1.0}, nullptr},
      {M::DoubleSma, {0, 20}, "n must be greater than 0"},
      {M::DoubleSma, {5, 0}, "m must be greater than 0"},
      {M::DoubleSma, {20, 5}, "n must be smaller than m"},
      {M::DoubleSma, {5, 5}, "n must be smaller than m"},
      {M::TripleSma, {0, 10, 20}, "m1 must be greater than 0"},
      {M::TripleSma, {5, 0, 20}, "m2 must be greater than 0"},
      {M::TripleSma, {5, 10, 0}, "m3 must be greater than 0"},
      {M::TripleSma, {5, 20, 10}, "m1, m2 and m3 must satisfy m1 < m2 < m3"},
      {M::BollNorm, {0, 0.1}, "n must be greater than 0"},
      {M::BollNorm, {5, 0.0}, "k must be a positive finite number"},
      {M::BollReverseNorm, {20, Inf}, "k must be a positive finite number"},
      {M::BollReverseNorm, {20, -1.0}, "k must be a positive finite number"},
      {M::MmsNorm, {0, 5}, "timeperiod must be greater than 0"},
      {M::MmsNorm, {5, 0}, "window must be greater than 0"},
      {M::RsiReverseNorm, {0}, "n must be greater than 0"},
      {M::RsiReverseNorm, {14, 120}, "rsi_upper must be a finite number in [0, 100]"},
      {M::RsiReverseNorm, {14, 70, NaN}, "rsi_lower must be a finite number in [0, 100]"},
      {M::RsiReverseNorm, {14, 70, 30, -1}, "rsi_exit must be a finite number in [0, 100]"},
      {M::RsiReverseNorm, {14, 70, 60}, "require rsi_lower < rsi_exit < rsi_upper"},
      {M::RsiReverseNorm, {14, 40}, "require rsi_lower < rsi_exit < rsi_upper"},
      {M::RsiReverseNorm, {14, 60}, nullptr},
      {M::RankNorm, {0}, "n must be greater than 0"},
      {M::RankNorm, {1}, nullptr},
      {M::MidNorm, {1e9}, nullptr},
      // Beyond the documented checks: what the indicator library would refuse.
      {M::Dema, {1}, "n must be greater than 1"},
      {M::Tema, {1}, "n must be greater than 1"},
      {M::Kama, {1}, "n must be greater than 1"},
      {M::T3, {1, 0.7}, "n must be greater than 1"},
      {M::LinearSlope, {1}, "n must be greater than 1"},
      {M::LinearR2Norm, {1}, "n must be greater than 1"},
      {M::RsiReverseNorm, {1}, "n must be greater than 1"},
      {M::BollReverseNorm, {1, 2.0}, "n must be greater than 1"},
      {M::BollReverseNorm, {20, 1e38}, "k must be at most 3e37"},
      {M::Sma, {100001}, "n must be at most 100000"},
      {M::Sma, {100000}, nullptr},
      {M::DoubleSma, {5, 200000}, "m must be at most 100000"},
      {M::TripleSma, {200000, 200001, 200002}, "m1 must be at most 100000"},
      {M::TripleSma, {5, 200000, 300000}, nullptr},
      {M::Mama, {1.0, 0.05}, "fastlimit must be in the interval [0.01, 0.99]"},
      {M::Mama, {0.5, 0.005}, "slowlimit must be in the interval [0.01, 0.99]"},
  };
  for (const V& c : cases) {
    SCOPED_TRACE(std::string(method_info(c.method).name) + (c.want ? c.want : " valid"));
    auto msg = validation_message(setup(c.method, c.params));
    if (c.want) EXPECT_EQ(msg, std::optional<std::string>(c.want));
    else EXPECT_EQ(msg, std::nullopt);
  }
}

// A setup that skipped validation still fails cleanly where the library refuses it.
TEST(TsNormMethods, LibraryRefusalIsAnError) {
  // These specs go straight to compute_method without validation_message; 1e19 fits uint64 and
  // becomes a huge integer period.
  for (MethodSpec s : {setup(M::Dema, {1}), setup(M::Sma, {0}), setup(M::Sma, {1e19}),
                       setup(M::Mama, {1.0, 0.05}), setup(M::RsiReverseNorm, {1})}) {
    SCOPED_TRACE(method_info(s.method).name);
    auto r = compute_method(s, Vec(50, 1.0));
    ASSERT_FALSE(r.has_value());
    // Each is reported as Refused, with a message containing "invalid parameter", rather than as a
    // too-short series.
    EXPECT_EQ(r.error().kind, MethodError::Kind::Refused);
    EXPECT_NE(r.error().message.find("invalid parameter"), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace vorel::utils
