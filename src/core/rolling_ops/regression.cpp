// Rolling least-squares regression of a series on its row positions: slope, residual, R².
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/rolling_ops.h"
#include "core/rolling_ops/resumable.h"
#include "core/rolling_ops/variance_window.h"
#include "platform/fma_dispatch.h"

namespace vorel {
namespace {

using namespace rolling_detail;

enum class Fit { Slope, Resi, RSquare };

// Positions run from 1 (oldest row of a full window) to w (newest). Moving on one row shifts
// every position down by one, so the sums over positions follow from the previous ones:
// sum p*x loses sum x, sum p^2 loses 2*sum p - count, sum p loses count.
// Wide: w above 2^17, where the sum of squared positions passes 2^53 (and 2^63 beyond 2^21).
template <Fit F, bool Wide>
struct RegressionWindow {
  const double* x;
  double wd;  // w as a position

  double sx = 0.0;
  double sxx = 0.0;
  double sp = 0.0;
  double spp = 0.0;
  double spx = 0.0;
  int64_t g = 0;
  // Sums of positions and squared positions are integers, kept exactly (the sum of squares
  // below w^3 / 3): rounded into doubles they would drift a little at every row.
  int64_t iw = static_cast<int64_t>(wd);
  int64_t isp = 0;
  std::conditional_t<Wide, __int128, int64_t> ispp = 0;
  // Rows between fresh starts: at least 1024 and four windows, so that they cost at most a
  // quarter of an update per row.
  size_t restart_period = static_cast<size_t>(std::max<int64_t>(4 * iw, 1024));
  size_t next_restart = restart_period - 1;
  double sp_key = -1.0;  // sp and n of the cached sp / n (never negative themselves)
  double n_key = -1.0;
  double sp_over_n = 0.0;
  InfinityMark inf{};

  double step(size_t i, size_t leaving) {
    const double v = x[i];
    const double h = leaving == kNoRow ? kNaN : x[leaving];
    const bool has_v = !is_nan(v);
    const bool has_h = !is_nan(h);

    spx = spx - sx;
    if (has_v) spx = spx + v * wd;
    if (has_h) sx = sx - h;
    if (has_v) sx = sx + v;
    if constexpr (F == Fit::RSquare) {
      if (has_h) sxx = sxx - h * h;
      if (has_v) sxx = sxx + v * v;
    }
    // In exact arithmetic: spp = spp - 2 sp + g (+ w^2), sp = sp - g (+ w).
    ispp = ispp + g - 2 * static_cast<decltype(ispp)>(isp) + (has_v ? iw * iw : 0);
    spp = static_cast<double>(ispp);
    isp = isp - g + (has_v ? iw : 0);
    sp = static_cast<double>(isp);
    g = g - (has_h ? 1 : 0) + (has_v ? 1 : 0);
    if (has_h && may_dominate(h, sx)) [[unlikely]] settle(h, leaving, i);
    // Every update of sum p*x subtracts sum x, so the rounding sum x carries is added up row
    // after row: on long series the fit would drift away from a fresh one. Starting afresh now
    // and then bounds that, at O(1) per row.
    if (i == next_restart) [[unlikely]] {
      next_restart += restart_period;
      restart(window_start(leaving), i);
    }

    if (g < 2) return kNaN;
    const double n = static_cast<double>(g);
    if constexpr (F == Fit::RSquare) {
      const double y = std::fma(n, spp, -(sp * sp)) * std::fma(n, sxx, -(sx * sx));
      if (!(y > 0.0)) return kNaN;
      const double r = std::fma(n, spx, -(sp * sx)) / std::sqrt(y);
      const double rr = r * r;
      return std::isfinite(rr) ? rr : kNaN;
    } else {
      const double slope = (spx * n - sx * sp) / (spp * n - sp * sp);
      if constexpr (F == Fit::Slope) {
        return slope;
      } else {
        if (!has_v) return kNaN;
        // sp and n change only where a NaN enters or leaves: reuse the quotient otherwise.
        if (sp != sp_key || n != n_key) [[unlikely]] {
          sp_key = sp;
          n_key = n;
          sp_over_n = sp / n;
        }
        return v - (slope * wd + (sx / n - sp_over_n * slope));
      }
    }
  }

  // The rule of window_driver.h for the value sums.
  void settle(double h, size_t leaving, size_t end) {
    const bool finite = is_finite(sx) && is_finite(spx) && is_finite(sxx);
    if (!finite && !is_inf(h) && inf.inside(leaving)) return;
    const double rest = magnitude(x, leaving + 1, end, inf);
    if (std::fabs(h) > kDominance * rest || (!finite && (is_inf(h) || !inf.inside(leaving)))) {
      restart(leaving + 1, end);
    }
  }

  // The value sums of rows start .. end by the same updates as a kernel started at row start
  // (position sums do not depend on the values).
  void restart(size_t start, size_t end) {
    sx = sxx = spx = 0.0;
    for (size_t j = start; j <= end; ++j) {
      const double v = x[j];
      spx = spx - sx;
      if (is_nan(v)) continue;
      spx = spx + v * wd;
      sx = sx + v;
      if constexpr (F == Fit::RSquare) sxx = sxx + v * v;
    }
  }
};

// R² is withheld where the window's standard deviation is at most 2e-5.
template <class VarWindow, bool Wide>
struct RSquareWindow {
  RegressionWindow<Fit::RSquare, Wide> fit;
  VarWindow var;

