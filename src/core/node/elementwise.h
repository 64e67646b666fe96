// The row functions of element-wise nodes, shared by the node-at-a-time loops and the fused
// chains, so both give the same bits.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <type_traits>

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

// fn(f) with f the row function of an arithmetic operator. Subtraction and division also take
// a RowPair (two rows at once, the same IEEE operation on each). Addition and multiplication do
// not: where both operands are NaN their result is the NaN of the operand the instruction takes
// first, which for a commutative operator is the compiler's choice, and the row-at-a-time loops
// have always made it one way.
template <class Fn>
decltype(auto) with_arith(uint8_t op, Fn&& fn) {
  switch (static_cast<ArithOp>(op)) {
    case ArithOp::Add: return fn([](double x, double y) { return x + y; });
    case ArithOp::Sub: return fn([](auto x, auto y) { return x - y; });
    case ArithOp::Mul: return fn([](double x, double y) { return x * y; });
    case ArithOp::Div: return fn([](auto x, auto y) { return x / y; });
    case ArithOp::Power: return fn([](double x, double y) { return std::pow(x, y); });
    case ArithOp::Greater: return fn(nan_max);
    case ArithOp::Less: return fn(nan_min);
  }
  panic(fmt::format("bad arithmetic operator {}", op));
}

// Two rows side by side: what the baseline instruction set computes in one step.
using RowPair = double __attribute__((vector_size(16)));

// An operand of apply_rows: a column, or one value on every row.
struct ColumnRows {
  const double* p;
  RowPair pair(size_t i) const {
    RowPair v;
    std::memcpy(&v, p + i, sizeof v);
    return v;
  }
  double at(size_t i) const { return p[i]; }
};
struct RepeatedRows {
  double v;
  RowPair pair(size_t) const { return RowPair{v, v}; }
  double at(size_t) const { return v; }
};

// Whether row function f also takes two rows at once.
template <class F>
inline constexpr bool kTakesPairs = std::is_invocable_r_v<RowPair, F, RowPair, RowPair>;

// o[i] = f(x_i, y_i) for i < len, two rows at a time (the compiler leaves these loops scalar at
// our optimisation level); f must take pairs.
template <class F, class X, class Y>
[[gnu::always_inline]] inline void apply_rows(F f, X x, Y y, double* o, size_t len) {
  size_t i = 0;
  for (; i + 2 <= len; i += 2) {
    const RowPair r = f(x.pair(i), y.pair(i));
    std::memcpy(o + i, &r, sizeof r);
  }
  for (; i < len; ++i) o[i] = f(x.at(i), y.at(i));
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
