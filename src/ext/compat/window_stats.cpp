#include "ext/compat/window_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/rolling_ops.h"
#include "core/rolling_ops/compensated_sum.h"
#include "core/rolling_ops/sorted_window.h"
#include "ext/common.h"

namespace vorel::ext::compat {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The interpolated median of an ascending sequence given by its two middle neighbours.
inline double interpolated_median(size_t e, double at_lo, double at_next) {
  const double h = static_cast<double>(e - 1) / 2.0;
  const double f = h - std::floor(h);
  return (1.0 - f) * at_lo + f * at_next;
}

}  // namespace

std::vector<double> pct_change(std::span<const double> x, int32_t n) {
  const size_t len = x.size(), w = static_cast<size_t>(n);
  std::vector<double> out(len, kNaN);
  for (size_t i = w; i < len; ++i) {
    const double base = x[i - w], cur = x[i];
    if (std::isnan(base) || std::isnan(cur) || base == 0.0) continue;
    out[i] = (cur - base) / base;
  }
  return out;
}

// The rescanning statistics below keep each row's own order of operations, which a running
// state cannot reproduce. They gain their speed from computing kLanes neighbouring full windows
// side by side instead: independent dependency chains, each still summing (or multiplying) its
// own window oldest first, so every row's result is the one the plain loop gives.
constexpr size_t kLanes = 4;

std::vector<double> window_prod(std::span<const double> x, int32_t n) {
  const size_t len = x.size(), w = static_cast<size_t>(n);
  std::vector<double> out(len, kNaN);
  if (w == 0) return out;
  // A NaN anywhere in the window makes the product NaN by itself.
  size_t i = 0;
  for (; i < len && i + 1 < w; ++i) {
    double p = 1.0;
    for (size_t j = 0; j <= i; ++j) p *= x[j];
    out[i] = p;
  }
  for (; i + kLanes <= len; i += kLanes) {
    const double* base = x.data() + (i + 1 - w);
    double p[kLanes] = {1.0, 1.0, 1.0, 1.0};
    for (size_t k = 0; k < w; ++k)
#pragma GCC unroll 4
      for (size_t r = 0; r < kLanes; ++r) p[r] *= base[k + r];
    for (size_t r = 0; r < kLanes; ++r) out[i + r] = p[r];
  }
  for (; i < len; ++i) {
    double p = 1.0;
    for (size_t j = i + 1 - w; j <= i; ++j) p *= x[j];
    out[i] = p;
  }
  return out;
}

std::vector<double> decay_linear(std::span<const double> x, int32_t n) {
  const size_t len = x.size(), w = static_cast<size_t>(n);
  if (w == 0) return std::vector<double>(len, 0.0);
  std::vector<double> out(len, kNaN);
  const int64_t n64 = n;
  const double total = static_cast<double>(n64 * (n64 + 1) / 2);
  // Only the first min(n, len) weights can ever be used.
  std::vector<double> weights(std::min(w, len));
  for (size_t k = 0; k < weights.size(); ++k) weights[k] = static_cast<double>(k + 1) / total;
  auto one_row = [&](size_t i) {
    const size_t m = std::min(w, i + 1);
    const double* row = x.data() + (i + 1 - m);
    double s = 0.0;
    for (size_t k = 0; k < m; ++k) s += row[k] * weights[k];
    out[i] = s;
  };
  size_t i = 0;
  for (; i < len && i + 1 < w; ++i) one_row(i);
  for (; i + kLanes <= len; i += kLanes) {
    const double* base = x.data() + (i + 1 - w);
    double s[kLanes] = {0.0, 0.0, 0.0, 0.0};
    for (size_t k = 0; k < w; ++k) {
      const double wk = weights[k];
#pragma GCC unroll 4
      for (size_t r = 0; r < kLanes; ++r) s[r] += base[k + r] * wk;
    }
    for (size_t r = 0; r < kLanes; ++r) out[i + r] = s[r];
  }
  for (; i < len; ++i) one_row(i);
  return out;
}

