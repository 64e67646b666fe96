// Every kernel against a plain reference written here, on seeded mixed series: bit for bit,
// since the order of the arithmetic is part of each kernel's contract.
#include <algorithm>
#include <cmath>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/rolling_ops.h"
#include "core/rolling_ops/resumable.h"
#include "kernel_test_util.h"

namespace vorel {
namespace {

using namespace kernel_test;
using Vec = std::vector<double>;

// Gives the first row of the window that ends at row i; the window is inclusive, and w of zero or
// below means the window always starts at row 0. Example: i=9, w=4 gives 6 (rows 6..9); i=2, w=4
// gives 0 because the window is not yet full.
size_t start_of(size_t i, int32_t w) {
  return (w > 0 && i + 1 > static_cast<size_t>(w)) ? i + 1 - static_cast<size_t>(w) : 0;
}

// ---- plain references -------------------------------------------------------------------
//
// Rebuild on leave, as the kernels define it: once a leaving value dominates what stays (for
// sums, pairs and fits its magnitude above 2^10 times the sum of the remaining magnitudes; for
// variances and moments what it took out of the sum of squares above 2^20 times what is left),
// or the state is not finite although the window holds no infinity, the state is computed
// again from the window's rows in row order.

// Off: plain running arithmetic, as if no value ever dominated.
bool rebuild_on_leave = true;

// The comparison is strict and is made after the removal, so scale is what remains. Example: taken
// 2^21 against scale 1 rebuilds. While rebuild_on_leave is false this never fires.
bool dominates(double taken, double scale) {
  return rebuild_on_leave && taken > 0x1p20 * scale;
}

// Over the rows where x (and `pair`, when given) is not NaN.
bool outweighs(double h, const Vec& x, size_t s, size_t e, const Vec& pair = {}) {
  // rest sums magnitudes over rows s..e inclusive, counting a row only if x is not NaN there and,
  // when pair is given, pair is not NaN there too. Example: h=2048 against rest=1 gives 2048 >
  // 1024, so the state is rebuilt.
  double rest = 0;
  for (size_t j = s; j <= e; ++j)
    if (!std::isnan(x[j]) && (pair.empty() || !std::isnan(pair[j]))) rest += std::fabs(x[j]);
  return rebuild_on_leave && std::fabs(h) > 0x1p10 * rest;
}

// Only infinities count here; NaN rows are not treated as infinite.
bool infinity_inside(const Vec& x, size_t s, size_t e) {
  for (size_t j = s; j <= e; ++j)
    if (std::isinf(x[j])) return true;
  return false;
}

// All three kinds share one running sum and count; the kind only chooses which of them becomes the
// row's output.
enum class SumKind { Sum, Mean, Count };

// Row i is added first, then row i-w, which has just left, is subtracted, so the state covers rows
// i-w+1..i. With w of zero or below nothing is ever subtracted.
Vec ref_sum(const Vec& x, int32_t w, SumKind kind) {
  Vec out(x.size());
  double s = 0.0;
  long c = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!std::isnan(x[i])) s += x[i], ++c;
    if (w > 0 && i >= static_cast<size_t>(w) && !std::isnan(x[i - w])) {
      s -= x[i - w], --c;
      // A non-finite sum is rebuilt only when the leaving value was itself infinite or no infinity
      // remains; while an infinity is still in the window the infinite sum is kept as it is.
      if (outweighs(x[i - w], x, i + 1 - w, i) ||
          (!std::isfinite(s) && (std::isinf(x[i - w]) || !infinity_inside(x, i + 1 - w, i)))) {
        s = 0.0;
        for (size_t j = i + 1 - w; j <= i; ++j)
          if (!std::isnan(x[j])) s += x[j];
      }
    }
    // Count writes the count even when it is zero, while Sum and Mean write NaN for a window with
    // no values.
    if (kind == SumKind::Count) out[i] = static_cast<double>(c);
    else if (c == 0) out[i] = NaN;
    else out[i] = kind == SumKind::Sum ? s : s / static_cast<double>(c);
  }
  return out;
}

