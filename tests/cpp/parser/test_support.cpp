/*
 * Helpers for the expression-language tests, in two parts. render walks a parsed node arena from
 * the root down and prints each node as a nested call. render_formula runs tokenize, parse and
 * render in turn and passes the first error through unchanged. The second part pushes three test
 * custom operators onto the process-wide registration list once and builds a registry that
 * contains them. echo_factory copies each call it receives into a file-level record that
 * last_echo_call returns, so a test reads that record after the parse that reached TestEcho and
 * before the next one overwrites it.
 */
#include "test_support.h"

#include <fmt/format.h>

#include "core/frequency.h"
#include "core/operator/builtins.h"
#include "core/parser/parser.h"
#include "core/parser/resolver.h"
#include "core/parser/tokenizer.h"

namespace vorel {
// gtest finds this overload by argument-dependent lookup because it sits in the same namespace as
// FactorError. It prints the kind as its integer value, followed by the display text.
void PrintTo(const FactorError& e, std::ostream* os) {
  *os << "{kind " << static_cast<int>(e.kind) << ", " << e.display() << "}";
}
}  // namespace vorel

namespace vorel::test {

namespace {

// Arith, Compare and Logic nodes index fixed name tables by n.op, so for example an Arith node
// with op 2 prints "Mul". Their op values must stay within 7, 6 and 2 entries respectively. CS
// nodes print their op number after "CS". Every other kind falls back to node_kind_name.
std::string kind_name(const ExprNode& n) {
  static const char* arith[] = {"Add", "Sub", "Mul", "Div", "Power", "Greater", "Less"};
  static const char* compare[] = {"Gt", "Ge", "Lt", "Le", "Eq", "Ne"};
  static const char* logic[] = {"And", "Or"};
  switch (n.kind) {
    case NodeKind::Arith: return arith[n.op];
    case NodeKind::Compare: return compare[n.op];
    case NodeKind::Logic: return logic[n.op];
    case NodeKind::CS: return fmt::format("CS{}", n.op);
    case NodeKind::CustomCall: return "Custom:" + n.custom->name;
    default: return node_kind_name(n);
  }
}

// The nodes that carry a window (or a shift): every Window node but EMA, whose span is a number.
bool has_window(const ExprNode& n) {
  return n.kind == NodeKind::Window && lookback_rule(n) != Lookback::EmaSpan;
}

}  // namespace

// Numbers, booleans and fields print bare, with a '$' before field names. Every other node prints
// as its name, then the bracketed text for ChangeInstrument and Mask, then its children
// comma-separated with no spaces, then any ';' extras. For example, Mean over $x with window 5
// becomes "Mean($x;5)".
std::string render(const NodeArena& arena, NodeIndex root) {
  const ExprNode& n = arena.at(root);
  switch (n.kind) {
    case NodeKind::Number: return format_message_number(n.number);
    case NodeKind::Bool: return n.boolean ? "true" : "false";
    case NodeKind::Field: return "$" + n.text;
    default: break;
  }
  std::string out = kind_name(n);
  if (n.kind == NodeKind::ChangeInstrument || n.kind == NodeKind::Mask) out += "[" + n.text + "]";
  out += "(";
  std::string sep;
  for (NodeIndex c : node_children(n)) {
    out += sep + render(arena, c);
    sep = ",";
  }
  if (has_window(n)) out += fmt::format(";{}", n.window);
  // Quantile nodes print their number after the window. EMA nodes print it in place of a window,
  // because has_window leaves EMA out, which gives "EMA($x;0.5)". CSScale nodes also append their
  // number.
  const bool numbered =
      n.kind == NodeKind::Window && (std::string_view(window_row(n).name) == "Quantile" ||
                                     lookback_rule(n) == Lookback::EmaSpan);
  if (numbered || n.kind == NodeKind::CSScale)
    out += ";" + format_message_number(n.number);
  // A resample prints as step, then 'u' and the unit's integer value, then 'a' and the anchor,
  // then ';' and the aggregation name.
  if (n.kind == NodeKind::TResample) {
    const Frequency& f = n.resample->frequency;
    out += fmt::format(";{}u{}a{};{}", f.step, static_cast<int>(f.unit), f.anchor,
                       n.resample->aggregation);
  }
  return out + ")";
}

// The arena is local to this call, so node indices are valid only here. That is why the root is
// rendered before returning rather than handed back.
Result<std::string> render_formula(const std::string& formula, const OperatorRegistry* registry) {
  auto tokens = tokenize(formula);
  if (!tokens) return std::unexpected(tokens.error());
  NodeArena arena;
  auto root = parse(*tokens, arena, registry);
  if (!root) return std::unexpected(root.error());
  return render(arena, *root);
}

namespace {

// Holds copies of the name and arguments from the most recent TestEcho factory call. It stays
// default-constructed until the first such call.
EchoCall g_last_echo;

// compute always returns an evaluation error, so operators built on this class can be parsed and
// resolved but never evaluated.
class NoCompute : public CustomOperator {
 public:
  Result<Value> compute(const OperatorContext&, std::span<const Value>) const override {
    return fail(FactorError::eval("not evaluated in these tests"));
  }
};

// Reports its one field through required_fields, so field-collection code sees the name that was
// given in the formula.
class FieldReader : public NoCompute {
 public:
  explicit FieldReader(std::string field) : field_(std::move(field)) {}
  void required_fields(std::set<std::string>& fields) const override { fields.insert(field_); }

 private:
  std::string field_;
};

Result<std::unique_ptr<CustomOperator>> echo_factory(std::string_view name,
                                                     std::span<const OperatorArg> args) {
  // The name and arguments are copied because the string_view and span only borrow the caller's
  // storage.
  g_last_echo = {std::string(name), {args.begin(), args.end()}};
  return std::unique_ptr<CustomOperator>(std::make_unique<NoCompute>());
}

Result<std::unique_ptr<CustomOperator>> fail_factory(std::string_view name,
                                                     std::span<const OperatorArg>) {
  return fail(FactorError::argument(std::string(name), "bad"));
}

// The first string argument wins. A call without any string argument fails with an argument error.
Result<std::unique_ptr<CustomOperator>> field_factory(std::string_view,
                                                      std::span<const OperatorArg> args) {
  for (const OperatorArg& a : args)
    if (a.string) return std::unique_ptr<CustomOperator>(std::make_unique<FieldReader>(*a.string));
  return fail(FactorError::argument("testfield", "needs a field name"));
}

// TestEcho and TestFail are registered with type "ts", and TestField with type "cs".
constexpr OperatorRegistration kEcho{"TestEcho", echo_factory, "ts", "transform", "TestEcho(...)"};
constexpr OperatorRegistration kFail{"TestFail", fail_factory, "ts", "transform", "TestFail(...)"};
constexpr OperatorRegistration kField{"TestField", field_factory, "cs", "transform",
                                      "TestField('name')"};

}  // namespace

// The function-local static runs its initializer once, so calling this repeatedly does not push
// the same registrations again, which would list each name twice.
void ensure_test_operators() {
  static const bool done = [] {
    push_registration(&kEcho);
    push_registration(&kFail);
    push_registration(&kField);
    return true;
  }();
  (void)done;
}

const EchoCall& last_echo_call() { return g_last_echo; }

// The registry is built on the first call, after the test operators are pushed, so the build sees
// them. Later calls return the same object.
const OperatorRegistry& test_registry() {
  static const OperatorRegistry registry = [] {
    ensure_test_operators();
    return OperatorRegistry::build(true);
  }();
  return registry;
}

}  // namespace vorel::test
