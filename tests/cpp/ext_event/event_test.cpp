/*
 * Exercises the event operators one instrument at a time, calling each through its registration
 * with the helpers of ext_test_util.h and comparing outputs bit for bit, with NaN matching NaN.
 * Hand-worked tables pin down individual rules. Parameter tables pin the exact error text and the
 * order in which parameters are checked. A few tests cover argument forms, empty input and missing
 * arguments. The last test runs the window operators on long random walks with NaN gaps and
 * compares them with the literal per-row rescans defined just above it, which recompute every
 * window from scratch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ext_test_util.h"

namespace vorel::ext_test {
namespace {

// Fifteen names; only their presence is checked here.
const std::vector<std::string> kEventNames = {
    "EVCross", "EVLast",         "EVEvery",   "EVBetween", "EVVolFilter",
    "EVLongCross", "EVTurningPoint", "EVValueWhen", "EVTrend", "EVChangeRate",
    "EVQuantileBreak", "EVExist", "EVCrossMA", "EVFilter", "EVCrossPair"};

// Their order in the catalogue is checked with the whole catalogue (session/catalogue_test).
TEST(EventCatalogue, EveryRowIsRegistered) {
  for (const std::string& name : kEventNames) EXPECT_NE(find_registration(name), nullptr) << name;
  // Only EVBetween's kind and category and EVCross's description are compared field by field.
  const OperatorRegistration* between = find_registration("EVBetween");
  EXPECT_STREQ(between->kind, "cs");
  EXPECT_STREQ(between->category, "event");
  EXPECT_STREQ(find_registration("EVCross")->description,
               "EVCross($x, $y): x 上穿 y 返回 1, 否则返回 0");
}

// Each row gives series arguments, then scalar parameters, then the expected output. In "trend
// flat step" with n=2, row 2 sees the steps 1→2→3, all rising, so it gives 1; row 3 sees 2→3→3,
// and the flat step gives 0. In "overlap rule: zeros do not break a run" the max_overlap of 2
// zeroes the third 1, because the zeros between the 1s are skipped, while -1 starts a new run. In
// "quantile break" row 2 the window {1,2,3} puts the 0.9 level at 2.8, and 3 > 2.8 gives 1.
TEST(EventOperators, HandWorkedCases) {
  // In "change rate negative base", -10 to -12 gives -1 and -12 to 0 gives 1, so the result
  // follows the direction of the move and not the sign of the base; the zero base at row 3 gives
  // NaN. In "value when", the NaN trigger at row 3 keeps 11, while the trigger at row 4 picks up
  // its NaN data and carries it onward.
  const Case cases[] = {
      {"touch counts as crossing", "EVCross", {{1, 2, 1, 3}, {2, 2, 2, 2}}, {}, {NaN, 0, 0, 1}},
      {"cross needs four values", "EVCross", {{1, NaN, 3, 4}, {2, 2, 2, 2}}, {}, {NaN, NaN, NaN, 0}},
      {"every with a gap", "EVEvery", {{1, NaN, 1, 1}}, {2}, {NaN, NaN, NaN, 1}},
      {"every: zero before NaN gives 0", "EVEvery", {{0, NaN, 1}}, {3}, {NaN, NaN, 0}},
      {"every window 0", "EVEvery", {{1, 1}}, {0}, {NaN, NaN}},
      {"exist skips NaN", "EVExist", {{1, NaN, 1, 1}}, {2}, {NaN, 1, 1, 1}},
      {"exist zeros and NaN", "EVExist", {{0, NaN, NaN, 0}}, {2}, {NaN, 0, NaN, 0}},
      {"last n1=2 n2=1", "EVLast", {{1, 1, 0, 1, 1, 1}}, {2, 1}, {NaN, NaN, 1, 0, 0, 1}},
      {"last NaN first", "EVLast", {{NaN, 0, 1, 1}}, {3, 2}, {NaN, NaN, NaN, NaN}},
      {"last n1=n2=0 is the row itself", "EVLast", {{2, 0, NaN}}, {0, 0}, {1, 0, NaN}},
      {"between bounds inclusive", "EVBetween", {{1, 2, 3, NaN}, {1, 1, 1, 1}, {2, 2, 2, 2}}, {},
       {1, 1, 0, NaN}},
      {"value when carries data, NaN before first trigger", "EVValueWhen",
       {{0, 1, 0, NaN, 2, 0}, {10, 11, 12, 13, NaN, 15}}, {}, {NaN, 11, 11, 11, NaN, NaN}},
      {"filter n=2", "EVFilter", {{1, 1, 1, 1, 1}}, {2}, {1, 0, 0, 1, 0}},
      {"filter NaN and zeros", "EVFilter", {{NaN, 1, 0, 3, 1}}, {1}, {NaN, 1, 0, 1, 0}},
      {"filter n=0", "EVFilter", {{1, 1, 0, 1}}, {0}, {1, 1, 0, 1}},
      {"trend flat step", "EVTrend", {{1, 2, 3, 3}}, {2, 0}, {NaN, NaN, 1, 0}},
      {"trend capped by overlap", "EVTrend", {{1, 2, 3, 4, 5}}, {1, 2}, {NaN, 1, 1, 0, 0}},
      {"trend down and NaN", "EVTrend", {{5, 4, 3, NaN, 2, 1, 0}}, {2, 0}, {NaN, NaN, -1, NaN, NaN, NaN, -1}},
      {"trend reversal hides later NaN", "EVTrend", {{1, 2, 1, NaN}}, {3, 0}, {NaN, NaN, NaN, 0}},
      {"trend window >= length", "EVTrend", {{1, 2, 3}}, {3, 0}, {NaN, NaN, NaN}},
      {"change rate", "EVChangeRate", {{10, 12}}, {1, 0.1, 0}, {NaN, 1}},
      {"change rate negative base", "EVChangeRate", {{-10, -12, 0, 5}}, {1, 0.1, 0},
       {NaN, -1, 1, NaN}},
      {"change rate window 0", "EVChangeRate", {{1, 2}}, {0, 0.1, 0}, {NaN, NaN}},
      {"turning points alternate", "EVTurningPoint", {{3, 2, 3, 2, 3}}, {1}, {NaN, NaN, 1, -1, 1}},
      {"turning point capped", "EVTurningPoint", {{3, 2, 3, 3, 2, 3}}, {1}, {NaN, NaN, 1, 0, 0, 0}},
      {"long cross", "EVLongCross", {{1, 1, 3, 1, 3}, {2, 2, 2, 2, 2}}, {2}, {NaN, NaN, 1, 0, 0}},
      {"long cross NaN in history", "EVLongCross", {{NaN, 1, 3, 3}, {2, 2, 2, 2}}, {2},
       {NaN, NaN, NaN, 0}},
      {"long cross: NaN after a break is not seen", "EVLongCross", {{3, NaN, 3}, {2, 2, 2}}, {2},
       {NaN, NaN, 0}},
      {"long cross window >= length", "EVLongCross", {{1, 3}, {2, 2}}, {2}, {NaN, NaN}},
      {"cross MA signed", "EVCrossMA", {{1, 3, 1, 3, 1}, {2, 2, 2, 2, 2}}, {0}, {NaN, 1, -1, 1, -1}},
      {"cross pair capped", "EVCrossPair", {{1, 3, 3, 1, 3, 1, 3}, {2, 2, 4, 4, 2, 2, 2}}, {1},
       {NaN, 1, -1, 0, 1, -1, 1}},
      {"vol filter masks and keeps signal values", "EVVolFilter",
       {{2, -1, 5, NaN, 1}, {3, 1, 2, 5, NaN}}, {2, 0}, {2, 0, 5, NaN, NaN}},
      {"overlap rule: zeros do not break a run", "EVVolFilter",
       {{1, 0, 1, 0, 1, -1, 1}, {1, 1, 1, 1, 1, 1, 1}}, {0, 2}, {1, 0, 1, 0, 0, -1, 1}},
      {"negative overlap disables", "EVVolFilter", {{1, 1, 1}, {1, 1, 1}}, {0, -5}, {1, 1, 1}},
      {"fractional overlap truncates", "EVVolFilter", {{1, 1, 1}, {1, 1, 1}}, {0, 1.9}, {1, 0, 0}},
      {"quantile break", "EVQuantileBreak", {{1, 2, 3, 4, 0, 2}}, {3, 0.9, 0},
       {NaN, NaN, 1, 1, -1, 0}},
      {"quantile break q=0.5 interpolates", "EVQuantileBreak", {{1, 3, 2, 2.5}}, {2, 0.5, 0},
       {NaN, 1, -1, 1}},
      {"quantile break NaN in window", "EVQuantileBreak", {{1, NaN, 3, 4}}, {2, 1, 0},
       {NaN, NaN, NaN, 0}},
  };
  // Rows come from the expected length, while build_args sizes the scalar parameters from the
  // first series; the two lengths agree for these rows.
  for (const auto& c : cases)
    EXPECT_TRUE(bits_equal(values(call(c.op, build_args(c), c.want.size())), c.want)) << c.what;
}

TEST(EventOperators, ScalarAndBooleanSeriesArguments) {
  // Numbers and truth values arrive as constant series.
  const size_t rows = 3;
  // The upper bound 5 is inclusive: 0 and 9 fall outside, and 5 gives 1.
  auto out = call("EVBetween", {series({0, 5, 9}), number(1, rows), number(5, rows)}, rows);
  EXPECT_TRUE(bits_equal(values(out), {0, 1, 0}));
  // A uint8 truth series works as the trigger: row 1 picks 5, and row 2 carries it.
  auto when = call("EVValueWhen", {Value::bool_array(std::vector<uint8_t>{0, 1, 0}), series({4, 5, 6})}, rows);
  EXPECT_TRUE(bits_equal(values(when), {NaN, 5, 5}));
}

// display holds the full rendered error, with the operator prefix.
struct ErrorCase {
  const char* what;
  const char* op;
  std::vector<std::vector<double>> series;
  std::vector<double> params;
  const char* display;
};

// Several rows fix the order of the checks. In "overlap read before threshold check" the threshold
// -1 is also invalid, yet the NaN max_overlap is the error reported. A NaN window is reported
// before an out-of-range q. Window errors name "operator" rather than the event operator, unlike
// the operator-specific checks.
TEST(EventOperators, ParameterErrors) {
  const ErrorCase cases[] = {
      {"n1 < n2", "EVLast", {{1, 1, 1}}, {2, 3},
       "argument error in EVLast: require n1 >= n2, got n1=2, n2=3"},
      {"bad window", "EVEvery", {{1, 1}}, {-1},
       "argument error in operator: window must be a finite non-negative number, got -1"},
      {"NaN overlap", "EVTrend", {{1, 2}}, {1, NaN},
       "argument error in EVTrend.max_overlap: EVTrend.max_overlap must be a finite integer, got NaN"},
      {"infinite overlap", "EVCrossPair", {{1, 2}, {1, 2}}, {Inf},
       "argument error in EVCrossPair.max_overlap: EVCrossPair.max_overlap must be a finite integer, got inf"},
      {"zero threshold", "EVChangeRate", {{1, 2}}, {1, 0, 0},
       "argument error in EVChangeRate: threshold must be a positive number, got 0"},
      {"overlap read before threshold check", "EVChangeRate", {{1, 2}}, {1, -1, NaN},
       "argument error in EVChangeRate.max_overlap: EVChangeRate.max_overlap must be a finite integer, got NaN"},
      {"negative vol threshold", "EVVolFilter", {{1, 2}, {1, 2}}, {-0.5, 0},
       "argument error in EVVolFilter: vol_threshold must be finite and >= 0, got -0.5"},
      {"infinite vol threshold", "EVVolFilter", {{1, 2}, {1, 2}}, {Inf, 0},
       "argument error in EVVolFilter: vol_threshold must be finite and >= 0, got inf"},
      {"q below 0.5", "EVQuantileBreak", {{1, 2}}, {2, 0.4, 0},
       "argument error in EVQuantileBreak: q must be in [0.5, 1.0], got 0.4"},
      {"q NaN", "EVQuantileBreak", {{1, 2}}, {2, NaN, 0},
       "argument error in EVQuantileBreak: q must be in [0.5, 1.0], got NaN"},
      {"window checked before q", "EVQuantileBreak", {{1, 2}}, {NaN, 2, 0},
       "argument error in operator: window must be a finite non-negative number, got NaN"},
  };
  for (const auto& c : cases) {
    // The empty want makes build_args size the parameters from the first series, matching the rows
    // passed to call.
    Case as{c.what, c.op, c.series, c.params, {}};
    auto r = call(c.op, build_args(as), c.series[0].size());
    // ASSERT ends the test at the first case that unexpectedly succeeds, before error() could be
    // read from a value.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(), c.display) << c.what;
  }
}

TEST(EventOperators, AcceptedEdgeParameters) {
  // -0 is a valid threshold; an empty instrument fails on its first parameter read.
  auto ok = call("EVVolFilter", {series({1, 2}), series({0, 1}), number(-0.0, 2), number(0, 2)}, 2);
  EXPECT_TRUE(bits_equal(values(ok), {1, 2}));
  // With zero rows the scalar parameter has no row 0, so the first read fails as an evaluation
  // error rather than an argument error.
  auto empty = call("EVTrend", {series({}), number(1, 0), number(0, 0)}, 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, ErrorKind::Eval);
  EXPECT_EQ(empty.error().message, "index 0 out of bounds for scalar of length 0");
}

TEST(EventOperators, MissingArgumentIsAGuardedFault) {
  // Too few arguments throw Panic instead of returning an error Result.
  EXPECT_THROW((void)call("EVEvery", {series({1, 2})}, 2), Panic);
  EXPECT_THROW((void)call("EVCross", {series({1, 2})}, 2), Panic);
  // Extra trailing arguments are ignored.
  auto extra = call("EVCross", {series({1, 3}), series({2, 2}), number(7, 2)}, 2);
  EXPECT_TRUE(bits_equal(values(extra), {NaN, 1}));
}

// ---- literal rescans, as the operators are defined, to compare with the cursor versions ----

bool truthy(double v) { return v != 0.0 && !std::isnan(v); }

// Scans [a, b] inclusive, in order, and stops at the first NaN or zero, so whichever comes first
// decides: {0, NaN} gives 0 and {NaN, 0} gives NaN. Only a window of nonzero values, negatives
// included, gives 1.
double scan_all_true(const std::vector<double>& c, size_t a, size_t b) {
  for (size_t j = a; j <= b; ++j) {
    if (std::isnan(c[j])) return NaN;
    if (c[j] == 0.0) return 0;
  }
  return 1;
}

// Checks rows i-n1 through i-n2, so with n1=5 and n2=2, row 7 looks at rows 2..5; rows before n1
// stay NaN. The unsigned subtraction relies on n1 >= n2, which the operator enforces.
std::vector<double> ref_last(const std::vector<double>& c, size_t n1, size_t n2) {
  std::vector<double> out(c.size(), NaN);
  for (size_t i = n1; i < c.size(); ++i) out[i] = scan_all_true(c, i - n1, i - n2);
  return out;
}

// The window is the n rows ending at i; n = 0 leaves every row NaN, as "every window 0" expects.
std::vector<double> ref_every(const std::vector<double>& c, size_t n) {
  std::vector<double> out(c.size(), NaN);
  if (n == 0) return out;
  for (size_t i = n - 1; i < c.size(); ++i) out[i] = scan_all_true(c, i + 1 - n, i);
  return out;
}

// NaN rows are skipped. Any truthy row gives 1; otherwise the result is 0 if at least one zero was
// seen, and a window of only NaN stays NaN.
std::vector<double> ref_exist(const std::vector<double>& c, size_t n) {
  std::vector<double> out(c.size(), NaN);
  if (n == 0) return out;
  for (size_t i = n - 1; i < c.size(); ++i) {
    bool zero = false;
    double r = NaN;
    for (size_t j = i + 1 - n; j <= i; ++j) {
      if (std::isnan(c[j])) continue;
      if (truthy(c[j])) { r = 1; break; }
      zero = true;
    }
    out[i] = std::isnan(r) && zero ? 0 : r;
  }
  return out;
}

// The n rows before i must be strictly below y, and row i strictly above. The scan stops at the
// first row that is not below, so a NaN later in the history is never seen and the row is 0. A NaN
// reached first, or a NaN in row i, leaves the row NaN. n = 0 or n >= length gives all NaN.
std::vector<double> ref_long_cross(const std::vector<double>& x, const std::vector<double>& y,
                                   size_t n) {
  std::vector<double> out(x.size(), NaN);
  if (n == 0 || n >= x.size()) return out;
  for (size_t i = n; i < x.size(); ++i) {
    bool below = true, missing = false;
    for (size_t k = i - n; k < i; ++k) {
      if (std::isnan(x[k]) || std::isnan(y[k])) { missing = true; break; }
      if (x[k] >= y[k]) { below = false; break; }
    }
    if (missing || std::isnan(x[i]) || std::isnan(y[i])) continue;
    out[i] = below && x[i] > y[i] ? 1 : 0;
  }
  return out;
}

// Zeroes each value after the first m of a run of equal nonzero values. NaN and zero rows are
// skipped without resetting the run. last keeps the value from before zeroing, so a zeroed entry
// still extends the run. With m=2, the series 1,0,1,1,-1,1 becomes 1,0,1,0,-1,1; m <= 0 returns
// the input unchanged.
std::vector<double> overlap_rule(std::vector<double> s, int64_t m) {
  if (m <= 0) return s;
  double last = 0;
  int64_t run = 0;
  for (double& v : s) {
    if (std::isnan(v) || v == 0) continue;
    run = v == last ? run + 1 : 1;
    const double orig = v;
    if (run > m) v = 0;
    last = orig;
  }
  return s;
}

// Looks at the n steps ending at row i. The first NaN step gives NaN, and the first flat step or
// change of direction gives 0, so later steps are not read. Only an unbroken rise gives 1, and
// only an unbroken fall gives -1. The overlap rule then runs over the whole series.
std::vector<double> ref_trend(const std::vector<double>& x, size_t n, int64_t m) {
  std::vector<double> out(x.size(), NaN);
  if (n == 0 || n >= x.size()) return out;
  for (size_t i = n; i < x.size(); ++i) {
    bool up = true, down = true;
    double r = NaN;
    bool decided = false;
    for (size_t k = i - n + 1; k <= i; ++k) {
      if (std::isnan(x[k]) || std::isnan(x[k - 1])) { decided = true; break; }
      if (x[k] == x[k - 1]) { r = 0; decided = true; break; }
      if (x[k] > x[k - 1]) down = false; else up = false;
      if (!up && !down) { r = 0; decided = true; break; }
    }
    if (!decided) r = up ? 1 : -1;
    out[i] = r;
  }
  return overlap_rule(out, m);
}

// Linear interpolation at fractional position p of a sorted vector; an integer p returns that
// element exactly.
double lerp_at(const std::vector<double>& s, double p) {
  const double lo = std::floor(p), hi = std::ceil(p);
  return s[size_t(lo)] + (p - lo) * (s[size_t(hi)] - s[size_t(lo)]);
}

// The window includes x[i], and any NaN in it leaves the row NaN. The upper level sits at position
// q*(len-1) of the sorted window and the lower one at (1-q)*(len-1). Only strict breaks count: the
// window {0,3,4} with q=0.9 has its lower level at 0.6, so a current value of 0 gives -1.
std::vector<double> ref_quantile_break(const std::vector<double>& x, size_t n, double q, int64_t m) {
  std::vector<double> out(x.size(), NaN);
  if (n == 0) return out;
  for (size_t i = n - 1; i < x.size(); ++i) {
    std::vector<double> w(x.begin() + (i + 1 - n), x.begin() + (i + 1));
    if (std::any_of(w.begin(), w.end(), [](double v) { return std::isnan(v); })) continue;
    std::sort(w.begin(), w.end());
    const double k1 = double(w.size() - 1);
    const double up = lerp_at(w, q * k1), lo = lerp_at(w, (1 - q) * k1);
    out[i] = x[i] > up ? 1 : (x[i] < lo ? -1 : 0);
  }
  return overlap_rule(out, m);
}

// Three seeds of 3000 rows each; a given seed always produces the same walk, so a failure repeats.
TEST(EventOperators, WindowRulesMatchPlainRescans) {
  const size_t rows = 3000;
  for (uint32_t seed : {1u, 2u, 3u}) {
    const auto x = walk_with_gaps(seed, rows, true);
    const auto y = walk_with_gaps(seed + 100, rows, true);
    // Conditions with zeros, NaN runs and non-unit truth values.
    std::vector<double> cond(rows);
    for (size_t i = 0; i < rows; ++i)
      cond[i] = std::isnan(x[i]) ? NaN : (std::fmod(std::fabs(x[i]), 4.0) < 1.0 ? 0.0 : x[i]);
    // n = 0 exercises the empty-window paths of every operator.
    for (size_t n : {0, 1, 2, 3, 7, 20}) {
      const double nd = double(n);
      const std::string tag = "seed " + std::to_string(seed) + " n " + std::to_string(n);
      EXPECT_TRUE(bits_equal(values(call("EVEvery", {series(cond), number(nd, rows)}, rows)),
                             ref_every(cond, n))) << "EVEvery " << tag;
      EXPECT_TRUE(bits_equal(values(call("EVExist", {series(cond), number(nd, rows)}, rows)),
                             ref_exist(cond, n))) << "EVExist " << tag;
      // EVLast always gets n1 = n+3 and n2 = n, which keeps n1 >= n2.
      EXPECT_TRUE(bits_equal(values(call("EVLast", {series(cond), number(nd + 3, rows), number(nd, rows)}, rows)),
                             ref_last(cond, n + 3, n))) << "EVLast " << tag;
      EXPECT_TRUE(bits_equal(values(call("EVLongCross", {series(x), series(y), number(nd, rows)}, rows)),
                             ref_long_cross(x, y, n))) << "EVLongCross " << tag;
      // A max_overlap of 0 turns the overlap rule off; q stays within the [0.5, 1] range that
      // EVQuantileBreak accepts.
      for (int64_t m : {0, 1, 3}) {
        EXPECT_TRUE(bits_equal(values(call("EVTrend", {series(x), number(nd, rows), number(double(m), rows)}, rows)),
                               ref_trend(x, n, m))) << "EVTrend " << tag << " m " << m;
        for (double q : {0.5, 0.8, 1.0})
          EXPECT_TRUE(bits_equal(
              values(call("EVQuantileBreak", {series(x), number(nd, rows), number(q, rows), number(double(m), rows)}, rows)),
              ref_quantile_break(x, n, q, m))) << "EVQuantileBreak " << tag << " q " << q;
      }
    }
  }
}

}  // namespace
}  // namespace vorel::ext_test
