/*
 * Converts a validated numeric view into a caller-provided double buffer. The values are converted
 * row by row from the view's first row, and then every null slot is overwritten with NaN.
 */
#include "arrow/cast.h"

#include <fmt/format.h>

#include <limits>

namespace vorel::arrow {

namespace {

// Null slots are converted too; `cast_to_float64` overwrites them afterwards.
template <class T>
void convert(const ArrayView& view, std::span<double> out) {
  const T* values = view.values<T>();
  const int64_t n = view.length();
  for (int64_t i = 0; i < n; ++i) out[i] = static_cast<double>(values[i]);
}

}  // namespace

ArrowResult<void> cast_to_float64(const ArrayView& view, std::span<double> out) {
  if (static_cast<int64_t>(out.size()) != view.length())
    return arrow_fail(fmt::format("cast output holds {} values for an array of {}", out.size(),
                                  view.length()));
  // Returning early keeps an empty view's values buffer, which may be null, from being read.
  if (view.length() == 0) return {};
  switch (view.type().id) {
    case TypeId::Int8: convert<int8_t>(view, out); break;
    case TypeId::Int16: convert<int16_t>(view, out); break;
    case TypeId::Int32: convert<int32_t>(view, out); break;
    case TypeId::Int64: convert<int64_t>(view, out); break;
    case TypeId::UInt8: convert<uint8_t>(view, out); break;
    case TypeId::UInt16: convert<uint16_t>(view, out); break;
    case TypeId::UInt32: convert<uint32_t>(view, out); break;
    case TypeId::UInt64: convert<uint64_t>(view, out); break;
    case TypeId::Float32: convert<float>(view, out); break;
    case TypeId::Float64: convert<double>(view, out); break;
    default:
      return arrow_fail(
          fmt::format("cannot cast {} to double", view.type().to_string()));
  }
  // Only views that kept a bitmap can hold nulls; a declared null count of 0 drops it.
  if (view.has_validity()) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    for (int64_t i = 0; i < view.length(); ++i)
      if (!view.is_valid(i)) out[i] = nan;
  }
  return {};
}

}  // namespace vorel::arrow