namespace {

// Shared body of skew and kurt: two passes over the finite values of each window (sums for the
// mean and the scale, then the central moments). Non-finite values contribute +0.0 to the sums,
// which leaves them unchanged: a sum that starts at +0.0 can never become -0.0.
template <bool Kurt>
struct MomentRatio {
  static constexpr size_t kMinCount = Kurt ? 4 : 3;

  static double finish(size_t k, double sum_abs, double s2, double sh) {
    const double kd = static_cast<double>(k);
    const double scale = sum_abs / kd;
    const double m2 = s2 / kd, mh = sh / kd;
    // A second moment at rounding level of the values' magnitude is noise, not spread.
    const double floor_scale = scale * std::numeric_limits<double>::epsilon();
    if (m2 <= floor_scale * floor_scale || m2 <= 0.0) return kNaN;
    return Kurt ? mh / (m2 * m2) - 3.0 : mh / std::pow(m2, 1.5);
  }

  static double one(const double* v, size_t m) {
    size_t k = 0;
    double sum_abs = 0.0, sum = 0.0;
    for (size_t j = 0; j < m; ++j) {
      if (!std::isfinite(v[j])) continue;
      ++k;
      sum_abs += std::fabs(v[j]);
      sum += v[j];
    }
    if (k < kMinCount) return kNaN;
    const double mean = sum / static_cast<double>(k);
    double s2 = 0.0, sh = 0.0;  // sh: third or fourth central power sum
    for (size_t j = 0; j < m; ++j) {
      if (!std::isfinite(v[j])) continue;
      const double d = v[j] - mean, d2 = d * d;
      s2 += d2;
      sh += Kurt ? d2 * d2 : d2 * d;
    }
    return finish(k, sum_abs, s2, sh);
  }

  // kLanes full windows of m values starting at v, v+1, ..., all of them finite.
  static void lanes(const double* v, size_t m, double* out) {
    double sum_abs[kLanes] = {}, sum[kLanes] = {};
    for (size_t j = 0; j < m; ++j)
#pragma GCC unroll 4
      for (size_t r = 0; r < kLanes; ++r) {
        sum_abs[r] += std::fabs(v[j + r]);
        sum[r] += v[j + r];
      }
    const double kd = static_cast<double>(m);
    double mean[kLanes], s2[kLanes] = {}, sh[kLanes] = {};
    for (size_t r = 0; r < kLanes; ++r) mean[r] = sum[r] / kd;
    for (size_t j = 0; j < m; ++j)
#pragma GCC unroll 4
      for (size_t r = 0; r < kLanes; ++r) {
        const double d = v[j + r] - mean[r], d2 = d * d;
        s2[r] += d2;
        sh[r] += Kurt ? d2 * d2 : d2 * d;
      }
    for (size_t r = 0; r < kLanes; ++r)
      out[r] = m < kMinCount ? kNaN : finish(m, sum_abs[r], s2[r], sh[r]);
  }
};

template <bool Kurt>
std::vector<double> central_moment_ratio(std::span<const double> x, int32_t n) {
  using M = MomentRatio<Kurt>;
  const size_t len = x.size(), w = static_cast<size_t>(n);
  std::vector<double> out(len, kNaN);
  size_t i = 0;
  if (w == 0) {
    for (; i < len; ++i) out[i] = M::one(x.data(), i + 1);
    return out;
  }
  for (; i < len && i + 1 < w; ++i) out[i] = M::one(x.data(), i + 1);
  // Blocks whose windows are all finite skip the per-value tests; `bad` counts the non-finite
  // values in x[lo, hi), the union of the block's windows.
  size_t lo = 0, hi = 0, bad = 0;
  for (; i + kLanes <= len; i += kLanes) {
    const size_t start = i + 1 - w;
    for (; hi < i + kLanes; ++hi) bad += !std::isfinite(x[hi]);
    for (; lo < start; ++lo) bad -= !std::isfinite(x[lo]);
    if (bad == 0) {
      M::lanes(x.data() + start, w, out.data() + i);
    } else {
      for (size_t r = 0; r < kLanes; ++r) out[i + r] = M::one(x.data() + start + r, w);
    }
  }
  for (; i < len; ++i) out[i] = M::one(x.data() + (i + 1 - w), w);
  return out;
}

// The k-th and (k+1)-th smallest (0-based) of the union of two ascending sequences a and b,
// by bisection on how many of the first k+1 come from a. k+1 < |a| + |b| is required for the
// second value; it is +inf otherwise.
template <class A, class B>
std::pair<double, double> kth_pair(size_t na, A a, size_t nb, B b, size_t k) {
  size_t lo = (k + 1 > nb) ? k + 1 - nb : 0, hi = std::min(k + 1, na);
  while (lo < hi) {
    const size_t i = lo + (hi - lo) / 2, j = k + 1 - i;
    if (a(i) < b(j - 1))
      lo = i + 1;
    else
      hi = i;
  }
  const size_t i = lo, j = k + 1 - i;
  const double last = std::max(i > 0 ? a(i - 1) : -kInf, j > 0 ? b(j - 1) : -kInf);
  const double next = std::min(i < na ? a(i) : kInf, j < nb ? b(j) : kInf);
  return {last, next};
}

}  // namespace