Vec ref_var(const Vec& x, int32_t w, bool take_sqrt) {
  const size_t len = x.size();
  Vec out(len);
  // For two rows the closed form is used: (a-b)^2/2. Example: 3 and 5 give d=2, so 4*0.5=2. A NaN
  // on either side, or row 0, gives NaN.
  if (w == 2) {
    for (size_t i = 0; i < len; ++i) {
      if (i == 0 || std::isnan(x[i]) || std::isnan(x[i - 1])) {
        out[i] = NaN;
      } else {
        double d = x[i] - x[i - 1];
        out[i] = d * d * 0.5;
      }
    }
  } else {
    // run counts how many of the most recent non-NaN values are equal to one another; NaN rows
    // neither extend nor reset it, and last starts as NaN, so the first value always starts a run
    // of 1.
    long n = 0, run = 0;
    double m = 0, M2 = 0, last = NaN;
    const double eps = 1.4210854715202004e-14;
    for (size_t i = 0; i < len; ++i) {
      double v = x[i];
      if (!std::isnan(v)) {
        n += 1;
        // Welford update: m1 is the new mean, and M2 grows by (v-m)(v-m1), using the old and the
        // new mean.
        double m1 = m + (v - m) / n;
        M2 += (v - m) * (v - m1);
        m = m1;
        // Since -0.0 == 0.0, zeros of either sign extend the same run.
        run = (v == last) ? run + 1 : 1;
        last = v;
      }
      const size_t s = start_of(i, w);
      // recompute replays the window's rows in row order into n, m and M2; run and last are left
      // untouched.
      auto recompute = [&] {
        n = 0, m = 0, M2 = 0;
        for (size_t j = s; j <= i; ++j) {
          if (std::isnan(x[j])) continue;
          n += 1;
          double m1 = m + (x[j] - m) / n;
          M2 += (x[j] - m) * (x[j] - m1);
          m = m1;
        }
      };
      // Reverse Welford step on the leaving value h with n already decremented. Example: window
      // {1,3} has m=2 and M2=2; removing 1 gives m1=3 and taken=(1-2)(1-3)=2, so M2 becomes 0.
      if (w > 0 && i >= static_cast<size_t>(w) && !std::isnan(x[i - w])) {
        double h = x[i - w], taken = 0;
        n -= 1;
        // At n=0 the mean and M2 are set to exactly zero rather than computed by dividing by zero.
        if (n == 0) {
          m = 0, M2 = 0;
        } else {
          double m1 = m - (h - m) / n;
          taken = (h - m) * (h - m1);
          M2 -= taken;
          // Rounding can push M2 slightly below zero, so it is clamped at 0.
          M2 = M2 < 0 ? 0 : M2;
          m = m1;
        }
        if (dominates(taken, M2) || (!std::isfinite(M2) && (std::isinf(h) || !infinity_inside(x, s, i))))
          recompute();
      }
      double r;
      if (n < 2) {
        r = NaN;
      } else if (w > 0 && run >= n) {
        r = 0;
      } else {
        double var = M2 / (n - 1);
        var = var < 0 ? 0 : var;
        // s2 is the mean square, m^2 + M2/n. With values near 1e6, s2 is about 1e12 and 0.1*s2*eps
        // is about 1.4e-3, so the constant series near 1e6 (noise of 1e-7) report 0.
        double s2 = m * m + M2 / n;
        bool zero = false, nan = false;
        if (s2 > 0 && var <= 0.1 * s2 * eps) {
          zero = true;
        } else if (w > 0 && s2 > 0 && var <= s2 * eps) {
          // In the band between 0.1*s2*eps and s2*eps, the state is replayed from the window and
          // the zero test is made again on the fresh figures.
          recompute();
          if (n < 2) {
            nan = true;
          } else {
            var = M2 / (n - 1);
            var = var < 0 ? 0 : var;
            s2 = m * m + M2 / n;
            if ((s2 > 0 && var <= 0.1 * s2 * eps) || (s2 <= 0 && var < 1e-300)) zero = true;
          }
        } else if (s2 <= 0 && var < 1e-300) {
          zero = true;
        }
        if (nan) {
          r = NaN;
        } else if (zero) {
          r = 0;
        } else {
          r = var;
          // A tiny positive variance is set to 0 when every non-NaN value in the window is
          // identical.
          if (w > 0 && var > 0 && var <= 1e-16) {
            std::vector<double> vals;
            for (size_t j = s; j <= i; ++j)
              if (!std::isnan(x[j])) vals.push_back(x[j]);
            if (vals.size() >= 2 &&
                std::all_of(vals.begin(), vals.end(), [&](double a) { return a == vals[0]; }))
              r = 0;
          }
        }
      }
      out[i] = r;
    }
  }
  // The square root is taken after everything else, so NaN stays NaN and 0 stays 0.
  if (take_sqrt)
    for (double& v : out) v = std::sqrt(v);
  return out;
}

// Window-bounds formulation: remove the rows between the previous and the new start, add the
// rows between the previous and the new end; non-overlapping windows are rebuilt.
Vec ref_var_ddof(const Vec& x, int32_t w, int32_t ddof) {
  // A negative window is treated as 0, which means the window grows from row 0.
  if (w < 0) w = 0;
  Vec out(x.size());
  // ca and cr are separate compensation terms for additions and removals, so each direction keeps
  // its own carried rounding error.
  long n = 0, run = 0;
  double m = 0, M2 = 0, ca = 0, cr = 0, last = NaN;
  auto add = [&](double v) {
    if (std::isnan(v)) return;
    run = (v == last) ? run + 1 : 1;
    last = v;
    n += 1;
    // Kahan-style update: pm is the mean corrected by the carried error, ca keeps what t lost, and
    // fma updates M2 with a single rounding.
    double pm = m - ca, y = v - ca, t = y - m;
    ca = t + m - y;
    double m1 = m + t / n;
    M2 = std::fma(v - pm, v - m1, M2);
    m = m1;
  };
  double taken = 0;
  bool removed = false, inf_left = false;
  // taken and inf_left are overwritten on each call, so after a step they describe the last
  // non-NaN row that was removed.
  auto remove = [&](double v) {
    if (std::isnan(v)) return;
    removed = true;
    inf_left = std::isinf(v);
    n -= 1;
    // When the window empties, the state returns before cr is touched, so cr keeps its value until
    // the next rebuild.
    if (n == 0) {
      m = 0, M2 = 0;
      return;
    }
    double pm = m - cr, y = v - cr, t = y - m;
    double m1 = m - t / n;
    M2 = std::fma(-(v - pm), v - m1, M2);
    cr = t + m - y;
    taken = (v - pm) * (v - m1);
    m = m1;
  };
  // ps and pe are the previous window's half-open bounds [ps, pe).
  size_t ps = 0, pe = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    // Unlike the other references, this one uses half-open bounds: s..e-1 covers rows
    // start_of(i,w)..i.
    size_t s = start_of(i, w), e = i + 1;
    auto rebuild = [&] {
      n = run = 0;
      m = M2 = ca = cr = 0;
      last = NaN;
      for (size_t j = s; j < e; ++j) add(x[j]);
    };
    // A window that shares no row with the previous one is rebuilt. For w=1 that is every row,
    // since s=i equals pe=i. A rebuild also resets run and last.
    if (i == 0 || s >= pe) {
      rebuild();
    } else {
      taken = 0, removed = false;
      for (size_t j = ps; j < s; ++j) remove(x[j]);
      for (size_t j = pe; j < e; ++j) add(x[j]);
      if (removed && (dominates(taken, M2) ||
                      (!std::isfinite(M2) && (inf_left || !infinity_inside(x, s, i)))))
        rebuild();
    }
    ps = s, pe = e;
    // Example: with ddof=1 a single value gives NaN; with ddof=0 it gives 0. A constant window
    // (run >= n) gives 0 once n exceeds ddof.
    if (n < 1 || n <= ddof) out[i] = NaN;
    else if (n == 1 || run >= n) out[i] = 0;
    else out[i] = M2 / (n - static_cast<double>(ddof));
  }
  return out;
}

