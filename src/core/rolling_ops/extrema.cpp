// Window maximum / minimum and the position of the extreme, by monotonic queues of row indices.
#include "core/rolling_ops.h"
#include "core/rolling_ops/window_driver.h"

namespace vorel {
namespace {

using namespace rolling_detail;

struct Greater {
  static bool before(double a, double b) { return a > b; }
};
struct Less {
  static bool before(double a, double b) { return a < b; }
};

// Front of the queue is the window's extreme; a new value evicts from the back only values it
// strictly beats, so of equal values the oldest stays in front.
template <class Cmp>
struct ExtremeQueue {
  const double* x;
  IndexRing queue;

  void push(size_t i, size_t leaving) {
    if (leaving != kNoRow && !queue.empty() && queue.front() == leaving) queue.pop_front();
    const double v = x[i];
    if (is_nan(v)) return;
    while (!queue.empty() && Cmp::before(v, x[queue.back()])) queue.pop_back();
    queue.push_back(i);
  }
};

template <class Cmp>
struct ExtremeWindow {
  ExtremeQueue<Cmp> q;

  double step(size_t i, size_t leaving) {
    q.push(i, leaving);
    return q.queue.empty() ? kNaN : q.x[q.queue.front()];
  }
};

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
  ExtremeWindow<Cmp> win{{x.data(), IndexRing(window_capacity(x.size(), w))}};
  return drive(x.size(), w, win);
}

// Position of the oldest NaN when the window holds one, else of the oldest extreme.
template <class Cmp>
struct ArgExtremeWindow {
  ExtremeQueue<Cmp> q;
  IndexRing nans;

  double step(size_t i, size_t leaving) {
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
