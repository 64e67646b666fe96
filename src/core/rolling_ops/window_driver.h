// Shared pieces of the window kernels: the driver loop, precondition checks and the small
// fixed-capacity containers the incremental states use.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vorel::rolling_detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr size_t kNoRow = std::numeric_limits<size_t>::max();

inline bool is_nan(double v) { return v != v; }
// An infinity (NaN excluded): such a value poisons running sums until they are rebuilt.
inline bool is_inf(double v) { return std::fabs(v) == std::numeric_limits<double>::infinity(); }

inline void check_window(int32_t w) {
  if (w < 0) panic("window must be >= 0.");
}

// Rows a window can hold at once, for sizing scratch buffers: never more than the series.
inline size_t window_capacity(size_t n, int32_t w) {
  return w == 0 ? n : std::min(n, static_cast<size_t>(w));
}

// First row of the window whose leaving row is `leaving`.
inline size_t window_start(size_t leaving) { return leaving == kNoRow ? 0 : leaving + 1; }

// The one loop every incremental kernel runs: win.step(i, leaving) moves the window to end at
// row i, `leaving` being the row that just dropped out (kNoRow while the window only grows),
// and returns the row value. Two loops so the growing phase carries no leaving-row test.
// The state is moved into a local whose address never escapes (the states' members are all
// inlined), so the compiler keeps it in registers instead of storing and reloading it every
// row; `win` is left moved-from.
template <class Window>
std::vector<double> drive(size_t n, int32_t w, Window& win) {
  std::vector<double> out(n);
  double* o = out.data();
  Window s = std::move(win);
  const size_t grow = window_capacity(n, w);
  for (size_t i = 0; i < grow; ++i) o[i] = s.step(i, kNoRow);
  const size_t uw = static_cast<size_t>(w);
  for (size_t i = grow; i < n; ++i) o[i] = s.step(i, i - uw);
  return out;
}

// Fixed-capacity double-ended queue of row indices (monotonic queues, NaN positions).
class IndexRing {
 public:
  explicit IndexRing(size_t capacity) : buf_(std::max<size_t>(capacity, 1)) {}

  bool empty() const { return size_ == 0; }
  size_t front() const { return buf_[head_]; }
  size_t back() const { return buf_[wrap(head_ + size_ - 1)]; }
  void pop_front() {
    head_ = wrap(head_ + 1);
    --size_;
  }
  void pop_back() { --size_; }
  void push_back(size_t row) {
    buf_[wrap(head_ + size_)] = row;
    ++size_;
  }

 private:
  size_t wrap(size_t k) const { return k >= buf_.size() ? k - buf_.size() : k; }

  std::vector<size_t> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace vorel::rolling_detail
