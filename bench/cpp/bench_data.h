// Synthetic data and operator lookup shared by the operator benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "core/operator/custom_operator.h"
#include "core/panel.h"
#include "ext/registration.h"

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

// A panel of kRows minute bars with no fields: the operators read only their arguments.
inline const FactorData& panel() {
  static const FactorData data = [] {
    std::vector<int64_t> dates(kRows);
    for (size_t i = 0; i < kRows; ++i)
      dates[i] = int64_t(i) * 60'000'000'000;
    return *FactorData::create(std::move(dates),
                               std::vector<std::pair<std::string, std::vector<double>>>{});
  }();
  return data;
}

// The registered operator object for `name`, as its factory builds it with no arguments.
inline std::unique_ptr<CustomOperator> make(const char* name) {
  ext::register_all_operators();
  for (const OperatorRegistration* r : registrations())
    if (std::string(name) == r->name) return std::move(*r->factory(name, {}));
  return nullptr;
}

}  // namespace vorel::bench