Vec ref_moment(const Vec& x, int32_t w, int order) {
  // shift is the rounded first finite value of the whole series, and it is subtracted from every
  // row. Example: a first finite value of 1000000.2 gives a shift of 1e6, which keeps the power
  // sums small.
  double shift = 0;
  for (double v : x)
    if (std::isfinite(v)) {
      shift = std::round(v);
      break;
    }
  Vec c(x);
  if (shift != 0)
    for (double& v : c) v -= shift;
  Vec out(x.size());
  // S[k] holds the sum of k-th powers; index 0 is only cleared. Row 0 always takes the rebuild
  // branch, so the arrays are set before they are first read.
  double S[5], CA[5], CR[5];
  long n = 0, run = 0;
  double last = NaN;
  // Compensated addition: comp carries the low-order part lost from s and subtracts it from the
  // next term.
  auto kahan = [](double& s, double& comp, double v) {
    double y = v - comp, t = s + y;
    comp = t - s - y;
    s = t;
  };
  auto add = [&](double v) {
    if (std::isnan(v)) return;
    n += 1;
    kahan(S[1], CA[1], v);
    kahan(S[2], CA[2], v * v);
    kahan(S[3], CA[3], v * v * v);
    if (order == 4) kahan(S[4], CA[4], v * v * v * v);
    run = (v == last) ? run + 1 : 1;
    last = v;
  };
  double taken = 0;
  bool removed = false, inf_left = false;
  auto remove = [&](double v) {
    if (std::isnan(v)) return;
    removed = true;
    inf_left = std::isinf(v);
    // taken is the leaving value's shifted square, tested against what remains in S[2].
    taken = v * v;
    n -= 1;
    kahan(S[1], CR[1], -v);
    kahan(S[2], CR[2], -v * v);
    kahan(S[3], CR[3], -v * v * v);
    if (order == 4) kahan(S[4], CR[4], -v * v * v * v);
  };
  size_t ps = 0, pe = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    size_t s = start_of(i, w), e = i + 1;
    auto rebuild = [&] {
      for (int k = 0; k < 5; ++k) S[k] = CA[k] = CR[k] = 0;
      n = run = 0;
      last = NaN;
      for (size_t j = s; j < e; ++j) add(c[j]);
    };
    if (i == 0 || s >= pe) {
      rebuild();
    } else {
      removed = false;
      for (size_t j = ps; j < s; ++j) remove(c[j]);
      for (size_t j = pe; j < e; ++j) add(c[j]);
      if (removed && (dominates(taken, S[2]) ||
                      (!std::isfinite(S[order]) && (inf_left || !infinity_inside(x, s, i)))))
        rebuild();
    }
    ps = s, pe = e;
    double r;
    // Skew needs at least 3 values and kurtosis at least 4.
    if (n < order) {
      r = NaN;
    } else if (run >= n) {
      // A constant window gives a skew of 0 and a kurtosis of -3.
      r = order == 3 ? 0.0 : -3.0;
    } else {
      // A is the mean, B the biased variance, and C the third central moment, all taken from the
      // power sums; a B no larger than 1e-14 gives NaN.
      double dn = n, A = S[1] / dn, B = S[2] / dn - A * A;
      double C = S[3] / dn - A * A * A - 3 * A * B;
      if (B <= 1e-14) {
        r = NaN;
      } else if (order == 3) {
        double R = std::sqrt(B);
        // Adjusted skew: sqrt(n(n-1))/(n-2) times C over B^1.5.
        r = std::sqrt(dn * (dn - 1)) * C / ((dn - 2) * R * R * R);
      } else {
        // D is the fourth central moment; K scales D/B^2 by (n^2-1) and subtracts 3(n-1)^2, and
        // dividing by (n-2)(n-3) gives the row's value.
        double D = S[4] / dn - A * A * A * A - 6 * B * A * A - 4 * C * A;
        double K = (dn * dn - 1) * D / (B * B) - 3 * ((dn - 1) * (dn - 1));
        r = K / ((dn - 2) * (dn - 3));
      }
    }
    out[i] = r;
  }
  return out;
}

// Brute-force scan of each window. NaN is skipped, a window with no values gives NaN, and the
// strict comparison keeps the earliest of equal extremes.
Vec ref_extreme(const Vec& x, int32_t w, bool want_max, bool want_pos) {
  Vec out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const size_t s = start_of(i, w);
    double best = NaN;
    for (size_t j = s; j <= i; ++j) {
      if (std::isnan(x[j])) continue;
      if (std::isnan(best) || (want_max ? x[j] > best : x[j] < best)) best = x[j];
    }
    if (!want_pos || std::isnan(best)) {
      out[i] = best;
      continue;
    }
    // at starts past i. If the window holds a NaN, the first loop settles at on the earliest NaN
    // row and the second loop does not run; otherwise at is the earliest row equal to best.
    size_t at = i + 1;
    for (size_t j = s; j <= i && at > i; ++j)
      if (std::isnan(x[j])) at = j;
    for (size_t j = s; j <= i && at > i; ++j)
      if (x[j] == best) at = j;
    // The position is 1-based within the window. Example: s=10 and at=12 give 3.
    out[i] = static_cast<double>(at - s + 1);
  }
  return out;
}

