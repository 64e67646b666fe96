// The technical operators: hand-worked values, the kernel they delegate to, and references on
// seeded random series with NaN runs and ties.
#include <bit>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "../ext_foundation/op_test_util.h"
#include "core/error.h"
#include "core/rolling_ops.h"

namespace vorel {
namespace {

using namespace op_test;
using Vec = std::vector<double>;

// One row of HandWorkedValues: the operator's registered name, the arguments handed to run_series,
// and the expected output.
struct Case {
  const char* name;
  const char* op;
  std::vector<Arg> args;
  Vec want;
  double rel = 0.0;  // 0: same bits
};

// Output rows before a full window are NaN. TSRollingArgMax gives the maximum's 0-based offset
// from the oldest row of the window: for {1,3,2,0} with window 3, row 2 sees [1,3,2] and gives 1,
// and row 3 sees [3,2,0] and gives 0. TSDeriv2 gives the t-squared coefficient of a quadratic fit,
// so t*t gives 1 and 0.5(t-2)^2 gives 0.5. For TSDoubleSma {1,2,4} with windows 1 and 2, row 1 is
// 2 - 1.5 = 0.5.
TEST(Technical, HandWorkedValues) {
  const Case cases[] = {
      {"argmax", "TSRollingArgMax", {{1.0, 3.0, 2.0, 0.0}, 3}, {NaN, NaN, 1.0, 0.0}},
      {"argmax: oldest of equal maxima, NaN position", "TSRollingArgMax", {{3.0, 3.0, NaN, 1.0}, 2},
       {NaN, 0.0, 1.0, 0.0}},
      {"argmax expanding", "TSRollingArgMax", {{0.5, 1.0, 5.0, 2.0}, 0}, {0.0, 1.0, 2.0, 2.0}},
      {"argmax expanding points at an old NaN", "TSRollingArgMax", {{NaN, 1.0, 5.0}, 0}, {NaN, 0.0, 0.0}},
      {"deriv2 of t squared", "TSDeriv2", {{0.0, 1.0, 4.0, 9.0, 16.0, 25.0}, 5}, {NaN, NaN, NaN, NaN, 1.0, 1.0}, 1e-12},
      {"deriv2 of a line", "TSDeriv2", {{3.0, 5.0, 7.0, 9.0}, 3}, {NaN, NaN, 0.0, 0.0}, 1e-12},
      {"deriv2 of a parabola, NaN window", "TSDeriv2", {{NaN, 2.0, 0.5, 0.0, 0.5, 2.0}, 4},
       {NaN, NaN, NaN, NaN, 0.5, 0.5}, 1e-12},
      {"deriv2 window 2", "TSDeriv2", {{1.0, 4.0, 2.0}, 2}, {NaN, NaN, NaN}},
      {"kdj over a rising series", "TSKdjJ", {{1.0, 2.0, 3.0, 4.0, 5.0}, 3, 2}, {NaN, NaN, 1.0, 1.0, 1.0}},
      {"kdj carries K and D across NaN", "TSKdjJ", {{1.0, 2.0, 3.0, NaN, 5.0}, 2, 2}, {NaN, 1.0, 1.0, 1.0, 1.0}},
      {"kdj flat window", "TSKdjJ", {{2.0, 2.0, 2.0}, 2, 3}, {NaN, NaN, NaN}},
      {"mode: tie goes to the first occurrence", "TSMode", {{2.0, 1.0, 1.0, 2.0}, 4}, {NaN, NaN, NaN, 2.0}},
      {"mode sliding", "TSMode", {{1.0, 2.0, 2.0, 3.0, 3.0, 3.0, NaN, NaN, NaN}, 3},
       {NaN, NaN, 2.0, 2.0, 3.0, 3.0, 3.0, 3.0, NaN}},
      {"mode expanding", "TSMode", {{NaN, 4.0, 5.0, 5.0, 4.0, 4.0}, 0}, {NaN, 4.0, 4.0, 5.0, 4.0, 4.0}},
      {"mode window longer than the series", "TSMode", {{1.0, 2.0}, 5}, {NaN, NaN}},
      {"double sma", "TSDoubleSma", {{1.0, 2.0, 4.0}, 1, 2}, {NaN, 0.5, 1.0}},
      {"double sma long first", "TSDoubleSma", {{1.0, 2.0, 4.0, NaN, 8.0}, 3, 1},
       {NaN, NaN, 7.0 / 3 - 4.0, NaN, NaN}},
      {"double sma after an infinity", "TSDoubleSma", {{Inf, 1.0, 3.0, 5.0}, 1, 2}, {NaN, -Inf, 1.0, 1.0}},
      {"double sma window 0", "TSDoubleSma", {{1.0, 2.0}, 0, 1}, {NaN, NaN}},
  };
  for (const Case& c : cases) {
    // Tags any failure inside this iteration with the case's name.
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(matches(run_series(c.op, c.args), c.want, c.rel));
  }
}

// The output is compared by bit pattern because 0.0 == -0.0 holds as doubles. Row 2's window [0,
// -0, -0] holds -0 twice, so -0 is its mode.
TEST(Technical, ModeTellsZeroSignsApart) {
  const Vec out = run_series("TSMode", {{0.0, -0.0, -0.0, 0.0}, 3});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(std::bit_cast<uint64_t>(out[2]), std::bit_cast<uint64_t>(-0.0));
  // Window [-0, -0, 0]: -0 occurs twice.
  EXPECT_EQ(std::bit_cast<uint64_t>(out[3]), std::bit_cast<uint64_t>(-0.0));
}

// Each operator is given one bad window (negative, NaN or infinite). The error is reported under
// the generic op name "operator" rather than the operator's own name.
TEST(Technical, ParameterErrorsAndMissingArguments) {
  struct ErrorCase {
    const char* op;
    std::vector<Arg> args;
  };
  const ErrorCase cases[] = {
      {"TSRollingArgMax", {{1.0}, -1}},
      {"TSDeriv2", {{1.0}, NaN}},
      {"TSKdjJ", {{1.0}, -3, 2}},
      {"TSMode", {{1.0}, Inf}},
      {"TSDoubleSma", {{1.0}, 2, -1}},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.op);
    auto r = run(c.op, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Argument);
    EXPECT_EQ(r.error().op, "operator");
    EXPECT_TRUE(r.error().message.starts_with("window must be a finite non-negative number, got "));
  }
  // Every argument is required.
  EXPECT_THROW((void)run("TSKdjJ", {{1.0, 2.0}, 2}), Panic);
  EXPECT_THROW((void)run("TSDoubleSma", {{1.0, 2.0}, 2}), Panic);
  // A trailing extra argument is ignored.
  const Vec x = {1, 5, 2, 4, 3};
  // A third argument to TSMode changes nothing: the result is identical to the two-argument call.
  EXPECT_TRUE(matches(run_series("TSMode", {x, 2, 7}), run_series("TSMode", {x, 2})));
}

// ---------------------------------------------------------------------------------------------
// References

bool full_window(const Vec& x, size_t i, size_t n, Vec& w) {
  // A window of 0 is never full, so every reference built on this returns all NaN for window 0.
  // The same holds for rows before the n-th.
  if (n == 0 || i + 1 < n) return false;
  w.assign(x.begin() + (i + 1 - n), x.begin() + (i + 1));
  // A single NaN anywhere in the window rejects the whole row.
  return std::none_of(w.begin(), w.end(), [](double v) { return std::isnan(v); });
}

// This reference fits y = a + b*t + c*t^2 by least squares over t = 0..n-1 and returns c.
Vec ref_deriv2(const Vec& x, size_t n) {
  Vec out(x.size(), NaN), w;
  // Three unknowns need at least three points, so windows of 2 or less stay all NaN.
  if (n <= 2) return out;
  // The power sums of t depend only on n, so they are built once for every row.
  double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  for (size_t t = 0; t < n; ++t) {
    const double d = double(t);
    s1 += d, s2 += d * d, s3 += d * d * d, s4 += d * d * d * d;
  }
  for (size_t i = 0; i < x.size(); ++i) {
    if (!full_window(x, i, n, w)) continue;
    double sy = 0, sty = 0, st2y = 0;
    for (size_t t = 0; t < n; ++t) {
      const double d = double(t);
      sy += w[t], sty += d * w[t], st2y += d * d * w[t];
    }
    // This is the determinant of the normal-equation matrix [[n,s1,s2],[s1,s2,s3],[s2,s3,s4]].
    const double det = s2 * (s1 * s3 - s2 * s2) + s4 * (n * s2 - s1 * s1) - s3 * (n * s3 - s1 * s2);
    // A near-singular system leaves the row NaN instead of dividing by almost zero.
    if (std::fabs(det) <= 1e-18) continue;
    // Cramer's rule: the numerator is the determinant with the third column replaced by (sy, sty,
    // st2y).
    out[i] = (s2 * (s1 * sty - s2 * sy) + (n * s2 - s1 * s1) * st2y - s3 * (n * sty - s1 * sy)) / det;
  }
  return out;
}

// This reference builds J = 3K - 2D, where K smooths the window's (close - low)/(high - low) and D
// smooths K.
Vec ref_kdj(const Vec& c, size_t n, double kp) {
  const size_t len = c.size();
  Vec rsv(len, NaN), w;
  for (size_t i = 0; i < len; ++i) {
    if (!full_window(c, i, n, w)) continue;
    const double lo = *std::min_element(w.begin(), w.end()), hi = *std::max_element(w.begin(), w.end());
    // A flat window (high == low) leaves the value NaN, which gives the all-NaN "kdj flat window"
    // case.
    if (hi != lo) rsv[i] = (c[i] - lo) / (hi - lo);
  }
  // This is h = kp/(kp+1); with kp 3, h is 0.75.
  const double h = 1 - 1 / (kp + 1);
  auto ewm = [h](const Vec& v) {
    Vec e(v.size(), NaN);
    double a = 0, b = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      // A NaN row adds no value or weight but still decays the older ones. Since a and b shrink
      // together, a/b carries the previous mean across the gap.
      a = h * a + (std::isnan(v[i]) ? 0.0 : v[i]);
      b = h * b + (std::isnan(v[i]) ? 0.0 : 1.0);
      // b stays 0 only until the first non-NaN value, so earlier rows remain NaN.
      if (b != 0) e[i] = a / b;
    }
    return e;
  };
  const Vec k = ewm(rsv), d = ewm(k);
  Vec out(len);
  for (size_t i = 0; i < len; ++i) out[i] = 3 * k[i] - 2 * d[i];
  return out;
}

