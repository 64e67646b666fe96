// `_inspect_formulas`: what compiling each formula tells without any data, for the package's
// checks and the command line's `check`.
#include "python/args.h"
#include "python/entries.h"
#include "python/entry_point.h"
#include "python/errors.h"
#include "python/interruptible.h"
#include "core/operator/custom_operator.h"
#include "core/parser/compiler.h"
#include "core/parser/parser.h"
#include "ext/declare.h"
#include "session/session.h"

namespace vorel::python {

namespace {

// Takes a possibly empty PyRef, since a failed build leaves a Python error set, so building a
// value and storing it chain into one test; the result is false in either failure case.
bool set(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// A numeric literal argument's value (a negated literal counts), else empty.
std::optional<double> literal(const NodeArena& nodes, NodeIndex i) {
  const ExprNode& n = nodes[i];
  if (n.kind == NodeKind::Number) return n.number;
  // The argument "-3" arrives as Neg over Number 3 and yields -3. A field reference or any other
  // expression yields empty.
  if (n.kind == NodeKind::Neg && n.child_count == 1 && nodes[n.child(0)].kind == NodeKind::Number)
    return -nodes[n.child(0)].number;
  return std::nullopt;
}

// The first extension operator call of the formula that is sure to fail or to be misread.
std::optional<std::string> first_call_problem(const CompiledExpr& expr) {
  // One vector is reused and cleared for each call. Nodes are scanned in arena order and the first
  // problem reported is returned.
  std::vector<std::optional<double>> literals;
  for (const ExprNode& n : expr.nodes) {
    if (n.kind != NodeKind::CustomCall || !n.custom) continue;
    literals.clear();
    for (NodeIndex a : n.custom->args) literals.push_back(literal(expr.nodes, a));
    if (auto problem = ext::call_problem(n.custom->name, literals)) return problem;
  }
  return std::nullopt;
}

}  // namespace

PyObject* formula_info(const Result<std::shared_ptr<const CompiledExpr>>& c) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // A formula that fails to compile gets a dict holding only "error", with its display text.
  if (!c) {
    if (!set(dict.get(), "error", utf8_text(c.error().display()))) return nullptr;
    return dict.release();
  }
  const CompiledExpr& expr = **c;
  PyRef fields = PyRef::steal(PyList_New(0));
  if (!fields) return nullptr;
  for (const std::string& name : expr.required_fields) {
    PyRef item = utf8_text(name);
    if (!item || PyList_Append(fields.get(), item.get()) < 0) return nullptr;
  }
  bool resample = false;
  // True if any node of the formula is a TResample.
  for (const ExprNode& n : expr.nodes) resample |= n.kind == NodeKind::TResample;
  const std::optional<std::string> problem = first_call_problem(expr);
  if (!set(dict.get(), "call_problem",
           problem ? utf8_text(*problem) : PyRef::borrow(Py_None)))
    return nullptr;
  // Fields read only as group keys are collected through the same field-use scan used for intake
  // and listed separately from required_fields.
  FieldUses uses;
  add_field_uses(expr, uses);
  PyRef group_fields = PyRef::steal(PyList_New(0));
  if (!group_fields) return nullptr;
  for (const std::string& name : keys_only(uses)) {
    PyRef item = utf8_text(name);
    if (!item || PyList_Append(group_fields.get(), item.get()) < 0) return nullptr;
  }
  // "error" is None only on this path, where every other key is also present.
  if (!set(dict.get(), "error", PyRef::borrow(Py_None)) ||
      !set(dict.get(), "required_fields", std::move(fields)) ||
      !set(dict.get(), "lookback", PyRef::steal(PyLong_FromLong(expr.lookback))) ||
      !set(dict.get(), "lookahead", PyRef::steal(PyLong_FromLong(expr.lookahead))) ||
      !set(dict.get(), "resample", PyRef::borrow(resample ? Py_True : Py_False)) ||
      !set(dict.get(), "group_fields", std::move(group_fields)))
    return nullptr;
  return dict.release();
}

namespace {

PyObject* inspect_formulas_body(Bound bound) {
  std::vector<std::string> factors;
  if (!to_string_list(bound[0], "factors", factors)) return nullptr;
  std::optional<AliasTable> aliases;
  if (!to_optional_string_pairs(bound[1], "aliases", aliases)) return nullptr;

  // Compiled off this thread, on the workers' large stack, as a compute call compiles.
  std::vector<Result<std::shared_ptr<const CompiledExpr>>> compiled;
  // Each formula compiles independently, so a failing one does not stop the rest; its failure
  // appears as its own "error" entry.
  const bool finished = run_interruptible([&](CallerQueue&) {
    const OperatorRegistry& registry = shared_registry(true);
    compiled.reserve(factors.size());
    for (const std::string& f : factors)
      compiled.push_back(compile_expression(f, registry, aliases ? &*aliases : nullptr));
  });
  // False means the compilation was interrupted or no thread could start, and a Python exception
  // is already set.
  if (!finished) return nullptr;

  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  // The output holds one dict per formula, in the order the factors were given.
  for (const auto& c : compiled) {
    PyRef dict = PyRef::steal(formula_info(c));
    if (!dict || PyList_Append(list.get(), dict.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

const EntryPoint kInspectFormulas{
    "_inspect_formulas",
    {{"factors"}, {"aliases", "None"}},
    "Compiles each formula as a compute call would and returns one dict per formula:\n"
    "\"error\" (None, or the text the compute call would raise), and when it compiles\n"
    "\"required_fields\" (as written, sorted), \"lookback\" and \"lookahead\" (rows before and\n"
    "after the current one that its value depends on), \"resample\" (whether it uses\n"
    "TResample, which writes each bucket's aggregate on the bucket's first row),\n"
    "\"call_problem\" (None, or what is wrong with an extension operator's call that the\n"
    "compute call would only meet while evaluating: a wrong number of arguments, bounds out\n"
    "of order) and \"group_fields\" (fields read only as group keys, which may be text\n"
    "columns; sorted).",
    inspect_formulas_body};

}  // namespace vorel::python