// A NaN row gives NaN; other rows are ranked among the window's non-NaN values.
Vec ref_rank(const Vec& x, int32_t w) {
  Vec out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) {
      out[i] = NaN;
      continue;
    }
    long a = 0, k = 0, l = 0;
    for (size_t j = start_of(i, w); j <= i; ++j) {
      if (std::isnan(x[j])) continue;
      ++a;
      k += x[j] < x[i];
      l += x[j] == x[i];
    }
    // Ties take the average rank. Example: window {1,2,2,3} with x[i]=2 gives k=1 and l=2, so
    // (1+1.5)/4=0.625. Signed zeros compare equal.
    out[i] = (k + (l + 1) / 2.0) / a;
  }
  return out;
}

Vec ref_quantile(const Vec& x, int32_t w, double q) {
  Vec out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    std::vector<double> s;
    for (size_t j = start_of(i, w); j <= i; ++j)
      if (!std::isnan(x[j])) s.push_back(x[j]);
    std::sort(s.begin(), s.end());
    if (s.empty()) {
      out[i] = NaN;
    } else if (s.size() == 1) {
      out[i] = s[0];
    } else {
      // Linear interpolation at h=q(n-1). Example: q=0.9 with 5 values gives h=3.6, so
      // s[3]+0.6*(s[4]-s[3]). When lo equals hi no multiplication happens, so a difference of
      // infinities never reaches the output.
      double h = q * (s.size() - 1), lo = std::floor(h), hi = std::ceil(h);
      out[i] = lo == hi ? s[size_t(lo)] : s[size_t(lo)] + (h - lo) * (s[size_t(hi)] - s[size_t(lo)]);
    }
  }
  return out;
}

// Mean absolute deviation around the window mean, in two passes. Example: {1,2,6} has mean 3 and
// deviations 2,1,3, so the result is 2.
Vec ref_mad(const Vec& x, int32_t w) {
  Vec out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    double s = 0, d = 0;
    long c = 0;
    for (size_t j = start_of(i, w); j <= i; ++j)
      if (!std::isnan(x[j])) s += x[j], ++c;
    if (c == 0) {
      out[i] = NaN;
      continue;
    }
    double mean = s / c;
    for (size_t j = start_of(i, w); j <= i; ++j)
      if (!std::isnan(x[j])) d += std::fabs(x[j] - mean);
    out[i] = d / c;
  }
  return out;
}

Vec ref_wma(const Vec& x, int32_t w) {
  Vec out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    size_t s = start_of(i, w);
    // L counts every row of the window, NaN rows included; the weights are 1..L over S=L(L+1)/2.
    // Example: a full 3-row window weights a, b, c by 1/6, 2/6, 3/6 before the sum is divided by
    // the count of values m.
    double L = static_cast<double>(i - s + 1), S = L * (L + 1) / 2, acc = 0;
    long m = 0;
    for (size_t j = s; j <= i; ++j)
      if (!std::isnan(x[j])) acc += (static_cast<double>(j - s + 1) / S) * x[j], ++m;
    out[i] = m == 0 ? NaN : acc / m;
  }
  return out;
}

Vec ref_ewm(const Vec& x, double span) {
  Vec out(x.size());
  if (span == 0) {
    for (size_t r = 0; r < x.size(); ++r) {
      // With span 0 the decay grows with the row: h=r+1, b=1-2/(h+1), and T is the sum of weights.
      // Example: r=0 gives b=0 and T=1, so the output is x[0].
      double h = r + 1.0, b = 1 - 2 / (h + 1), T = b == 1 ? h : (1 - std::pow(b, h)) / (1 - b);
      double acc = 0;
      bool any = false;
      for (size_t j = 0; j <= r; ++j)
        if (!std::isnan(x[j])) acc += (std::pow(b, double(r - j)) / T) * x[j], any = true;
      out[r] = any ? acc : NaN;
    }
    return out;
  }
  // A span below 1 sets b to 1-span directly; otherwise b=1-2/(span+1). Example: span 3 gives
  // b=0.5, span 0.3 gives b=0.7, and span 1 gives b=0, which outputs each value itself.
  double b = span < 1 ? 1 - span : 1 - 2 / (span + 1), N = 0, D = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    // Both sums decay before each row. A NaN row outputs the decayed ratio without adding to it,
    // and that ratio is NaN while D is still 0.
    N = b * N, D = b * D;
    if (std::isnan(x[i])) {
      out[i] = D == 0 ? NaN : N / D;
    } else {
      out[i] = (N + x[i]) / (D + 1);
      N += x[i], D += 1;
    }
  }
  return out;
}

enum class FitKind { Slope, Resi, RSquare };

// A window longer than a non-empty series is cut to the series length; w=0 is kept as it is.
// Example: w=5000 on 1500 rows gives 1500.
int32_t fit_window(const Vec& x, int32_t w) {
  return !x.empty() && static_cast<size_t>(w) > x.size() ? static_cast<int32_t>(x.size()) : w;
}

