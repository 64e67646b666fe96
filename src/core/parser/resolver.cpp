/*
 * Turns a parsed call, meaning its name and its already-parsed arguments, into plan nodes in the
 * shared arena. resolve_call looks the name up among the built-ins first and then in the optional
 * extension registry. A Resolver then checks the argument count and what each argument must be (an
 * expression, a string literal or a numeric constant) and appends the node that the operator's
 * form calls for. Numeric arguments are read only from literal nodes, so windows, spans and
 * quantiles are fixed at parse time. Errors are reported at the call name's position, with numbers
 * formatted by format_message_number.
 */
#include "core/parser/resolver.h"

#include <cmath>
#include <fmt/format.h>
#include <memory>
#include <unordered_map>

#include "core/frequency.h"
#include "core/operator/builtins.h"
#include "core/operator/custom_operator.h"
#include "core/operator/registry.h"
#include "core/unicode.h"

namespace vorel {

std::string format_message_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // fmt's default output is the shortest text that reads back exactly, but it may use an exponent,
  // which the rest of the function expands.
  std::string s = fmt::format("{}", value);
  size_t e = s.find('e');
  if (e == std::string::npos) return s;
  // std::stoi accepts the sign that fmt writes, as in "+20" or "-05".
  int exponent = std::stoi(s.substr(e + 1));
  std::string mantissa = s.substr(0, e);
  // The sign is set aside so that it is not counted as an integer digit.
  bool negative = mantissa.front() == '-';
  if (negative) mantissa.erase(0, 1);
  size_t dot = mantissa.find('.');
  long int_len = static_cast<long>(dot == std::string::npos ? mantissa.size() : dot);
  std::string digits = mantissa;
  if (dot != std::string::npos) digits.erase(dot, 1);
  // point is where the decimal point falls within digits. For 1e-05: mantissa "1", int_len 1,
  // point 1 - 5 = -4, giving "0." plus four zeros plus "1". For 1.5e+20: digits "15" and point 21
  // give "15" followed by 19 zeros. For 1.2345e+02: point 3 splits "12345" into "123.45".
  long point = int_len + exponent;
  long n = static_cast<long>(digits.size());
  std::string out;
  if (point <= 0) out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  else if (point >= n) out = digits + std::string(static_cast<size_t>(point - n), '0');
  else out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  return negative ? "-" + out : out;
}

