// Element-wise nodes: arithmetic, comparisons, logic, unary functions and If.
#include <fmt/format.h>

#include <cmath>

#include "core/node/node_ops.h"

namespace vorel::node {

namespace {

// Two array operands of different lengths can only come from ChangeInstrument; reading past
// the shorter one would be a memory fault, so the call is abandoned instead.
void check_lengths(const Value& a, const Value& b) {
  if (a.is_array_kind() && b.is_array_kind() && a.len() != b.len())
    panic(fmt::format("element-wise operands have different lengths ({} and {})", a.len(), b.len()));
}

// Applies f(x, y) -> double row by row, with the fast paths for plain arrays and scalars.
template <class F>
Result<Value> combine_float(const Value& a, const Value& b, F f) {
  size_t len = std::max(a.len(), b.len());
  if (!a.is_array_kind() && !b.is_array_kind()) {
    auto x = a.get_float(0);
    if (!x) return fail(x.error());
    auto y = b.get_float(0);
    if (!y) return fail(y.error());
    return Value::scalar(f(*x, *y), len);
  }
  check_lengths(a, b);
  std::vector<double> out(len);
  double* o = out.data();
  using K = Value::Kind;
  if (a.kind() == K::Array && b.kind() == K::Array) {
    const double* x = a.float_buffer()->data();
    const double* y = b.float_buffer()->data();
    for (size_t i = 0; i < len; ++i) o[i] = f(x[i], y[i]);
  } else if (a.kind() == K::Array && !b.is_array_kind()) {
    const double* x = a.float_buffer()->data();
    auto yv = b.get_float(0);
    if (!yv) return fail(yv.error());
    double y = *yv;
    for (size_t i = 0; i < len; ++i) o[i] = f(x[i], y);
  } else if (!a.is_array_kind() && b.kind() == K::Array) {
    auto xv = a.get_float(0);
    if (!xv) return fail(xv.error());
    double x = *xv;
    const double* y = b.float_buffer()->data();
    for (size_t i = 0; i < len; ++i) o[i] = f(x, y[i]);
  } else {
    // At least one bool array: read through the generic accessors.
    double xs = 0, ys = 0;
    if (!a.is_array_kind()) { auto v = a.get_float(0); if (!v) return fail(v.error()); xs = *v; }
    if (!b.is_array_kind()) { auto v = b.get_float(0); if (!v) return fail(v.error()); ys = *v; }
    for (size_t i = 0; i < len; ++i)
      o[i] = f(a.is_array_kind() ? a.float_at(i) : xs, b.is_array_kind() ? b.float_at(i) : ys);
  }
  return Value::array(std::move(out));
}

template <class F>
Result<Value> combine_bool_from_float(const Value& a, const Value& b, F f) {
  size_t len = std::max(a.len(), b.len());
  if (!a.is_array_kind() && !b.is_array_kind()) {
    auto x = a.get_float(0);
    if (!x) return fail(x.error());
    auto y = b.get_float(0);
    if (!y) return fail(y.error());
    return Value::bool_scalar(f(*x, *y), len);
  }
  check_lengths(a, b);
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

}  // namespace

Result<Value> eval_binary(const ExprNode& n, EvalContext& ctx) {
  auto a = evaluate(n.children[0], ctx);
  if (!a) return a;
  auto b = evaluate(n.children[1], ctx);
  if (!b) return b;
  switch (n.kind) {
    case NodeKind::Arith:
      switch (static_cast<ArithOp>(n.op)) {
        case ArithOp::Add: return combine_float(*a, *b, [](double x, double y) { return x + y; });
        case ArithOp::Sub: return combine_float(*a, *b, [](double x, double y) { return x - y; });
        case ArithOp::Mul: return combine_float(*a, *b, [](double x, double y) { return x * y; });
        case ArithOp::Div: return combine_float(*a, *b, [](double x, double y) { return x / y; });
        case ArithOp::Power:
          return combine_float(*a, *b, [](double x, double y) { return std::pow(x, y); });
        case ArithOp::Greater: return combine_float(*a, *b, nan_max);
        case ArithOp::Less: return combine_float(*a, *b, nan_min);
      }
      break;
    case NodeKind::Compare:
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
  const Value& c = *cv;
  if (n.kind == NodeKind::Not) {
    if (!c.is_array_kind()) return Value::bool_scalar(!c.bool_at(0), c.len());
    std::vector<uint8_t> out(c.len());
    for (size_t i = 0; i < out.size(); ++i) out[i] = !c.bool_at(i);
    return Value::bool_array(std::move(out));
  }
  double (*f)(double) = nullptr;
  switch (n.kind) {
    case NodeKind::Neg: f = [](double x) { return -x; }; break;
    case NodeKind::Abs: f = [](double x) { return std::fabs(x); }; break;
    case NodeKind::Log: f = [](double x) { return std::log(x); }; break;
    case NodeKind::Log1p: f = [](double x) { return std::log1p(x); }; break;
    case NodeKind::Exp: f = [](double x) { return std::exp(x); }; break;
    case NodeKind::Sqrt: f = [](double x) { return std::sqrt(x); }; break;
    case NodeKind::Sign: f = sign_of; break;
    default: panic(fmt::format("bad unary node kind {}", static_cast<int>(n.kind)));
  }
  if (!c.is_array_kind()) return Value::scalar(f(c.float_at(0)), c.len());
  std::vector<double> out(c.len());
  if (c.kind() == Value::Kind::Array) {
    const double* x = c.float_buffer()->data();
    for (size_t i = 0; i < out.size(); ++i) out[i] = f(x[i]);
  } else {
    for (size_t i = 0; i < out.size(); ++i) out[i] = f(c.float_at(i));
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
  const Value &c = *cond, &t = *then_v, &e = *else_v;
  size_t len = c.len();
  // Branches must cover every row of the condition.
  auto covers = [len](const Value& v) { return !v.is_array_kind() || v.len() >= len; };
  if (!covers(t) || !covers(e))
    panic(fmt::format("If branches are shorter than the condition ({} rows)", len));
  if (len > 0 && ((!t.is_array_kind() && t.len() == 0) || (!e.is_array_kind() && e.len() == 0)))
    return fail(FactorError::eval("index 0 out of bounds for scalar of length 0"));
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
