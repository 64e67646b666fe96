// The staged plan's private entries, for the package's chunked and cluster modes: the plan of a
// list of formulas, the evaluation of one of its levels over a table, and a cross-section applied
// date by date to given columns with the rules of the root or of a nested node.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "core/node/cross_section.h"
#include "core/operator/registry.h"
#include "core/parallel.h"
#include "python/args.h"
#include "python/entries.h"
#include "python/entry_point.h"
#include "python/errors.h"
#include "python/utils_bridge.h"
#include "session/root_mode.h"
#include "session/by_date.h"
#include "session/staged.h"

namespace vorel::python {

namespace {

// The position of each name is the `op` code of a `NodeKind::CS` node: `cross_section_name` reads
// a name from it, and `cross_section_by_date_body` turns a name back into its index, so the two
// directions agree only while this order stays fixed.
constexpr const char* kCsNames[] = {"CSRank",   "CSMean",   "CSStd",   "CSSkew",
                                    "CSKurt",   "CSMedian", "CSZscore"};

// Expects a `CSScale` or `CS` node. Any other kind is read as `CS`, and its `op` is used as an
// index into `kCsNames`.
const char* cross_section_name(const ExprNode& n) {
  return n.kind == NodeKind::CSScale ? "CSScale" : kCsNames[n.op];
}

// A stage's operator as the catalogue spells it (a group cross-section's call holds its lookup
// key only).
std::string stage_op_name(const ExprNode& n) {
  // Fixed cross-sections are named from their node. A custom call keeps only the registry's lookup
  // key, so the catalogue is searched for the entry whose name maps to that key.
  if (n.kind != NodeKind::CustomCall) return cross_section_name(n);
  for (const OperatorInfo& info : shared_registry(true).catalogue())
    if (operator_lookup_key(info.name) == n.custom->name) return info.name;
  // No catalogue name maps to the key, so the key itself is reported.
  return n.custom->name;
}

// The rule of a group cross-section over `arguments` inputs, made by its factory as the
// compiler makes it. Null with an empty message when `op` names no cross-section; null with
// the factory's reason when the inputs do not suit it (too few value columns, say).
std::unique_ptr<CustomOperator> group_operator(const std::string& op, size_t arguments,
                                               std::string& why) {
  // A missing factory or zero inputs gives null and leaves `why` as the caller passed it, which is
  // empty at the one call here, so the caller reports an unknown operator.
  const OperatorFactory factory = shared_registry(true).lookup_factory(operator_lookup_key(op));
  if (!factory || arguments == 0) return nullptr;
  // Input k is described as argument position k reading expression slot k, so the factory sees the
  // inputs in the order the batch columns were collected.
  std::vector<OperatorArg> descriptors(arguments);
  for (size_t k = 0; k < arguments; ++k) {
    descriptors[k].position = static_cast<uint32_t>(k);
    descriptors[k].expr_slot = static_cast<uint32_t>(k);
  }
  auto made = factory(op, descriptors);
  // The factory refused this count. It is tried again with every larger count up to 16. Only if
  // one of those counts gives a date cross-section is the first refusal's message kept. Example:
  // an operator needing two value columns, called with one, fails at one and succeeds at two, so
  // `why` carries the first message. A name that never yields one leaves `why` empty.
  if (!made) {
    // Only a cross-section's factory is worth quoting: it is made again with enough inputs.
    constexpr size_t kMostInputs = 16;
    std::vector<OperatorArg> more(kMostInputs);
    for (size_t k = 0; k < more.size(); ++k) {
      more[k].position = static_cast<uint32_t>(k);
      more[k].expr_slot = static_cast<uint32_t>(k);
    }
    for (size_t n = arguments + 1; n <= more.size(); ++n) {
      auto other = factory(op, std::span(more).first(n));
      if (other && *other && (*other)->date_cross_section()) {
        why = made.error().message;
        break;
      }
    }
    return nullptr;
  }
  // An operator that builds but has no date cross-section counts as unknown: null with `why` still
  // empty.
  if (!*made || !(*made)->date_cross_section()) return nullptr;
  return std::move(*made);
}

// The arguments shared by the planning and evaluation entries. `names` stays empty when
// `factor_names` is None, and `config.aliases` stays empty when `aliases` is None.
struct StagedArgs {
  std::vector<std::string> factors;
  std::optional<std::vector<std::string>> names;
  SessionConfig config;
};

// Each optional is emplaced before its list is read, so a present but empty list still differs
// from None. Returns false with the Python error already set by the converter.
bool read_staged_args(PyObject* factors, PyObject* names, PyObject* aliases, StagedArgs& out) {
  if (!to_string_list(factors, "factors", out.factors)) return false;
  if (names != nullptr && names != Py_None) {
    out.names.emplace();
    if (!to_string_list(names, "factor_names", *out.names)) return false;
  }
  if (aliases != nullptr && aliases != Py_None) {
    out.config.aliases.emplace();
    if (!to_string_pairs(aliases, "aliases", *out.config.aliases)) return false;
  }
  return true;
}

// The session is built over an empty `Workspace`, so the plan here comes from the formulas and
// aliases alone.
PyObject* plan_stages_body(Bound bound) {
  StagedArgs a;
  if (!read_staged_args(bound[0], bound[1], bound[2], a)) return nullptr;
  Session session(Workspace{}, std::move(a.config));
  return staged_plan_dict(session, a.factors, a.names);
}

// Bound order is table, factors, level, factor_names, aliases. That is why the shared arguments
// are read from slots 1, 3 and 4.
PyObject* evaluate_stage_body(Bound bound) {
  StagedArgs a;
  if (!read_staged_args(bound[1], bound[3], bound[4], a)) return nullptr;
  uint64_t level = 0;
  if (!to_u64(bound[2], "level", level)) return nullptr;

  // The interpreter lock is kept during the evaluation here (`release_gil` false).
  return evaluate_stage(bound[0], a.factors, a.names, level, std::move(a.config), false);
}

// An omitted `target` or `nested` arrives as null and keeps its default of 1.0 or false.
PyObject* cross_section_by_date_body(Bound bound) {
  std::string op;
  if (!to_string(bound[1], "op", op)) return nullptr;
  double target = 1.0;
  if (bound[2] != nullptr && !to_double(bound[2], "target", target)) return nullptr;
  bool nested = false;
  if (bound[3] != nullptr && !to_bool(bound[3], "nested", nested)) return nullptr;
  auto batch = import_record_batch(bound[0]);
  if (!batch) return nullptr;
  // All four columns must exist by name. Any that cannot be read as Int64 or Float64 returns null
  // with the error set.
  auto at = find_columns(*batch, {"dt", "instrument", "seq", "value"});
  if (!at) return nullptr;
  auto dt = int64_column(*batch, (*at)[0]);
  if (!dt) return nullptr;
  auto instrument = int64_column(*batch, (*at)[1]);
  if (!instrument) return nullptr;
  auto seq = int64_column(*batch, (*at)[2]);
  if (!seq) return nullptr;
  auto value = float64_column(*batch, (*at)[3]);
  if (!value) return nullptr;

  // For the fixed cross-sections a single node carries the rule. Its op is the name's position:
  // "CSStd" gives 2.
  ExprNode node;
  if (op == "CSScale") {
    node.kind = NodeKind::CSScale;
    node.number = target;
  } else if (const auto* it = std::find(std::begin(kCsNames), std::end(kCsNames), op);
             it != std::end(kCsNames)) {
    node.kind = NodeKind::CS;
    node.op = static_cast<uint8_t>(it - std::begin(kCsNames));
  } else {
    // A group cross-section: its further arguments in value_1, value_2, ...
    std::vector<decltype(value)> arguments;
    arguments.push_back(std::move(value));
    // Extra arguments are read in order until the first missing index. With `value_1` and
    // `value_3` but no `value_2`, only `value` and `value_1` are passed.
    for (size_t k = 1;; ++k) {
      const auto index = batch->schema().find(fmt::format("value_{}", k));
      if (!index) break;
      auto column = float64_column(*batch, *index);
      if (!column) return nullptr;
      arguments.push_back(std::move(column));
    }
    std::string why;
    const auto made = group_operator(op, arguments.size(), why);
    // A non-empty reason means the name is a cross-section that rejected this number of columns.
    // An empty reason means the name is unknown.
    if (!made && !why.empty())
      return raise(PyExc_ValueError,
                   fmt::format("cross-section operator '{}' {}: its arguments are the batch's "
                               "columns value, value_1, ...",
                               op, why));
    if (!made)
      return raise(PyExc_ValueError, fmt::format("unknown cross-section operator '{}'", op));
    // The spans are made inside the lock-free section. The columns they view are owned by
    // `arguments`, which outlives it.
    DoubleColumn result = without_gil([&] {
      std::vector<std::span<const double>> inputs;
      for (const auto& column : arguments) inputs.emplace_back(column->values);
      return group_by_date(*dt, *instrument, *seq, inputs, *made->date_cross_section());
    });
    return export_float64(std::move(result));
  }

  // `nested` picks the rules of a cross-section inside a formula rather than those of a root.
  DoubleColumn result = without_gil([&] {
    return cross_section_by_date(*dt, *instrument, *seq, value->values, node, nested);
  });
  return export_float64(std::move(result));
}

}  // namespace

// Returns a new dict, or null with a Python error set. A planning failure is raised as a factor
// error.
PyObject* staged_plan_dict(Session& session, const std::vector<std::string>& factors,
                           const std::optional<std::vector<std::string>>& names) {
  auto plan = plan_stages(session, factors, names ? &*names : nullptr);
  if (!plan) return raise_factor_error(plan.error());

  PyRef stages = PyRef::steal(PyList_New(0));
  if (!stages) return nullptr;
  for (const PlanStage& s : plan->stages) {
    // Each stage points at one node of one compiled formula. Its op and target are read from that
    // node.
    const ExprNode& n = plan->compiled[s.formula]->nodes[s.node];
    // Per input: the field it reads as group keys (a text column is coded per table, so the
    // drivers code it over the whole panel themselves), or None.
    PyRef key_fields = PyRef::steal(PyList_New(0));
    if (!key_fields) return nullptr;
    for (NodeIndex input : s.inputs) {
      const ExprNode& in = plan->compiled[s.formula]->nodes[input];
      // Only a field node with its `boolean` flag set names a key field. Every other input gets
      // None, so the list has one entry per input.
      PyRef key = in.kind == NodeKind::Field && in.boolean
                      ? PyRef::steal(PyUnicode_FromStringAndSize(
                            in.text.data(), static_cast<Py_ssize_t>(in.text.size())))
                      : PyRef::borrow(Py_None);
      if (!key || PyList_Append(key_fields.get(), key.get()) < 0) return nullptr;
    }
    // `target` is the node's number only for `CSScale` and 1.0 otherwise. `inputs` is a count,
    // while `key_fields` lists them.
    PyRef item = PyRef::steal(Py_BuildValue(
        "{s:s,s:n,s:I,s:i,s:s,s:d,s:n,s:O}", "column", s.column.c_str(), "formula",
        static_cast<Py_ssize_t>(s.formula), "node", static_cast<unsigned>(s.node), "level",
        static_cast<int>(s.level), "op", stage_op_name(n).c_str(), "target",
        n.kind == NodeKind::CSScale ? n.number : 1.0, "inputs",
        static_cast<Py_ssize_t>(s.inputs.size()), "key_fields", key_fields.get()));
    if (!item || PyList_Append(stages.get(), item.get()) < 0) return nullptr;
  }
  PyRef outputs = PyRef::steal(PyList_New(0));
  PyRef others = PyRef::steal(PyList_New(0));
  if (!outputs || !others) return nullptr;
  // One output entry per compiled formula, in formula order. The entry's `stages` are the indices
  // into the `stages` list that `formula_stages` assigns to it.
  for (size_t f = 0; f < plan->compiled.size(); ++f) {
    const CompiledExpr& expr = *plan->compiled[f];
    const ExprNode& root = expr.nodes[expr.root];
    const RootMode mode = root_mode(expr);
    PyRef own = PyRef::steal(PyList_New(0));
    if (!own) return nullptr;
    for (size_t s : plan->formula_stages[f]) {
      PyRef index = PyRef::steal(PyLong_FromSize_t(s));
      if (!index || PyList_Append(own.get(), index.get()) < 0) return nullptr;
    }
    const std::string& name = names ? (*names)[f] : factors[f];
    // `root_op` is None when the root mode says the formula ends in no cross-section. Otherwise it
    // is the root node's name, with the target taken from the mode.
    PyRef root_op = mode.kind == RootMode::None
                        ? PyRef::borrow(Py_None)
                        : PyRef::steal(PyUnicode_FromString(cross_section_name(root)));
    if (!root_op) return nullptr;
    PyRef item = PyRef::steal(Py_BuildValue(
        "{s:s#,s:n,s:O,s:d,s:O}", "name", name.data(), static_cast<Py_ssize_t>(name.size()),
        "formula", static_cast<Py_ssize_t>(f), "root_op", root_op.get(), "target", mode.target,
        "stages", own.get()));
    if (!item || PyList_Append(outputs.get(), item.get()) < 0) return nullptr;
    // Formulas whose plan reads other instruments are listed by index, so callers can tell them
    // apart without scanning outputs.
    if (plan->reads_other_instruments[f]) {
      PyRef index = PyRef::steal(PyLong_FromSize_t(f));
      if (!index || PyList_Append(others.get(), index.get()) < 0) return nullptr;
    }
  }
  return Py_BuildValue("{s:i,s:O,s:O,s:O}", "levels", static_cast<int>(plan->levels), "stages",
                       stages.get(), "outputs", outputs.get(), "reads_other_instruments",
                       others.get());
}

// Returns a 2-tuple (table, failed flags), or null with an error set. `failed` is filled only when
// the computation succeeds.
PyObject* evaluate_stage(PyObject* table_object, const std::vector<std::string>& factors,
                         const std::optional<std::vector<std::string>>& names, uint64_t level,
                         SessionConfig config, bool release_gil) {
  std::vector<bool> failed;
  PyRef table = PyRef::steal(compute_on_table(
      table_object, std::move(config), [&](Session& session) -> Result<ResultBatch> {
        auto plan = plan_stages(session, factors, names ? &*names : nullptr);
        if (!plan) return fail(std::move(plan.error()));
        // The final level equals `levels` and is allowed; only larger values are refused. With
        // `levels` 2, levels 0, 1 and 2 are accepted and 3 fails.
        if (level > static_cast<uint64_t>(plan->levels))
          return fail(FactorError::argument(
              "level", fmt::format("level {} is past the plan's last, {}", level, plan->levels)));
        auto columns = evaluate_level(session, *plan, static_cast<int32_t>(level));
        if (!columns) return fail(std::move(columns.error()));
        // Rows follow the session's instrument order. Dates, symbol keys and symbols are taken
        // from the session that read the table.
        ResultBatch batch;
        batch.dt = session.dt_buffer();
        batch.symbol_keys = std::make_shared<const BulkVector<int32_t>>(session.symbol_keys());
        for (const auto& inst : session.instruments()) batch.symbols.push_back(inst.symbol);
        // Below the final level, the names are the input columns of this level's stages, stage by
        // stage in plan order and then input by input. At the final level there is one name per
        // formula, the given name or else the formula text.
        if (static_cast<int32_t>(level) < plan->levels) {
          for (const PlanStage& s : plan->stages)
            if (s.level == static_cast<int32_t>(level))
              for (size_t k = 0; k < s.inputs.size(); ++k) batch.names.push_back(s.input_column(k));
        } else {
          for (size_t f = 0; f < plan->compiled.size(); ++f)
            batch.names.push_back(names ? (*names)[f] : factors[f]);
        }
        // The columns are taken as `evaluate_level` returned them, and their failure flags are
        // kept for the tuple.
        batch.columns = std::move(columns->columns);
        failed = std::move(columns->failed);
        return batch;
      }, release_gil));
  if (!table) return nullptr;
  PyRef flags = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(failed.size())));
  if (!flags) return nullptr;
  // `PyList_SET_ITEM` takes over the reference `PyBool_FromLong` returns, which fills the slots of
  // a list created at this exact length.
  for (size_t i = 0; i < failed.size(); ++i)
    PyList_SET_ITEM(flags.get(), static_cast<Py_ssize_t>(i), PyBool_FromLong(failed[i]));
  // `PyTuple_Pack` adds its own references. The `PyRef` holders drop theirs on return.
  return PyTuple_Pack(2, table.get(), flags.get());
}

