// VAR and STDDEV as TA-Lib defines them.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ext/talib/kernels.h"

namespace vorel::ext::talib {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

std::vector<double> ta_var(Input x, uint64_t n) {
  const size_t len = x.size();
  std::vector<double> out(len, kNaN);
  if (n == 0 || n > len) return out;
  // Sums are taken relative to the first row: the variance does not change, and squares of
  // price-sized numbers no longer swamp the last bits of the running sums.
  const double base = x[0];
  const double dn = static_cast<double>(n);
  double s1 = 0.0, s2 = 0.0;
  size_t run_start = 0;  // first row of the current run of bit-identical values
  for (size_t i = 0; i < len; ++i) {
    const double d = x[i] - base;
    s1 += d;
    s2 += d * d;
    if (i > 0 && std::bit_cast<uint64_t>(x[i]) != std::bit_cast<uint64_t>(x[i - 1])) run_start = i;
    if (i + 1 >= n) {
      const double m = s1 / dn;
      double var = std::fma(-m, m, s2 / dn);
      // A window of one value has no spread; rounding in the sums must not invent one.
      if (i + 1 - run_start >= n && !std::isnan(var)) var = 0.0;
      out[i] = var;
      const double leaving = x[i + 1 - n] - base;
      s1 -= leaving;
      s2 -= leaving * leaving;
    }
  }
  return out;
}

std::vector<double> ta_stddev(Input x, uint64_t n, double nbdev) {
  std::vector<double> out = ta_var(x, n);
  for (double& v : out) {
    if (std::isnan(v)) continue;
    v = v > 0.0 ? std::sqrt(v) * nbdev : 0.0;
  }
  return out;
}

}  // namespace vorel::ext::talib