  double step(size_t i, size_t leaving) {
    const double r2 = fit.step(i, leaving);
    const double sd = std::sqrt(var.step(i, leaving));
    return std::fabs(sd) <= 2e-5 ? kNaN : r2;
  }
};

template <Fit F>
std::vector<double> expanding_fit(std::span<const double> x) {
  std::vector<double> out(x.size());
  double sx = 0.0;
  double sp = 0.0;
  double sxp = 0.0;
  double spp = 0.0;
  double sxx = 0.0;
  int64_t count = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    const double p = static_cast<double>(i + 1);
    if (!is_nan(v)) {
      sx += v;
      sp += p;
      sxp += v * p;
      spp += p * p;
      if constexpr (F == Fit::RSquare) sxx += v * v;
      ++count;
    }
    const double n = static_cast<double>(count);
    if constexpr (F == Fit::RSquare) {
      const double y = std::fma(sxx, n, -(sx * sx)) * std::fma(spp, n, -(sp * sp));
      if (count < 2 || !(y > 0.0)) {
        out[i] = kNaN;
        continue;
      }
      const double r = std::fma(n, sxp, -(sx * sp)) / std::sqrt(y);
      const double rr = r * r;
      out[i] = std::isfinite(rr) ? rr : kNaN;
    } else {
      const double slope = (n * sxp - sx * sp) / (n * spp - sp * sp);
      if constexpr (F == Fit::Slope) {
        out[i] = slope;
      } else {
        out[i] = is_nan(v) ? kNaN : v - (slope * p + (sx / n - sp / n * slope));
      }
    }
  }
  return out;
}

template <Fit F, bool Wide>
std::vector<double> windowed_fit(std::span<const double> x, int32_t w, double wd) {
  const size_t n = x.size();
  if constexpr (F == Fit::RSquare) {
    if (w == 2) {
      RSquareWindow<PairVarWindow, Wide> win{{x.data(), wd}, {x.data()}};
      return drive(n, w, win);
    }
    RSquareWindow<WelfordVarWindow, Wide> win{{x.data(), wd}, {x.data(), true}};
    return drive(n, w, win);
  } else {
    RegressionWindow<F, Wide> win{x.data(), wd};
    return drive(n, w, win);
  }
}

template <Fit F>
std::vector<double> run_fit(std::span<const double> x, int32_t w) {
  check_window(w);
  if (w == 0) return expanding_fit<F>(x);
  const size_t n = x.size();
  // A window longer than the series holds the same rows as one of the series' length, and the
  // fit does not depend on where positions start; positions near 2^31 would only cost precision.
  if (n > 0 && static_cast<size_t>(w) > n) w = static_cast<int32_t>(n);
  const double wd = static_cast<double>(w);
  return w <= 131072 ? windowed_fit<F, false>(x, w, wd) : windowed_fit<F, true>(x, w, wd);
}

}  // namespace

// Fused multiply-adds are part of these formulas; without the instruction every one is a libm
// call. The clone picks the instruction where the processor has it (same results either way).

VOREL_FMA_CLONES
std::vector<double> window_slope(std::span<const double> x, int32_t w) {
  return run_fit<Fit::Slope>(x, w);
}

VOREL_FMA_CLONES
std::vector<double> window_resi(std::span<const double> x, int32_t w) {
  return run_fit<Fit::Resi>(x, w);
}

VOREL_FMA_CLONES
std::vector<double> window_rsquare(std::span<const double> x, int32_t w) {
  return run_fit<Fit::RSquare>(x, w);
}

namespace {

struct RebindFit {
  template <class W>
  void operator()(W& w, const double* x, const double*) const {
    w.fit.x = x;
    w.var.x = x;
  }
};

}  // namespace

// The windows windowed_fit chooses for a window of w rows (w at most the series' length).
std::unique_ptr<ResumableWindow> resumable_fit(int fit, int32_t w) {
  if (w <= 0 || w > 131072) return nullptr;
  const double wd = static_cast<double>(w);
  switch (fit) {
    case 0:
      return std::make_unique<ResumableAdapter<RegressionWindow<Fit::Slope, false>, RebindX>>(
          RegressionWindow<Fit::Slope, false>{nullptr, wd});
    case 1:
      return std::make_unique<ResumableAdapter<RegressionWindow<Fit::Resi, false>, RebindX>>(
          RegressionWindow<Fit::Resi, false>{nullptr, wd});
    case 2:
      if (w == 2) {
        using W = RSquareWindow<PairVarWindow, false>;
        return std::make_unique<ResumableAdapter<W, RebindFit>>(W{{nullptr, wd}, {nullptr}});
      } else {
        using W = RSquareWindow<WelfordVarWindow, false>;
        return std::make_unique<ResumableAdapter<W, RebindFit>>(
            W{{nullptr, wd}, {nullptr, true}});
      }
    default:
      return nullptr;
  }
}

}  // namespace vorel
