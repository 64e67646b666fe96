// Running a kernel on the fused multiply-add instruction where the processor has it. Kernels
// whose rounding is that of a fused multiply-add call std::fma, which is exact on every CPU: the
// plain copy calls the library's fma (slower, same bits), the FMA copy uses the instruction.
// Header-only and free of project includes, so that every library here can use it.
//
// A non-empty VOREL_TA_NO_FMA in the environment keeps every kernel on the plain copy (to test
// that it gives the same bits).
#pragma once

#include <cstdlib>

namespace vorel::platform {

#if defined(__x86_64__) && defined(__GNUC__)
#define VOREL_FMA_DISPATCH 1
inline bool cpu_has_fma() {
  static const bool has = [] {
    const char* off = std::getenv("VOREL_TA_NO_FMA");
    return __builtin_cpu_supports("fma") && (off == nullptr || *off == '\0');
  }();
  return has;
}

// Everything the body calls is inlined here, so that it is all compiled for the instruction.
template <class Body>
__attribute__((target("fma"), noinline, flatten)) void run_fma_copy(Body& body) {
  body();
}
#endif

// Runs `body` (a lambda marked always_inline, so that it is compiled into each copy) through
// the FMA copy when the CPU has the instruction.
template <class Body>
__attribute__((always_inline)) inline void with_fma(Body&& body) {
#if defined(VOREL_FMA_DISPATCH)
  if (cpu_has_fma()) return run_fma_copy(body);
#endif
  body();
}

}  // namespace vorel::platform

// The same choice made once, when the program is loaded: a function marked VOREL_FMA_CLONES is
// compiled twice and the loader picks the copy (no test per call, which the hottest window kernels
// notice). ThreadSanitizer builds (VOREL_NO_IFUNC) keep the plain copy only: the loader runs the
// picker before the sanitizer's runtime is up.
#if defined(VOREL_FMA_DISPATCH) && !defined(VOREL_NO_IFUNC)
#define VOREL_FMA_CLONES __attribute__((target_clones("fma", "default"), flatten))
#else
#define VOREL_FMA_CLONES
#endif
