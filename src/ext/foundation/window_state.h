// Running window states shared by the foundation and technical operators: a plain running sum
// with a NaN count, a NaN count alone, and a sorted buffer of the window's non-NaN values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace vorel::ext {

// Rows i-n+1 .. i of x (n > 0). step(i) adds x[i], then takes x[i-n] out once it exists.
// NaNs are counted, not summed. The sum is plain addition and subtraction, never compensated;
// the one exception is an infinity leaving the window, which would turn the sum into NaN for
// good, so the sum is then rebuilt from the rows still in the window.
struct RunningWindowSum {
  std::span<const double> x;
  size_t n;
  double sum = 0.0;
  size_t nans = 0;

  void step(size_t i) {
    const double v = x[i];
    if (std::isnan(v)) ++nans;
    else sum += v;
    if (n > 0 && i >= n) {
      const double h = x[i - n];
      if (std::isnan(h)) --nans;
      else if (std::isinf(h)) [[unlikely]] rebuild(i + 1 - n, i);
      else sum -= h;
    }
  }

  // True when rows i-n+1 .. i all exist and none is NaN (after step(i)).
  bool full(size_t i) const { return i + 1 >= n && nans == 0; }

 private:
  void rebuild(size_t start, size_t end) {
    sum = 0.0;
    for (size_t j = start; j <= end; ++j)
      if (!std::isnan(x[j])) sum += x[j];
  }
};

// Number of NaNs among rows i-n+1 .. i of x (n > 0).
struct WindowNanCount {
  std::span<const double> x;
  size_t n;
  size_t nans = 0;

  void step(size_t i) {
    if (std::isnan(x[i])) ++nans;
    if (i >= n && std::isnan(x[i - n])) --nans;
  }
  bool full(size_t i) const { return i + 1 >= n && nans == 0; }
};

// Index of the first element of the sorted a[0..len) that is not below v. Branch-free halving:
// window values arrive in random order, so a branching search mispredicts at every step.
inline size_t lower_index(const double* a, size_t len, double v) {
  const double* base = a;
  while (len > 1) {
    const size_t half = len / 2;
    base = base[half - 1] < v ? base + half : base;
    len -= half;
  }
  return static_cast<size_t>(base - a) + (len == 1 && *base < v ? 1 : 0);
}

// The non-NaN values of rows i-n+1 .. i (n > 0), kept sorted: each value goes in at its lower
// bound, one copy of the leaving value comes out. A bisection plus one block move per update.
struct SortedWindow {
  std::span<const double> x;
  size_t n;
  std::vector<double> sorted;
  size_t nans = 0;

  SortedWindow(std::span<const double> xs, size_t window) : x(xs), n(window) {
    sorted.reserve(std::min(window, xs.size()) + 1);
  }

  void step(size_t i) {
    const double v = x[i];
    if (std::isnan(v)) ++nans;
    else insert(v);
    if (n > 0 && i >= n) remove(x[i - n]);
  }

  // step(i), returning the average 1-based rank of x[i] in the new window: the values below
  // it, plus half of (the values equal to it, itself included, + 1). Meaningless when x[i] is
  // NaN. The insertion point already counts the values below, so no second search is needed.
  double step_rank(size_t i) {
    const double v = x[i];
    size_t below = 0, equal = 0;
    if (std::isnan(v)) {
      ++nans;
    } else {
      below = insert(v);
      equal = 1;
      while (below + equal < sorted.size() && sorted[below + equal] == v) ++equal;
    }
    if (n > 0 && i >= n) {
      const double h = x[i - n];
      remove(h);
      if (h < v) --below;
      else if (h == v) --equal;
    }
    return static_cast<double>(below) + static_cast<double>(equal + 1) / 2.0;
  }

  bool full(size_t i) const { return i + 1 >= n && nans == 0; }

 private:
  size_t insert(double v) {
    const size_t at = lower_index(sorted.data(), sorted.size(), v);
    sorted.insert(sorted.begin() + static_cast<std::ptrdiff_t>(at), v);
    return at;
  }
  void remove(double h) {
    if (std::isnan(h)) {
      --nans;
      return;
    }
    const size_t at = lower_index(sorted.data(), sorted.size(), h);
    sorted.erase(sorted.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

}  // namespace vorel::ext