// Recount per row: highest count, then first occurrence in the window.
Vec ref_mode(const Vec& x, size_t n) {
  Vec out(x.size(), NaN);
  for (size_t i = 0; i < x.size(); ++i) {
    // A window of 0 means every row so far. Otherwise partial windows stay NaN.
    if (n > 0 && i + 1 < n) continue;
    const size_t start = n == 0 ? 0 : i + 1 - n;
    size_t best_count = 0;
    double best = NaN;
    for (size_t a = start; a <= i; ++a) {
      // NaN is never counted, so an all-NaN window keeps best as NaN.
      if (std::isnan(x[a])) continue;
      size_t count = 0;
      for (size_t b = start; b <= i; ++b)
        if (std::bit_cast<uint64_t>(x[b]) == std::bit_cast<uint64_t>(x[a])) ++count;
      // The strict > keeps the earliest value among equal counts.
      if (count > best_count) best_count = count, best = x[a];
    }
    out[i] = best;
  }
  return out;
}

// This reference is the mean of the last s rows minus the mean of the last l rows. Both windows
// must be full and NaN-free. For {1,2,4,NaN,8} with s=3 and l=1, row 2 gives 7/3 - 4, and row 4 is
// NaN because its long window holds the NaN.
Vec ref_double_sma(const Vec& x, size_t s, size_t l) {
  Vec out(x.size(), NaN), ws, wl;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!full_window(x, i, s, ws) || !full_window(x, i, l, wl)) continue;
    double a = 0, b = 0;
    for (double v : ws) a += v;
    for (double v : wl) b += v;
    out[i] = a / s - b / l;
  }
  return out;
}

