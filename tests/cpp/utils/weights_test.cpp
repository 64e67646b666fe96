// The three weight kernels on hand-worked cases, their parameter checks in order, and the
// behaviour on NaN factors, equal values, single rows and non-positive prices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "utils/cs_sorting/kernel.h"
#include "utils/direct_exposure/kernel.h"
#include "utils/event_driven/kernel.h"

namespace vorel::utils {
namespace {

// Quiet NaN used both as a factor value and as an invalid parameter; negating it (as `-NaN` below)
// gives a NaN with the sign bit set.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Compares element by element with an absolute tolerance of 1e-12. An expected NaN matches any NaN
// in that row, because NaN never compares near anything.
void expect_near_all(std::span<const double> got, const std::vector<double>& want,
                     const std::string& name) {
  // ASSERT_EQ returns from this void helper on a size mismatch, so `got[i]` below is never read
  // past its end.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << name << " row " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], 1e-12) << name << " row " << i;
    }
  }
}

// Gives "ok" on success, so that an EXPECT_EQ against an error text fails readably when the kernel
// accepts input it should reject.
std::string error_of(const UtilsResult<DoubleColumn>& r) {
  return r ? std::string("ok") : r.error().display();
}

// ---------------------------------------------------------------- sorting

std::vector<double> sorting(std::vector<int64_t> dt, std::vector<double> x, double top,
                            double bottom, WeightingMethod m) {
  // The second ValueColumn field is the null count (0 here). The test cases further down rely on
  // that field to trigger the null check.
  auto r = cs_sorting_weights_kernel(dt, ValueColumn{x, 0}, top, bottom, m);
  // EXPECT rather than ASSERT, so a failure still returns an empty vector, and the size check in
  // expect_near_all then reports the case by name.
  EXPECT_TRUE(r.has_value()) << error_of(r);
  return r ? std::vector<double>(r->begin(), r->end()) : std::vector<double>{};
}

// Worked example, "equal": 5 rows at 0.4 gives 2 rows on each side, at ±0.5/2 = ±0.25. "rank
// weighted" on the same rows gives the top ranks 2 and 1 over 3, and the bottom 2 and 3 over 5
// (-0.4, -0.6). The lowest value gets the largest negative weight.
TEST(CsSorting, HandWorkedCases) {
  constexpr auto Eq = WeightingMethod::Equal;
  constexpr auto Rk = WeightingMethod::RankWeighted;
  // A NaN with its sign bit set, so that both NaN signs are shown to be excluded.
  const double nan_neg = -NaN;
  struct Case {
    const char* name;
    std::vector<int64_t> dt;
    std::vector<double> x;
    double top, bottom;
    WeightingMethod method;
    std::vector<double> want;
  };
  // "top count rounds to 0": 0.3 of 3 rows is 0.9, which gives no top rows, while 0.4 of 3 gives
  // one bottom row at -0.5. "-0 below +0": if -0.0 and +0.0 tied, the tie rule would put row 0 on
  // top. Instead -0.0 ranks lower. "two dates": each date is ranked alone, so date 2's 1.5 rows
  // give one row each side.
  const Case cases[] = {
      {"equal", {1, 1, 1, 1, 1}, {5, 4, 3, 2, 1}, 0.4, 0.4, Eq, {0.25, 0.25, 0, -0.25, -0.25}},
      {"rank weighted", {1, 1, 1, 1, 1}, {5, 4, 3, 2, 1}, 0.4, 0.4, Rk,
       {2.0 / 3, 1.0 / 3, 0, -0.4, -0.6}},
      {"shuffled rows", {1, 1, 1, 1, 1}, {2, 5, 1, 3, 4}, 0.4, 0.4, Rk,
       {-0.4, 2.0 / 3, -0.6, 0, 1.0 / 3}},
      {"ties keep row order", {1, 1, 1, 1}, {1, 1, 1, 1}, 0.25, 0.25, Eq, {0.5, 0, 0, -0.5}},
      {"top count rounds to 0", {1, 1, 1}, {3, 2, 1}, 0.3, 0.4, Eq, {0, 0, -0.5}},
      {"single row", {1}, {7}, 0.5, 0.5, Eq, {0}},
      {"two dates", {1, 1, 2, 2, 2}, {1, 2, 3, 1, 2}, 0.5, 0.5, Eq, {-0.5, 0.5, 0.5, -0.5, 0}},
      {"-0 below +0", {1, 1}, {-0.0, 0.0}, 0.5, 0.5, Eq, {-0.5, 0.5}},
      {"infinities rank", {1, 1, 1}, {-Inf, 0, Inf}, 0.34, 0.34, Eq, {-0.5, 0, 0.5}},
      // NaN rows (either sign) are left out of the ranks and counts and get 0.
      {"NaN left out", {1, 1, 1, 1, 1}, {NaN, 3, nan_neg, 1, 2}, 0.34, 0.34, Eq,
       {0, 0.5, 0, -0.5, 0}},
      {"all NaN", {1, 1}, {NaN, NaN}, 0.5, 0.5, Rk, {0, 0}},
      {"sum of exactly 1", {1, 1, 1, 1}, {4, 3, 2, 1}, 0.5, 0.5, Rk,
       {2.0 / 3, 1.0 / 3, -0.4, -0.6}},
      // Every valid row weighted: the NaN rows still get their 0.
      {"NaN rows beside a full split", {1, 1, 1, 1, 1, 1}, {NaN, 4, 1, 3, nan_neg, 2}, 0.5, 0.5,
       Rk, {0, 2.0 / 3, -0.6, 1.0 / 3, 0, -0.4}},
  };
  // Each case is reported under its own name, so one failing case does not hide the others.
  for (const auto& c : cases)
    expect_near_all(sorting(c.dt, c.x, c.top, c.bottom, c.method), c.want, c.name);
}