// The parameter order here fixes the `Bound` indices the body reads. Defaults are given as Python
// source text.
const EntryPoint kPlanStages{
    "_plan_stages",
    {{"factors"}, {"factor_names", "None"}, {"aliases", "None"}},
    "The staged plan of a list of formulas: every cross-section nested inside a formula becomes\n"
    "a stage column (its input computed per instrument by _evaluate_stage_arrow, then the\n"
    "cross-section applied by date with the nested rules by _cross_section_by_date), as does a\n"
    "group cross-section wherever it stands. Returns a\n"
    "dict: levels, stages (column, formula, node, level, op, target, inputs: the number of its\n"
    "input columns, key_fields: per input the field read as group keys or None), outputs (name,\n"
    "formula, root_op or None, target, stages) and reads_other_instruments (formula indices).",
    plan_stages_body};

// Its parameters are table, factors, level, factor_names and aliases, which is the layout
// `evaluate_stage_body` indexes.
const EntryPoint kEvaluateStageArrow{
    "_evaluate_stage_arrow",
    {{"table"}, {"factors"}, {"level"}, {"factor_names", "None"}, {"aliases", "None"}},
    "One level of the staged plan over a table holding every earlier stage column: for a level\n"
    "below the plan's `levels`, the inputs of its stages (named by their columns); at `levels`,\n"
    "the formulas themselves, a root cross-section's input in its place, without filling.\n"
    "Returns (table, failed): rows in the table's instrument order, and per column whether the\n"
    "evaluation failed for some instrument.",
    evaluate_stage_body};

// `target` and `nested` are optional. When omitted, the body sees null and applies 1.0 and false
// itself.
const EntryPoint kCrossSectionByDate{
    "_cross_section_by_date",
    {{"batch"}, {"op"}, {"target", "1.0"}, {"nested", "False"}},
    "Applies the cross-section `op` (CSRank, CSMean, CSStd, CSSkew, CSKurt, CSMedian, CSZscore\n"
    "or CSScale with `target`) date by date to the `value` column of a record batch with Int64\n"
    "columns `dt`, `instrument` and `seq`: within a date, rows are taken in (instrument, seq)\n"
    "order; with `nested`, the rules of a cross-section inside a formula. A group cross-section\n"
    "(CSNeutralize, CSGroupMean, CSGroupRank, CSGroupZScore, CSResidual) reads its further\n"
    "arguments from `value_1`, `value_2`, ... and has one rule wherever it stands. Returns a\n"
    "Float64 pyarrow.Array in the batch's row order.",
    cross_section_by_date_body};

}  // namespace vorel::python