// A literal ring of w slots, all NaN at the start; the slot overwritten holds the leaving value.
Vec ref_fit(const Vec& x, int32_t w, FitKind kind) {
  Vec out(x.size());
  if (w == 0) {
    double Sx = 0, Sp = 0, Sxp = 0, Spp = 0, Sxx = 0;
    long c = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      // In the expanding fit, positions are 1-based row numbers, and only rows with a value enter
      // the sums.
      double v = x[i], p = i + 1.0;
      if (!std::isnan(v)) Sx += v, Sp += p, Sxp += v * p, Spp += p * p, Sxx += v * v, ++c;
      double n = c, slope = (n * Sxp - Sx * Sp) / (n * Spp - Sp * Sp);
      if (kind == FitKind::Slope) {
        out[i] = slope;
      } else if (kind == FitKind::Resi) {
        // The residual is the value minus the fitted line at its own position, with the intercept
        // taken as Sx/n minus the slope times Sp/n.
        out[i] = std::isnan(v) ? NaN : v - (slope * (i + 1.0) + (Sx / n - Sp / n * slope));
      } else {
        double Y = std::fma(Sxx, n, -(Sx * Sx)) * std::fma(Spp, n, -(Sp * Sp));
        double r = std::fma(n, Sxp, -(Sx * Sp)) / std::sqrt(Y);
        // R^2 is kept only for more than one value, a positive Y and a finite square.
        out[i] = (c > 1 && Y > 0 && std::isfinite(r * r)) ? r * r : NaN;
      }
    }
    return out;
  }
  std::vector<double> ring(w, NaN);
  const double W = w;
  double g = 0, Sx = 0, Sxx = 0, Sp = 0, Spp = 0, Spx = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    // The newest row sits at position W. Each step lowers every earlier position by one, so a
    // leaving value lands at position 0.
    double v = x[i], h = ring[i % w];
    ring[i % w] = v;
    bool vn = !std::isnan(v), hn = !std::isnan(h);
    // The shift uses sums that still include h, and h is taken out of Sx only afterwards. This
    // order is needed: at position 0, h's terms in Spx, Spp and Sp vanish on their own. Example: a
    // value at position 1 adds 1-2+1=0 to Spp after the shift.
    Spx = Spx - Sx;
    if (vn) Spx = Spx + v * W;
    if (hn) Sx = Sx - h;
    if (vn) Sx = Sx + v;
    if (hn) Sxx = Sxx - h * h;
    if (vn) Sxx = Sxx + v * v;
    Spp = std::fma(Sp, -2, g + Spp);
    if (vn) Spp = Spp + W * W;
    Sp = Sp - g;
    if (vn) Sp = Sp + W;
    // g is the count of values in the ring; the bools count as 0 and 1.
    g = g - hn + vn;
    // Example: w=20 gives a period of 1024 rows; w=5000 gives 20000, which a 1500-row series never
    // reaches.
    const size_t period = std::max<size_t>(4 * w, 1024);  // fresh starts against drift
    // hn is true only from row w on, so i+1-w cannot wrap. Sp, Spp and g are left as they are,
    // since they hold sums of whole numbers.
    if ((i + 1) % period == 0 || (hn && (outweighs(h, x, i + 1 - w, i) ||
               (!(std::isfinite(Sx) && std::isfinite(Spx) &&
                  (kind != FitKind::RSquare || std::isfinite(Sxx))) &&
                (std::isinf(h) || !infinity_inside(x, i + 1 - w, i)))))) {
      Sx = Sxx = Spx = 0;  // as if the ring had started empty at the window's first row
      // Replays each row with the same shift-then-add step, so row j ends at position W-(i-j).
      // Before the ring is full, the replay starts at row 0.
      for (size_t j = i + 1 >= static_cast<size_t>(w) ? i + 1 - w : 0; j <= i; ++j) {
        Spx = Spx - Sx;
        if (!std::isnan(x[j])) Spx = Spx + x[j] * W, Sx = Sx + x[j], Sxx = Sxx + x[j] * x[j];
      }
    }
    double n = g;
    if (n < 2) {
      out[i] = NaN;
      continue;
    }
    double slope = (Spx * n - Sx * Sp) / (Spp * n - Sp * Sp);
    if (kind == FitKind::Slope) {
      out[i] = slope;
    } else if (kind == FitKind::Resi) {
      out[i] = vn ? v - (slope * W + (Sx / n - Sp / n * slope)) : NaN;
    } else {
      // Y is the product of the n-scaled spreads of position and value, and r is their
      // correlation; a Y that is not positive gives NaN.
      double Y = std::fma(n, Spp, -(Sp * Sp)) * std::fma(n, Sxx, -(Sx * Sx));
      double r = Y > 0 ? std::fma(n, Spx, -(Sp * Sx)) / std::sqrt(Y) : NaN;
      out[i] = (Y > 0 && std::isfinite(r * r)) ? r * r : NaN;
    }
  }
  if (kind == FitKind::RSquare) {
    // Rows whose windowed standard deviation, from ref_var at the same w, is at most 2e-5 become
    // NaN. A NaN deviation fails the test and leaves the row as it is.
    Vec sd = ref_var(x, w, true);
    for (size_t i = 0; i < x.size(); ++i)
      if (std::fabs(sd[i]) <= 2e-5) out[i] = NaN;
  }
  return out;
}

