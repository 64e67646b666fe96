// BETA as TA-Lib defines it: the regression slope of one series' returns on the other's.
#include <cmath>
#include <cstdint>
#include <limits>

#include "ext/talib/kernels.h"

namespace vorel::ext::talib {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A return over a base indistinguishable from zero counts as no change.
double simple_return(double now, double before) {
  return std::fabs(before) < 1e-14 ? 0.0 : (now - before) / before;
}

}  // namespace

std::vector<double> ta_beta(Input x, Input y, uint64_t n) {
  const size_t len = x.size();
  std::vector<double> out(len, kNaN);
  if (n == 0 || n >= len || y.size() != len) return out;
  const double dn = static_cast<double>(n);
  double sxx = 0.0, sxy = 0.0, sx = 0.0, sy = 0.0;
  for (size_t i = 1; i < len; ++i) {
    const double rx = simple_return(x[i], x[i - 1]);
    const double ry = simple_return(y[i], y[i - 1]);
    sxx += rx * rx;
    sxy += rx * ry;
    sx += rx;
    sy += ry;
    if (i < n) continue;
    const double den = dn * sxx - sx * sx;
    out[i] = std::fabs(den) < 1e-14 ? 0.0 : (dn * sxy - sx * sy) / den;
    // The return at i - n + 1 leaves the window before the next row.
    const size_t k = i + 1 - n;
    const double lx = simple_return(x[k], x[k - 1]);
    const double ly = simple_return(y[k], y[k - 1]);
    sxx -= lx * lx;
    sxy -= lx * ly;
    sx -= lx;
    sy -= ly;
  }
  return out;
}

}  // namespace vorel::ext::talib
