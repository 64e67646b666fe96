// One date's least-squares line with an intercept, y on a single x, over the rows where neither
// is NaN, as a chain of sums each taken over those rows in contributor order: the sums of x
// and y, the squared deviations of x, then y's component along the normalised x twice over
// (the second pass takes away what rounding left of the first). A row's residual is rebuilt
// from these and its own x and y by the same operations, so a date summed from its rows where
// they lie gives the bits of one gathered first.
#pragma once

#include <cmath>
#include <cstddef>

namespace vorel {

struct LineFit {
  size_t count = 0;
  double sum_x = 0.0, sum_y = 0.0;
  double mean_x = 0.0, mean_y = 0.0;
  double squares = 0.0;
  double norm = 0.0;
  bool fits = false;  // x has a spread of its own: y is projected off it
  double along = 0.0, again = 0.0;

  // First pass: every complete row.
  void add(double x, double y) {
    ++count;
    sum_x += x;
    sum_y += y;
  }
  // Fewer than two complete rows: every row's residual is NaN.
  bool enough() const { return count >= 2; }
  void centre() {
    mean_x = sum_x / static_cast<double>(count);
    mean_y = sum_y / static_cast<double>(count);
  }
  // Second pass.
  void add_square(double x) { squares += square_of(x, mean_x); }
  void scale() {
    norm = std::sqrt(squares);
    fits = norm > 1e-10 * norm && std::isfinite(norm);
  }
  double unit(double x) const { return unit_of(x, mean_x, norm); }
  // Third and fourth passes, where the line fits.
  void add_along(double x, double y) { along += along_of(unit(x), y, mean_y); }
  void add_again(double x, double y) { again += again_of(unit(x), y, mean_y, along); }
  double residual(double x, double y) const {
    if (!fits) return y - mean_y;
    return residual_of(unit(x), y, mean_y, along, again);
  }

  // A row's terms, on one date's values or on vectors of several dates' side by side (the
  // same operations lane by lane; always inlined, so that vectors are made by the caller's
  // instruction set). u: the row's unit(x).
  template <class T>
  [[gnu::always_inline]] static T square_of(T x, T mean_x) {
    const T u = x - mean_x;
    return u * u;
  }
  template <class T>
  [[gnu::always_inline]] static T unit_of(T x, T mean_x, T norm) {
    return (x - mean_x) / norm;
  }
  template <class T>
  [[gnu::always_inline]] static T along_of(T u, T y, T mean_y) {
    return u * (y - mean_y);
  }
  template <class T>
  [[gnu::always_inline]] static T again_of(T u, T y, T mean_y, T along) {
    return u * ((y - mean_y) - along * u);
  }
  template <class T>
  [[gnu::always_inline]] static T residual_of(T u, T y, T mean_y, T along, T again) {
    return ((y - mean_y) - along * u) - again * u;
  }
};

}  // namespace vorel
