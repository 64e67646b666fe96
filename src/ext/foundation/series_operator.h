// A stateless operator whose whole work is a function from its argument values to one series.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/operator/custom_operator.h"
#include "core/value.h"

namespace vorel::ext {

// Impl provides `static Result<std::vector<double>> run(std::span<const Value> args)`.
template <class Impl>
class SeriesOperator final : public CustomOperator {
 public:
  Result<Value> compute(const OperatorContext&, std::span<const Value> args) const override {
    auto out = Impl::run(args);
    if (!out) return std::unexpected(std::move(out.error()));
    return Value::array(std::move(*out));
  }
};

}  // namespace vorel::ext
