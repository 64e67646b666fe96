#include "core/node/line_fit_lanes.h"

// Vectors wider than the baseline's registers pass between LineFit's row terms, which are
// always inlined: no call carries them, so the calling convention the compiler warns of never
// applies.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cstdint>
#include <cstring>
#include <limits>

#include "core/operator/line_fit.h"
#include "platform/simd_dispatch.h"

namespace vorel {

namespace {

using Lanes = double __attribute__((vector_size(kLineFitLanes * sizeof(double))));
using Mask = int64_t __attribute__((vector_size(kLineFitLanes * sizeof(double))));

namespace baseline {
#include "core/node/line_fit_lanes.inc"
}  // namespace baseline

#if defined(VOREL_SIMD_DISPATCH)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#include "core/node/line_fit_lanes.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
namespace avx512 {
#include "core/node/line_fit_lanes.inc"
}  // namespace avx512
#pragma GCC pop_options
#endif

}  // namespace

void fit_line_lanes(LineFitRow* rows, size_t n) {
#if defined(VOREL_SIMD_DISPATCH)
  if (platform::cpu_has_avx512()) return avx512::fit_line_lanes(rows, n);
  if (platform::cpu_has_avx2()) return avx2::fit_line_lanes(rows, n);
#endif
  baseline::fit_line_lanes(rows, n);
}

}  // namespace vorel
