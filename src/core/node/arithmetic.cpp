// Element-wise nodes: arithmetic, comparisons, logic, unary functions and If.
#include <fmt/format.h>

#include <cmath>

#include "core/node/elementwise.h"
#include "core/node/node_ops.h"

namespace vorel::node {

namespace {

// Two array operands of different lengths can only come from ChangeInstrument; reading past
// the shorter one would be a memory fault, so the call is abandoned instead.
void check_lengths(const Value& a, const Value& b) {
  // Only array operands are compared; a scalar's length never limits reads.
  if (a.is_array_kind() && b.is_array_kind() && a.len() != b.len())
    panic(fmt::format("element-wise operands have different lengths ({} and {})", a.len(), b.len()));
}

// Applies f(x, y) -> double row by row, with the fast paths for plain arrays and scalars. Rows
// go to `into` when given (see EvalContext::rows_for), else to a new column.
template <class F>
Result<Value> combine_float(const Value& a, const Value& b, F f, double* into = nullptr) {
  // Two scalars give a scalar of the longer length, with no rows allocated.
  size_t len = std::max(a.len(), b.len());
  if (!a.is_array_kind() && !b.is_array_kind()) {
    auto x = a.get_float(0);
    if (!x) return fail(x.error());
    auto y = b.get_float(0);
    if (!y) return fail(y.error());
    return Value::scalar(f(*x, *y), len);
  }
  check_lengths(a, b);
  std::vector<double> out;
  // With `into`, out stays empty and rows go straight to the caller's storage, which written_rows
  // then wraps.
  if (into == nullptr) out.resize(len);
  double* o = into != nullptr ? into : out.data();
  using K = Value::Kind;
  if (a.kind() == K::Array && b.kind() == K::Array) {
    const double* x = a.float_buffer()->data();
    const double* y = b.float_buffer()->data();
    // Functors accepting row batches go through apply_rows; other functors run element by element.
    if constexpr (kTakesPairs<F>) apply_rows(f, ColumnRows{x}, ColumnRows{y}, o, len);
    else for (size_t i = 0; i < len; ++i) o[i] = f(x[i], y[i]);
  } else if (a.kind() == K::Array && !b.is_array_kind()) {
    const double* x = a.float_buffer()->data();
    auto yv = b.get_float(0);
    if (!yv) return fail(yv.error());
    double y = *yv;
    if constexpr (kTakesPairs<F>) apply_rows(f, ColumnRows{x}, RepeatedRows{y}, o, len);
    else for (size_t i = 0; i < len; ++i) o[i] = f(x[i], y);
  } else if (!a.is_array_kind() && b.kind() == K::Array) {
    auto xv = a.get_float(0);
    if (!xv) return fail(xv.error());
    double x = *xv;
    const double* y = b.float_buffer()->data();
    if constexpr (kTakesPairs<F>) apply_rows(f, RepeatedRows{x}, ColumnRows{y}, o, len);
    else for (size_t i = 0; i < len; ++i) o[i] = f(x, y[i]);
  } else {
    // At least one bool array: read through the generic accessors.
    double xs = 0, ys = 0;
    if (!a.is_array_kind()) { auto v = a.get_float(0); if (!v) return fail(v.error()); xs = *v; }
    if (!b.is_array_kind()) { auto v = b.get_float(0); if (!v) return fail(v.error()); ys = *v; }
    for (size_t i = 0; i < len; ++i)
      o[i] = f(a.is_array_kind() ? a.float_at(i) : xs, b.is_array_kind() ? b.float_at(i) : ys);
  }
  if (into != nullptr) return written_rows(into, len);
  return Value::array(std::move(out));
}

// An arithmetic node over plain columns and scalars, many rows at a time (arith_rows); columns
// of truth values go through combine_float.
Result<Value> combine_arith(uint8_t op_code, const Value& a, const Value& b, double* into = nullptr) {
  using K = Value::Kind;
  const ArithOp op = arith_op(op_code);
  const bool columns = a.kind() == K::Array || b.kind() == K::Array;
  // With no float column, or with a bool column, the work goes to combine_float, using the
  // operation functor that with_arith supplies for op_code.
  if (!columns || a.kind() == K::BoolArray || b.kind() == K::BoolArray)
    return with_arith(op_code, [&](auto f) { return combine_float(a, b, f, into); });
  check_lengths(a, b);
  const size_t len = std::max(a.len(), b.len());
  FloatBuffer out;
  double* o = into;
  // unset_rows allocates len rows and points o at them; they are overwritten by arith_rows below.
  if (into == nullptr) out = unset_rows(len, o);
  if (a.kind() == K::Array && b.kind() == K::Array) {
    arith_rows(op, a.float_buffer()->data(), b.float_buffer()->data(), o, len, NanFrom::Y);
  } else if (a.kind() == K::Array) {
    // A scalar operand's get_float failure is returned before any rows are computed.
    auto y = b.get_float(0);
    if (!y) return fail(y.error());
    arith_rows(op, a.float_buffer()->data(), *y, o, len, NanFrom::X);
  } else {
    auto x = a.get_float(0);
    if (!x) return fail(x.error());
    arith_rows(op, *x, b.float_buffer()->data(), o, len, NanFrom::Y);
  }
  if (into != nullptr) return written_rows(into, len);
  return Value::array(std::move(out));
}

template <class F>
Result<Value> combine_bool_from_float(const Value& a, const Value& b, F f) {
  // Comparisons yield 0/1 bytes; two scalars give a bool scalar keeping the longer length.
  size_t len = std::max(a.len(), b.len());
  if (!a.is_array_kind() && !b.is_array_kind()) {
    auto x = a.get_float(0);
    if (!x) return fail(x.error());
    auto y = b.get_float(0);
    if (!y) return fail(y.error());
    return Value::bool_scalar(f(*x, *y), len);
  }
  check_lengths(a, b);
  // Scalar operands are read once up front, so a failed read returns before any row is compared.
  double xs = 0, ys = 0;
  if (!a.is_array_kind()) { auto v = a.get_float(0); if (!v) return fail(v.error()); xs = *v; }
  if (!b.is_array_kind()) { auto v = b.get_float(0); if (!v) return fail(v.error()); ys = *v; }
  std::vector<uint8_t> out(len);
  using K = Value::Kind;
  if (a.kind() == K::Array && b.kind() == K::Array) {
    const double* x = a.float_buffer()->data();
    const double* y = b.float_buffer()->data();
    for (size_t i = 0; i < len; ++i) out[i] = f(x[i], y[i]);
  } else if (a.kind() == K::Array && !b.is_array_kind()) {
    const double* x = a.float_buffer()->data();
    for (size_t i = 0; i < len; ++i) out[i] = f(x[i], ys);
  } else if (!a.is_array_kind() && b.kind() == K::Array) {
    const double* y = b.float_buffer()->data();
    for (size_t i = 0; i < len; ++i) out[i] = f(xs, y[i]);
  } else {
    for (size_t i = 0; i < len; ++i)
      out[i] = f(a.is_array_kind() ? a.float_at(i) : xs, b.is_array_kind() ? b.float_at(i) : ys);
  }
  return Value::bool_array(std::move(out));
}

// And/Or on truth values read through get_bool and bool_at; every row is evaluated, with no
// skipping of the second operand.
Result<Value> combine_logic(const Value& a, const Value& b, bool is_and) {
  size_t len = std::max(a.len(), b.len());
  auto op = [is_and](bool x, bool y) { return is_and ? (x && y) : (x || y); };
  if (!a.is_array_kind() && !b.is_array_kind()) {
    auto x = a.get_bool(0);
    if (!x) return fail(x.error());
    auto y = b.get_bool(0);
    if (!y) return fail(y.error());
    return Value::bool_scalar(op(*x, *y), len);
  }
  check_lengths(a, b);
  bool xs = false, ys = false;
  if (!a.is_array_kind()) { auto v = a.get_bool(0); if (!v) return fail(v.error()); xs = *v; }
  if (!b.is_array_kind()) { auto v = b.get_bool(0); if (!v) return fail(v.error()); ys = *v; }
  std::vector<uint8_t> out(len);
  for (size_t i = 0; i < len; ++i)
    out[i] = op(a.is_array_kind() ? a.bool_at(i) : xs, b.is_array_kind() ? b.bool_at(i) : ys);
  return Value::bool_array(std::move(out));
}

}  // namespace

// The first child's failure is returned before the second child is evaluated.
Result<Value> eval_binary(const ExprNode& n, EvalContext& ctx) {
  auto a = evaluate(n.children[0], ctx);
  if (!a) return a;
  auto b = evaluate(n.children[1], ctx);
  if (!b) return b;
  // Only Arith nodes ask the context for destination rows; when rows_for returns null,
  // apply_binary allocates a new column.
  if (n.kind == NodeKind::Arith)
    if (double* into = ctx.rows_for(n, std::max(a->len(), b->len())))
      return combine_arith(n.op, *a, *b, into);
  return apply_binary(n, *a, *b);
}

Result<Value> apply_binary(const ExprNode& n, const Value& av, const Value& bv) {
  const Value* a = &av;
  const Value* b = &bv;
  switch (n.kind) {
    case NodeKind::Arith: return combine_arith(n.op, *a, *b);
    case NodeKind::Compare:
      // A CompareOp outside these six falls through to the panic below.
      switch (static_cast<CompareOp>(n.op)) {
        case CompareOp::Gt: return combine_bool_from_float(*a, *b, [](double x, double y) { return x > y; });
        case CompareOp::Ge: return combine_bool_from_float(*a, *b, [](double x, double y) { return x >= y; });
        case CompareOp::Lt: return combine_bool_from_float(*a, *b, [](double x, double y) { return x < y; });
        case CompareOp::Le: return combine_bool_from_float(*a, *b, [](double x, double y) { return x <= y; });
        case CompareOp::Eq: return combine_bool_from_float(*a, *b, [](double x, double y) { return x == y; });
        case CompareOp::Ne: return combine_bool_from_float(*a, *b, [](double x, double y) { return x != y; });
      }
      break;
    case NodeKind::Logic: return combine_logic(*a, *b, static_cast<LogicOp>(n.op) == LogicOp::And);
    default: break;
  }
  panic(fmt::format("bad element-wise node (kind {}, op {})", static_cast<int>(n.kind), n.op));
}

Result<Value> eval_unary(const ExprNode& n, EvalContext& ctx) {
  auto cv = evaluate(n.children[0], ctx);
  if (!cv) return cv;
  return apply_unary(n, *cv);
}

Result<Value> apply_unary(const ExprNode& n, const Value& c) {
  if (n.kind == NodeKind::Not) {
    // A scalar Not stays a scalar with the operand's length.
    if (!c.is_array_kind()) return Value::bool_scalar(!c.bool_at(0), c.len());
    std::vector<uint8_t> out(c.len());
    for (size_t i = 0; i < out.size(); ++i) out[i] = !c.bool_at(i);
    return Value::bool_array(std::move(out));
  }
  // unary_function maps the node kind to a double function; a null result means the kind is not a
  // unary function, which panics.
  double (*f)(double) = unary_function(n.kind);
  if (f == nullptr) panic(fmt::format("bad unary node kind {}", static_cast<int>(n.kind)));
  if (!c.is_array_kind()) return Value::scalar(f(c.float_at(0)), c.len());
  double* o = nullptr;
  FloatBuffer out = unset_rows(c.len(), o);
  // Float columns use the batched unary_rows; bool columns are converted row by row through
  // float_at and f.
  if (c.kind() == Value::Kind::Array) {
    unary_rows(n.kind, c.float_buffer()->data(), o, c.len());
  } else {
    for (size_t i = 0; i < c.len(); ++i) o[i] = f(c.float_at(i));
  }
  return Value::array(std::move(out));
}

Result<Value> eval_if(const ExprNode& n, EvalContext& ctx) {
  auto cond = evaluate(n.children[0], ctx);
  if (!cond) return cond;
  auto then_v = evaluate(n.children[1], ctx);
  if (!then_v) return then_v;
  auto else_v = evaluate(n.children[2], ctx);
  if (!else_v) return else_v;
  return apply_if(*cond, *then_v, *else_v);
}

Result<Value> apply_if(const Value& c, const Value& t, const Value& e) {
  size_t len = c.len();
  // Branches must cover every row of the condition.
  auto covers = [len](const Value& v) { return !v.is_array_kind() || v.len() >= len; };
  if (!covers(t) || !covers(e))
    panic(fmt::format("If branches are shorter than the condition ({} rows)", len));
  // A zero-length scalar branch cannot supply index 0, so it fails with an evaluation error when
  // there are rows to fill.
  if (len > 0 && ((!t.is_array_kind() && t.len() == 0) || (!e.is_array_kind() && e.len() == 0)))
    return fail(FactorError::eval("index 0 out of bounds for scalar of length 0"));
  // Both branches boolean give a bool array; otherwise values are read as floats. The result is
  // always an array of the condition's length. A scalar true condition of length 3 with then [1,
  // 2, 3] and else 0 gives [1, 2, 3].
  if (t.is_bool_kind() && e.is_bool_kind()) {
    std::vector<uint8_t> out(len);
    for (size_t i = 0; i < len; ++i)
      out[i] = c.bool_at(c.is_array_kind() ? i : 0) ? t.bool_at(t.is_array_kind() ? i : 0)
                                                    : e.bool_at(e.is_array_kind() ? i : 0);
    return Value::bool_array(std::move(out));
  }
  std::vector<double> out(len);
  for (size_t i = 0; i < len; ++i)
    out[i] = c.bool_at(c.is_array_kind() ? i : 0) ? t.float_at(t.is_array_kind() ? i : 0)
                                                  : e.float_at(e.is_array_kind() ? i : 0);
  return Value::array(std::move(out));
}

}  // namespace vorel::node
