// Where plain running arithmetic would give plainly wrong results: infinities that have left
// the window, NaN gaps in the growing-span average, residue in near-empty regression windows,
// and windows far longer than the series.
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>

#include "core/rolling_ops.h"
#include "kernel_test_util.h"

namespace vorel {
namespace {

using namespace kernel_test;
using Vec = std::vector<double>;
using Kernel = std::function<Vec(std::span<const double>, int32_t)>;

Vec noise(uint64_t seed, size_t n) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Vec x(n);
  for (double& v : x) v = 5.0 + normal(rng);
  return x;
}

struct StateKernel {
  const char* name;
  Kernel run;
  bool inf_gives_inf;  // rows holding +inf: +inf (sums, means), otherwise NaN
};

const std::vector<StateKernel>& state_kernels() {
  static const std::vector<StateKernel> ks = {
      {"sum", window_sum, true},
      {"mean", window_mean, true},
      {"var", window_var, false},
      {"std", window_std, false},
      {"var_ddof", [](std::span<const double> x, int32_t w) { return window_var_ddof(x, w, 1); },
       false},
      {"skew", window_skew, false},
      {"kurt", window_kurt, false},
      {"slope", window_slope, false},
      {"resi", window_resi, false},
      {"rsquare", window_rsquare, false},
      {"corr",
       [](std::span<const double> x, int32_t w) {
         Vec y(x.begin(), x.end());
         for (size_t i = 0; i < y.size(); ++i) y[i] = std::isinf(y[i]) ? 1.0 : y[i] * 0.5 + std::cos(i);
         return window_corr(x, y, w);
       },
       false},
      {"cov",
       [](std::span<const double> x, int32_t w) {
         Vec y(x.begin(), x.end());
         for (size_t i = 0; i < y.size(); ++i) y[i] = std::isinf(y[i]) ? 1.0 : y[i] * 0.5 + std::cos(i);
         return window_cov(x, y, w);
       },
       false},
  };
  return ks;
}

// Once the infinity has left, the rows agree with the same series where it was missing; while
// it is inside, the row is what IEEE arithmetic makes of it.
TEST(WindowKernelRobustness, InfinityLeavingTheWindowDoesNotPoisonLaterRows) {
  const size_t n = 400, at = 50;
  for (const auto& k : state_kernels()) {
    for (int32_t w : {3, 10, 37}) {
      for (double inf : {Inf, -Inf}) {
        Vec x = noise(w, n);
        Vec gap = x;
        x[at] = inf;
        x[at + 7] = inf;  // two in the window at once for the longer windows
        gap[at] = NaN;
        gap[at + 7] = NaN;
        const Vec got = k.run(x, w);
        const Vec want = k.run(gap, w);
        const std::string what = std::string(k.name) + " w=" + std::to_string(w);
        for (size_t i = 0; i < n; ++i) {
          const bool inside = (i >= at && i < at + w) || (i >= at + 7 && i < at + 7 + w);
          if (inside) {
            if (k.inf_gives_inf) {
              EXPECT_EQ(got[i], inf) << what << " row " << i;
            } else if (std::string(k.name) != "resi" || !std::isnan(x[i])) {
              EXPECT_FALSE(std::isfinite(got[i])) << what << " row " << i;
            }
          } else if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << what << " row " << i;
          } else {
            EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, std::fabs(want[i])))
                << what << " row " << i;
          }
        }
      }
    }
  }
}

