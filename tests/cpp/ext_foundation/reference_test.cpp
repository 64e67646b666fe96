// The foundation window operators against plain per-window references on seeded random series
// with NaN runs and ties, and the delegating operators against the kernels they build on.
#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/rolling_ops.h"
#include "op_test_util.h"

namespace vorel {
namespace {

using namespace op_test;
using Vec = std::vector<double>;

// The full window x[i-n+1..i] when it exists and holds no NaN.
bool full_window(const Vec& x, size_t i, size_t n, Vec& w) {
  // Returns false before touching `x` when the window is empty or would start before row 0 (for n
  // = 3, rows 0 and 1), so the iterator arithmetic below never goes below `begin`; on true, `w`
  // holds the n values ending at row i.
  if (n == 0 || i + 1 < n) return false;
  w.assign(x.begin() + (i + 1 - n), x.begin() + (i + 1));
  return std::none_of(w.begin(), w.end(), [](double v) { return std::isnan(v); });
}

// Window mean over its sample standard deviation (divisor n - 1), so n below 2 leaves every row
// NaN; for the window {1, 2, 3} the mean is 2, the squares sum to 2, the variance is 1 and the
// result is 2.
Vec ref_iv(const Vec& x, size_t n) {
  Vec out(x.size(), NaN), w;
  for (size_t i = 0; i < x.size(); ++i) {
    if (n < 2 || !full_window(x, i, n, w)) continue;
    double s = 0;
    for (double v : w) s += v;
    const double m = s / n;
    double ss = 0;
    for (double v : w) ss += (v - m) * (v - m);
    // A window of equal values has zero variance and stays NaN rather than dividing by zero.
    if (ss / (n - 1) != 0) out[i] = m / std::sqrt(ss / (n - 1));
  }
  return out;
}

// Relative distance of the newest value from the window mean; for {1, 2, 3} the mean is 2 and the
// result (3 - 2) / 2 = 0.5, while a zero mean leaves NaN.
Vec ref_bias(const Vec& x, size_t n) {
  Vec out(x.size(), NaN), w;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!full_window(x, i, n, w)) continue;
    double s = 0;
    for (double v : w) s += v;
    const double m = s / n;
    if (m != 0) out[i] = (x[i] - m) / m;
  }
  return out;
}

// Net change over n steps divided by the path length, the sum of the n absolute one-step moves
// inside it; the loop starts at row n because it reads x[i - n], and n = 0 skips it, leaving all
// NaN. For x = {1, 3, 2} and n = 2 row 2 gives 1 / (2 + 1) = 1/3. A NaN among the n + 1 values
// read, or a flat path, leaves NaN.
Vec ref_snr(const Vec& x, size_t n) {
  Vec out(x.size(), NaN);
  for (size_t i = n; n > 0 && i < x.size(); ++i) {
    const double c = x[i] - x[i - n];
    double path = 0;
    bool ok = !std::isnan(c);
    for (size_t k = i + 1 - n; k <= i; ++k) {
      const double d = std::fabs(x[k] - x[k - 1]);
      ok = ok && !std::isnan(d);
      path += d;
    }
    if (ok && path != 0) out[i] = c / path;
  }
  return out;
}

// Squared Pearson correlation of the two full windows; the centred sums go through fma in a fixed
// order because this case compares bits, so rewriting them as plain multiply-adds would change the
// reference.
Vec ref_xy_rsquare(const Vec& x, const Vec& y, size_t n) {
  Vec out(x.size(), NaN), wx, wy;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!full_window(x, i, n, wx) || !full_window(y, i, n, wy)) continue;
    double sx = 0, sy = 0;
    for (size_t k = 0; k < n; ++k) sx += wx[k], sy += wy[k];
    const double mx = sx / n, my = sy / n;
    double sxx = 0, syy = 0, sxy = 0;
    for (size_t k = 0; k < n; ++k) {
      sxx = std::fma(wx[k] - mx, wx[k] - mx, sxx);
      syy = std::fma(wy[k] - my, wy[k] - my, syy);
      sxy = std::fma(wx[k] - mx, wy[k] - my, sxy);
    }
    // Either window without spread leaves NaN, as does a non-finite r below.
    if (sxx <= 0 || syy <= 0) continue;
    const double r = sxy / std::sqrt(syy * sxx);
    if (std::isfinite(r)) out[i] = r * r;
  }
  return out;
}

