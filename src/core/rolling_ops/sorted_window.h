// The one sorted window: the window's non-NaN values kept in ascending order, moved on by one
// insertion and one removal per row. Used by the rank and quantile kernels and by every
// extension kernel that needs the window in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/rolling_ops/window_driver.h"

namespace vorel::rolling_detail {

// The window's non-NaN values in ascending order. The new value goes in before the leaving one
// comes out, hence one slot beyond the window. The slots past the values hold +inf, which no
// value is below, so that a small window's positions are counted over whole lanes.
class SortedBuffer {
 public:
  explicit SortedBuffer(size_t window_rows)
      : buf_((window_rows + 1 + kLanes - 1) / kLanes * kLanes, kPast) {}

  size_t size() const { return size_; }
  const double* data() const { return buf_.data(); }
  size_t capacity() const { return buf_.size(); }
  // Puts back values saved from data() (n of them, in that order; at most capacity()).
  void restore(const void* values, size_t n) {
    size_ = n < buf_.size() ? n : buf_.size();
    std::memcpy(buf_.data(), values, size_ * sizeof(double));
    std::fill(buf_.begin() + static_cast<std::ptrdiff_t>(size_), buf_.end(), kPast);
  }

  // Where v goes before equal values: the number of values below it. Up to kCountedRows values
  // they are counted, a few lanes at a time, which costs less than a bisection's chain of
  // dependent loads and unpredictable steps; above, bisected (without a branch per step: the
  // comparisons of a window's values are unpredictable, so a conditional move beats a branch).
  size_t lower_bound(double v) const {
    if (size_ <= kCountedRows) return count_below(v, v).first;
    return bisect<false>(0, v);
  }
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
      const auto [pin, pout] =
          size_ <= kCountedRows ? count_below(in, out) : std::pair{lower_bound(in), lower_bound(out)};
      if (pout < pin) {
        // [pout+1, pin) slides down, `in` lands just before the old pin. Short moves: a loop
        // costs less than a call.
        for (size_t j = pout; j + 1 < pin; ++j) b[j] = b[j + 1];
        b[pin - 1] = in;
        return pin - 1;
      } else if (pout > pin) {
        // [pin, pout) slides up over the removed slot.
        for (size_t j = pout; j > pin; --j) b[j] = b[j - 1];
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
      b[size_] = kPast;
    }
    return 0;
  }

  // Whether replace_counted() serves this buffer.
  bool blendable() const { return buf_.size() <= kBlendedSlots; }

  // replace() of a present value `in` by a present value `out`, given the number of values
  // below each before the move (counted from the window's rows: the same multiset in any order
  // gives the same counts). Every slot is rewritten from itself or a neighbour, four at a time
  // and without a branch: the block moves' unpredictable lengths and directions cost more than
  // rewriting a small buffer whole. Same slots, bits and return value as replace().
  size_t replace_counted(double in, double out, size_t below_in, size_t below_out) {
    // `in` lands at t. Slot j takes slot j + [j >= from] - [j > t], where from is the removed
    // slot (one past it when it lies beyond t): the values between the removed slot and t move
    // one place towards it.
    const int64_t pin = static_cast<int64_t>(below_in);
    const int64_t pout = static_cast<int64_t>(below_out);
    const int64_t t = pin - (pout < pin ? 1 : 0);
    // Equal values: the removal takes back the value just inserted, so nothing moves and slot t
    // keeps its bits (they may differ from `in`'s: -0 and +0).
    const bool same = in == out;
    const int64_t from = same ? t + 1 : pout + (pout > t ? 1 : 0);
    const int64_t put = same ? -1 : t;
    const Wide vin = {in, in, in, in};
    const WideIndex past_t = WideIndex{} + t, before_from = WideIndex{} + (from - 1);
    const WideIndex at_put = WideIndex{} + put;
    const Wide past = Wide{} + kPast;
    double* b = buf_.data();
    const size_t slots = buf_.size();
    Wide cur;
    std::memcpy(&cur, b, sizeof cur);
    Wide before = __builtin_shufflevector(past, cur, 3, 4, 5, 6);  // slot j - 1
    WideIndex j = {0, 1, 2, 3};
    for (size_t k = 0; k < slots; k += kLanes) {
      Wide next = past;
      if (k + kLanes < slots) std::memcpy(&next, b + k + kLanes, sizeof next);
      const Wide after = __builtin_shufflevector(cur, next, 1, 2, 3, 4);  // slot j + 1
      const WideIndex beyond_t = j > past_t;
      const Wide moved = j > before_from ? (beyond_t ? cur : after) : (beyond_t ? before : cur);
      const Wide v = j == at_put ? vin : moved;
      std::memcpy(b + k, &v, sizeof v);
      before = __builtin_shufflevector(cur, next, 3, 4, 5, 6);
      cur = next;
      j += static_cast<int64_t>(kLanes);
    }
    return static_cast<size_t>(t);
  }

 private:
  static constexpr double kPast = std::numeric_limits<double>::infinity();
  static constexpr size_t kLanes = 4;
  static constexpr size_t kCountedRows = 32;
  // Two lanes: what the baseline instruction set compares in one step.
  using Lanes = double __attribute__((vector_size(16)));
  using Counts = int64_t __attribute__((vector_size(16)));
  // One lane group of replace_counted(), and the buffers it serves (windows of up to 31 rows).
  using Wide = double __attribute__((vector_size(kLanes * sizeof(double))));
  using WideIndex = int64_t __attribute__((vector_size(kLanes * sizeof(double))));
  static constexpr size_t kBlendedSlots = 32;

  // The values below a and below b, over whole lanes (the +inf past the values counts for neither).
  [[gnu::always_inline]] std::pair<size_t, size_t> count_below(double a, double b) const {
    const Lanes va = {a, a}, vb = {b, b};
    Counts ca = {}, cb = {};
    const double* p = buf_.data();
    for (size_t j = 0; j < size_; j += kLanes) {
      Lanes lo, hi;
      std::memcpy(&lo, p + j, sizeof lo);
      std::memcpy(&hi, p + j + 2, sizeof hi);
      // A comparison gives -1 in a lane where it holds.
      ca -= lo < va;
      ca -= hi < va;
      cb -= lo < vb;
      cb -= hi < vb;
    }
    return {static_cast<size_t>(ca[0] + ca[1]), static_cast<size_t>(cb[0] + cb[1])};
  }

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
