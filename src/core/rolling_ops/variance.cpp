// Sample variance and standard deviation of the window, and the compensated variance with a
// chosen divisor used by the extension operators.
#include <cmath>

#include "core/rolling_ops.h"
#include "core/rolling_ops/resumable.h"
#include "core/rolling_ops/variance_window.h"
#include "platform/fma_dispatch.h"

namespace vorel {
namespace {

using namespace rolling_detail;

// The square root is taken in the driver loop, while the row value is still in a register.
template <class Window>
struct SqrtWindow {
  Window inner;
  [[gnu::always_inline]] double step(size_t i, size_t leaving) {
    return std::sqrt(inner.step(i, leaving));
  }
};

template <bool Sqrt, class Window>
std::vector<double> finish(std::span<const double> x, int32_t w, Window& win) {
  if constexpr (Sqrt) {
    SqrtWindow<Window> root{std::move(win)};
    return drive(x.size(), w, root);
  } else {
    return drive(x.size(), w, win);
  }
}

template <bool Sqrt>
std::vector<double> run_var(std::span<const double> x, int32_t w) {
  check_window(w);
  if (w == 2) {
    PairVarWindow win{x.data()};
    return finish<Sqrt>(x, w, win);
  }
  WelfordVarWindow win{x.data(), w > 0};
  return finish<Sqrt>(x, w, win);
}

// Welford whose mean updates carry a compensation term, with separate terms for additions and
// removals. Leaving values are removed before the new one is added; a window that does not
// overlap the previous one (first row, w = 1) is rebuilt from scratch.
struct DdofWindow {
  const double* x;
  int32_t w;
  double ddof;

  int64_t n = 0;
  double mean = 0.0;
  double m2 = 0.0;
  double comp_add = 0.0;
  double comp_remove = 0.0;
  double last = kNaN;
  int64_t run = 0;
  InfinityMark inf{};

  void add(double v) {
    if (is_nan(v)) return;
    run = (v == last) ? run + 1 : 1;
    last = v;
    ++n;
    const double prev_mean = mean - comp_add;
    const double y = v - comp_add;
    const double d = y - mean;
    const double next = mean + d / static_cast<double>(n);
    comp_add = (mean + d) - y;
    m2 = std::fma(v - prev_mean, v - next, m2);
    mean = next;
  }

  // Returns (roughly) what v took out of M2 (0 when the window is left empty).
  double remove(double v) {
    --n;
    if (n == 0) {
      mean = 0.0;
      m2 = 0.0;
      return 0.0;
    }
    const double prev_mean = mean - comp_remove;
    const double y = v - comp_remove;
    const double d = y - mean;
    const double next = mean - d / static_cast<double>(n);
    m2 = std::fma(-(v - prev_mean), v - next, m2);
    comp_remove = (mean + d) - y;
    mean = next;
    return (v - prev_mean) * (v - next);
  }

  void reset() {
    n = 0;
    mean = m2 = comp_add = comp_remove = 0.0;
    last = kNaN;
    run = 0;
  }
  // Measured against the new window: see window_driver.h.
  double spread() const { return m2; }
  double top() const { return m2; }

  double step(size_t i, size_t leaving) {
    step_squares(*this, i, leaving);
    if (n < 1 || static_cast<double>(n) <= ddof) return kNaN;
    if (n == 1 || run >= n) return 0.0;
    return m2 / (static_cast<double>(n) - ddof);
  }
};

}  // namespace

std::vector<double> window_var(std::span<const double> x, int32_t w) {
  return run_var<false>(x, w);
}

std::vector<double> window_std(std::span<const double> x, int32_t w) {
  return run_var<true>(x, w);
}

// Fused multiply-adds are part of the update; take the instruction where the processor has it.
VOREL_FMA_CLONES
std::vector<double> window_var_ddof(std::span<const double> x, int32_t w, int32_t ddof) {
  if (w < 0) w = 0;
  DdofWindow win{x.data(), w, static_cast<double>(ddof)};
  return drive(x.size(), w, win);
}

namespace {

struct RebindInner {
  template <class W>
  void operator()(W& w, const double* x, const double*) const { w.inner.x = x; }
};

template <class Window>
std::unique_ptr<ResumableWindow> resumable_var_of(bool sqrt, Window win) {
  if (sqrt)
    return std::make_unique<ResumableAdapter<SqrtWindow<Window>, RebindInner>>(
        SqrtWindow<Window>{win});
  return std::make_unique<ResumableAdapter<Window, RebindX>>(win);
}

}  // namespace

// The windows run_var chooses.
std::unique_ptr<ResumableWindow> resumable_variance(bool sqrt, int32_t w) {
  if (w <= 0) return nullptr;
  if (w == 2) return resumable_var_of(sqrt, PairVarWindow{nullptr});
  return resumable_var_of(sqrt, WelfordVarWindow{nullptr, true});
}

}  // namespace vorel
