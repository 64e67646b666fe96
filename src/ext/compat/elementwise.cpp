/*
 * Element-wise kernels for the compat operators: each indexes its inputs together once and returns
 * a new vector of the same length, checking equal lengths first wherever two or three series meet.
 */
#include "ext/compat/elementwise.h"

#include "ext/common.h"

namespace vorel::ext::compat {

std::vector<double> power(std::span<const double> x, double p) {
  std::vector<double> out(x.size());
  // NaN x is tested explicitly because std::pow(NaN, 0) returns 1, which would turn a missing
  // value into a number.
  for (size_t i = 0; i < x.size(); ++i) out[i] = std::isnan(x[i]) ? kNaN : std::pow(x[i], p);
  return out;
}

template <bool Max>
std::vector<double> extreme_n(std::span<const double> x, std::span<const double> y,
                              std::span<const double> z, bool three) {
  check_same_length(x.size(), y.size());
  if (three) check_same_length(x.size(), z.size());
  auto pick = [](double a, double b) { return Max ? (b > a ? b : a) : (b < a ? b : a); };
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    double r = pick(x[i], y[i]);
    // Needed because every comparison with NaN is false, so pick alone keeps whichever operand
    // came first: pick(NaN, 2) gives NaN but pick(2, NaN) gives 2.
    bool missing = std::isnan(x[i]) || std::isnan(y[i]);
    if (three) {
      r = pick(r, z[i]);
      missing = missing || std::isnan(z[i]);
    }
    out[i] = missing ? kNaN : r;
  }
  return out;
}
template std::vector<double> extreme_n<true>(std::span<const double>, std::span<const double>,
                                             std::span<const double>, bool);
template std::vector<double> extreme_n<false>(std::span<const double>, std::span<const double>,
                                              std::span<const double>, bool);

std::vector<double> filter(std::span<const double> x, std::span<const double> c) {
  check_same_length(x.size(), c.size());
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * c[i];
  return out;
}

}  // namespace vorel::ext::compat
