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
  void add_square(double x) {
    const double u = x - mean_x;
    squares += u * u;
  }
  void scale() {
    norm = std::sqrt(squares);
    fits = norm > 1e-10 * norm && std::isfinite(norm);
  }
  double unit(double x) const { return (x - mean_x) / norm; }
  // Third and fourth passes, where the line fits.
  void add_along(double x, double y) { along += unit(x) * (y - mean_y); }
  void add_again(double x, double y) {
    const double u = unit(x);
    again += u * ((y - mean_y) - along * u);
  }
  double residual(double x, double y) const {
    const double centred = y - mean_y;
    if (!fits) return centred;
    const double u = unit(x);
    return (centred - along * u) - again * u;
  }
};

}  // namespace vorel