// Sums of a pair series (the squares kept whether or not they are read).
struct PairSums {
  // Raw running sums over the rows where both sides have a value.
  double Sx = 0, Sy = 0, Sxx = 0, Syy = 0, Sxy = 0;
  void add(double a, double b) { Sx += a, Sy += b, Sxx += a * a, Syy += b * b, Sxy += a * b; }
  void remove(double a, double b) { Sx -= a, Sy -= b, Sxx -= a * a, Syy -= b * b, Sxy -= a * b; }
  // Centring keeps less than `keep` of the raw co-moment.
  bool cancels(double n, double keep, bool corr) const {
    // Example for cov: Sxy=1e12 with a centred co-moment of 1e4 keeps 1e-8, which is below 2^-16
    // (about 1.5e-5), so the sums count as cancelling.
    if (corr) return n * Sxx - Sx * Sx < keep * (n * Sxx) || n * Syy - Sy * Sy < keep * (n * Syy);
    return std::fabs(Sxy - Sy * Sx / n) < keep * std::fabs(Sxy);
  }
  double value(double n, bool corr) const {
    if (!corr) return (Sxy - Sy * Sx / n) / (n - 1);
    double vx = std::max(n * Sxx - Sx * Sx, 0.0), vy = std::max(n * Syy - Sy * Sy, 0.0);
    // Correlation is NaN when either side's deviation is at most 2e-5 or the product of spreads is
    // not positive; otherwise it is clamped to [-1, 1].
    if (!(vx * vy > 0) || std::sqrt(vx / ((n - 1) * n)) <= 2e-5 ||
        std::sqrt(vy / ((n - 1) * n)) <= 2e-5)
      return NaN;
    return std::clamp((n * Sxy - Sx * Sy) / std::sqrt(vx * vy), -1.0, 1.0);
  }
};

// The raw running sums stand unless centring them keeps less than 2^-16 of their co-moment;
// then the row comes from sums of the values less the window's means (taken when the raw sums
// first cancel, or again when centring the shifted ones keeps less than 2^-8), kept along the
// rows until the raw sums keep 2^-12 again. A side whose last c counted values are equal is constant.
Vec ref_pair(const Vec& x, const Vec& y, int32_t w, bool corr) {
  Vec out(x.size());
  // The rings have at least one slot so w=0 can allocate, but they are only read and written when
  // w > 0.
  std::vector<double> rx(std::max(w, 1), NaN), ry(std::max(w, 1), NaN);
  PairSums raw, shifted_sums;
  bool shifted = false;
  double kx = 0, ky = 0, last_a = NaN, last_b = NaN;
  long c = 0, run_a = 0, run_b = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double ta = 0, tb = 0;
    bool removed = false;
    if (w > 0) {
      double a = rx[i % w], b = ry[i % w];
      // A leaving row comes out of the sums only when both of its sides held values, matching how
      // rows are added.
      if (!std::isnan(a) && !std::isnan(b)) {
        raw.remove(a, b), --c;
        if (shifted) shifted_sums.remove(a - kx, b - ky);
        ta = a, tb = b, removed = true;
      }
      rx[i % w] = x[i], ry[i % w] = y[i];
    }
    double a = x[i], b = y[i];
    if (!std::isnan(a) && !std::isnan(b)) {
      raw.add(a, b), ++c;
      if (shifted) shifted_sums.add(a - kx, b - ky);
      run_a = a == last_a ? run_a + 1 : 1, last_a = a;
      run_b = b == last_b ? run_b + 1 : 1, last_b = b;
    }
    // Passing the other series to outweighs sums the rest only over rows where both sides have
    // values. After a rebuild, shifted is cleared, so the means are taken again if the raw sums
    // still cancel.
    if (removed && (outweighs(ta, x, i + 1 - w, i, y) || outweighs(tb, y, i + 1 - w, i, x) ||
                    (!(std::isfinite(raw.Sx) && std::isfinite(raw.Sy) && std::isfinite(raw.Sxy)) &&
                     (std::isinf(ta) || std::isinf(tb) ||
                      (!infinity_inside(x, i + 1 - w, i) && !infinity_inside(y, i + 1 - w, i)))))) {
      raw = PairSums{};
      for (size_t j = i + 1 - w; j <= i; ++j) {
        if (std::isnan(x[j]) || std::isnan(y[j])) continue;
        raw.add(x[j], y[j]);
      }
      shifted = false;
    }
    const double n = c;
    if (c < 2) {
      out[i] = NaN;
      continue;
    }
    // A constant side gives NaN for correlation and 0 for covariance.
    if (run_a >= c || run_b >= c) {
      out[i] = corr ? NaN : 0.0;
      continue;
    }
    if (!raw.cancels(n, 0x1p-16, corr)) {
      // Hysteresis: shifted sums are dropped only once the raw sums keep 2^-12 again, which is
      // stricter than the 2^-16 entry test.
      if (shifted && !raw.cancels(n, 0x1p-12, corr)) shifted = false;
      out[i] = raw.value(n, corr);
      continue;
    }
    // Between these rebuilds, the shifted sums follow the rows incrementally with the old kx and
    // ky.
    if (!shifted || shifted_sums.cancels(n, 0x1p-8, corr)) {
      const size_t s = start_of(i, w);
      double sa = 0, sb = 0;
      for (size_t j = s; j <= i; ++j)
        if (!std::isnan(x[j]) && !std::isnan(y[j])) sa += x[j], sb += y[j];
      kx = sa / n, ky = sb / n;
      shifted_sums = PairSums{};
      for (size_t j = s; j <= i; ++j)
        if (!std::isnan(x[j]) && !std::isnan(y[j])) shifted_sums.add(x[j] - kx, y[j] - ky);
      shifted = true;
    }
    out[i] = shifted_sums.value(n, corr);
  }
  return out;
}

// ---- comparisons --------------------------------------------------------------------------

struct SingleCase {
  // Each case pairs a kernel with a reference that takes the same series and window.
  std::string name;
  std::vector<double> (*kernel)(std::span<const double>, int32_t);
  Vec (*reference)(const Vec&, int32_t);
};