std::vector<double> population_skew(std::span<const double> x, int32_t n) {
  return central_moment_ratio<false>(x, n);
}

std::vector<double> population_kurt(std::span<const double> x, int32_t n) {
  return central_moment_ratio<true>(x, n);
}

std::vector<double> median_abs_dev(std::span<const double> x, int32_t n) {
  const size_t len = x.size(), w = static_cast<size_t>(n);
  std::vector<double> out(len, kNaN);
  // Non-finite values block the window; only finite ones go into the sorted window.
  rolling_detail::SortedBuffer sorted(w == 0 ? len : std::min(w, len));
  auto finite_or_nan = [](double v) { return std::isfinite(v) ? v : kNaN; };
  size_t blockers = 0;
  for (size_t i = 0; i < len; ++i) {
    const double v = x[i];
    const bool leaves = w > 0 && i >= w;
    const double old = leaves ? x[i - w] : kNaN;
    if (!std::isfinite(v)) ++blockers;
    if (leaves && !std::isfinite(old)) --blockers;
    sorted.replace(finite_or_nan(v), finite_or_nan(old));
    if (blockers > 0 || sorted.size() == 0) continue;
    const double* s = sorted.data();
    const size_t e = sorted.size();
    if (e == 1) {
      out[i] = 0.0;
      continue;
    }
    const size_t mid = (e - 1) / 2;
    const double med = interpolated_median(e, s[mid], s[mid + 1]);
    // Deviations ascend outward from the median on both sides: below-or-equal values read
    // backwards, larger values forwards. Their median only needs the two middle order
    // statistics of the merged sequence, found without building it.
    const size_t split = static_cast<size_t>(std::upper_bound(s, s + e, med) - s);
    const double* base = s;
    auto left = [&](size_t t) { return std::fabs(base[split - 1 - t] - med); };
    auto right = [&](size_t t) { return std::fabs(base[split + t] - med); };
    const auto [d_lo, d_next] = kth_pair(split, left, e - split, right, mid);
    out[i] = interpolated_median(e, d_lo, d_next);
  }
  return out;
}

using rolling_detail::CompensatedSum;