TEST(TechnicalReference, RandomSeriesWithNaNRuns) {
  for (uint32_t seed : {11u, 12u, 13u}) {
    const Vec x = random_series(seed, 500);
    // This series, built with a third argument to random_series, is the one the mode references
    // are also run on alongside x.
    const Vec ties = random_series(seed, 500, 6);
    // The windows cover 0 (expanding), 1 and 2 (where TSDeriv2 has too few points), and 600
    // (longer than the 500 rows, so all NaN).
    for (size_t n : {0, 1, 2, 3, 4, 7, 20, 600}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " window " + std::to_string(n));
      const double dn = double(n);
      EXPECT_TRUE(matches(run_series("TSDeriv2", {x, dn}), ref_deriv2(x, n)));
      EXPECT_TRUE(matches(run_series("TSMode", {ties, dn}), ref_mode(ties, n)));
      EXPECT_TRUE(matches(run_series("TSMode", {x, dn}), ref_mode(x, n)));
      EXPECT_TRUE(matches(run_series("TSKdjJ", {x, dn, 3}), ref_kdj(x, n, 3)));
      // Summation order can differ from the operator's, so this comparison allows 1e-12. The
      // others must match bit for bit.
      EXPECT_TRUE(matches(run_series("TSDoubleSma", {x, dn, 5}), ref_double_sma(x, n, 5), 1e-12));

      // window_argmax gives a 1-based position within partial windows. The shift by one and the
      // NaN mask before row n-1 turn it into TSRollingArgMax's form. With n 0, every row is kept.
      const Vec p = window_argmax(x, int32_t(n));
      Vec arg(x.size(), NaN);
      for (size_t i = n > 0 ? n - 1 : 0; i < x.size(); ++i) arg[i] = p[i] - 1;
      EXPECT_TRUE(matches(run_series("TSRollingArgMax", {x, dn}), arg));
    }
  }
}

// Long series with few distinct values: values keep leaving and re-entering the window, so the
// mode's bookkeeping of oldest occurrences is exercised far more than on short inputs.
TEST(TechnicalReference, ModeOnLongSeriesWithFewValues) {
  for (int levels : {2, 3, 9}) {
    // The seed changes with the number of levels, so each series is different.
    const Vec x = random_series(40u + levels, 3000, levels);
    for (size_t n : {5, 16, 64}) {
      SCOPED_TRACE("levels " + std::to_string(levels) + " window " + std::to_string(n));
      EXPECT_TRUE(matches(run_series("TSMode", {x, double(n)}), ref_mode(x, n)));
    }
  }
}

}  // namespace
}  // namespace vorel