const std::vector<SingleCase>& single_cases() {
  static const std::vector<SingleCase> cases = {
      {"sum", window_sum, [](const Vec& x, int32_t w) { return ref_sum(x, w, SumKind::Sum); }},
      {"mean", window_mean, [](const Vec& x, int32_t w) { return ref_sum(x, w, SumKind::Mean); }},
      {"count", window_count, [](const Vec& x, int32_t w) { return ref_sum(x, w, SumKind::Count); }},
      {"var", window_var, [](const Vec& x, int32_t w) { return ref_var(x, w, false); }},
      {"std", window_std, [](const Vec& x, int32_t w) { return ref_var(x, w, true); }},
      {"skew", window_skew, [](const Vec& x, int32_t w) { return ref_moment(x, w, 3); }},
      {"kurt", window_kurt, [](const Vec& x, int32_t w) { return ref_moment(x, w, 4); }},
      {"max", window_max, [](const Vec& x, int32_t w) { return ref_extreme(x, w, true, false); }},
      {"min", window_min, [](const Vec& x, int32_t w) { return ref_extreme(x, w, false, false); }},
      {"argmax", window_argmax,
       [](const Vec& x, int32_t w) { return ref_extreme(x, w, true, true); }},
      {"argmin", window_argmin,
       [](const Vec& x, int32_t w) { return ref_extreme(x, w, false, true); }},
      {"rank", window_rank, ref_rank},
      {"median", [](std::span<const double> x, int32_t w) { return window_quantile(x, w, 0.5); },
       [](const Vec& x, int32_t w) { return ref_quantile(x, w, 0.5); }},
      {"quantile 0.9", [](std::span<const double> x, int32_t w) { return window_quantile(x, w, 0.9); },
       [](const Vec& x, int32_t w) { return ref_quantile(x, w, 0.9); }},
      {"mad", window_mad, ref_mad},
      {"wma", window_wma, ref_wma},
      {"var_ddof 1", [](std::span<const double> x, int32_t w) { return window_var_ddof(x, w, 1); },
       [](const Vec& x, int32_t w) { return ref_var_ddof(x, w, 1); }},
      {"var_ddof 0", [](std::span<const double> x, int32_t w) { return window_var_ddof(x, w, 0); },
       [](const Vec& x, int32_t w) { return ref_var_ddof(x, w, 0); }},
      // A fit over a window longer than the series is the fit over the whole series.
      {"slope", window_slope,
       [](const Vec& x, int32_t w) { return ref_fit(x, fit_window(x, w), FitKind::Slope); }},
      {"resi", window_resi,
       [](const Vec& x, int32_t w) { return ref_fit(x, fit_window(x, w), FitKind::Resi); }},
      {"rsquare", window_rsquare,
       [](const Vec& x, int32_t w) { return ref_fit(x, fit_window(x, w), FitKind::RSquare); }},
  };
  return cases;
}

// Every seed, kernel and window is tested, including w=0 (expanding) and w=5000 (longer than the
// series).
TEST(WindowKernelsVsReference, SingleSeriesKernelsBitExact) {
  for (uint64_t seed : kSeeds) {
    const Vec x = mixed_series(seed, kSeriesLen);
    for (const auto& c : single_cases()) {
      for (int32_t w : test_windows()) {
        EXPECT_TRUE(bits_equal(c.kernel(x, w), c.reference(x, w)))
            << c.name << " w=" << w << " seed=" << seed;
      }
    }
  }
}

// Short windows are ranked by counting (eight rows at a time, the rest one by one) and long ones
// through the sorted window: both sides of the switch, windows that leave every remainder of
// eight rows, with signed zeros (equal, neither below the other) and infinities in the windows.
TEST(WindowKernelsVsReference, RankAcrossCountedAndSortedWindows) {
  for (uint64_t seed : kSeeds) {
    Vec x = mixed_series(seed, kSeriesLen);
    // Every 13th row becomes a zero whose sign alternates: i=0 gives -0.0 and i=13 gives +0.0.
    // Every 97th row from row 5 becomes an infinity of alternating sign.
    for (size_t i = 0; i < x.size(); i += 13) x[i] = (i / 13) % 2 ? 0.0 : -0.0;
    for (size_t i = 5; i < x.size(); i += 97) x[i] = (i / 97) % 2 ? INFINITY : -INFINITY;
    // The 13-row and 7-row heads are shorter than most of the windows, so those windows never
    // fill.
    for (size_t len : {x.size(), size_t{13}, size_t{7}}) {
      const Vec head(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(len));
      for (int32_t w : {1, 2, 3, 6, 8, 9, 17, 31, 63, 64, 65, 66}) {
        EXPECT_TRUE(bits_equal(window_rank(head, w), ref_rank(head, w)))
            << "w=" << w << " len=" << len << " seed=" << seed;
      }
    }
  }
}

// The sorted window counts its positions up to 32 values and bisects above: windows on both
// sides of the switch, and windows that cross it as they fill and as NaN runs empty them, with
// infinities (+inf is also what pads the slots past the values).
TEST(WindowKernelsVsReference, QuantileAcrossCountedAndBisectedWindows) {
  for (uint64_t seed : kSeeds) {
    Vec x = mixed_series(seed, kSeriesLen);
    for (size_t i = 5; i < x.size(); i += 97) x[i] = (i / 97) % 2 ? INFINITY : -INFINITY;
    // The 60-row NaN run empties every window of 60 rows or fewer by row 659, while windows of 64
    // and 65 rows still hold values.
    for (size_t i = 600; i < 660; ++i) x[i] = NaN;
    for (int32_t w : {6, 31, 32, 33, 34, 40, 64, 65}) {
      for (double q : {0.0, 0.2, 0.5, 0.8, 1.0}) {
        EXPECT_TRUE(bits_equal(window_quantile(x, w, q), ref_quantile(x, w, q)))
            << "w=" << w << " q=" << q << " seed=" << seed;
      }
    }
  }
}