// Builds the expected weights independently with std::stable_sort. Ties therefore keep row order,
// which the kernel's selection must reproduce.
TEST(CsSorting, LargeDateAgreesWithFullSort) {
  // 1,000 rows with many ties: the selection must give the ranks a full stable sort gives.
  std::vector<int64_t> dt(1000, 3);
  std::vector<double> x(1000);
  // 37 and 101 are coprime, so the rows cycle through every value 0..100, each about ten times.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>((i * 37) % 101);
  auto got = sorting(dt, x, 0.1, 0.2, WeightingMethod::RankWeighted);
  std::vector<size_t> order(x.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort is descending by value, and stable, so equal values stay in row order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return x[a] > x[b]; });
  std::vector<double> want(x.size(), 0.0);
  // t = 0.1 × 1000 and b = 0.2 × 1000, the row counts for top_pct 0.1 and bottom_pct 0.2.
  const size_t t = 100, b = 200, n = 1000;
  // The top row at k = 0 gets 100/5050 and the 100th gets 1/5050. The top side sums to 1.
  for (size_t k = 0; k < t; ++k) want[order[k]] = static_cast<double>(t - k) / (t * (t + 1) / 2.0);
  // The bottom weights run 2..b+1, so their sum is 1+…+201 less 1, which is 20300.
  const double bottom_sum = (b + 1) * (b + 2) / 2.0 - 1;
  // Position k = 800 gets -2/20300 and the last position, k = 999, gets -201/20300.
  for (size_t k = n - b; k < n; ++k)
    want[order[k]] = -static_cast<double>(k + 1 - (n - b) + 1) / bottom_sum;
  expect_near_all(got, want, "large date");
}

