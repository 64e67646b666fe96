// The row functions of element-wise nodes, shared by the node-at-a-time loops and the fused
// chains, so both give the same bits.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/error.h"
#include "core/expr.h"
#include "core/panel.h"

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

// op as an arithmetic operator.
inline ArithOp arith_op(uint8_t op) {
  if (op > static_cast<uint8_t>(ArithOp::Less)) panic(fmt::format("bad arithmetic operator {}", op));
  return static_cast<ArithOp>(op);
}

// A column of len rows left unset, for a loop that writes every one (no zeroing pass first).
inline FloatBuffer unset_rows(size_t len, double*& rows) {
  auto owned = std::make_shared_for_overwrite<double[]>(len);
  rows = owned.get();
  return FloatBuffer(std::move(owned), rows, len);
}

// Which operand's NaN a sum or product gives where both are NaN. Each caller keeps the choice
// its row-at-a-time loop has always made: the second operand's for two columns, the column's
// against one value repeated (differences and quotients always give the first's).
enum class NanFrom : uint8_t { X, Y };

// o[i] = f(x_i, y_i) for i < n with f the row function of arithmetic operator op (Power row by
// row), many rows at once (elementwise_rows.cpp). A double in place of a column is that value on
// every row.
void arith_rows(ArithOp op, const double* x, const double* y, double* o, size_t n, NanFrom nan_from);
void arith_rows(ArithOp op, const double* x, double y, double* o, size_t n, NanFrom nan_from);
void arith_rows(ArithOp op, double x, const double* y, double* o, size_t n, NanFrom nan_from);
// o[i] = unary_function(kind)(x_i) for i < n.
void unary_rows(NodeKind kind, const double* x, double* o, size_t n);
// Comparisons, logic, Not and If over rows holding truth values as 1.0 / 0.0 (what a number
// reads of them) and read as Value::bool_at reads a number: neither 0 nor NaN. Results are
// 1.0 / 0.0; If gives the chosen branch's value as it is.
void compare_rows(CompareOp op, const double* x, const double* y, double* o, size_t n);
void logic_rows(LogicOp op, const double* x, const double* y, double* o, size_t n);
void not_rows(const double* x, double* o, size_t n);
void if_rows(const double* c, const double* t, const double* e, double* o, size_t n);

// The element-wise steps a chain computes in one pass (see EvalContext::inline_steps).
inline bool is_chain_step(NodeKind kind) {
  switch (kind) {
    case NodeKind::Arith:
    case NodeKind::Compare:
    case NodeKind::Logic:
    case NodeKind::Not:
    case NodeKind::If: return true;
    default: return unary_function(kind) != nullptr;
  }
}

}  // namespace vorel::node