// Lag-one correlation inside the window: u is w without its first value and v without its last,
// each n - 1 long, so n must be at least 3 for two pairs. For {1, 2, 4}: u = {2, 4}, v = {1, 2},
// the means are 3 and 1.5, suv = 1, suu = 2, svv = 0.5, giving 1.
Vec ref_auto_corr(const Vec& x, size_t n) {
  Vec out(x.size(), NaN), w;
  for (size_t i = 0; i < x.size(); ++i) {
    if (n < 3 || !full_window(x, i, n, w)) continue;
    Vec u(w.begin() + 1, w.end()), v(w.begin(), w.end() - 1);
    double su = 0, sv = 0;
    for (size_t k = 0; k < u.size(); ++k) su += u[k], sv += v[k];
    const double mu = su / u.size(), mv = sv / v.size();
    double suv = 0, suu = 0, svv = 0;
    for (size_t k = 0; k < u.size(); ++k) {
      suv += (u[k] - mu) * (v[k] - mv);
      suu += (u[k] - mu) * (u[k] - mu);
      svv += (v[k] - mv) * (v[k] - mv);
    }
    if (suu > 0 && svv > 0) out[i] = suv / std::sqrt(svv * suu);
  }
  return out;
}

// One-based average rank of v among w, ties sharing their middle rank; v is expected to be in w.
// For w = {1, 2, 2, 5} and v = 2: one below, two equal, so 1 + 3/2 = 2.5.
double ref_rank(const Vec& w, double v) {
  double below = 0, equal = 0;
  for (double e : w) {
    if (e < v) ++below;
    if (e == v) ++equal;
  }
  return below + (equal + 1) / 2;
}

// Ranks of the newest x and newest y in their own windows, divided or subtracted; both windows
// must be full and NaN-free.
Vec ref_rank_pair(const Vec& x, const Vec& y, size_t n, bool divide) {
  Vec out(x.size(), NaN), wx, wy;
  for (size_t i = 0; i < x.size(); ++i) {
    // Window 0 has no window at all: any row with both values present counts as equal ranks, 1 for
    // the ratio and 0 for the difference.
    if (n == 0) {
      if (!std::isnan(x[i]) && !std::isnan(y[i])) out[i] = divide ? 1.0 : 0.0;
      continue;
    }
    if (!full_window(x, i, n, wx) || !full_window(y, i, n, wy)) continue;
    const double rx = ref_rank(wx, x[i]), ry = ref_rank(wy, y[i]);
    out[i] = divide ? rx / ry : rx - ry;
  }
  return out;
}

// Linear-interpolation quantile of each sorted window, then its change from the previous row. For
// sorted {1, 2, 4, 8} and q = 0.3: h = 0.9, lo = 0, hi = 1, so 1 + 0.9 * 1 = 1.9.
Vec ref_quantile_diff(const Vec& x, size_t n, double q) {
  Vec quant(x.size(), NaN), out(x.size(), NaN), w;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!full_window(x, i, n, w)) continue;
    std::sort(w.begin(), w.end());
    if (w.size() == 1) {
      quant[i] = w[0];
      continue;
    }
    const double h = q * (w.size() - 1);
    const size_t lo = static_cast<size_t>(std::floor(h)), hi = static_cast<size_t>(std::ceil(h));
    quant[i] = w[lo] + (h - lo) * (w[hi] - w[lo]);
  }
  // Row 0 stays NaN, and a NaN quantile on either side of a step (a warm-up or NaN-touched window)
  // gives NaN.
  for (size_t i = 1; i < x.size(); ++i) out[i] = quant[i] - quant[i - 1];
  return out;
}

