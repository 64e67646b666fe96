// Which vector instruction sets loops compiled for them may use here. Such a loop always has a
// baseline copy that gives the same bits; only the speed differs. Header-only and free of project
// includes, so that every library here can use it.
//
// VOREL_SIMD in the environment caps the choice ("baseline" or "avx2"), to test that every copy
// gives the same bits.
#pragma once

#include <cstdlib>
#include <cstring>

namespace vorel::platform {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VOREL_SIMD_DISPATCH 1

namespace simd_detail {
inline int cap() {
  static const int level = [] {
    const char* cap = std::getenv("VOREL_SIMD");
    if (cap == nullptr) return 2;
    if (std::strcmp(cap, "baseline") == 0) return 0;
    if (std::strcmp(cap, "avx2") == 0) return 1;
    return 2;
  }();
  return level;
}
}  // namespace simd_detail

inline bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") && simd_detail::cap() >= 1;
  return has;
}

inline bool cpu_has_avx512() {
  static const bool has = __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512bw") && simd_detail::cap() >= 2;
  return has;
}
#endif

}  // namespace vorel::platform
