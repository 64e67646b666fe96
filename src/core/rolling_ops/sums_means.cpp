// Running sum, mean and count of the non-NaN values of the window.
#include "core/rolling_ops.h"
#include "core/rolling_ops/resumable.h"
#include "core/rolling_ops/window_driver.h"

namespace vorel {
namespace {

using namespace rolling_detail;

enum class SumOut { Sum, Mean, Count };

// Plain (uncompensated) running sum: add the new value, then subtract the leaving one. The sum
// is rebuilt from the window only when the leaving value dominates what stays (see
// RunningSum); a count needs no sum at all.
template <SumOut Out>
struct SumWindow {
  const double* x;
  RunningSum run{};
  int64_t count = 0;

  [[gnu::always_inline]] double step(size_t i, size_t leaving) {
    const double v = x[i];
    if (!is_nan(v)) {
      if constexpr (Out != SumOut::Count) run.add(v);
      ++count;
    }
    if (leaving != kNoRow) {
      const double h = x[leaving];
      if (!is_nan(h)) {
        --count;
        if constexpr (Out != SumOut::Count) run.remove(x, leaving, i);
      }
    }
    if constexpr (Out == SumOut::Count) {
      return static_cast<double>(count);
    } else if (count == 0) {
      return kNaN;
    } else if constexpr (Out == SumOut::Sum) {
      return run.sum;
    } else {
      return run.sum / static_cast<double>(count);
    }
  }
};

template <SumOut Out>
std::vector<double> run_sum(std::span<const double> x, int32_t w) {
  check_window(w);
  SumWindow<Out> win{x.data()};
  return drive(x.size(), w, win);
}

}  // namespace

std::vector<double> window_sum(std::span<const double> x, int32_t w) {
  return run_sum<SumOut::Sum>(x, w);
}

std::vector<double> window_mean(std::span<const double> x, int32_t w) {
  return run_sum<SumOut::Mean>(x, w);
}

std::vector<double> window_count(std::span<const double> x, int32_t w) {
  return run_sum<SumOut::Count>(x, w);
}

std::unique_ptr<ResumableWindow> resumable_sum(bool mean, int32_t w) {
  if (w <= 0) return nullptr;
  if (mean) {
    return std::make_unique<ResumableAdapter<SumWindow<SumOut::Mean>, RebindX>>(
        SumWindow<SumOut::Mean>{nullptr});
  }
  return std::make_unique<ResumableAdapter<SumWindow<SumOut::Sum>, RebindX>>(
      SumWindow<SumOut::Sum>{nullptr});
}

}  // namespace vorel
