// The IEEE 754 total order as an unsigned key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
#pragma once

#include <bit>
#include <cstdint>

namespace vorel::utils {

inline uint64_t total_order_key(double x) {
  const auto bits = std::bit_cast<uint64_t>(x);
  return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

// The value whose key this is.
inline double value_of_key(uint64_t key) {
  return std::bit_cast<double>((key >> 63) ? key & ~(uint64_t{1} << 63) : ~key);
}

}  // namespace vorel::utils