// Three stages: the window mean, each row's return signed by whether the previous value stood
// above its mean, then the sum of the last n signed returns.
Vec ref_mar(const Vec& x, size_t n) {
  const size_t len = x.size();
  Vec ma(len, NaN), adj(len, NaN), out(len, NaN), w;
  for (size_t i = 0; i < len; ++i) {
    if (!full_window(x, i, n, w)) continue;
    double s = 0;
    for (double v : w) s += v;
    ma[i] = s / n;
  }
  for (size_t i = 1; i < len; ++i) {
    // Where ma[i - 1] is NaN the comparison is false, so the return is taken as falling (dir = -1)
    // rather than left NaN.
    const double dir = x[i - 1] > ma[i - 1] ? 1.0 : -1.0;
    adj[i] = (x[i] - x[i - 1]) / x[i - 1] * dir;
  }
  for (size_t i = 0; i < len; ++i) {
    if (!full_window(adj, i, n, w)) continue;
    double s = 0;
    for (double v : w) s += v;
    out[i] = s;
  }
  return out;
}

// Gaussian-weighted mean over up to n lags with sigma = n / 6; for n = 6, sigma is 1 and lag 1
// weighs exp(-0.5). Early rows use the lags they have, and non-finite values are skipped with the
// weights renormalised over the rest; n = 1 returns each finite value itself, and no finite value
// leaves NaN.
Vec ref_gaussian(const Vec& x, size_t n) {
  Vec out(x.size(), NaN);
  const double sigma = n / 6.0;
  for (size_t t = 0; t < x.size(); ++t) {
    double sw = 0, swx = 0;
    for (size_t l = 0; l < std::min(t + 1, n); ++l) {
      if (!std::isfinite(x[t - l])) continue;
      const double wgt = std::exp(-double(l * l) / (2 * sigma * sigma));
      sw += wgt;
      swx += wgt * x[t - l];
    }
    if (sw > 0) out[t] = swx / sw;
  }
  return out;
}

// One operator checked against its reference over every window in `windows` and three seeds.
struct RefCase {
  const char* op;
  // Arguments built from (x, y, window).
  std::function<std::vector<Arg>(const Vec&, const Vec&, size_t)> args;
  std::function<Vec(const Vec&, const Vec&, size_t)> ref;
  double rel = 0.0;  // 0: same bits; running sums round differently from a rescan
  // True folds x onto 5 levels and y onto 4, so windows hold ties.
  bool ties = false;
  std::vector<size_t> windows = {0, 1, 2, 3, 5, 20};
};

// The window goes in as a double, so Arg makes it a scalar of the row count after the series.
std::vector<Arg> xn(const Vec& x, const Vec&, size_t n) { return {x, double(n)}; }
std::vector<Arg> xyn(const Vec& x, const Vec& y, size_t n) { return {x, y, double(n)}; }