// Several cases break more than one rule; each expects the message of the first check that fails.
// The order is top_pct, bottom_pct, their sum, length, nulls, then date order. NaN fails the (0,
// 1) range check, and so do the bounds 1.0 and 0.0 themselves.
TEST(CsSorting, ChecksInOrder) {
  constexpr auto Eq = WeightingMethod::Equal;
  std::vector<int64_t> dt{1, 1};
  std::vector<double> x{1, 2};
  struct Case {
    std::vector<int64_t> dt;
    ValueColumn x;
    double top, bottom;
    const char* want;
  };
  const Case cases[] = {
      {dt, {x, 0}, 1.0, 0.2, "invalid parameter: top_pct must be in (0, 1)"},
      {dt, {x, 0}, NaN, 0.2, "invalid parameter: top_pct must be in (0, 1)"},
      {dt, {x, 0}, 0.2, 0.0, "invalid parameter: bottom_pct must be in (0, 1)"},
      {dt, {x, 0}, 0.6, 0.5, "invalid parameter: top_pct + bottom_pct must not exceed 1"},
      {{1}, {x, 1}, 0.6, 0.5, "invalid parameter: top_pct + bottom_pct must not exceed 1"},
      {{1}, {x, 1}, 0.5, 0.5, "schema error: dt and factor length mismatch"},
      {dt, {x, 1}, 0.5, 0.5, "schema error: factor must not contain nulls"},
      {{2, 1}, {x, 0}, 0.5, 0.5, "schema error: dt must be sorted non-decreasing"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(cs_sorting_weights_kernel(c.dt, c.x, c.top, c.bottom, Eq)), c.want);
  // Empty input with valid parameters is a success that returns an empty column, not an error.
  auto empty = cs_sorting_weights_kernel({}, ValueColumn{}, 0.5, 0.5, Eq);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Method names are matched case-sensitively, and the rejected text is echoed in quotes.
  EXPECT_EQ(parse_weighting_method("Equal").error().display(),
            "invalid parameter: weighting_method must be 'equal' or 'rank_weighted', got 'Equal'");
}

// ---------------------------------------------------------------- direct exposure

ExposureParams params(NormalizeMethod m, bool neutral = false, double max_weight = 1,
                      double min_weight = 0, double leverage = 1) {
  // The aggregate order (leverage, max_weight, min_weight, method, neutral) differs from this
  // helper's argument order. The defaults give leverage 1, no clipping below 1 and no minimum.
  return {leverage, max_weight, min_weight, m, neutral};
}

// Worked example, "rank" on 1,2,3: rank/n − 0.5 gives -1/6, 1/6, 1/2. Gross is 5/6, so the weights
// are -0.2, 0.2, 0.6. In "rank neutral" the mean 1/6 is subtracted first: -1/3, 0, 1/3 with gross
// 2/3. In "rank ties" (1,1,2) the tied pair shares rank 1.5, giving 0. Here -0 and +0 tie, unlike
// in sorting.
TEST(DirectExposure, HandWorkedCases) {
  constexpr auto Z = NormalizeMethod::ZScore;
  constexpr auto R = NormalizeMethod::Rank;
  constexpr auto M = NormalizeMethod::MinMax;
  struct Case {
    const char* name;
    std::vector<int64_t> dt;
    std::vector<double> x;
    ExposureParams p;
    std::vector<double> want;
  };
  const std::vector<int64_t> d3{1, 1, 1};
  // "clip after scaling" shows max_weight caps ±0.5 to ±0.3 with no rescale afterwards. "min
  // weight keeps" shows min_weight is compared before gross scaling: ±0.5 survives a threshold of
  // 0.6. Rows under the threshold become 0, and if every row does, no spread is left to scale.
  const Case cases[] = {
      {"zscore", d3, {1, 2, 3}, params(Z), {-0.5, 0, 0.5}},
      {"rank", d3, {1, 2, 3}, params(R), {-0.2, 0.2, 0.6}},
      {"rank neutral", d3, {1, 2, 3}, params(R, true), {-0.5, 0, 0.5}},
      {"minmax", d3, {1, 2, 3}, params(M), {-0.5, 0, 0.5}},
      {"rank ties", d3, {1, 1, 2}, params(R), {0, 0, 1}},
      {"rank ties neutral", d3, {1, 1, 2}, params(R, true), {-0.25, -0.25, 0.5}},
      // -0 and +0 are equal values with distinct order keys.
      {"rank, -0 ties +0", {1, 1, 1, 1}, {-0.0, 1, 0.0, 2}, params(R),
       {-0.125, 0.25, -0.125, 0.5}},
      {"clip after scaling", d3, {1, 2, 3}, params(Z, false, 0.3), {-0.3, 0, 0.3}},
      {"min weight keeps", d3, {1, 2, 3}, params(Z, false, 2, 0.6), {-0.5, 0, 0.5}},
      {"min weight zeroes all", d3, {1, 2, 3}, params(Z, false, 2, 1.5), {0, 0, 0}},
      // Risk neutral: min_weight applies to the weights less their mean (-1/3, 0, 1/3).
      {"neutral min weight zeroes all", d3, {1, 2, 3}, params(R, true, 2, 0.4), {0, 0, 0}},
      {"neutral min weight keeps", {1, 1, 1, 1}, {1, NaN, 2, 3}, params(R, true, 2, 0.3),
       {-0.5, 0, 0, 0.5}},
      {"leverage 2", d3, {1, 2, 3}, params(Z, false, 5, 0, 2), {-1, 0, 1}},
      {"equal values zscore", d3, {4, 4, 4}, params(Z), {0, 0, 0}},
      {"equal values minmax", d3, {4, 4, 4}, params(M), {0, 0, 0}},
      {"equal values rank neutral", d3, {4, 4, 4}, params(R, true), {0, 0, 0}},
      // Rounding residue in the mean of equal values must not make a spread.
      {"all 0.1 zscore", d3, {0.1, 0.1, 0.1}, params(Z), {0, 0, 0}},
      {"single row zscore", {1}, {5}, params(Z), {0}},
      {"two dates", {1, 1, 2, 2, 2}, {1, 2, 1, 2, 3}, params(M),
       {-0.5, 0.5, -0.5, 0, 0.5}},
      // NaN rows take no part and get 0; the others are weighed as if alone.
      {"NaN minmax", {1, 1, 1, 1}, {1, 2, 3, NaN}, params(M), {-0.5, 0, 0.5, 0}},
      {"NaN zscore", {1, 1, 1, 1}, {NaN, 1, 2, 3}, params(Z), {0, -0.5, 0, 0.5}},
      {"NaN rank", {1, 1, 1, 1}, {1, -NaN, 2, 3}, params(R), {-0.2, 0, 0.2, 0.6}},
      {"all NaN", {1, 1}, {NaN, NaN}, params(Z, true), {0, 0}},
  };
  // ASSERT stops the test at the first case that returns an error, since `*r` would then be
  // invalid.
  for (const auto& c : cases) {
    auto r = direct_exposure_weights_kernel(c.dt, ValueColumn{c.x, 0}, c.p);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << error_of(r);
    expect_near_all(*r, c.want, c.name);
  }
}

// The expected value is an average rank by brute-force counting: (below+1 + below+equal)/2,
// divided by n, less 0.5. Gross scaling to leverage 1 follows.
TEST(DirectExposure, RankOfALargeDateAveragesTies) {
  // 500 rows over 7 distinct values, -0 and +0 tying: average ranks by plain counting.
  std::vector<int64_t> dt(500, 1);
  std::vector<double> x(500);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i % 7) - 3.0;
  // Row 3 holds 3 % 7 − 3 = 0, so this puts a single -0.0 among the +0.0 rows. Because `-0.0 ==
  // 0.0`, the count below treats it as tied.
  x[3] = -0.0;
  auto r = direct_exposure_weights_kernel(dt, ValueColumn{x, 0}, params(NormalizeMethod::Rank));
  ASSERT_TRUE(r.has_value());
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    size_t below = 0, equal = 0;
    for (double v : x) {
      below += v < x[i];
      equal += v == x[i];
    }
    y[i] = (static_cast<double>(below + 1) + static_cast<double>(below + equal)) / 2.0 / 500.0 - 0.5;
  }
  // This plain left-to-right sum may round differently from the kernel's, which is why the
  // comparison uses the 1e-12 tolerance.
  double gross = 0;
  for (double v : y) gross += std::fabs(v);
  for (double& v : y) v /= gross;
  expect_near_all(*r, y, "rank ties");
}

