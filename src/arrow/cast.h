// Conversions of column values read in place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "arrow/array_view.h"
#include "arrow/data_type.h"
#include "arrow/error.h"

namespace vorel::arrow {

// Writes a numeric column (Int8..UInt64, Float32, Float64) as doubles into `out`, which must
// hold view.length() values. Integers round to the nearest double; null slots become NaN,
// NaN being the engine's only missing-value marker.
ArrowResult<void> cast_to_float64(const ArrayView& view, std::span<double> out);

// A timestamp value in nanoseconds since the epoch; none when the scaling overflows 64 bits.
inline std::optional<int64_t> timestamp_to_nanos(int64_t value, TimeUnit unit) {
  int64_t out;
  if (__builtin_mul_overflow(value, unit_nanos(unit), &out)) return std::nullopt;
  return out;
}

}  // namespace vorel::arrow