std::vector<double> compensated_cov(std::span<const double> x, std::span<const double> y,
                                    int32_t n) {
  using namespace rolling_detail;
  if (x.size() != y.size())
    panic(fmt::format("x and y must have equal lengths, got {} and {}", x.size(), y.size()));
  const size_t len = x.size(), w = static_cast<size_t>(n);
  std::vector<double> out(len, kNaN);
  if (w == 0) return out;
  CompensatedSum sx, sy, sxy;
  size_t count = 0;
  InfinityMark inf;
  for (size_t i = 0; i < len; ++i) {
    if (!std::isnan(x[i]) && !std::isnan(y[i])) {
      sx.add(x[i]);
      sy.add(y[i]);
      sxy.add(x[i] * y[i]);
      ++count;
    }
    if (i >= w) {
      const double ox = x[i - w], oy = y[i - w];
      if (!std::isnan(ox) && !std::isnan(oy)) {
        sx.remove(ox);
        sy.remove(oy);
        sxy.remove(ox * oy);
        --count;
        // The core's rebuild-on-leave rule (rolling_ops/window_driver.h).
        if (may_dominate_pair(ox, sx.sum, oy, sy.sum)) [[unlikely]] {
          const bool finite = is_finite(sx.sum) && is_finite(sy.sum) && is_finite(sxy.sum);
          const bool inf_leaves = is_inf(ox) || is_inf(oy);
          if (finite || inf_leaves || !inf.inside(i - w)) {
            const auto [mx, my] = pair_magnitude(x.data(), y.data(), i - w + 1, i, inf);
            if (std::fabs(ox) > kDominance * mx || std::fabs(oy) > kDominance * my ||
                (!finite && (inf_leaves || !inf.inside(i - w)))) {
              sx = sy = sxy = CompensatedSum{};
              count = 0;
              for (size_t j = i - w + 1; j <= i; ++j) {
                if (std::isnan(x[j]) || std::isnan(y[j])) continue;
                sx.add(x[j]);
                sy.add(y[j]);
                sxy.add(x[j] * y[j]);
                ++count;
              }
            }
          }
        }
      }
    }
    if (count < 2) continue;
    const double c = static_cast<double>(count);
    const double mx = sx.sum / c, my = sy.sum / c, mxy = sxy.sum / c;
    out[i] = c / (c - 1.0) * (mxy - mx * my);
  }
  return out;
}

size_t sequence_length(std::span<const double> y) {
  size_t m = 0;
  while (m < y.size() && !std::isnan(y[m])) ++m;
  if (m < 2) return 0;
  for (size_t i = m; i < y.size(); ++i)
    if (!std::isnan(y[i])) return 0;
  for (size_t i = 0; i < m; ++i)
    if (!(std::fabs(y[i] - static_cast<double>(i + 1)) <= 0.6)) return 0;
  return m;
}