TEST(DirectExposure, GrossIsLeverageWithOneNaNAmongManyNames) {
  std::vector<int64_t> dt(1000, 1);
  std::vector<double> x(1000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i % 97);
  x[500] = NaN;
  auto r = direct_exposure_weights_kernel(dt, ValueColumn{x, 0}, params(NormalizeMethod::MinMax));
  ASSERT_TRUE(r.has_value());
  double gross = 0;
  for (double w : *r) gross += std::fabs(w);
  EXPECT_NEAR(gross, 1.0, 1e-12);
  EXPECT_EQ((*r)[500], 0.0);
}

// Check order: leverage finite, leverage > 0, max finite, min finite, min ≤ max, max ≥ 0, length,
// nulls, date order. The max ≥ 0 case also has a short dt and a null, proving it comes before
// both.
TEST(DirectExposure, ChecksInOrder) {
  constexpr auto Z = NormalizeMethod::ZScore;
  std::vector<int64_t> dt{1, 1};
  std::vector<double> x{1, 2};
  struct Case {
    ExposureParams p;
    std::vector<int64_t> dt;
    int64_t nulls;
    const char* want;
  };
  const Case cases[] = {
      {params(Z, false, 1, 0, NaN), dt, 0, "invalid parameter: leverage must be finite"},
      {params(Z, false, 1, 0, 0), dt, 0, "invalid parameter: leverage must be > 0"},
      {params(Z, false, Inf, 0, 1), dt, 0, "invalid parameter: max_weight must be finite"},
      {params(Z, false, 1, -Inf, 1), dt, 0, "invalid parameter: min_weight must be finite"},
      {params(Z, false, 0.2, 0.5, 1), dt, 0, "invalid parameter: min_weight must be <= max_weight"},
      {params(Z, false, -0.1, -0.5, 1), {1}, 1, "invalid parameter: max_weight must be >= 0"},
      {params(Z), {1}, 1, "schema error: dt and factor length mismatch"},
      {params(Z), dt, 1, "schema error: factor must not contain nulls"},
      {params(Z), {3, 2}, 0, "schema error: dt must be sorted non-decreasing"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(direct_exposure_weights_kernel(c.dt, ValueColumn{x, c.nulls}, c.p)),
              c.want);
  // The normalize method name is likewise case-sensitive.
  EXPECT_EQ(parse_normalize_method("ZScore").error().display(),
            "invalid parameter: normalize_method must be 'zscore', 'rank' or 'minmax', got "
            "'ZScore'");
}

// EXPECT_EQ on doubles demands the same bits, so pairwise_sum must add in exactly this order. Up
// to 7 values are added left to right from 0. Up to 128 values use eight lanes, joined in a fixed
// tree, then the tail. Above 128 the input is split in two recursively.
TEST(PairwiseSum, FixedOrder) {
  // Reference: the stated order written out directly.
  auto reference = [](auto&& self, const double* x, size_t n) -> double {
    if (n <= 7) {
      double s = 0;
      for (size_t i = 0; i < n; ++i) s += x[i];
      return s;
    }
    if (n > 128) {
      // The split point is half of n, rounded down to a multiple of 8. For n = 300, h = 144 and
      // the right part of 156 splits again at 72.
      size_t h = (n / 2) / 8 * 8;
      return self(self, x, h) + self(self, x + h, n - h);
    }
    double s[8];
    for (int k = 0; k < 8; ++k) s[k] = x[k];
    size_t i = 8;
    for (; i + 8 <= n; i += 8)
      for (int k = 0; k < 8; ++k) s[k] += x[i + k];
    double r = ((s[6] + s[7]) + (s[5] + s[4])) + ((s[3] + s[2]) + (s[1] + s[0]));
    for (; i < n; ++i) r += x[i];
    return r;
  };
  std::vector<double> x(1000);
  // Every third value is scaled by -1e8, so large cancellations make any change in addition order
  // show up in the result.
  for (size_t i = 0; i < x.size(); ++i) x[i] = 1.0 / (1.0 + static_cast<double>(i)) * (i % 3 ? 1 : -1e8);
  // The sizes sit on each side of the branch boundaries: 7/8 (plain loop versus lanes) and 128/129
  // (lanes versus split).
  for (size_t n : {0, 1, 7, 8, 9, 16, 127, 128, 129, 300, 1000}) {
    EXPECT_EQ(pairwise_sum(std::span<const double>(x.data(), n)), reference(reference, x.data(), n))
        << n;
  }
  // Three values are summed from 0.0 left to right. Adding 0.2 + 0.3 first would give a different
  // double.
  EXPECT_EQ(pairwise_sum(std::vector<double>{0.1, 0.2, 0.3}), (0.0 + 0.1) + 0.2 + 0.3);
}

// ---------------------------------------------------------------- event driven

std::vector<double> positions(std::vector<double> f, std::vector<double> p, uint64_t timeout,
                              double stoploss) {
  // event_positions writes one position per factor row into `out`, which must already have that
  // length.
  std::vector<double> out(f.size());
  event_positions(f, p, timeout, stoploss, out);
  return out;
}

// Worked example, "timeout" 2: the entry row plus two more bars are held. A same-sign signal
// renews the count, and an opposite one flips the position. A signal on the last row opens
// nothing, and on that row an open position closes instead of flipping. With stoploss_bp 150, a
// move from 100 to 98 (-2%) stops a long, and 100 to 102 stops a short.
TEST(EventDriven, HandWorkedRules) {
  const std::vector<double> flat(6, 10.0);
  struct Case {
    const char* name;
    std::vector<double> f, p;
    uint64_t timeout;
    double stoploss;
    std::vector<double> want;
  };
  // The negative-price and zero-entry cases show that gain and loss follow the sign of the price
  // change. "zero stays zero" shows that no move does not trigger even a stop of 0.
  const Case cases[] = {
      {"timeout", {1, 0, 0, 0, 0}, {}, 2, 100, {1, 1, 1, 0, 0}},
      {"renewal", {1, 0, 1, 0, 0, 0}, {}, 2, 100, {1, 1, 1, 1, 1, 0}},
      {"flip", {1, 0, -1, 0, 0}, {}, 2, 100, {1, 1, -1, -1, -1}},
      {"last row never opens", {0, 0, 0, 0, 1}, {}, 2, 100, {0, 0, 0, 0, 0}},
      {"opposite on last row", {0, 0, 0, 1, -1}, {}, 2, 100, {0, 0, 0, 1, 0}},
      {"single row", {1}, {}, 2, 100, {0}},
      {"long stop", {1, 0, 0}, {100, 101, 98}, 5, 150, {1, 1, 0}},
      {"short stop", {-1, 0, 0}, {100, 102, 102}, 5, 150, {-1, 0, 0}},
      {"reopen after timeout", {1, 0, 0, 1, 0}, {}, 1, 100, {1, 1, 0, 1, 1}},
      // Negative prices: a long from -100 to -50 gains, from -100 to -150 loses.
      {"long gains on negative prices", {1, 0, 0}, {-100, -50, -50}, 5, 100, {1, 1, 1}},
      {"long loses on negative prices", {1, 0, 0}, {-100, -150, -150}, 5, 100, {1, 0, 0}},
      {"short loses on negative prices", {-1, 0, 0}, {-100, -50, -50}, 5, 100, {-1, 0, 0}},
      // From an entry of 0: a fall stops a long, a rise a short; no move holds.
      {"long from zero falls", {1, 0, 0}, {0, -1, -1}, 5, 100, {1, 0, 0}},
      {"long from zero rises", {1, 0, 0}, {0, 1, 1}, 5, 100, {1, 1, 1}},
      {"short from zero rises", {-1, 0, 0}, {0, 1, 1}, 5, 100, {-1, 0, 0}},
      {"zero stays zero", {1, 0, 0}, {0, 0, 0}, 5, 0, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    // An empty price list becomes a constant 10, so the stop never fires and only the timeout and
    // signal rules act.
    std::vector<double> p = c.p.empty() ? std::vector<double>(c.f.size(), 10.0) : c.p;
    expect_near_all(positions(c.f, p, c.timeout, c.stoploss), c.want, c.name);
  }
}

TEST(EventDriven, InterleavedInstrumentsAndChecks) {
  // Rows A, B, A, B: each instrument in row order, each position back at its row.
  std::vector<int32_t> offsets{0, 1, 2, 3, 4};
  std::string data = "ABAB";
  auto index = build_symbol_index(SymbolColumn::utf8({offsets.data(), data.data(), 4}));
  ASSERT_TRUE(index.has_value());
  // A's signal at row 0 and B's at row 1 do not interfere. With timeout 3 and flat prices, rows 2
  // and 3 carry each instrument's own position.
  std::vector<double> f{1, -1, 0, 0}, p{1, 1, 1, 1};
  auto r = event_driven_weights_kernel({f, 0}, {p, 0}, *index, 3, 100);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::vector<double>(r->begin(), r->end()), (std::vector<double>{1, -1, 1, -1}));

  struct Case {
    std::vector<double> f, p;
    int64_t f_nulls, p_nulls;
    uint64_t timeout;
    double stoploss;
    const char* want;
  };
  // Parameter checks come first, then lengths, then nulls (factor before price), then per-row
  // values. All factor rows are checked before any price row: in the last case the NaN price at
  // row 1 loses to the factor 0.5 at row 3. Within the factor column the earliest bad row wins.
  // -0.0 counts as 0.
  const Case cases[] = {
      {{}, {}, 0, 0, 0, 100, "invalid parameter: timeout_bars must be >= 1"},
      {{}, {}, 0, 0, 1, NaN, "invalid parameter: stoploss_bp must be finite"},
      {{1}, {}, 0, 0, 1, 100, "schema error: factor, price length mismatch"},
      {{1}, {1}, 1, 0, 1, 100, "schema error: factor must not contain nulls"},
      {{1}, {1}, 0, 1, 1, 100, "schema error: price must not contain nulls"},
      {{0.5}, {1}, 0, 0, 1, 100, "schema error: factor must contain only -1/0/1 values"},
      {{2, NaN}, {1, 1}, 0, 0, 1, 100, "schema error: factor must contain only -1/0/1 values"},
      {{-0.0, Inf}, {1, 1}, 0, 0, 1, 100, "schema error: factor must not contain NaN or Inf"},
      {{1, 0}, {1, NaN}, 0, 0, 1, 100, "schema error: price must not contain NaN or Inf"},
      // The first failing row decides, whichever instrument it belongs to; factor before price.
      {{1, 0, 0, NaN, 2}, {1, 1, 1, 1, 1}, 0, 0, 1, 100,
       "schema error: factor must not contain NaN or Inf"},
      {{1, 0, 2, 0, NaN}, {1, 1, 1, 1, 1}, 0, 0, 1, 100,
       "schema error: factor must contain only -1/0/1 values"},
      {{0, 0, 0, 0.5}, {1, NaN, 1, 1}, 0, 0, 1, 100,
       "schema error: factor must contain only -1/0/1 values"},
  };
  // Checked with no index (its row count differs) and with rows alternating between A and B.
  SymbolIndex none;
  // The same message is expected with either index, so none of these checks depend on the symbol
  // index.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(event_driven_weights_kernel({c.f, c.f_nulls}, {c.p, c.p_nulls}, none,
                                                   c.timeout, c.stoploss)),
              c.want);
    std::vector<int32_t> ab_offsets;
    std::string ab;
    // Offsets 0..n give one byte per symbol. An empty factor yields an index with no rows.
    for (size_t i = 0; i <= c.f.size(); ++i) ab_offsets.push_back(static_cast<int32_t>(i));
    for (size_t i = 0; i < c.f.size(); ++i) ab += i % 2 ? 'B' : 'A';
    auto ab_index =
        build_symbol_index(SymbolColumn::utf8({ab_offsets.data(), ab.data(), ab.size()}));
    ASSERT_TRUE(ab_index.has_value());
    EXPECT_EQ(error_of(event_driven_weights_kernel({c.f, c.f_nulls}, {c.p, c.p_nulls}, *ab_index,
                                                   c.timeout, c.stoploss)),
              c.want);
  }
}

}  // namespace
}  // namespace vorel::utils
