// The one sorted window: the window's non-NaN values kept in ascending order, moved on by one
// insertion and one removal per row. Used by the rank and quantile kernels and by every
// extension kernel that needs the window in order.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "core/rolling_ops/window_driver.h"

namespace vorel::rolling_detail {

// The window's non-NaN values in ascending order. The new value goes in before the leaving one
// comes out, hence one slot beyond the window.
class SortedBuffer {
 public:
  explicit SortedBuffer(size_t window_rows) : buf_(window_rows + 1) {}

  size_t size() const { return size_; }
  const double* data() const { return buf_.data(); }
  size_t capacity() const { return buf_.size(); }
  // Puts back values saved from data() (n of them, in that order; at most capacity()).
  void restore(const void* values, size_t n) {
    size_ = n < buf_.size() ? n : buf_.size();
    std::memcpy(buf_.data(), values, size_ * sizeof(double));
  }

  // Branch-free bisections: the comparisons of a window's values are unpredictable, so a
  // conditional move beats a branch per step.
  size_t lower_bound(double v) const { return bisect<false>(0, v); }
  size_t upper_bound(double v, size_t from) const { return bisect<true>(from, v); }

  // Moves the window on by one row: insert `in` (at its lower bound, before equal values) and
  // remove one value equal to `out`; either may be absent (NaN). Both shifts are done as one
  // block move of the values between the two positions. Returns where `in` ended up, which is
  // also its lower bound in the new buffer.
  size_t replace(double in, double out) {
    double* b = buf_.data();
    const bool has_in = !is_nan(in);
    const bool has_out = !is_nan(out);
    if (has_in && has_out) {
      // Where `out` sits once `in` is inserted: equal values keep `in` in front of them.
      const size_t pin = lower_bound(in);
      size_t pout = lower_bound(out);
      if (pout < pin) {
        // [pout+1, pin) slides down, `in` lands just before the old pin.
        std::memmove(b + pout, b + pout + 1, (pin - pout - 1) * sizeof(double));
        b[pin - 1] = in;
        return pin - 1;
      } else if (pout > pin) {
        // [pin, pout) slides up over the removed slot.
        std::memmove(b + pin + 1, b + pin, (pout - pin) * sizeof(double));
        b[pin] = in;
      } else if (in != out) {
        b[pin] = in;  // same slot: `in` overwrites the removed value
      }  // equal values: the removal takes back the value just inserted
      return pin;
    }
    if (has_in) {
      const size_t p = lower_bound(in);
      std::memmove(b + p + 1, b + p, (size_ - p) * sizeof(double));
      b[p] = in;
      ++size_;
      return p;
    }
    if (has_out) {
      const size_t p = lower_bound(out);
      std::memmove(b + p, b + p + 1, (size_ - p - 1) * sizeof(double));
      --size_;
    }
    return 0;
  }

 private:
  // First position in [from, size) whose value is not below v (Upper: not at or below v).
  template <bool Upper>
  size_t bisect(size_t from, double v) const {
    const double* base = buf_.data() + from;
    size_t len = size_ - from;
    if (len == 0) return from;
    while (len > 1) {
      const size_t half = len / 2;
      const bool right = Upper ? !(v < base[half - 1]) : base[half - 1] < v;
      base += half & (size_t{0} - static_cast<size_t>(right));
      len -= half;
    }
    const bool past = Upper ? !(v < base[0]) : base[0] < v;
    return static_cast<size_t>(base - buf_.data()) + (past ? 1 : 0);
  }

  std::vector<double> buf_;
  size_t size_ = 0;
};

}  // namespace vorel::rolling_detail