namespace {

// Sums of one window: regressor r and response v, NaN already replaced by 0.
struct RegSums {
  double sy = 0.0, sx = 0.0, syy = 0.0, sxy = 0.0;
};

constexpr size_t kRegLanes = 4;

// The sums of kRegLanes neighbouring windows of w rows: responses xv[l..l+w), regressors
// rv[l*Step..l*Step+w). One shared body for beta and residual keeps their speed the same.
template <size_t Step>
[[gnu::noinline]] void reg_block(const double* xv, const double* rv, size_t w, RegSums* out) {
  double sy[kRegLanes] = {}, sx[kRegLanes] = {}, syy[kRegLanes] = {}, sxy[kRegLanes] = {};
  for (size_t k = 0; k < w; ++k)
#pragma GCC unroll 4
    for (size_t l = 0; l < kRegLanes; ++l) {
      const double r = rv[k + l * Step], v = xv[k + l];
      sy[l] += r;
      sx[l] += v;
      syy[l] += r * r;
      sxy[l] += v * r;
    }
  for (size_t l = 0; l < kRegLanes; ++l) out[l] = RegSums{sy[l], sx[l], syy[l], sxy[l]};
}

template <bool Resi>
std::vector<double> regression(std::span<const double> x, std::span<const double> y, int32_t n) {
  if (x.size() != y.size())
    panic(fmt::format("x and y must have equal lengths, got {} and {}", x.size(), y.size()));
  const size_t len = x.size();
  std::vector<double> out(len, kNaN);
  const size_t seq = sequence_length(y);
  const size_t w = seq > 0 ? seq : static_cast<size_t>(n);
  if (w == 0 || w > len) return out;
  // NaN counts as 0 in the sums; in sequence mode the regressor is 1..w in every window.
  std::vector<double> x0(len), r0(seq > 0 ? w : len);
  for (size_t i = 0; i < len; ++i) x0[i] = std::isnan(x[i]) ? 0.0 : x[i];
  if (seq > 0)
    for (size_t k = 0; k < w; ++k) r0[k] = static_cast<double>(k + 1);
  else
    for (size_t i = 0; i < len; ++i) r0[i] = std::isnan(y[i]) ? 0.0 : y[i];
  const size_t r_step = seq > 0 ? 0 : 1;  // how far the regressor moves with the window
  const double wd = static_cast<double>(w);
  auto finish = [&](size_t j, const RegSums& s) {
    const double u = wd * s.syy - s.sy * s.sy;
    if (std::fabs(u) <= 1e-12) return;
    const double beta = (wd * s.sxy - s.sx * s.sy) / u;
    if constexpr (Resi) {
      const double alpha = (s.syy * s.sx - s.sxy * s.sy) / u;
      const double r_last = seq > 0 ? static_cast<double>(seq) : y[j];
      out[j] = x[j] - (alpha + beta * r_last);
    } else {
      out[j] = beta;
    }
  };
  size_t j = w - 1;
  for (; j + kRegLanes <= len; j += kRegLanes) {
    const size_t start = j + 1 - w;
    RegSums s[kRegLanes];
    if (r_step == 0)
      reg_block<0>(x0.data() + start, r0.data(), w, s);
    else
      reg_block<1>(x0.data() + start, r0.data() + start, w, s);
    for (size_t l = 0; l < kRegLanes; ++l) finish(j + l, s[l]);
  }
  for (; j < len; ++j) {
    const size_t start = j + 1 - w;
    RegSums s;
    for (size_t k = 0; k < w; ++k) {
      const double r = r0[start * r_step + k], v = x0[start + k];
      s.sy += r;
      s.sx += v;
      s.syy += r * r;
      s.sxy += v * r;
    }
    finish(j, s);
  }
  return out;
}

}  // namespace

std::vector<double> regression_beta(std::span<const double> x, std::span<const double> y,
                                    int32_t n) {
  return regression<false>(x, y, n);
}

std::vector<double> regression_resi(std::span<const double> x, std::span<const double> y,
                                    int32_t n) {
  return regression<true>(x, y, n);
}

std::vector<double> std_dev(std::span<const double> x, int32_t n) {
  std::vector<double> out = window_var_ddof(x, n, 1);
  for (double& v : out)
    if (!std::isnan(v)) v = v < 0.0 ? 0.0 : std::sqrt(v);
  return out;
}

std::vector<double> sum_if(std::span<const double> x, std::span<const double> c, int32_t n) {
  check_same_length(x.size(), c.size());
  std::vector<double> masked(x.size());
  for (size_t i = 0; i < x.size(); ++i) masked[i] = x[i] * c[i];
  return window_sum(masked, n);
}

std::vector<double> extreme_age(std::span<const double> x, int32_t w, bool max, int offset) {
  std::vector<double> out = max ? window_argmax(x, w) : window_argmin(x, w);
  const size_t n = static_cast<size_t>(w);
  for (size_t i = 0; i < out.size(); ++i) {
    if (std::isnan(out[i])) continue;
    const size_t m = n == 0 ? i + 1 : std::min(n, i + 1);
    out[i] = static_cast<double>(m) - out[i] + offset;
  }
  return out;
}

std::vector<double> sequence(size_t rows, int32_t w) {
  const size_t n = static_cast<size_t>(w);
  std::vector<double> out(rows, kNaN);
  for (size_t i = 0; i < std::min(n, rows); ++i)
    out[i] = static_cast<double>(static_cast<float>(i + 1));
  return out;
}

}  // namespace vorel::ext::compat
