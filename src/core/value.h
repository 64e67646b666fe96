// The result of one node for one instrument: a number or truth value per row, or one for all rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/panel.h"

namespace vorel {

using BoolBuffer = std::shared_ptr<const std::vector<uint8_t>>;

// 1.0 where a flag is set, else 0.0, for n flags.
void flags_to_doubles(const uint8_t* flags, size_t n, double* out);

class Value {
 public:
  enum class Kind : uint8_t { Scalar, Array, BoolScalar, BoolArray };

  static Value scalar(double v, size_t len) { return Value(Kind::Scalar, len, v, {}, {}); }
  static Value bool_scalar(bool b, size_t len) { return Value(Kind::BoolScalar, len, b ? 1.0 : 0.0, {}, {}); }
  static Value array(FloatBuffer buf) {
    size_t n = buf->size();
    return Value(Kind::Array, n, 0.0, std::move(buf), {});
  }
  static Value array(std::vector<double> v) { return array(make_float_buffer(std::move(v))); }
  static Value bool_array(BoolBuffer buf) {
    size_t n = buf->size();
    return Value(Kind::BoolArray, n, 0.0, {}, std::move(buf));
  }
  static Value bool_array(std::vector<uint8_t> v) {
    return bool_array(std::make_shared<const std::vector<uint8_t>>(std::move(v)));
  }

  Kind kind() const { return kind_; }
  size_t len() const { return len_; }
  bool is_array_kind() const { return kind_ == Kind::Array || kind_ == Kind::BoolArray; }
  bool is_bool_kind() const { return kind_ == Kind::BoolScalar || kind_ == Kind::BoolArray; }

  // Checked element access (the stated out-of-bounds Eval errors).
  Result<double> get_float(size_t i) const;
  Result<bool> get_bool(size_t i) const;

  // Unchecked access for loops that already know i < len().
  double float_at(size_t i) const {
    switch (kind_) {
      case Kind::Scalar:
      case Kind::BoolScalar: return scalar_;
      case Kind::Array: return (*floats_)[i];
      case Kind::BoolArray: return (*bools_)[i] ? 1.0 : 0.0;
    }
    return scalar_;
  }
  bool bool_at(size_t i) const {
    switch (kind_) {
      case Kind::Scalar: return scalar_ != 0.0 && scalar_ == scalar_;
      case Kind::BoolScalar: return scalar_ != 0.0;
      case Kind::Array: { double v = (*floats_)[i]; return v != 0.0 && v == v; }
      case Kind::BoolArray: return (*bools_)[i] != 0;
    }
    return false;
  }

  // Scalars repeated len() times, bools as 1.0 / 0.0.
  std::vector<double> to_float_vector() const;
  // The row values as a span: in place for Array, otherwise materialised into `scratch`.
  std::span<const double> as_span(std::vector<double>& scratch) const;

  const FloatBuffer& float_buffer() const { return floats_; }  // Array only
  const BoolBuffer& bool_buffer() const { return bools_; }     // BoolArray only
  double scalar_value() const { return scalar_; }               // scalar kinds only

 private:
  Value(Kind k, size_t len, double s, FloatBuffer f, BoolBuffer b)
      : kind_(k), len_(len), scalar_(s), floats_(std::move(f)), bools_(std::move(b)) {}

  Kind kind_;
  size_t len_;
  double scalar_;
  FloatBuffer floats_;
  BoolBuffer bools_;
};

}  // namespace vorel
