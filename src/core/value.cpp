#include "core/value.h"

#include <fmt/format.h>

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

std::vector<double> Value::to_float_vector() const {
  switch (kind_) {
    case Kind::Array: return {floats_->begin(), floats_->end()};
    case Kind::Scalar:
    case Kind::BoolScalar: return std::vector<double>(len_, scalar_);
    case Kind::BoolArray: {
      std::vector<double> out(len_);
      for (size_t i = 0; i < len_; ++i) out[i] = (*bools_)[i] ? 1.0 : 0.0;
      return out;
    }
  }
  return {};
}

std::span<const double> Value::as_span(std::vector<double>& scratch) const {
  if (kind_ == Kind::Array) return {floats_->data(), floats_->size()};
  scratch = to_float_vector();
  return {scratch.data(), scratch.size()};
}

}  // namespace vorel
