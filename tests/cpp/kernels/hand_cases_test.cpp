// Hand-worked values of every window kernel, and the precondition failures.
#include <cmath>
#include <functional>
#include <span>

#include "core/error.h"
#include "core/rolling_ops.h"
#include "kernel_test_util.h"

namespace vorel {
namespace {

using namespace kernel_test;
using Kernel = std::function<std::vector<double>(std::span<const double>)>;

// Binds a fixed window to a kernel taking (series, window), giving a Kernel that takes only the
// series.
template <class F>
Kernel w_(F f, int32_t w) {
  return [f, w](std::span<const double> x) { return f(x, w); };
}

// One hand-worked kernel call: its label, the call with its parameters bound, the input, and the
// expected output.
struct Case {
  const char* name;
  Kernel run;
  std::vector<double> x;
  std::vector<double> want;
  double rel = 0.0;  // 0: same bits
};

// Kernels emit values on partial windows; mean over {1,2,3,4} with window 3 gives 1, 1.5, 2, 3.
// Var {1,2,4} at row 2 is 42/9 over 2, which is 7/3. Rank uses averaged ties, so 2 in {1,2,2} is
// 2.5/3 = 5/6. In ewm span 3 the weight ratio is 0.5 and a NaN row still ages older values. For
// {1,NaN,3}, row 2 is (0.25*1 + 3)/1.25 = 2.6, and a factor of 0.5 gives the same result.
TEST(WindowKernels, HandWorkedValues) {
  const Case cases[] = {
      {"mean partial windows", w_(window_mean, 3), {1, 2, 3, 4}, {1, 1.5, 2, 3}},
      {"mean skips NaN", w_(window_mean, 3), {NaN, NaN, 5, NaN}, {NaN, NaN, 5, 5}},
      {"mean expanding", w_(window_mean, 0), {NaN, 2, 4}, {NaN, 2, 3}},
      {"count", w_(window_count, 3), {NaN, NaN, 5, NaN}, {0, 0, 1, 1}},
      {"count window 1", w_(window_count, 1), {NaN, 1, 2}, {0, 1, 1}},
      {"sum", w_(window_sum, 2), {1, 2, NaN, 4}, {1, 3, 2, 4}},
      {"sum NaN when empty", w_(window_sum, 1), {1, NaN, 2}, {1, NaN, 2}},
      {"sum expanding", w_(window_sum, 0), {1, NaN, 2}, {1, 1, 3}},
      {"std constant: run test", w_(window_std, 3), {5, 5, 5, 5, 5}, {NaN, 0, 0, 0, 0}},
      {"std constant near 1e6", w_(window_std, 4), {1e6 + 0.1, 1e6 + 0.1, 1e6 + 0.1},
       {NaN, 0, 0}},
      {"std closed form w=2", w_(window_std, 2), {1, 3, NaN, 4}, {NaN, std::sqrt(2.0), NaN, NaN}},
      {"var", w_(window_var, 3), {1, 2, 4}, {NaN, 0.5, 7.0 / 3}, 1e-15},
      {"var window 1 always NaN", w_(window_var, 1), {1, 2, 4}, {NaN, NaN, NaN}},
      {"var expanding", w_(window_var, 0), {1, 2, NaN, 3, 4}, {NaN, 0.5, 0.5, 1, 5.0 / 3}, 1e-15},
      {"var after constant stretch", w_(window_var, 3), {1, 2, 2, 2, 5},
       {NaN, 0.5, 1.0 / 3, 0, 3}, 1e-15},
      {"var_ddof 1", [](auto x) { return window_var_ddof(x, 3, 1); }, {1, 2, 4},
       {NaN, 0.5, 7.0 / 3}, 1e-15},
      {"var_ddof 0 expanding", [](auto x) { return window_var_ddof(x, 0, 0); }, {1, 3, 3},
       {0, 1, 8.0 / 9}, 1e-15},
      {"var_ddof negative w expands", [](auto x) { return window_var_ddof(x, -5, 1); },
       {1, 3, 5}, {NaN, 2, 4}, 1e-15},
      {"var_ddof equal run", [](auto x) { return window_var_ddof(x, 2, 1); }, {1, 4, 4},
       {NaN, 4.5, 0}},
      {"skew expanding", w_(window_skew, 0), {1, 2, 3, 10}, {NaN, NaN, 0, 1.763632614803888},
       1e-13},
      {"skew constant is 0", w_(window_skew, 3), {7, 7, 7, 7}, {NaN, NaN, 0, 0}},
      {"kurt expanding", w_(window_kurt, 0), {1, 2, 3, 10}, {NaN, NaN, NaN, 3.228}, 1e-13},
      {"kurt constant is -3", w_(window_kurt, 0), {2, 2, 2, 2, 2}, {NaN, NaN, NaN, -3, -3}},
      {"max", w_(window_max, 2), {1, NaN, NaN, 2}, {1, 1, NaN, 2}},
      {"min", w_(window_min, 2), {3, 1, NaN, NaN}, {3, 1, 1, NaN}},
      {"max expanding", w_(window_max, 0), {NaN, 1, 3, 2}, {NaN, 1, 3, 3}},
      {"min expanding", w_(window_min, 0), {NaN, 1, -Inf, 2}, {NaN, 1, -Inf, -Inf}},
      {"argmax oldest of equals", w_(window_argmax, 3), {1, 3, 3, 2}, {1, 2, 2, 1}},
      {"argmax NaN position", w_(window_argmax, 3), {1, NaN, 2}, {1, 2, 2}},
      {"argmax all NaN", w_(window_argmax, 2), {NaN, NaN, 4}, {NaN, NaN, 1}},
      {"argmin", w_(window_argmin, 3), {3, 1, 1, 2, 5}, {1, 2, 2, 1, 1}},
      {"argmin expanding", w_(window_argmin, 0), {3, 1, 0, 2}, {1, 2, 3, 3}},
      {"rank ties", w_(window_rank, 3), {1, 2, 2}, {1, 1, 5.0 / 6}},
      {"rank NaN row", w_(window_rank, 3), {3, 1, NaN, 2}, {1, 0.5, NaN, 1}},
      {"rank leaving value", w_(window_rank, 2), {5, 1, 5, 5}, {1, 0.5, 1, 0.75}},
      {"median", [](auto x) { return window_quantile(x, 4, 0.5); }, {1, 2, 3, 4},
       {1, 1.5, 2, 2.5}},
      {"quantile 0.25 expanding", [](auto x) { return window_quantile(x, 0, 0.25); },
       {4, 1, 3, 2, NaN}, {4, 1.75, 2, 1.75, 1.75}},
      {"quantile ends", [](auto x) { return window_quantile(x, 3, 1.0); }, {4, NaN, 1, 9, 2},
       {4, 4, 4, 9, 9}},
      {"mad", w_(window_mad, 3), {1, 2, 6, NaN, NaN, NaN}, {0, 0.5, 2, 2, 0, NaN}},
      {"wma divides by count", w_(window_wma, 3), {3, 3, 3}, {3, 1.5, 1}},
      {"wma NaN weight", w_(window_wma, 2), {NaN, 4, NaN, NaN}, {NaN, 8.0 / 3, 4.0 / 3, NaN},
       1e-15},
      {"ewm span 3", [](auto x) { return ewm_mean(x, 3); }, {1, NaN, 3}, {1, 1, 2.6}},
      {"ewm factor 0.5", [](auto x) { return ewm_mean(x, 0.5); }, {1, NaN, 3}, {1, 1, 2.6}},
      {"ewm span 1 copies", [](auto x) { return ewm_mean(x, 1); }, {NaN, 1, NaN, 3},
       {NaN, 1, NaN, 3}},
      {"ewm span 1 keeps infinities", [](auto x) { return ewm_mean(x, 1); },
       {1, Inf, 3, NaN, -Inf, 2}, {1, Inf, 3, NaN, -Inf, 2}},
      // 0.5^1075 rounds to 0: the infinity's weight is gone by the last row.
      {"ewm decayed weight drops its value", [](auto x) { return ewm_mean(x, 3); },
       [] { std::vector<double> x(1076, NaN); x[0] = Inf; x[1075] = 5; return x; }(),
       [] { std::vector<double> y(1076, Inf); y[1075] = 5; return y; }()},
      {"ewm growing span", [](auto x) { return ewm_mean(x, 0); }, {1, 2}, {1, 1.75}, 1e-15},
      {"slope", w_(window_slope, 3), {1, 2, 4}, {NaN, 1, 1.5}},
      {"slope one value", w_(window_slope, 3), {NaN, 5, NaN, NaN, NaN}, {NaN, NaN, NaN, NaN, NaN}},
      {"slope expanding", w_(window_slope, 0), {2, NaN, 6}, {NaN, NaN, 2}},
      {"resi linear", w_(window_resi, 4), {1, 3, 5, 7, 9}, {NaN, 0, 0, 0, 0}, 1e-13},
      {"resi NaN row", w_(window_resi, 3), {1, 2, NaN, 5}, {NaN, 0, NaN, 0}, 1e-13},
      {"resi expanding", w_(window_resi, 0), {1, 3, 2}, {NaN, 0, -0.5}, 1e-13},
      {"rsquare", w_(window_rsquare, 3), {1, 2, 4}, {NaN, 1, 81.0 / 84}, 1e-14},
      {"rsquare constant: std floor", w_(window_rsquare, 5), {3, 3, 3, 3, 3, 3},
       {NaN, NaN, NaN, NaN, NaN, NaN}},
      {"rsquare expanding", w_(window_rsquare, 0), {1, 2, 4}, {NaN, 1, 81.0 / 84}, 1e-14},
  };
  for (const auto& c : cases) {
    const auto got = c.run(c.x);
    // A tolerance of 0 asks for identical bits, so expected NaN rows must come out NaN and the
    // sign of zero counts.
    if (c.rel == 0.0) {
      EXPECT_TRUE(bits_equal(got, c.want)) << c.name;
    } else {
      EXPECT_TRUE(close(got, c.want, c.rel)) << c.name;
    }
  }
}

// Each pair kernel takes x, y and a window. Pairs with either side NaN are skipped, as "corr skips
// half-missing pairs" shows.
TEST(WindowKernels, PairHandWorkedValues) {
  struct PairCase {
    const char* name;
    std::vector<double> (*run)(std::span<const double>, std::span<const double>, int32_t);
    int32_t w;
    std::vector<double> x, y, want;
  };
  const PairCase cases[] = {
      {"corr", window_corr, 3, {1, 2, 3}, {2, 4, 7}, {NaN, 1, 0.9933992677987828}},
      {"corr skips half-missing pairs", window_corr, 0, {1, 2, NaN, 3}, {2, 4, 5, 7},
       {NaN, 1, 1, 0.9933992677987828}},
      {"corr flat series floor", window_corr, 3, {1, 1 + 1e-6, 1 + 2e-6}, {1, 1 + 1e-6, 1 + 2e-6},
       {NaN, NaN, NaN}},
      {"corr constant", window_corr, 3, {1, 2, 3}, {4, 4, 4}, {NaN, NaN, NaN}},
      {"cov window 1", window_cov, 1, {1, 2, 3}, {3, 1, 2}, {NaN, NaN, NaN}},
      {"cov expanding", window_cov, 0, {1, 2, 3}, {1, 3, 2}, {NaN, 1, 0.5}},
      {"cov window 2", window_cov, 2, {1, 2, 3, NaN}, {1, 3, 2, 1}, {NaN, 1, -0.5, NaN}},
      // Far from zero the raw sums cancel: two pairs still correlate at exactly +-1 or so.
      {"corr of two pairs near 100", window_corr, 2, {100.01, 100.02, 100.03, 100.01},
       {5e5 + 1, 5e5 + 3, 5e5 + 2, 5e5 + 7}, {NaN, 1, -1, -1}},
      // A constant side has no covariance, whatever the raw sums leave behind.
      {"cov of a constant window", window_cov, 3, {0.1, 0.1, 0.1, 0.1}, {1, 2, 4, 8},
       {NaN, 0, 0, 0}},
      {"cov of a constant far from zero", window_cov, 0, {1e8 + 0.1, 1e8 + 0.1, 1e8 + 0.1},
       {3, 1e6 + 1, 2}, {NaN, 0, 0}},
      {"corr of a constant window", window_corr, 3, {7, 0.1, 0.1, 0.1, 0.1}, {1, 2, 4, 8, 16},
       {NaN, -1, -0.7559289460184544, NaN, NaN}},
  };
  for (const auto& c : cases) {
    // Every pair case shares one relative tolerance of 1e-15.
    EXPECT_TRUE(close(c.run(c.x, c.y, c.w), c.want, 1e-15)) << c.name;
  }
}

// Both a sliding window (3) and an expanding one (0) must return an empty vector for empty input.
// So must ewm with span 0 and span 5.
TEST(WindowKernels, EmptyInputGivesEmptyOutput) {
  const std::vector<double> empty;
  for (int32_t w : {0, 3}) {
    EXPECT_TRUE(window_mean(empty, w).empty());
    EXPECT_TRUE(window_var(empty, w).empty());
    EXPECT_TRUE(window_skew(empty, w).empty());
    EXPECT_TRUE(window_argmax(empty, w).empty());
    EXPECT_TRUE(window_quantile(empty, w, 0.5).empty());
    EXPECT_TRUE(window_rsquare(empty, w).empty());
    EXPECT_TRUE(window_corr(empty, empty, w).empty());
  }
  EXPECT_TRUE(ewm_mean(empty, 0).empty());
  EXPECT_TRUE(ewm_mean(empty, 5).empty());
}

// Each bad call must throw Panic with exactly the listed text. Negative windows, q outside [0, 1]
// or NaN, negative N, and unequal pair lengths are covered.
TEST(WindowKernels, BrokenPreconditionsPanic) {
  const std::vector<double> x = {1, 2, 3};
  const std::vector<double> y = {1, 2};
  struct PanicCase {
    std::function<void()> call;
    const char* message;
  };
  const PanicCase cases[] = {
      {[&] { window_mean(x, -1); }, "window must be >= 0."},
      {[&] { window_std(x, -3); }, "window must be >= 0."},
      {[&] { window_rank(x, -1); }, "window must be >= 0."},
      {[&] { window_slope(x, -1); }, "window must be >= 0."},
      {[&] { window_quantile(x, 3, 1.5); }, "q must be in [0, 1]."},
      {[&] { window_quantile(x, 3, NaN); }, "q must be in [0, 1]."},
      {[&] { ewm_mean(x, -1); }, "N must be >= 0."},
      {[&] { window_corr(x, y, 3); }, "x and y must have same length."},
      {[&] { window_cov(x, y, 0); }, "x and y must have same length."},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // This line is reached only when the call returns normally. An exception other than Panic
      // escapes the loop and fails the test.
      ADD_FAILURE() << "no panic, expected " << c.message;
    } catch (const Panic& p) {
      // what() is compared to the full message, not a prefix.
      EXPECT_STREQ(p.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace vorel