// A value that dominates the rest of its window (a bad tick, an overflow) is forgotten once it
// has left: from then on every row is, bit for bit, what the kernel gives on the rows after it
// alone (a fresh start over the same windows).
TEST(WindowKernelRobustness, DominatingValueLeavesNoTrace) {
  struct Outlier {
    const char* what;
    double level, step;     // the series: level + a random walk of this step
    std::vector<double> bad;  // placed at consecutive rows from row 60
  };
  const Outlier outliers[] = {
      {"bad tick 1e10 in prices near 100", 100.0, 0.5, {1e10}},
      {"negative bad tick", 100.0, 0.5, {-1e10}},
      {"1e16 among ones", 1.0, 0.0, {1e16}},
      {"1e16 among small returns", 0.0, 0.01, {1e16}},
      {"two 1e308 (overflow)", 1.0, 0.1, {1e308, 1e308}},
      {"1e200 (squares overflow)", 100.0, 0.5, {1e200}},
  };
  const size_t n = 400, at = 60;
  for (const auto& o : outliers) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    Vec x(n);
    double level = o.level;
    for (double& v : x) v = (level += o.step * normal(rng));
    for (size_t k = 0; k < o.bad.size(); ++k) x[at + k] = o.bad[k];
    x[at + 13] = NaN;
    const size_t clean = at + o.bad.size();  // first row after the outlier
    x[0] = x[clean];  // skew and kurt shift by the first value: give the tail the same one
    const Vec tail(x.begin() + clean, x.end());
    Vec y(n);  // the second series of the pair kernels, related to x and free of outliers
    for (size_t i = 0; i < n; ++i) y[i] = 50.0 + 0.3 * o.level + 0.01 * i + normal(rng);
    const Vec y_tail(y.begin() + clean, y.end());
    std::vector<std::pair<std::string, std::function<Vec(const Vec&, const Vec&, int32_t)>>> ks;
    for (const auto& k : state_kernels()) {
      if (std::string(k.name) == "corr" || std::string(k.name) == "cov") continue;
      ks.emplace_back(k.name, [run = k.run](const Vec& a, const Vec&, int32_t w) { return run(a, w); });
    }
    ks.emplace_back("corr", [](const Vec& a, const Vec& b, int32_t w) { return window_corr(a, b, w); });
    ks.emplace_back("cov", [](const Vec& a, const Vec& b, int32_t w) { return window_cov(a, b, w); });
    for (const auto& [name, run] : ks) {
      for (int32_t w : {3, 20, 37}) {
        const Vec got = run(x, y, w);
        const Vec fresh = run(tail, y_tail, w);
        bool same_rows = true;
        size_t first_bad = 0;
        // Rows of Corr and Cov whose raw sums cancel come from sums less the window's means,
        // carried from the row they were taken at, which differs between the two runs (these
        // lose at most 8 bits to their own centring): those agree to 1e-12, the others bit for
        // bit.
        const bool shifted_rows = name == "corr" || name == "cov";
        for (size_t i = clean - 1 + w; i < n && same_rows; ++i) {
          const double a = got[i], b = fresh[i - clean];
          same_rows = same(a, b) ||
                      (shifted_rows && std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b)));
          first_bad = i;
        }
        EXPECT_TRUE(same_rows) << o.what << ": " << name << " w=" << w << " row " << first_bad
                               << " got " << got[first_bad] << " fresh "
                               << fresh[first_bad - clean];
      }
    }
  }
  // The cases reported: the mean forgets both.
  Vec ones(12, 1.0);
  ones[0] = ones[1] = 1e308;
  EXPECT_EQ(window_mean(ones, 3)[5], 1.0);
  ones[0] = 1e16;
  ones[1] = 1.0;
  EXPECT_EQ(window_mean(ones, 3)[5], 1.0);
}

TEST(WindowKernelRobustness, InfinityInOtherKernelsStaysInItsWindow) {
  Vec x = noise(3, 60);
  x[10] = Inf;
  const Vec mx = window_max(x, 5);
  const Vec rk = window_quantile(x, 5, 0.5);
  for (size_t i = 15; i < x.size(); ++i) {
    EXPECT_TRUE(std::isfinite(mx[i])) << i;
    EXPECT_TRUE(std::isfinite(rk[i])) << i;
  }
  EXPECT_EQ(mx[12], Inf);
}

TEST(WindowKernelRobustness, GrowingSpanAverageIgnoresGaps) {
  Vec x(200, 4.25);
  for (size_t i = 0; i < x.size(); ++i)
    if (i % 3 == 1 || (i > 40 && i < 70)) x[i] = NaN;
  x[0] = NaN;
  const Vec got = ewm_mean(x, 0);
  EXPECT_TRUE(std::isnan(got[0]));
  for (size_t i = 2; i < got.size(); ++i) EXPECT_NEAR(got[i], 4.25, 1e-12) << i;
}

// The formulas would divide rounding residue by residue (±inf or a garbage slope) once the
// sums have been updated many times and the window is down to one value.
TEST(WindowKernelRobustness, RegressionNeedsTwoValues) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Vec x(3000);
  for (double& v : x) v = u(rng) < 0.7 ? NaN : 1e6 + u(rng) * 1e3;
  for (int32_t w : {3, 4, 9}) {
    const Vec count = window_count(x, w);
    const Vec slope = window_slope(x, w);
    const Vec resi = window_resi(x, w);
    const Vec r2 = window_rsquare(x, w);
    for (size_t i = 0; i < x.size(); ++i) {
      if (count[i] < 2) {
        EXPECT_TRUE(std::isnan(slope[i])) << "w=" << w << " row " << i;
        EXPECT_TRUE(std::isnan(resi[i])) << "w=" << w << " row " << i;
        EXPECT_TRUE(std::isnan(r2[i])) << "w=" << w << " row " << i;
      }
    }
  }
}

