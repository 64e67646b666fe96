// The compensated running sum of the window states: Kahan summation with one compensation term
// for additions and one for removals, so that values leaving the window do not disturb the
// error carried for the values entering it.
#pragma once

namespace vorel::rolling_detail {

struct CompensatedSum {
  double sum = 0.0;
  double comp_add = 0.0;
  double comp_remove = 0.0;

  void add(double v) {
    const double y = v - comp_add;
    const double t = sum + y;
    comp_add = (t - sum) - y;
    sum = t;
  }
  void remove(double v) {
    const double y = -v - comp_remove;
    const double t = sum + y;
    comp_remove = (t - sum) - y;
    sum = t;
  }
};

}  // namespace vorel::rolling_detail