// Windows of up to 31 rows move their sorted values by rewriting the buffer from positions
// counted in the series ahead of time; the sorted window stepped row by row (what a stream
// carries) must hold the same values in the same slots. Equal values and the two zeros (equal,
// different bits) decide which slot goes: the quantiles' bits show it.
TEST(WindowKernelsVsReference, QuantileBlendedMovesMatchTheSteppedWindow) {
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int> pick(0, 9);
  for (int pattern = 0; pattern < 3; ++pattern) {
    Vec x(700);
    for (size_t i = 0; i < x.size(); ++i) {
      const int p = pick(rng);
      // Pattern 0 has +0.0 for p 0-3, -0.0 for p 4-7, and 0 or 1 otherwise. Pattern 1 mixes NaN,
      // both infinities and p%3. Pattern 2 uses i%17, NaN or -0.0.
      if (pattern == 0) x[i] = p < 4 ? 0.0 : p < 8 ? -0.0 : p - 8.0;  // zeros of both signs
      if (pattern == 1) x[i] = p == 0 ? NaN : p == 1 ? INFINITY : p == 2 ? -INFINITY : p % 3;
      if (pattern == 2) x[i] = p < 7 ? static_cast<double>(i % 17) : (p == 7 ? NaN : -0.0);
    }
    for (size_t i = 300; i < 340; ++i) x[i] = NaN;  // the window empties and fills again
    for (int32_t w = 1; w <= 33; ++w) {
      for (double q : {0.0, 0.2, 0.5, 0.8, 1.0}) {
        const Vec batch = window_quantile(x, w, q);
        auto stepped = resumable_quantile(w, q);
        Vec rows(x.size());
        for (size_t i = 0; i < x.size(); ++i)
          rows[i] = stepped->step(x.data(), nullptr, i, i >= static_cast<size_t>(w) ? i - w : SIZE_MAX);
        EXPECT_TRUE(bits_equal(batch, rows)) << "pattern=" << pattern << " w=" << w << " q=" << q;
      }
    }
  }
}

TEST(WindowKernelsVsReference, EwmBitExact) {
  for (uint64_t seed : kSeeds) {
    const Vec x = mixed_series(seed, kSeriesLen);
    // The spans cover values below 1, exactly 1 and above 1.
    for (double span : {0.3, 0.5, 1.0, 3.0, 20.0, 250.0}) {
      EXPECT_TRUE(bits_equal(ewm_mean(x, span), ref_ewm(x, span))) << span << " seed=" << seed;
    }
    // Span 0 is exact while no NaN has been seen; the gap rule is checked elsewhere.
    Vec head(x.begin(), std::find_if(x.begin(), x.end(), [](double v) { return std::isnan(v); }));
    head.resize(std::min<size_t>(head.size(), 300));
    EXPECT_TRUE(bits_equal(ewm_mean(head, 0), ref_ewm(head, 0))) << "seed=" << seed;
  }
  Vec clean(400);
  for (size_t i = 0; i < clean.size(); ++i) clean[i] = std::sin(0.1 * i) * 100 + 1e4;
  EXPECT_TRUE(bits_equal(ewm_mean(clean, 0), ref_ewm(clean, 0)));
}

TEST(WindowKernelsVsReference, PairKernelsBitExact) {
  for (uint64_t seed : kSeeds) {
    const Vec x = mixed_series(seed, kSeriesLen);
    const Vec y = mixed_series(seed + 1000, kSeriesLen);
    Vec xy(x);  // strongly related to x, with its own gaps
    // xy is 2x plus a small share of y, with every 11th row NaN; x's own NaNs carry over as well.
    for (size_t i = 0; i < xy.size(); ++i) xy[i] = 2 * x[i] + (i % 11 == 0 ? NaN : y[i] * 1e-3);
    for (int32_t w : test_windows()) {
      const Vec* others[] = {&y, &xy};
      for (const Vec* other : others) {
        EXPECT_TRUE(bits_equal(window_corr(x, *other, w), ref_pair(x, *other, w, true)))
            << "corr w=" << w << " seed=" << seed;
        EXPECT_TRUE(bits_equal(window_cov(x, *other, w), ref_pair(x, *other, w, false)))
            << "cov w=" << w << " seed=" << seed;
      }
    }
  }
}

// Rebuilding costs ordinary data nothing: on price walks and returns with gaps, where no value
// dominates its window, every kernel gives exactly the plain running arithmetic.
TEST(WindowKernelsVsReference, OrdinarySeriesKeepPlainRunningArithmetic) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Vec price(kSeriesLen), returns(kSeriesLen), other(kSeriesLen);
  double level = 100.0;
  for (size_t i = 0; i < kSeriesLen; ++i) {
    const double step = 0.5 * normal(rng);
    // Each return divides the step by the level before that step; about 2% of the rows in returns
    // and in price are NaN.
    returns[i] = u(rng) < 0.02 ? NaN : step / level;
    price[i] = u(rng) < 0.02 ? NaN : (level += step);
    other[i] = 50.0 + 0.3 * level + normal(rng);
  }
  // The flag is global, and the references read it through dominates and outweighs. Rebuilds of
  // non-finite state, the var zero tests and the periodic fit restarts still run while it is off.
  rebuild_on_leave = false;
  for (const Vec* x : {&price, &returns}) {
    for (int32_t w : {5, 20, 250}) {
      for (const auto& c : single_cases()) {
        EXPECT_TRUE(bits_equal(c.kernel(*x, w), c.reference(*x, w))) << c.name << " w=" << w;
      }
      EXPECT_TRUE(bits_equal(window_corr(*x, other, w), ref_pair(*x, other, w, true))) << w;
      EXPECT_TRUE(bits_equal(window_cov(*x, other, w), ref_pair(*x, other, w, false))) << w;
    }
  }
  // The flag is set back so that later tests see the rebuild rule again.
  rebuild_on_leave = true;
}

}  // namespace
}  // namespace vorel
