// Two doubles in one register (a GCC vector type): element-wise arithmetic, rounded as the scalar
// operations, so a loop that takes values two at a time gives the same bits as one at a time.
// Comparisons give lanes of all ones or all zeros, as PairBits.
#pragma once

#include <cstdint>

namespace vorel::utils {

using Pair = double __attribute__((vector_size(16)));
using PairBits = uint64_t __attribute__((vector_size(16)));

}  // namespace vorel::utils
