// Helpers shared by the window-kernel tests: exact comparison and seeded test series.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vorel::kernel_test {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double Inf = std::numeric_limits<double>::infinity();

// Same bits, any NaN matching any NaN.
inline bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

inline ::testing::AssertionResult bits_equal(const std::vector<double>& got,
                                             const std::vector<double>& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "length " << got.size() << " != " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (!same(got[i], want[i])) {
      return ::testing::AssertionFailure()
             << "row " << i << ": got " << std::hexfloat << got[i] << " want " << want[i]
             << std::defaultfloat << " (" << got[i] << " vs " << want[i] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Values equal within rel * max(1, |want|), NaN matching NaN.
inline ::testing::AssertionResult close(const std::vector<double>& got,
                                        const std::vector<double>& want, double rel) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "length " << got.size() << " != " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const double g = got[i], e = want[i];
    if (std::isnan(g) || std::isnan(e)) {
      if (std::isnan(g) != std::isnan(e)) {
        return ::testing::AssertionFailure() << "row " << i << ": got " << g << " want " << e;
      }
      continue;
    }
    if (g == e) continue;
    if (!(std::fabs(g - e) <= rel * std::max(1.0, std::fabs(e)))) {
      return ::testing::AssertionFailure() << "row " << i << ": got " << g << " want " << e;
    }
  }
  return ::testing::AssertionSuccess();
}

// A series mixing the situations the kernels must survive: ordinary noise, NaN runs, constant
// stretches (equal runs, zero variance), values near 1e6 moving by tiny amounts (cancellation),
// small integers (ties) and a lone NaN here and there.
inline std::vector<double> mixed_series(uint64_t seed, size_t n) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_int_distribution<int> kind(0, 6);
  std::uniform_int_distribution<int> len(1, 40);
  std::vector<double> x;
  x.reserve(n);
  while (x.size() < n) {
    const int k = kind(rng);
    const int l = len(rng);
    const double level = normal(rng) * 10.0;
    for (int j = 0; j < l && x.size() < n; ++j) {
      switch (k) {
        case 0: x.push_back(normal(rng)); break;
        case 1: x.push_back(NaN); break;
        case 2: x.push_back(level); break;
        case 3: x.push_back(1e6 + 1e-7 * normal(rng)); break;
        case 4: x.push_back(1e6 + 0.3 * normal(rng)); break;
        case 5: x.push_back(static_cast<double>(static_cast<int>(normal(rng) * 2.0))); break;
        default: x.push_back(j % 7 == 3 ? NaN : level + normal(rng) * 1e-3); break;
      }
    }
  }
  return x;
}

inline const std::vector<int32_t>& test_windows() {
  static const std::vector<int32_t> ws = {0, 1, 2, 3, 4, 5, 7, 20, 100, 5000};
  return ws;
}

inline constexpr size_t kSeriesLen = 1500;
inline constexpr uint64_t kSeeds[] = {1, 7, 42, 2024};

}  // namespace vorel::kernel_test
