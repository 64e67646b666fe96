// Test series for the carried kernels: a random walk with NaNs, a value that dominates its
// windows (a rebuild when it leaves) and an infinity; with `ties`, a third of the values
// rounded, so that order statistics meet equal values.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace vorel::stream {

inline std::vector<double> series(uint32_t seed, size_t n, bool ties = false) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  std::vector<double> x(n);
  double level = 100.0;
  for (size_t i = 0; i < n; ++i) {
    level += step(rng);
    x[i] = ties && rng() % 3 == 0 ? std::floor(level) : level;
    if (rng() % 13 == 0) x[i] = std::numeric_limits<double>::quiet_NaN();
  }
  if (n > 40) x[40] = 1e12;
  if (n > 70) x[70] = std::numeric_limits<double>::infinity();
  return x;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace vorel::stream