// Slope, R² and residual of rows s .. e (positions 1..m from the oldest) by a centred two-pass
// fit in long double: what a fresh, careful fit gives.
struct Fit3 {
  double slope, rsquare, resi;
};
Fit3 careful_fit(const Vec& x, size_t s, size_t e) {
  long double n = 0, sp = 0, sx = 0;
  for (size_t j = s; j <= e; ++j)
    if (!std::isnan(x[j])) n += 1, sp += static_cast<long double>(j - s + 1), sx += x[j];
  const long double mp = sp / n, mx = sx / n;
  long double spp = 0, spx = 0, sxx = 0;
  for (size_t j = s; j <= e; ++j) {
    if (std::isnan(x[j])) continue;
    const long double dp = static_cast<long double>(j - s + 1) - mp, dx = x[j] - mx;
    spp += dp * dp, spx += dp * dx, sxx += dx * dx;
  }
  const long double b = spx / spp;
  return {static_cast<double>(b), static_cast<double>(spx * spx / (spp * sxx)),
          static_cast<double>(x[e] - (mx + b * (static_cast<long double>(e - s + 1) - mp)))};
}

// The running sums of a fit are updated from each other row after row (sum p*x loses sum x), so
// rounding used to pile up: on long series the fit drifted far from a fresh one (relative 1e-4
// for window 20 after ten million rows), and sums of squared positions rounded in doubles put
// 1e-9 into windows of 1e7. The rows of a long series agree with a careful fresh fit.
TEST(WindowKernelRobustness, LongSeriesFitsDoNotDrift) {
  const size_t n = 300000;
  std::mt19937_64 rng(17);
  std::normal_distribution<double> normal(0.0, 1.0);
  Vec x(n);
  double level = 100.0;
  for (double& v : x) v = (level += 0.5 * normal(rng));
  x[n - 5] = NaN;
  for (int32_t w : {20, 200, 150000}) {  // 150000: squared positions beyond 2^53
    const Vec slope = window_slope(x, w), rsquare = window_rsquare(x, w), resi = window_resi(x, w);
    for (size_t i : {n / 2 + 7, n - 3, n - 1}) {
      const Fit3 want = careful_fit(x, i + 1 - w, i);
      const std::string at = "w=" + std::to_string(w) + " row " + std::to_string(i);
      EXPECT_NEAR(slope[i], want.slope, 1e-10 * std::fabs(want.slope)) << at;
      EXPECT_NEAR(rsquare[i], want.rsquare, 1e-10 * want.rsquare) << at;
      EXPECT_NEAR(resi[i], want.resi, 1e-10 * std::max(1.0, std::fabs(want.resi))) << at;
    }
  }
}

// A window far longer than the series behaves (and costs) as a window of the series length.
TEST(WindowKernelRobustness, HugeWindowIsTheSeriesLength) {
  const int32_t huge = std::numeric_limits<int32_t>::max();
  const Vec x = mixed_series(9, 100);
  const std::pair<const char*, Kernel> kernels[] = {
      {"mean", window_mean},
      {"var", window_var},
      {"skew", window_skew},
      {"kurt", window_kurt},
      {"max", window_max},
      {"argmin", window_argmin},
      {"rank", window_rank},
      {"median", [](std::span<const double> v, int32_t w) { return window_quantile(v, w, 0.5); }},
      {"mad", window_mad},
      {"wma", window_wma},
      {"var_ddof", [](std::span<const double> v, int32_t w) { return window_var_ddof(v, w, 1); }},
      {"cov", [](std::span<const double> v, int32_t w) { return window_cov(v, v, w); }},
  };
  for (const auto& [name, run] : kernels) {
    EXPECT_TRUE(bits_equal(run(x, huge), run(x, 100))) << name;
  }
  // Positions depend on w here; the point is that no w-sized buffer is needed.
  EXPECT_EQ(window_slope(x, huge).size(), x.size());
  EXPECT_EQ(window_rsquare(x, huge).size(), x.size());
  EXPECT_EQ(window_resi(x, huge).size(), x.size());
}

}  // namespace
}  // namespace vorel
