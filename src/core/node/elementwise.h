// The row functions of element-wise nodes, shared by the node-at-a-time loops and the fused
// chains, so both give the same bits.
#pragma once

#include <fmt/format.h>

#include <cmath>

#include "core/error.h"
#include "core/expr.h"

namespace vorel::node {

// NaN-ignoring maximum and minimum: only two NaNs give NaN.
inline double nan_max(double x, double y) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  return x > y ? x : y;
}
inline double nan_min(double x, double y) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  return x < y ? x : y;
}

inline double sign_of(double x) {
  if (std::isnan(x)) return x;
  if (x > 0) return 1.0;
  if (x < 0) return -1.0;
  return 0.0;
}

// fn(f) with f the row function of an arithmetic operator.
template <class Fn>
decltype(auto) with_arith(uint8_t op, Fn&& fn) {
  switch (static_cast<ArithOp>(op)) {
    case ArithOp::Add: return fn([](double x, double y) { return x + y; });
    case ArithOp::Sub: return fn([](double x, double y) { return x - y; });
    case ArithOp::Mul: return fn([](double x, double y) { return x * y; });
    case ArithOp::Div: return fn([](double x, double y) { return x / y; });
    case ArithOp::Power: return fn([](double x, double y) { return std::pow(x, y); });
    case ArithOp::Greater: return fn(nan_max);
    case ArithOp::Less: return fn(nan_min);
  }
  panic(fmt::format("bad arithmetic operator {}", op));
}

// The row function of a unary numeric node, or null for another kind.
inline double (*unary_function(NodeKind kind))(double) {
  switch (kind) {
    case NodeKind::Neg: return [](double x) { return -x; };
    case NodeKind::Abs: return [](double x) { return std::fabs(x); };
    case NodeKind::Log: return [](double x) { return std::log(x); };
    case NodeKind::Log1p: return [](double x) { return std::log1p(x); };
    case NodeKind::Exp: return [](double x) { return std::exp(x); };
    case NodeKind::Sqrt: return [](double x) { return std::sqrt(x); };
    case NodeKind::Sign: return sign_of;
    default: return nullptr;
  }
}

}  // namespace vorel::node