namespace {

// Matches an already trimmed, lower-cased name exactly; synonyms such as avg and mean, or med and
// median, share one code.
std::optional<uint8_t> aggregation_code(std::string_view func) {
  static const std::unordered_map<std::string_view, uint8_t> table = {
      {"sum", 0}, {"avg", 1}, {"mean", 1}, {"min", 2}, {"max", 3}, {"first", 4}, {"last", 5},
      {"count", 6}, {"var", 7}, {"std", 8}, {"med", 9}, {"median", 9}, {"prod", 10},
  };
  auto it = table.find(func);
  return it == table.end() ? std::nullopt : std::optional(it->second);
}

// Rounds to the nearest integer (half away from zero), saturating to 32 bits.
int32_t saturate_to_int32(double rounded) {
  // Bounds the value before the cast, which is undefined for doubles outside the int32 range; for
  // example, 1e20 becomes INT32_MAX.
  if (rounded >= 2147483647.0) return INT32_MAX;
  if (rounded <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(rounded);
}

// Each Resolver serves one call: it owns that call's argument list and reports every error at
// pos_. Each argument is either the NodeIndex of a parsed expression or the raw text of a string
// literal.
class Resolver {
 public:
  Resolver(std::string name, uint32_t pos, std::vector<CallArg> args, NodeArena& arena)
      : name_(std::move(name)), pos_(pos), args_(std::move(args)), arena_(arena) {}

  Result<NodeIndex> builtin(const BuiltinOperator& b) {
    // Window-kind rows take their op code from window_op; the other rows carry it directly.
    const uint8_t op = b.kind == NodeKind::Window ? window_op(b) : b.op;
    switch (b.form) {
      // Each form is handled through fixed, so the argument count is checked before any args_[i]
      // is read; the index helpers do no bounds checks of their own.
      case Form::Binary: return fixed(2, [&]() -> Result<NodeIndex> {
          auto lhs = expr(0);
          if (!lhs) return lhs;
          auto rhs = expr(1);
          if (!rhs) return rhs;
          return append(node(b.kind, op, {*lhs, *rhs}));
        });
      case Form::Unary: return fixed(1, [&]() -> Result<NodeIndex> {
          auto x = expr(0);
          if (!x) return x;
          return append(node(b.kind, 0, {*x}));
        });
      case Form::If: return fixed(3, [&]() -> Result<NodeIndex> {
          auto c = expr(0);
          if (!c) return c;
          auto t = expr(1);
          if (!t) return t;
          auto e = expr(2);
          if (!e) return e;
          return append(node(b.kind, 0, {*c, *t, *e}));
        });
      // The shift count only has to be a whole number, so, unlike the window forms, a negative
      // count such as Shift(x, -1) is accepted.
      case Form::Shift: return fixed(2, [&]() -> Result<NodeIndex> {
          auto x = expr(0);
          if (!x) return x;
          auto n = integer(1);
          if (!n) return std::unexpected(std::move(n.error()));
          return append(windowed(b, *x, *n));
        });
      case Form::Windowed: return fixed(2, [&]() -> Result<NodeIndex> {
          auto x = expr(0);
          if (!x) return x;
          auto w = window(1);
          if (!w) return std::unexpected(std::move(w.error()));
          // Window 0 passes, as does any window at or above the row's least_window; with a
          // least_window of 2, a window of 1 is refused.
          if (*w >= 1 && *w < b.least_window)
            return fail(FactorError::argument(
                name_, fmt::format("{} window must be 0 or >= {}", b.name, b.least_window)));
          return append(windowed(b, *x, *w));
        });
      case Form::Quantile: return fixed(3, [&]() -> Result<NodeIndex> {
          auto x = expr(0);
          if (!x) return x;
          auto w = window(1);
          if (!w) return std::unexpected(std::move(w.error()));
          auto q = numeric(2);
          if (!q) return std::unexpected(std::move(q.error()));
          // The range test is negated so that a NaN q, which fails both comparisons, is also
          // refused.
          if (!(*q >= 0.0 && *q <= 1.0))
            return error(fmt::format("{} requires q in [0, 1], got {}", name_,
                                     format_message_number(*q)));
          ExprNode n = windowed(b, *x, *w);
          // The quantile is stored in the node's number field, next to its window.
          n.number = *q;
          return append(std::move(n));
        });
      case Form::Ema: return fixed(2, [&]() -> Result<NodeIndex> {
          auto x = expr(0);
          if (!x) return x;
          auto s = numeric(1);
          if (!s) return std::unexpected(std::move(s.error()));
          // Span 0 is allowed; per the message, it means an expanding average.
          if (!std::isfinite(*s) || *s < 0.0)
            return error(fmt::format("{} requires a finite non-negative span n (0 = expanding), got {}",
                                     name_, format_message_number(*s)));
          return append(ema(*x, *s));
        });
      case Form::Pair: return fixed(3, [&]() -> Result<NodeIndex> {
          auto x = expr(0);
          if (!x) return x;
          auto y = expr(1);
          if (!y) return y;
          auto w = window(2);
          if (!w) return std::unexpected(std::move(w.error()));
          ExprNode n = node(b.kind, op, {*x, *y});
          n.window = *w;
          return append(std::move(n));
        });
      case Form::CrossSection: return fixed(1, [&]() -> Result<NodeIndex> {
          auto x = expr(0);
          if (!x) return x;
          return append(node(b.kind, op, {*x}));
        });
      // The count is checked by hand rather than through fixed because the target is optional; it
      // defaults to 1.0 and is not range-checked.
      case Form::CsScale: {
        if (args_.size() != 1 && args_.size() != 2)
          return error(fmt::format("CSScale expects 1 or 2 args, got {}", args_.size()));
        auto x = expr(0);
        if (!x) return x;
        double target = 1.0;
        if (args_.size() == 2) {
          auto t = numeric(1);
          if (!t) return std::unexpected(std::move(t.error()));
          target = *t;
        }
        ExprNode n = node(b.kind, 0, {*x});
        n.number = target;
        return append(std::move(n));
      }
      case Form::Feature: return fixed(1, [&]() -> Result<NodeIndex> {
          // Builds a Field node from a string argument, the same kind of node that $name produces.
          auto s = string(0);
          if (!s) return std::unexpected(std::move(s.error()));
          ExprNode n;
          n.kind = NodeKind::Field;
          n.text = std::move(*s);
          return append(std::move(n));
        });
      case Form::Rolling: return fixed(3, [&] { return rolling(); });
      // resolve_call never sends an Uncallable row here; breaking out leads to the panic below.
      case Form::Uncallable: break;
      case Form::TResample: return fixed(3, [&] { return resample(); });
      case Form::ChangeInstrument: return fixed(2, [&]() -> Result<NodeIndex> {
          // ChangeInstrument takes its symbol first, while Mask takes it second; both keep the
          // symbol in the node's text.
          auto symbol = string(0);
          if (!symbol) return std::unexpected(std::move(symbol.error()));
          auto x = expr(1);
          if (!x) return x;
          ExprNode n = node(b.kind, 0, {*x});
          n.text = std::move(*symbol);
          return append(std::move(n));
        });
      case Form::Mask: return fixed(2, [&]() -> Result<NodeIndex> {
          auto x = expr(0);
          if (!x) return x;
          auto symbol = string(1);
          if (!symbol) return std::unexpected(std::move(symbol.error()));
          ExprNode n = node(b.kind, 0, {*x});
          n.text = std::move(*symbol);
          return append(std::move(n));
        });
    }
    // Reached only for an Uncallable row, or for a form that this switch does not list.
    panic("unhandled built-in form");
  }

  // Describes each argument to the extension's factory. An expression argument (kind 0) gets a
  // slot among the node's children, plus its literal number or Bool value if it has one; a string
  // argument (kind 1) keeps only its text and position. For f($a, 'x', -2), the descriptors are
  // position 0 slot 0, position 1 string x, and position 2 slot 1 number -2, and the children are
  // the $a node and the Neg node.
  Result<NodeIndex> custom(OperatorFactory factory) {
    std::vector<OperatorArg> descriptors;
    descriptors.reserve(args_.size());
    std::vector<NodeIndex> children;
    for (size_t i = 0; i < args_.size(); ++i) {
      OperatorArg a;
      a.position = static_cast<uint32_t>(i);
      if (const auto* idx = std::get_if<NodeIndex>(&args_[i])) {
        a.kind = 0;
        a.expr_slot = static_cast<uint32_t>(children.size());
        a.number = literal_number(*idx);
        if (arena_[*idx].kind == NodeKind::Bool) a.boolean = arena_[*idx].boolean;
        children.push_back(*idx);
      } else {
        a.kind = 1;
        a.string = std::get<std::string>(args_[i]);
      }
      descriptors.push_back(std::move(a));
    }
    auto made = factory(name_, descriptors);
    if (!made)
      return error(fmt::format("custom operator '{}' creation failed: {}", name_,
                               made.error().display()));
    // A factory that reports success but yields no operator is not turned into a formula error; it
    // panics.
    if (!*made) panic(fmt::format("factory of '{}' returned no operator", name_));
    // A field named as group keys gets a node of its own that may also read a text column; the
    // field read elsewhere in the formula stays a number.
    for (size_t slot = 0; slot < children.size(); ++slot) {
      if (!(*made)->reads_group_keys(slot) || arena_[children[slot]].kind != NodeKind::Field)
        continue;
      // The copy keeps the field's name, has boolean set, and is appended as a new node while the
      // original stays unchanged; a field passed in two such slots gets two copies.
      ExprNode keys = arena_[children[slot]];
      keys.boolean = true;
      auto at = append(std::move(keys));
      if (!at) return at;
      children[slot] = *at;
    }
    auto payload = std::make_shared<CustomCallSpec>();
    payload->name = name_;
    payload->args = std::move(children);
    // Only string arguments are listed here, as (position, text) pairs; expression arguments reach
    // the operator through args, in slot order.
    for (const OperatorArg& a : descriptors)
      if (a.string) payload->strings.emplace_back(a.position, *a.string);
    payload->op = std::move(*made);
    ExprNode n;
    n.kind = NodeKind::CustomCall;
    n.custom = std::move(payload);
    return append(std::move(n));
  }

 private:
  std::unexpected<FactorError> error(std::string message) const {
    return fail(FactorError::parse(pos_, std::move(message)));
  }

  template <class Body>
  Result<NodeIndex> fixed(size_t arity, Body body) {
    if (args_.size() != arity)
      return error(fmt::format("{} expects {} arguments, got {}", name_, arity, args_.size()));
    return body();
  }

  static ExprNode node(NodeKind kind, uint8_t op, std::initializer_list<NodeIndex> children) {
    ExprNode n;
    n.kind = kind;
    n.op = op;
    n.child_count = static_cast<uint8_t>(children.size());
    std::copy(children.begin(), children.end(), n.children);
    return n;
  }
  static ExprNode windowed(const BuiltinOperator& row, NodeIndex child, int32_t window) {
    ExprNode n = node(NodeKind::Window, window_op(row), {child});
    n.window = window;
    return n;
  }
  static ExprNode ema(NodeIndex child, double span) {
    ExprNode n = node(NodeKind::Window, window_op(*find_builtin("ema")), {child});
    n.number = span;
    return n;
  }

  // Does not record graph depths; the parser's call() does that for every node appended during
  // resolution.
  Result<NodeIndex> append(ExprNode n) {
    arena_.push_back(std::move(n));
    return static_cast<NodeIndex>(arena_.size() - 1);
  }

  // The value of a literal argument node: a Number, or a Neg of a Number (sign flipped).
  std::optional<double> literal_number(NodeIndex idx) const {
    const ExprNode& n = arena_[idx];
    if (n.kind == NodeKind::Number) return n.number;
    // Only one level of negation is recognized. -(2) counts because brackets build no node, and +2
    // counts because unary plus builds none, but --2 and 1 + 1 are not literals.
    if (n.kind == NodeKind::Neg && arena_[n.children[0]].kind == NodeKind::Number)
      return -arena_[n.children[0]].number;
    return std::nullopt;
  }

  Result<NodeIndex> expr(size_t i) const {
    if (const auto* idx = std::get_if<NodeIndex>(&args_[i])) return *idx;
    return error(fmt::format("argument {} of {} must be an expression", i, name_));
  }

  Result<std::string> string(size_t i) const {
    if (const auto* s = std::get_if<std::string>(&args_[i])) return *s;
    return error(fmt::format("argument {} of {} must be a string literal", i, name_));
  }

  Result<double> numeric(size_t i) const {
    auto idx = expr(i);
    if (!idx) return std::unexpected(std::move(idx.error()));
    if (auto v = literal_number(*idx)) return *v;
    return error(fmt::format("argument {} of {} must be a numeric constant", i, name_));
  }

  // A finite value within 1e-12 of an integer, rounded half away from zero and saturated.
  Result<int32_t> whole_number(double v) const {
    if (!std::isfinite(v)) return error("window must be a finite number");
    double rounded = std::round(v);
    // The 1e-12 tolerance lets 5.0000000000001 pass as 5 but rejects 2.5, so a value exactly
    // halfway never reaches the rounding.
    if (std::fabs(v - rounded) > 1e-12)
      return error(fmt::format("expected an integer window, got {}", format_message_number(v)));
    return saturate_to_int32(rounded);
  }

  Result<int32_t> integer(size_t i) const {
    auto v = numeric(i);
    if (!v) return std::unexpected(std::move(v.error()));
    return whole_number(*v);
  }

  Result<int32_t> non_negative(int32_t w) const {
    if (w < 0) return error(fmt::format("{} requires window >= 0, got {}", name_, w));
    return w;
  }

  Result<int32_t> window(size_t i) const {
    auto w = integer(i);
    if (!w) return w;
    return non_negative(*w);
  }

  // The window value chooses the node. 0 gives the named function with window 0. A value strictly
  // between 0 and 1 gives an EMA with that value as its span, whatever the function name. Any
  // other value must be a non-negative whole number, paired with a known function. So Rolling(x,
  // 0.5, 'anything') is accepted, Rolling(x, 1.5, ...) fails as a non-integer, and Rolling(x, -3,
  // ...) fails as a negative window.
  Result<NodeIndex> rolling() {
    auto x = expr(0);
    if (!x) return x;
    auto w = numeric(1);
    if (!w) return std::unexpected(std::move(w.error()));
    auto func_text = string(2);
    if (!func_text) return std::unexpected(std::move(func_text.error()));
    // Trimmed and lower-cased, so surrounding spaces and letter case do not affect the match.
    std::string func = unicode::to_lower(unicode::trim_white_space(*func_text));
    const BuiltinOperator* kind = find_rolling_function(func);
    if (*w == 0.0) {
      if (!kind) return error(fmt::format("Rolling(..., 0, '{}') is not supported", func));
      return append(windowed(*kind, *x, 0));
    }
    if (*w > 0.0 && *w < 1.0) return append(ema(*x, *w));
    auto whole = whole_number(*w);
    if (!whole) return std::unexpected(std::move(whole.error()));
    // A negative window would ask the kernels for a window that cannot exist: refuse it here,
    // with the message the direct calls give.
    if (auto checked = non_negative(*whole); !checked)
      return std::unexpected(std::move(checked.error()));
    if (!kind)
      return error(fmt::format("Rolling(..., {}, '{}') is not supported", *whole, func));
    return append(windowed(*kind, *x, *whole));
  }

  Result<NodeIndex> resample() {
    auto x = expr(0);
    if (!x) return x;
    auto freq_text = string(1);
    if (!freq_text) return std::unexpected(std::move(freq_text.error()));
    auto func_text = string(2);
    if (!func_text) return std::unexpected(std::move(func_text.error()));
    auto frequency = parse_frequency(*freq_text);
    if (!frequency)
      return error(fmt::format("TResample frequency parse error: {}", frequency.error().display()));
    // The error below shows the function text as written, not the normalized form.
    auto code = aggregation_code(unicode::to_lower(unicode::trim_white_space(*func_text)));
    if (!code)
      return error(fmt::format("TResample unknown aggregation function '{}'", *func_text));
    auto payload = std::make_shared<ResampleSpec>();
    payload->frequency = *frequency;
    // The child is kept both in the payload and as the node's single graph child.
    payload->child = *x;
    payload->aggregation = *code;
    ExprNode n = node(NodeKind::TResample, 0, {*x});
    n.resample = std::move(payload);
    return append(std::move(n));
  }

  std::string name_;  // lower-cased lookup name, as shown in messages
  // Position of the call name; every error from this Resolver is reported there.
  uint32_t pos_;
  std::vector<CallArg> args_;
  NodeArena& arena_;
};

}  // namespace

Result<NodeIndex> resolve_call(std::string_view name, uint32_t name_pos, std::vector<CallArg> args,
                               NodeArena& arena, const OperatorRegistry* registry) {
  std::string key = operator_lookup_key(name);
  Resolver resolver(key, name_pos, std::move(args), arena);
  // Built-ins are matched on the normalized key, so they shadow any extension with the same name;
  // Uncallable rows fall through to the registry.
  if (const BuiltinOperator* row = find_builtin(key); row && row->form != Form::Uncallable)
    return resolver.builtin(*row);
  if (registry) {
    // The registry is queried with the name as written, not the normalized key.
    if (OperatorFactory factory = registry->lookup_factory(name)) return resolver.custom(factory);
  }
  return fail(FactorError::unknown_operator(std::string(name)));
}

}  // namespace vorel