TEST(FoundationReference, RandomSeriesWithNaNRuns) {
  const RefCase cases[] = {
      {"TSIv", xn, [](auto& x, auto&, size_t n) { return ref_iv(x, n); }},
      {"TSBias", xn, [](auto& x, auto&, size_t n) { return ref_bias(x, n); }, 1e-12},
      {"TSSnr", xn, [](auto& x, auto&, size_t n) { return ref_snr(x, n); }},
      {"TSXyRsquare", xyn, [](auto& x, auto& y, size_t n) { return ref_xy_rsquare(x, y, n); }},
      {"TSAutoCorr", xn, [](auto& x, auto&, size_t n) { return ref_auto_corr(x, n); }},
      // Windows past 64 take the sorted-buffer path.
      {"TSRankDiv", xyn, [](auto& x, auto& y, size_t n) { return ref_rank_pair(x, y, n, true); }, 0, true,
       {0, 1, 2, 3, 20, 64, 65, 100}},
      {"TSRankSub", xyn, [](auto& x, auto& y, size_t n) { return ref_rank_pair(x, y, n, false); }, 0, true,
       {0, 1, 2, 3, 20, 64, 65, 100}},
      {"TSRankDiv", xyn, [](auto& x, auto& y, size_t n) { return ref_rank_pair(x, y, n, true); }, 0, false,
       {0, 1, 5, 20, 65, 100}},
      {"TSQuantileDiff", [](auto& x, auto&, size_t n) { return std::vector<Arg>{x, double(n), 0.3}; },
       [](auto& x, auto&, size_t n) { return ref_quantile_diff(x, n, 0.3); }, 0, true},
      {"TSQuantileDiff", [](auto& x, auto&, size_t n) { return std::vector<Arg>{x, double(n), 0.75}; },
       [](auto& x, auto&, size_t n) { return ref_quantile_diff(x, n, 0.75); }, 0, false, {0, 1, 2, 5, 20, 100}},
      {"TSMar", xn, [](auto& x, auto&, size_t n) { return ref_mar(x, n); }, 1e-12},
      {"TSGaussianSmooth", xn, [](auto& x, auto&, size_t n) { return ref_gaussian(x, n); }, 0, false,
       {1, 2, 3, 5, 20}},
  };
  for (const RefCase& c : cases) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      // Distinct seeds keep y independent of x; both are 800 rows, which run_series takes as the
      // row count.
      const Vec x = random_series(seed, 800, c.ties ? 5 : 0);
      const Vec y = random_series(seed + 100, 800, c.ties ? 4 : 0);
      for (size_t n : c.windows) {
        SCOPED_TRACE(std::string(c.op) + " seed " + std::to_string(seed) + " window " + std::to_string(n));
        EXPECT_TRUE(matches(run_series(c.op, c.args(x, y, n)), c.ref(x, y, n), c.rel));
      }
    }
  }
}

// Operators that are thin combinations of the window kernels give the kernels' bits.
TEST(FoundationReference, DelegatesToKernels) {
  // Each operator here must reproduce, bit for bit, the combination of kernels written out below.
  for (uint32_t seed : {4u, 5u}) {
    const Vec x = random_series(seed, 300);
    Vec vol = random_series(seed + 7, 300);
    // Volumes are made non-negative; NaN runs stay NaN through fabs.
    for (double& v : vol) v = std::fabs(v);
    for (int32_t n : {0, 1, 2, 7, 30}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " window " + std::to_string(n));
      // Rows before warm are left NaN in the gap and vwap expectations; windows 0 and 1 have none.
      const size_t warm = n > 1 ? size_t(n) - 1 : 0;

      const Vec mean = window_mean(x, n), var = window_var_ddof(x, n, 1);
      Vec z(x.size(), NaN);
      for (size_t i = 0; i < x.size(); ++i) {
        // A slightly negative variance is clamped before the square root; a zero or NaN deviation
        // leaves NaN.
        const double sd = std::sqrt(std::max(var[i], 0.0));
        if (!std::isnan(x[i]) && !std::isnan(mean[i]) && sd != 0 && !std::isnan(sd))
          z[i] = (x[i] - mean[i]) / sd;
      }
      // The int window becomes a scalar Arg.
      EXPECT_TRUE(matches(run_series("TSZScore", {x, n}), z));

      const Vec hi = window_max(x, n), lo = window_min(x, n);
      Vec gap(x.size(), NaN);
      for (size_t i = warm; i < x.size(); ++i) gap[i] = hi[i] - lo[i];
      EXPECT_TRUE(matches(run_series("TSRollingGap", {x, n}), gap));

      // A NaN in either price or volume makes the product NaN.
      Vec pv(x.size());
      for (size_t i = 0; i < x.size(); ++i) pv[i] = x[i] * vol[i];
      const Vec s1 = window_sum(pv, n), s2 = window_sum(vol, n);
      Vec vwap(x.size(), NaN);
      for (size_t i = warm; i < x.size(); ++i)
        if (s2[i] != 0 && !std::isnan(s1[i]) && !std::isnan(s2[i])) vwap[i] = s1[i] / s2[i];
      EXPECT_TRUE(matches(run_series("TSVwap", {x, vol, n}), vwap));
    }
  }
}

}  // namespace
}  // namespace vorel
