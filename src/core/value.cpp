/*
 * Implements Value's checked accessors and conversions to doubles. get_float and get_bool turn an
 * index at or past len into an Eval error that names the kind. to_float_vector repeats scalars len
 * times and maps flags to 1.0 or 0.0. as_span copies only when the value is not already an Array.
 */
#include "core/value.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace vorel {

namespace {
FactorError out_of_bounds(Value::Kind kind, size_t i, size_t len) {
  const char* what = "array";
  switch (kind) {
    case Value::Kind::Scalar: what = "scalar"; break;
    case Value::Kind::BoolScalar: what = "bool scalar"; break;
    case Value::Kind::Array: what = "array"; break;
    case Value::Kind::BoolArray: what = "bool array"; break;
  }
  return FactorError::eval(fmt::format("index {} out of bounds for {} of length {}", i, what, len));
}
}  // namespace

Result<double> Value::get_float(size_t i) const {
  if (i >= len_) return fail(out_of_bounds(kind_, i, len_));
  return float_at(i);
}

Result<bool> Value::get_bool(size_t i) const {
  if (i >= len_) return fail(out_of_bounds(kind_, i, len_));
  return bool_at(i);
}

void flags_to_doubles(const uint8_t* flags, size_t n, double* out) {
  // The bits of 1.0 or 0.0 through a mask: flags such as $close > Ref($close, 1) are as
  // unpredictable as coins, and the compiler makes a branch of any select between the two.
  constexpr uint64_t kOne = 0x3FF0000000000000;  // 1.0
  for (size_t i = 0; i < n; ++i) {
    // The comparison gives 0 or 1. Zero minus that is all ones or all zeros, and the mask keeps
    // 1.0's bits or nothing: flag 3 gives 1.0.
    const uint64_t bits = (uint64_t{0} - static_cast<uint64_t>(flags[i] != 0)) & kOne;
    std::memcpy(out + i, &bits, sizeof bits);
  }
}

std::vector<double> Value::to_float_vector() const {
  switch (kind_) {
    case Kind::Array: return {floats_->begin(), floats_->end()};
    case Kind::Scalar:
    case Kind::BoolScalar: return std::vector<double>(len_, scalar_);
    case Kind::BoolArray: {
      std::vector<double> out(len_);
      flags_to_doubles(bools_->data(), len_, out.data());
      return out;
    }
  }
  return {};
}

std::span<const double> Value::as_span(std::vector<double>& scratch) const {
  if (kind_ == Kind::Array) return {floats_->data(), floats_->size()};
  // scratch is overwritten and the span points into it, so the span lasts only while scratch is
  // left unchanged.
  scratch = to_float_vector();
  return {scratch.data(), scratch.size()};
}

}  // namespace vorel
