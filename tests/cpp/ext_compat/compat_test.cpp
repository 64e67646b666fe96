/*
 * Checks the compatibility operators end to end through their registrations. Each name must
 * resolve in the catalogue, hand-worked rows pin the edge cases, and longer random walks compare
 * each operator either with a core rolling kernel it delegates to or with a plain loop reference
 * defined below. Operators are called by name on Values built by series and number for a given row
 * count. Results are unpacked by values and compared with bits_equal, so where the NaNs fall
 * counts as much as the numbers. Argument errors must come back as error Results with exact
 * display text, while call-site faults such as a missing required window must throw Panic.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../ext_event/ext_test_util.h"
#include "core/rolling_ops.h"

namespace vorel::ext_test {
namespace {

// The operator names that each must have a registration. The list is not in catalogue order, so it
// only checks presence.
const std::vector<std::string> kCompatNames = {
    "TSFilter",  "TSCorr",   "TSVar",       "TSSequence",  "TSSumIf",   "TSDecayLinear",
    "CSMaxN",    "TSPctChange", "CSSqrt",   "CSMinN",      "TSHighDay", "TSCovariance",
    "TSArgMin",  "TSMad",    "TSCount",     "TSSkew",      "TSMedian",  "TSSum",
    "TSRegResi", "TSMean",   "TSRegBeta",   "TSMin",       "TSLowDay",  "CSPow",
    "TSKurt",    "CSFloor",  "TSMax",       "TSProd",      "TSQuantile", "TSArgMax",
    "TSStd",     "TSPercentile", "TSRank",  "CSLog1P"};

// Their order in the catalogue is checked with the whole catalogue (session/catalogue_test).
TEST(CompatCatalogue, EveryRowIsRegistered) {
  // Streaming the name into the expectation makes a failure say which row is unregistered rather
  // than only that one is.
  for (const std::string& name : kCompatNames) EXPECT_NE(find_registration(name), nullptr) << name;
  // Besides presence, two fields are pinned: the pair-series kind of TSCorr and the exact
  // description text of TSRegResi, compared byte for byte.
  EXPECT_STREQ(find_registration("TSCorr")->kind, "pair");
  EXPECT_STREQ(find_registration("TSRegResi")->description,
               "TSRegResi($x, $y, window): 回归残差 x-(α+β·y)");
}

// Each row holds a label, an operator, its input series, its scalar parameters and the expected
// output. For example, decay linear on {3, 3, 3} with window 3 uses weights 1/6, 2/6 and 3/6 over
// a fixed total of 6, giving 0.5, then 1.5, then 3. For mad on {1, 2, 3, 4, 100} with window 5,
// the median is 3, the sorted deviations are 0, 1, 1, 2, 97, and their median is 1.
TEST(CompatOperators, HandWorkedCases) {
  // The window 0 rows differ by operator: decay linear gives zeros even over NaN, prod and
  // covariance give all NaN, and skew and lowday treat 0 as an expanding window.
  const Case cases[] = {
      {"filter multiplies", "TSFilter", {{1, 2, 3, NaN, Inf}, {1, 0, 1, 0, 0}}, {}, {1, 0, 3, NaN, NaN}},
      {"sequence is 1-based", "TSSequence", {}, {3}, {1, 2, 3, NaN, NaN}},
      {"argmax", "TSArgMax", {{1, 3, 2}}, {3}, {0, 0, 1}},
      {"highday", "TSHighDay", {{1, 3, 2}}, {3}, {1, 1, 2}},
      {"argmin", "TSArgMin", {{1, 3, 2, 0}}, {3}, {0, 1, 2, 0}},
      {"lowday expanding", "TSLowDay", {{1, 3, 2, 0}}, {0}, {1, 2, 3, 1}},
      {"decay linear", "TSDecayLinear", {{3, 3, 3}}, {3}, {0.5, 1.5, 3}},
      {"decay linear NaN propagates", "TSDecayLinear", {{6, NaN, 6, 6}}, {2}, {2, NaN, NaN, 6}},
      {"decay linear window 0", "TSDecayLinear", {{3, NaN}}, {0}, {0, 0}},
      {"mad", "TSMad", {{1, 2, 3, 4, 100}}, {5}, {0, 0.5, 1, 1, 1}},
      {"mad blocked by non-finite", "TSMad", {{1, Inf, 3, 4, 8}}, {2}, {0, NaN, NaN, 0.5, 2}},
      {"mad NaN blocks, empty window", "TSMad", {{NaN, 2, NaN}}, {1}, {NaN, 0, NaN}},
      // The last row is 1 up to the rounding of 14/3: 1.5 * (14/3 - 4) in doubles.
      {"covariance partial windows", "TSCovariance", {{1, 2, 3}, {1, 2, 3}}, {3},
       {NaN, 0.5, 1.5 * (14.0 / 3.0 - 4.0)}},
      {"covariance skips half pairs", "TSCovariance", {{1, NaN, 2, 4}, {2, 5, 4, 8}}, {3},
       {NaN, NaN, 1, 4}},
      {"covariance window 0", "TSCovariance", {{1, 2, 3}, {1, 2, 3}}, {0}, {NaN, NaN, NaN}},
      {"pct change", "TSPctChange", {{1, 2, 4, 0, 5, NaN}}, {1}, {NaN, 1, 1, -1, NaN, NaN}},
      {"pct change window 0", "TSPctChange", {{2, 0}}, {0}, {0, NaN}},
      {"pct change window >= length", "TSPctChange", {{1, 2}}, {2}, {NaN, NaN}},
      {"prod partial windows", "TSProd", {{1, 2, 3, NaN, 4, 5}}, {2}, {1, 2, 6, NaN, NaN, 20}},
      {"prod window 0", "TSProd", {{1, 2}}, {0}, {NaN, NaN}},
      {"skew expanding", "TSSkew", {{1, 2, 3, NaN}}, {0}, {NaN, NaN, 0, 0}},
      {"skew constant is NaN", "TSSkew", {{4, 4, 4, 4}}, {3}, {NaN, NaN, NaN, NaN}},
      {"kurt needs four", "TSKurt", {{1, 2, 3, 4}}, {5}, {NaN, NaN, NaN, -1.36}},
      {"maxn three", "CSMaxN", {{1, 5, 3, NaN}, {2, 4, 3, 1}, {0, 9, 3, 1}}, {}, {2, 9, 3, NaN}},
      {"minn two", "CSMinN", {{1, 5, 3}, {2, 4, NaN}}, {}, {1, 4, NaN}},
      {"sqrt", "CSSqrt", {{4, -1, NaN}}, {}, {2, NaN, NaN}},
      {"floor", "CSFloor", {{1.5, -1.5, NaN}}, {}, {1, -2, NaN}},
      {"log1p", "CSLog1P", {{0, -1, -2, NaN, 1}}, {}, {0, NaN, NaN, NaN, std::log(2.0)}},
      {"pow zero power", "CSPow", {{-3, 0, NaN}}, {0}, {1, 1, NaN}},
      {"pow fractional of negative", "CSPow", {{-8, 4}}, {0.5}, {NaN, 2}},
  };
  // The row count is taken from the expected output, so scalar parameters, series and the call all
  // share one length.
  for (const auto& c : cases)
    EXPECT_TRUE(bits_equal(values(call(c.op, build_args(c, c.want.size()), c.want.size())), c.want)) << c.what;
}

// TSQuantile accepts its quantile and window in either order. A lone 10 is read as a window with
// the median as quantile, and a lone 0.3 is read as a quantile over a default window of 5.
// TSPercentile with only a quantile uses the expanding window (0) rather than 5.
TEST(CompatOperators, QuantileArgumentForms) {
  const auto x = walk_with_gaps(7, 200, false);
  const size_t rows = x.size();
  // The same quantile and window, written as 0.2 then 10 and as 10 then 0.2, must match both
  // window_quantile(x, 10, 0.2) and each other.
  auto q_first = values(call("TSQuantile", {series(x), number(0.2, rows), number(10, rows)}, rows));
  auto w_first = values(call("TSQuantile", {series(x), number(10, rows), number(0.2, rows)}, rows));
  EXPECT_TRUE(bits_equal(q_first, window_quantile(x, 10, 0.2)));
  EXPECT_TRUE(bits_equal(w_first, q_first));
  EXPECT_TRUE(bits_equal(values(call("TSQuantile", {series(x), number(10, rows)}, rows)),
                         window_quantile(x, 10, 0.5)));
  EXPECT_TRUE(bits_equal(values(call("TSQuantile", {series(x), number(0.3, rows)}, rows)),
                         window_quantile(x, 5, 0.3)));
  // A NaN first parameter is the expanding window.
  EXPECT_TRUE(bits_equal(values(call("TSQuantile", {series(x), number(NaN, rows)}, rows)),
                         window_quantile(x, 0, 0.5)));
  // With no window written, TSPercentile defaults to the expanding window rather than to the
  // window of 5 that TSQuantile uses.
  EXPECT_TRUE(bits_equal(values(call("TSPercentile", {series(x), number(0.9, rows)}, rows)),
                         window_quantile(x, 0, 0.9)));
  EXPECT_TRUE(bits_equal(values(call("TSPercentile", {series(x), number(0.9, rows), number(7, rows)}, rows)),
                         window_quantile(x, 7, 0.9)));
}

// Delegating operators compute exactly what their kernel computes, defaults included.
TEST(CompatOperators, DelegatesToTheKernels) {
  // The delegating operators are checked on 600 rows of gapped walks. The coarse walk feeds the
  // order statistics (median and rank).
  const size_t rows = 600;
  const auto x = walk_with_gaps(11, rows, false);
  const auto y = walk_with_gaps(12, rows, false);
  const auto coarse = walk_with_gaps(13, rows, true);
  std::vector<double> cond(rows), masked(rows);
  for (size_t i = 0; i < rows; ++i) {
    // The condition is 0 on every third row, so TSSumIf must drop exactly those rows. masked is
    // the same product, so a NaN in x stays NaN even where the condition is 0.
    cond[i] = (i % 3 == 0) ? 0.0 : 1.0;
    masked[i] = x[i] * cond[i];
  }
  // Builds the expected TSStd from a variance: NaN rows stay NaN and a negative variance from
  // rounding becomes 0 before the square root.
  auto std_of = [](std::vector<double> v) {
    for (double& e : v)
      if (!std::isnan(e)) e = e < 0 ? 0 : std::sqrt(e);
    return v;
  };
  struct Identity {
    const char* op;
    std::vector<Value> args;
    std::vector<double> want;
  };
  // Rows without a window check the defaults: 5 for TSMean, TSMax and TSCorr, and 20 for TSVar,
  // TSStd and TSCount. TSVar defaults to ddof 1. A fractional window or ddof is truncated, so 9.7
  // becomes 9 and 2.9 becomes 2. TSCount over an all-true boolean array must equal a rolling sum
  // of ones.
  const std::vector<Identity> cases = {
      {"TSMean", {series(x)}, window_mean(x, 5)},
      {"TSMean", {series(x), number(0, rows)}, window_mean(x, 0)},
      {"TSSum", {series(x), number(30, rows)}, window_sum(x, 30)},
      {"TSMin", {series(x), number(9.7, rows)}, window_min(x, 9)},
      {"TSMax", {series(x)}, window_max(x, 5)},
      {"TSMedian", {series(coarse), number(8, rows)}, window_quantile(coarse, 8, 0.5)},
      {"TSRank", {series(coarse), number(12, rows)}, window_rank(coarse, 12)},
      {"TSVar", {series(x)}, window_var_ddof(x, 20, 1)},
      {"TSVar", {series(x), number(10, rows), number(0, rows)}, window_var_ddof(x, 10, 0)},
      {"TSVar", {series(x), number(10, rows), number(2.9, rows)}, window_var_ddof(x, 10, 2)},
      {"TSStd", {series(x)}, std_of(window_var_ddof(x, 20, 1))},
      {"TSStd", {series(coarse), number(4, rows)}, std_of(window_var_ddof(coarse, 4, 1))},
      {"TSCorr", {series(x), series(y)}, window_corr(x, y, 5)},
      {"TSCorr", {series(x), series(y), number(40, rows)}, window_corr(x, y, 40)},
      {"TSCount", {Value::bool_array(std::vector<uint8_t>(rows, 1))},
       window_sum(std::vector<double>(rows, 1.0), 20)},
      {"TSCount", {series(cond), number(7, rows)}, window_sum(cond, 7)},
      {"TSSumIf", {series(x), number(6, rows), series(cond)}, window_sum(masked, 6)},
  };
  // The failure message carries the operator and its argument count, because several rows share an
  // operator.
  for (const auto& c : cases)
    EXPECT_TRUE(bits_equal(values(call(c.op, c.args, rows)), c.want)) << c.op << " "
                                                                      << c.args.size();
}

// A failing call: its input series, its scalar parameters and the exact text the error must
// display.
struct ErrorCase {
  const char* what;
  const char* op;
  std::vector<std::vector<double>> series;
  std::vector<double> params;
  const char* display;
};

// Quantile range errors name the operator, while window errors are reported under the generic
// operator label. In the q-after-window row, 10 is taken as the window, so the 2 that follows is
// rejected as the quantile.
TEST(CompatOperators, ParameterErrors) {
  const ErrorCase cases[] = {
      {"percentile is a fraction", "TSPercentile", {{1, 2}}, {50},
       "argument error in TSPercentile: q must be in [0, 1], got 50"},
      {"quantile negative q", "TSQuantile", {{1, 2}}, {-0.5},
       "argument error in TSQuantile: q must be in [0, 1], got -0.5"},
      {"quantile q after window", "TSQuantile", {{1, 2}}, {10, 2},
       "argument error in TSQuantile: q must be in [0, 1], got 2"},
      {"quantile window checked", "TSQuantile", {{1, 2}}, {0.5, -3},
       "argument error in operator: window must be a finite non-negative number, got -3"},
      {"mean negative window", "TSMean", {{1, 2}}, {-1},
       "argument error in operator: window must be a finite non-negative number, got -1"},
      {"sequence NaN window", "TSSequence", {}, {NaN},
       "argument error in operator: window must be a finite non-negative number, got NaN"},
  };
  for (const auto& c : cases) {
    // Reuses Case with an empty expected output, so the same build_args assembles the arguments.
    Case as{c.what, c.op, c.series, c.params, {}};
    // TSSequence takes no series, so 2 rows are used for it. Otherwise the row count is the first
    // series' length.
    const size_t rows = c.series.empty() ? 2 : c.series[0].size();
    auto r = call(c.op, build_args(as, rows), rows);
    // ASSERT rather than EXPECT, so error() is never read from a call that succeeded.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(), c.display) << c.what;
  }
}

TEST(CompatOperators, GuardedFaultsAndIgnoredArguments) {
  // Faults in the call site itself, a window that is required but absent or series of unequal
  // length, throw Panic instead of returning an error.
  EXPECT_THROW((void)call("TSProd", {series({1, 2})}, 2), Panic);        // window required
  EXPECT_THROW((void)call("TSRegBeta", {series({1, 2}), series({1, 2})}, 2), Panic);
  EXPECT_THROW((void)call("TSCovariance", {series({1, 2}), series({1}), number(2, 2)}, 2), Panic);
  // A third argument to TSMean is ignored: window 2 on {1, 2, 3} gives 1 for the partial first
  // row, then 1.5 and 2.5.
  auto extra = call("TSMean", {series({1, 2, 3}), number(2, 3), number(99, 3)}, 3);
  EXPECT_TRUE(bits_equal(values(extra), {1, 1.5, 2.5}));
  // A window of 2.7 is truncated to 2, giving rolling sums 1, 3 and 5.
  auto window_fraction = call("TSSum", {series({1, 2, 3}), number(2.7, 3)}, 3);
  EXPECT_TRUE(bits_equal(values(window_fraction), {1, 3, 5}));
}

// TSSequence(5) yields 1 to 5 followed by NaN. Used as the regressor, the window argument 20 has
// no effect, and rows before the fifth are NaN.
TEST(CompatOperators, RegressionOnPositionSequence) {
  // Against TSSequence(5), any window argument regresses on positions 1..5 over 5-row windows.
  const size_t rows = 12;
  // This supplies positions 1 to 5, whose fixed sums 15 and 55 appear in the closed form below.
  auto seq = values(call("TSSequence", {number(5, rows)}, rows));
  std::vector<double> x = {2, 4, 5, 4, 5, 7, 9, 8, 8, 10, 12, 11};
  auto beta = values(call("TSRegBeta", {series(x), series(seq), number(20, rows)}, rows));
  auto resi = values(call("TSRegResi", {series(x), series(seq), number(20, rows)}, rows));
  for (size_t j = 0; j < rows; ++j) {
    if (j < 4) {
      EXPECT_TRUE(std::isnan(beta[j]) && std::isnan(resi[j])) << j;
      continue;
    }
    double sx = 0, sxy = 0;
    for (size_t k = 0; k < 5; ++k) {
      sx += x[j - 4 + k];
      sxy += x[j - 4 + k] * double(k + 1);
    }
    // With positions 1 to 5, the denominator is 5*55 - 15*15 = 50. Example at j = 4, with x = 2,
    // 4, 5, 4, 5: sx = 20 and sxy = 66, so b = (330 - 300)/50 = 0.6, a = (1100 - 990)/50 = 2.2,
    // and the residual at position 5 is 5 - (2.2 + 3) = -0.2.
    const double u = 5 * 55.0 - 15.0 * 15.0;
    const double b = (5 * sxy - sx * 15.0) / u, a = (55.0 * sx - sxy * 15.0) / u;
    EXPECT_TRUE(same(beta[j], b)) << j;
    EXPECT_TRUE(same(resi[j], x[j] - (a + b * 5.0))) << j;
  }
  // A sequence with a value after its NaN tail is an ordinary regressor.
  std::vector<double> broken = seq;
  // Row 8 gets a value after the NaN tail, so the column is no longer a position sequence and the
  // window 3 argument applies again. Row 1 is NaN because it lacks a full window; row 2 has one.
  broken[8] = 9;
  auto plain = values(call("TSRegBeta", {series(x), series(broken), number(3, rows)}, rows));
  EXPECT_TRUE(std::isnan(plain[1]));
  EXPECT_FALSE(std::isnan(plain[2]));
}

// ---- plain references for the operators with their own window arithmetic ----

size_t start_of(size_t i, size_t n) { return (n == 0 || i + 1 <= n) ? 0 : i + 1 - n; }

// Reference skewness and excess kurtosis over the rows start_of gives, so n of 0 is expanding and
// early rows use partial windows. Only finite values count. At least 3 are needed for skew and 4
// for kurtosis; otherwise the row stays NaN. Moments are population moments. Example: kurtosis of
// 1, 2, 3, 4 has m2 = 1.25 and m4 = 2.5625, so 2.5625 / 1.5625 - 3 = -1.36.
std::vector<double> ref_moment(const std::vector<double>& x, size_t n, bool kurt) {
  std::vector<double> out(x.size(), NaN);
  for (size_t i = 0; i < x.size(); ++i) {
    std::vector<double> v;
    for (size_t j = start_of(i, n); j <= i; ++j)
      if (std::isfinite(x[j])) v.push_back(x[j]);
    const double k = double(v.size());
    if (v.size() <= (kurt ? 3u : 2u)) continue;
    double a = 0, s = 0;
    for (double e : v) { a += std::fabs(e); s += e; }
    a /= k;
    const double mean = s / k;
    double m2 = 0, mh = 0;
    for (double e : v) {
      const double d = e - mean;
      m2 += d * d;
      mh += kurt ? (d * d) * (d * d) : (d * d) * d;
    }
    m2 /= k;
    mh /= k;
    // Scales a variance floor by the mean absolute value times 2^-52. A window whose m2 falls
    // under its square counts as constant and yields NaN, as {4, 4, 4} does for skew.
    const double eps = a * 0x1p-52;
    if (m2 <= eps * eps || m2 <= 0) continue;
    out[i] = kurt ? mh / (m2 * m2) - 3.0 : mh / std::pow(m2, 1.5);
  }
  return out;
}

// Linear-interpolated median of a sorted, non-empty vector: the middle element for odd sizes, or
// the mean of the two middle ones for even sizes. A single element returns early because s[lo + 1]
// would be past the end.
double interp_median(const std::vector<double>& s) {
  if (s.size() == 1) return s[0];
  const double h = double(s.size() - 1) / 2, f = h - std::floor(h);
  const size_t lo = size_t(std::floor(h));
  return (1 - f) * s[lo] + f * s[lo + 1];
}

// Reference median absolute deviation. One non-finite value anywhere in the window blocks the row,
// and an empty window also leaves NaN.
std::vector<double> ref_mad(const std::vector<double>& x, size_t n) {
  std::vector<double> out(x.size(), NaN);
  for (size_t i = 0; i < x.size(); ++i) {
    std::vector<double> s;
    bool blocked = false;
    for (size_t j = start_of(i, n); j <= i; ++j) {
      if (std::isfinite(x[j])) s.push_back(x[j]);
      else blocked = true;
    }
    if (blocked || s.empty()) continue;
    std::sort(s.begin(), s.end());
    // split becomes the first index whose value exceeds the median. Walking left from it and right
    // from it, each deviation grows, so merging the two walks emits dev already sorted, and
    // interp_median applies without another sort. On a tie the left side is taken first.
    const double med = interp_median(s);
    // Merge outward from the median.
    size_t split = 0;
    while (split < s.size() && s[split] <= med) ++split;
    std::vector<double> dev;
    size_t l = split, r = split;
    while (l > 0 || r < s.size()) {
      const double dl = l > 0 ? std::fabs(s[l - 1] - med) : Inf;
      const double dr = r < s.size() ? std::fabs(s[r] - med) : Inf;
      if (l > 0 && (r == s.size() || dl <= dr)) { dev.push_back(dl); --l; }
      else { dev.push_back(dr); ++r; }
    }
    out[i] = interp_median(dev);
  }
  return out;
}

// Reference rolling product. Window 0 leaves every row NaN rather than expanding. Early rows
// multiply what is present, so {1, 2, 3} with window 2 gives 1, 2, 6.
std::vector<double> ref_prod(const std::vector<double>& x, size_t n) {
  std::vector<double> out(x.size(), NaN);
  if (n == 0) return out;
  for (size_t i = 0; i < x.size(); ++i) {
    double p = 1;
    for (size_t j = start_of(i, n); j <= i; ++j) p *= x[j];
    out[i] = p;  // a NaN anywhere makes the product NaN
  }
  return out;
}

// Reference linearly decayed sum. The newest row weighs n/S and the oldest k+1 over S = n(n+1)/2.
// S stays fixed for the short early windows, so those rows come out smaller. Window 0 gives all
// zeros, and a NaN spreads to every row whose window holds it.
std::vector<double> ref_decay(const std::vector<double>& x, size_t n) {
  std::vector<double> out(x.size(), 0.0);
  if (n == 0) return out;
  const double S = double(n) * double(n + 1) / 2;
  for (size_t i = 0; i < x.size(); ++i) {
    const size_t m = std::min(n, i + 1);
    double s = 0;
    for (size_t k = 0; k < m; ++k) s += x[i - m + 1 + k] * (double(k + 1) / S);
    out[i] = s;
  }
  return out;
}

// Reference sample covariance kept as running sums of x, y and xy. Both adds and removals are
// Kahan-compensated, each with its own carry (ca, cr). A pair counts only when both sides are
// non-NaN, on entry and on exit alike, and c counts the pairs held. Window 0 yields all NaN.
std::vector<double> ref_cov(const std::vector<double>& x, const std::vector<double>& y, size_t n) {
  std::vector<double> out(x.size(), NaN);
  if (n == 0) return out;
  double s[3] = {0, 0, 0}, ca[3] = {0, 0, 0}, cr[3] = {0, 0, 0};
  auto add = [&](int k, double u) {
    double yy = u - ca[k], t = s[k] + yy;
    ca[k] = (t - s[k]) - yy;
    s[k] = t;
  };
  auto rem = [&](int k, double a) {
    double yy = -a - cr[k], t = s[k] + yy;
    cr[k] = (t - s[k]) - yy;
    s[k] = t;
  };
  double c = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!std::isnan(x[i]) && !std::isnan(y[i])) { add(0, x[i]); add(1, y[i]); add(2, x[i] * y[i]); c += 1; }
    if (i >= n && !std::isnan(x[i - n]) && !std::isnan(y[i - n])) {
      rem(0, x[i - n]); rem(1, y[i - n]); rem(2, x[i - n] * y[i - n]); c -= 1;
      // Rebuilt from the window once the leaving pair dominates what stays (magnitude above
      // 2^10 times the remaining magnitudes of its series). These walks hold no infinity.
      double mx = 0, my = 0;
      // The remaining magnitudes include the row just added, over the current window i+1-n to i.
      for (size_t j = i + 1 - n; j <= i; ++j)
        if (!std::isnan(x[j]) && !std::isnan(y[j])) mx += std::fabs(x[j]), my += std::fabs(y[j]);
      if (std::fabs(x[i - n]) > 0x1p10 * mx || std::fabs(y[i - n]) > 0x1p10 * my) {
        // The sums are rebuilt from scratch, so rounding residue left by a huge leaving pair does
        // not carry into later rows.
        for (int k = 0; k < 3; ++k) s[k] = ca[k] = cr[k] = 0;
        c = 0;
        for (size_t j = i + 1 - n; j <= i; ++j)
          if (!std::isnan(x[j]) && !std::isnan(y[j])) { add(0, x[j]); add(1, y[j]); add(2, x[j] * y[j]); c += 1; }
      }
    }
    // Needs two pairs. Example: x = y = {1, 2} gives 2/1 * (5/2 - 1.5*1.5) = 0.5.
    if (c >= 2) out[i] = c / (c - 1) * (s[2] / c - (s[0] / c) * (s[1] / c));
  }
  return out;
}

// Reference rolling regression of x on y over full windows only. A window of 0 or longer than the
// series leaves all rows NaN, as do the first w-1 rows. NaN is summed as 0 while the count stays
// w. A near-zero |u| (a flat regressor) leaves NaN. resi gives the residual of the window's last
// row.
std::vector<double> ref_reg(const std::vector<double>& x, const std::vector<double>& y, size_t w,
                            bool resi) {
  std::vector<double> out(x.size(), NaN);
  if (w == 0 || w > x.size()) return out;
  for (size_t j = w - 1; j < x.size(); ++j) {
    double Sy = 0, Sx = 0, Syy = 0, Sxy = 0;
    for (size_t r = j + 1 - w; r <= j; ++r) {
      const double yy = std::isnan(y[r]) ? 0 : y[r], xx = std::isnan(x[r]) ? 0 : x[r];
      Sy += yy; Sx += xx; Syy += yy * yy; Sxy += xx * yy;
    }
    const double u = double(w) * Syy - Sy * Sy;
    if (std::fabs(u) <= 1e-12) continue;
    const double b = (double(w) * Sxy - Sx * Sy) / u;
    const double a = (Syy * Sx - Sxy * Sy) / u;
    out[j] = resi ? x[j] - (a + b * y[j]) : b;
  }
  return out;
}

// A bad tick leaves no trace once it has left the window: every later row is, bit for bit, the
// operator's value on the rows after the tick alone. The running-state operators of the
// extension families, through their registrations.
TEST(CompatOperators, BadTickLeavesNoTraceInRunningStatistics) {
  // One 1e10 tick at row 50. The tail vectors hold the rows after it, so they act as a fresh run
  // the full run must match.
  const size_t rows = 300, at = 50;
  auto x = walk_with_gaps(31, rows, false);
  const auto y = walk_with_gaps(32, rows, false);
  x[at] = 1e10;
  const std::vector<double> x_tail(x.begin() + at + 1, x.end()), y_tail(y.begin() + at + 1, y.end());
  const char* one_series[] = {"TSStd", "TSVar", "TSMean", "TSSum", "TSBias", "TSZScore"};
  const char* two_series[] = {"TSCorr", "TSCovariance"};
  for (double w : {5.0, 20.0}) {
    // Rows of the two-series statistics whose raw sums cancel come from sums less the window's
    // means, carried from the row they were taken at, which differs between the two runs: those
    // agree to 1e-12, every other row bit for bit.
    auto check = [&](const char* op, const std::vector<double>& got, const std::vector<double>& fresh,
                     bool shifted_rows = false) {
      // The comparison starts at row at + w, the first row whose window no longer holds the tick.
      // fresh[i - at - 1] is the same row in the tail run. For w = 5, row 55 matches tail row 4,
      // the tail's first full window.
      for (size_t i = at + static_cast<size_t>(w); i < rows; ++i) {
        const double a = got[i], b = fresh[i - at - 1];
        ASSERT_TRUE(same(a, b) ||
                    (shifted_rows && std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b))))
            << op << " w=" << w << " row " << i << ": " << a << " vs " << b;
      }
    };
    for (const char* op : one_series) {
      // The window scalar is built at each run's own length, because the tail run is shorter.
      check(op, values(call(op, {series(x), number(w, rows)}, rows)),
            values(call(op, {series(x_tail), number(w, x_tail.size())}, x_tail.size())));
    }
    for (const char* op : two_series) {
      check(op, values(call(op, {series(x), series(y), number(w, rows)}, rows)),
            values(call(op, {series(x_tail), series(y_tail), number(w, x_tail.size())}, x_tail.size())),
            true);
    }
  }
}

// Runs two seeds over several window sizes. n = 0 is the expanding window, and 1 to 3 hit the
// minimum-count edges of skew, kurtosis and covariance.
TEST(CompatOperators, OwnWindowArithmeticMatchesPlainReferences) {
  const size_t rows = 1500;
  for (uint32_t seed : {21u, 22u}) {
    auto x = walk_with_gaps(seed, rows, false);
    auto y = walk_with_gaps(seed + 50, rows, false);
    auto coarse = walk_with_gaps(seed + 7, rows, true);
    x[100] = Inf;  // non-finite values: skipped by skew/kurt, block the median deviation
    x[700] = -Inf;
    for (size_t n : {0, 1, 2, 3, 5, 20, 64}) {
      const double nd = double(n);
      const std::string tag = "seed " + std::to_string(seed) + " n " + std::to_string(n);
      auto run = [&](const char* op, std::vector<Value> args) { return values(call(op, args, rows)); };
      EXPECT_TRUE(bits_equal(run("TSSkew", {series(x), number(nd, rows)}), ref_moment(x, n, false))) << "TSSkew " << tag;
      EXPECT_TRUE(bits_equal(run("TSKurt", {series(x), number(nd, rows)}), ref_moment(x, n, true))) << "TSKurt " << tag;
      EXPECT_TRUE(bits_equal(run("TSMad", {series(x), number(nd, rows)}), ref_mad(x, n))) << "TSMad " << tag;
      EXPECT_TRUE(bits_equal(run("TSMad", {series(coarse), number(nd, rows)}), ref_mad(coarse, n))) << "TSMad coarse " << tag;
      EXPECT_TRUE(bits_equal(run("TSProd", {series(coarse), number(nd, rows)}), ref_prod(coarse, n))) << "TSProd " << tag;
      EXPECT_TRUE(bits_equal(run("TSDecayLinear", {series(x), number(nd, rows)}), ref_decay(x, n))) << "TSDecayLinear " << tag;
      // Covariance and regression use y and coarse rather than x, because x now holds the
      // infinities that ref_cov rules out.
      EXPECT_TRUE(bits_equal(run("TSCovariance", {series(y), series(coarse), number(nd, rows)}), ref_cov(y, coarse, n))) << "TSCovariance " << tag;
      EXPECT_TRUE(bits_equal(run("TSRegBeta", {series(y), series(coarse), number(nd, rows)}), ref_reg(y, coarse, n, false))) << "TSRegBeta " << tag;
      EXPECT_TRUE(bits_equal(run("TSRegResi", {series(y), series(coarse), number(nd, rows)}), ref_reg(y, coarse, n, true))) << "TSRegResi " << tag;
    }
  }
}

}  // namespace
}  // namespace vorel::ext_test
