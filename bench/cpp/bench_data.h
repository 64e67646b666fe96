// Synthetic series shared by the operator benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace vorel::bench {

inline constexpr size_t kRows = 10'000'000;

// A tick-sized random walk (so windows hold repeated prices) with sparse NaNs.
inline const std::vector<double>& tick_walk(uint64_t seed) {
  static std::vector<double> cache[2];
  std::vector<double>& x = cache[seed & 1];
  if (!x.empty()) return x;
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> tick(-3, 3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  x.resize(kRows);
  int64_t level = 10'000;
  for (size_t i = 0; i < kRows; ++i) {
    level = std::max<int64_t>(level + tick(rng), 100);
    x[i] = u(rng) < 1e-4 ? std::nan("") : static_cast<double>(level) / 100.0;
  }
  return x;
}

}  // namespace vorel::bench
