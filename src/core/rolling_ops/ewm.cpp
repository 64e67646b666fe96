// Exponentially weighted mean.
#include <cmath>

#include "core/rolling_ops.h"
#include "core/rolling_ops/resumable.h"
#include "core/rolling_ops/window_driver.h"

namespace vorel {
namespace {

using namespace rolling_detail;

// Span 0: row r averages rows 0..r with the decay of span r + 1, so every row starts afresh.
std::vector<double> ewm_mean_growing(std::span<const double> x) {
  const size_t n = x.size();
  std::vector<double> out(n);
  bool gaps = false;
  for (size_t r = 0; r < n; ++r) {
    gaps = gaps || is_nan(x[r]);
    const double h = static_cast<double>(r + 1);
    const double b = 1.0 - 2.0 / (h + 1.0);
    if (!gaps) {
      const double total = b == 1.0 ? h : (1.0 - std::pow(b, h)) / (1.0 - b);
      double acc = 0.0;
      for (size_t j = 0; j <= r; ++j) {
        acc += (std::pow(b, static_cast<double>(r - j)) / total) * x[j];
      }
      out[r] = acc;
      continue;
    }
    // With missing rows, dividing by the weight of every row would pull the average toward
    // 0; divide by the weights of the values actually summed.
    double acc = 0.0;
    double weight = 0.0;
    bool any = false;
    for (size_t j = 0; j <= r; ++j) {
      if (is_nan(x[j])) continue;
      const double p = std::pow(b, static_cast<double>(r - j));
      acc += p * x[j];
      weight += p;
      any = true;
    }
    out[r] = any ? acc / weight : kNaN;
  }
  return out;
}

// The running weighted sum and weight of the values so far, one row per step.
struct EwmWindow {
  const double* x;
  double decay;
  double num = 0.0;
  double den = 0.0;

  [[gnu::always_inline]] double step(size_t i, size_t /*leaving*/) {
    den = decay * den;
    // A weight decayed to exactly 0 drops its value: 0 * inf would otherwise poison every
    // later row (span 1 must reproduce the series).
    num = den == 0.0 ? 0.0 : decay * num;
    const double v = x[i];
    if (is_nan(v)) return den == 0.0 ? kNaN : num / den;
    const double out = (num + v) / (den + 1.0);
    num += v;
    den += 1.0;
    return out;
  }
};

double ewm_decay(double span) { return span < 1.0 ? 1.0 - span : 1.0 - 2.0 / (span + 1.0); }

}  // namespace

std::vector<double> ewm_mean(std::span<const double> x, double span) {
  if (!(span >= 0.0)) panic("N must be >= 0.");
  if (span == 0.0) return ewm_mean_growing(x);
  std::vector<double> out(x.size());
  EwmWindow win{x.data(), ewm_decay(span)};
  for (size_t i = 0; i < x.size(); ++i) out[i] = win.step(i, kNoRow);
  return out;
}

std::unique_ptr<ResumableWindow> resumable_ewm(double span) {
  if (!(span > 0.0)) return nullptr;  // span 0 starts afresh at every row
  return std::make_unique<ResumableAdapter<EwmWindow, RebindX>>(
      EwmWindow{nullptr, ewm_decay(span)});
}

}  // namespace vorel
