// Window maximum / minimum and the position of the extreme, by monotonic queues of row indices.
#include "core/rolling_ops.h"
#include "core/rolling_ops/window_driver.h"

namespace vorel {
namespace {

using namespace rolling_detail;

// before: a strictly beats b; at_least: a beats or ties b. Both are false for a NaN.
struct Greater {
  static constexpr bool before(double a, double b) { return a > b; }
  static constexpr bool at_least(double a, double b) { return a >= b; }
};
struct Less {
  static constexpr bool before(double a, double b) { return a < b; }
  static constexpr bool at_least(double a, double b) { return a <= b; }
};

// Front of the queue is the window's extreme; a new value evicts from the back only values it
// strictly beats, so of equal values the oldest stays in front.
template <class Cmp>
struct ExtremeQueue {
  const double* x;
  IndexRing queue;

  [[gnu::always_inline]] void push(size_t i, size_t leaving) {
    if (leaving != kNoRow && !queue.empty() && queue.front() == leaving) queue.pop_front();
    const double v = x[i];
    if (is_nan(v)) return;
    while (!queue.empty() && Cmp::before(v, x[queue.back()])) queue.pop_back();
    queue.push_back(i);
  }
};

// Windowed extreme without a queue: cut the series into blocks of w rows. A window that is not
// one whole block is the tail of the previous block plus the head of the current one, so its
// extreme is best(suffix extreme of the previous block, running extreme of the current block).
// Every choice keeps the older value on ties (only +0 / -0 can tie with different bits), which
// is what the queue does; NaN never wins a comparison and is skipped by a running count.
// Branch-free per row, no data-dependent loop.
template <class Cmp>
std::vector<double> blocked_extreme(std::span<const double> x, int32_t w) {
  const size_t n = x.size();
  std::vector<double> out(n);
  const size_t uw = static_cast<size_t>(w);
  const size_t block = std::min(n, uw);
  // Worst value for the comparison: loses (or ties bit-identically) against every value.
  constexpr double kWorst = Cmp::before(1.0, 0.0) ? -std::numeric_limits<double>::infinity()
                                                  : std::numeric_limits<double>::infinity();
  std::vector<double> tail(block);  // tail[k]: extreme of rows bs-w+k .. bs-1
  const double* xs = x.data();
  double* o = out.data();
  int64_t count = 0;
  for (size_t bs = 0; bs < n; bs += uw) {
    const size_t be = std::min(n, bs + uw);
    if (bs == 0) {
      double head = kWorst;
      for (size_t i = 0; i < be; ++i) {
        const double v = xs[i];
        count += v == v;
        head = Cmp::before(v, head) ? v : head;
        o[i] = count > 0 ? head : kNaN;
      }
      continue;
    }
    const size_t ps = bs - uw;
    double acc = kWorst;
    for (size_t k = uw; k-- > 0;) {
      const double v = xs[ps + k];
      acc = Cmp::at_least(v, acc) ? v : acc;  // v is older: it wins ties
      tail[k] = acc;
    }
    double head = kWorst;
    // Row bs + k: window is rows ps + k + 1 .. bs + k, i.e. tail[k + 1] and head up to bs + k.
    const size_t last = be - bs;  // rows of this block
    const size_t split = std::min(last, uw - 1);
    for (size_t k = 0; k < split; ++k) {
      const double v = xs[bs + k];
      count += (v == v) - (xs[ps + k] == xs[ps + k]);
      head = Cmp::before(v, head) ? v : head;
      const double older = tail[k + 1];
      const double best = Cmp::before(head, older) ? head : older;
      o[bs + k] = count > 0 ? best : kNaN;
    }
    if (split < last) {  // the window is exactly this block
      const size_t k = split;
      const double v = xs[bs + k];
      count += (v == v) - (xs[ps + k] == xs[ps + k]);
      head = Cmp::before(v, head) ? v : head;
      o[bs + k] = count > 0 ? head : kNaN;
    }
  }
  return out;
}

template <class Cmp>
std::vector<double> run_extreme(std::span<const double> x, int32_t w) {
  check_window(w);
  if (w == 0) {
    std::vector<double> out(x.size());
    double best = kNaN;
    for (size_t i = 0; i < x.size(); ++i) {
      const double v = x[i];
      if (!is_nan(v) && (is_nan(best) || Cmp::before(v, best))) best = v;
      out[i] = best;
    }
    return out;
  }
  return blocked_extreme<Cmp>(x, w);
}

// Position of the oldest NaN when the window holds one, else of the oldest extreme.
template <class Cmp>
struct ArgExtremeWindow {
  ExtremeQueue<Cmp> q;
  IndexRing nans;

  [[gnu::always_inline]] double step(size_t i, size_t leaving) {
    if (leaving != kNoRow && !nans.empty() && nans.front() == leaving) nans.pop_front();
    if (is_nan(q.x[i])) nans.push_back(i);
    q.push(i, leaving);
    if (q.queue.empty()) return kNaN;
    const size_t start = window_start(leaving);
    const size_t at = nans.empty() ? q.queue.front() : nans.front();
    return static_cast<double>(at - start + 1);
  }
};

template <class Cmp>
std::vector<double> run_arg_extreme(std::span<const double> x, int32_t w) {
  check_window(w);
  const size_t cap = window_capacity(x.size(), w);
  ArgExtremeWindow<Cmp> win{{x.data(), IndexRing(cap)}, IndexRing(cap)};
  return drive(x.size(), w, win);
}

}  // namespace

std::vector<double> window_max(std::span<const double> x, int32_t w) {
  return run_extreme<Greater>(x, w);
}

std::vector<double> window_min(std::span<const double> x, int32_t w) {
  return run_extreme<Less>(x, w);
}

std::vector<double> window_argmax(std::span<const double> x, int32_t w) {
  return run_arg_extreme<Greater>(x, w);
}

std::vector<double> window_argmin(std::span<const double> x, int32_t w) {
  return run_arg_extreme<Less>(x, w);
}

}  // namespace vorel
