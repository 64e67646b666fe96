// Running sum, mean and count of the non-NaN values of the window.
#include "core/rolling_ops.h"
#include "core/rolling_ops/window_driver.h"

namespace vorel {
namespace {

using namespace rolling_detail;

enum class SumOut { Sum, Mean, Count };

// Plain (uncompensated) running sum: add the new value, then subtract the leaving one. The sum
// is never recomputed, except from the window when an infinity leaves it.
template <SumOut Out>
struct SumWindow {
  const double* x;
  double sum = 0.0;
  int64_t count = 0;

  double step(size_t i, size_t leaving) {
    const double v = x[i];
    if (!is_nan(v)) {
      sum += v;
      ++count;
    }
    if (leaving != kNoRow) {
      const double h = x[leaving];
      if (!is_nan(h)) {
        --count;
        if (is_inf(h)) [[unlikely]] {
          rebuild(leaving + 1, i);
        } else {
          sum -= h;
        }
      }
    }
    if constexpr (Out == SumOut::Count) {
      return static_cast<double>(count);
    } else if (count == 0) {
      return kNaN;
    } else if constexpr (Out == SumOut::Sum) {
      return sum;
    } else {
      return sum / static_cast<double>(count);
    }
  }

  void rebuild(size_t start, size_t end) {
    sum = 0.0;
    for (size_t j = start; j <= end; ++j) {
      if (!is_nan(x[j])) sum += x[j];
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

}  // namespace vorel
