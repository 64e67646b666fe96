/*
 * Splits formulas at every nested cross-section into numbered stages, evaluates one stage level's
 * per-instrument columns, and applies a group cross-section rule date by date. plan_stages fixes
 * each stage's number, level, inputs and column name. evaluate_level relies on these: at a given
 * level it evaluates that level's stage inputs, or at the top level the formulas themselves. It
 * reads stages of lower levels from their columns instead of evaluating them. group_by_date is the
 * by-date step for stages that carry a group rule.
 */
#include "session/staged.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <numeric>


#include "core/interrupt_hook.h"
#include "core/node/eval.h"
#include "core/operator/custom_operator.h"
#include "core/parallel.h"
#include "core/parser/parser.h"
#include "ext/registration.h"
#include "session/by_date.h"
#include "session/root_mode.h"

namespace vorel {

namespace {

bool is_cross_section(const ExprNode& n) {
  return n.kind == NodeKind::CS || n.kind == NodeKind::CSScale;
}

// Only a custom call can carry a group rule; its operator yields null when it has none.
const DateCrossSection* group_rule(const ExprNode& n) {
  return n.kind == NodeKind::CustomCall ? n.custom->op->date_cross_section() : nullptr;
}

// The nodes a formula evaluates: those reachable from its root, or from a root cross-section's
// child (the root itself is applied by date at the end).
std::vector<bool> evaluated_nodes(const CompiledExpr& expr) {
  std::vector<bool> reached(expr.nodes.size(), false);
  const ExprNode& root = expr.nodes.at(expr.root);
  // A root CS or CSScale is not marked, so it never becomes a stage; a root group-rule call is
  // marked, and does become one.
  reached[is_cross_section(root) ? root.children[0] : expr.root] = true;
  // Children come before their parents in the arena.
  for (size_t k = expr.root + 1; k-- > 0;)
    if (reached[k])
      for (NodeIndex c : node_children(expr.nodes[k])) reached[c] = true;
  return reached;
}

}  // namespace

Result<StagedPlan> plan_stages(Session& session, std::span<const std::string> formulas,
                               const std::vector<std::string>* names) {
  // Every formula is compiled, so that any compile error is still reported, but only the first
  // names->size() are planned.
  if (names && names->size() > formulas.size())
    return fail(FactorError::argument("factor_names", fmt::format("{} names given for {} factors",
                                                                  names->size(), formulas.size())));
  StagedPlan plan;
  std::vector<std::shared_ptr<const CompiledExpr>> all;
  for (const std::string& f : formulas) {
    auto c = session.compile_cached(f);
    if (!c) return fail(std::move(c.error()));
    all.push_back(std::move(*c));
  }
  const size_t count = names ? names->size() : formulas.size();
  plan.compiled.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));

  // Repeated texts share one compiled form, hence one set of stages.
  std::map<std::pair<const CompiledExpr*, NodeIndex>, size_t> stage_of;
  // A stage as discovered, before it is numbered; `formula` is the first formula that reached it.
  struct Found {
    size_t formula;
    NodeIndex node;
    int32_t level;
    std::vector<NodeIndex> inputs;
    const DateCrossSection* rule;
  };
  std::vector<Found> found;
  plan.formula_stages.resize(count);
  plan.reads_other_instruments.assign(count, false);
  for (size_t f = 0; f < count; ++f) {
    const CompiledExpr& expr = *plan.compiled[f];
    const std::vector<bool> reached = evaluated_nodes(expr);
    // deepest[k]: the highest level of a stage at or below node k, -1 when none.
    std::vector<int32_t> deepest(expr.nodes.size(), -1);
    std::vector<size_t> own;
    // Ascending k visits children before parents, so each child's `deepest` value is final by the
    // time its parent reads it.
    for (size_t k = 0; k < expr.nodes.size(); ++k) {
      if (!reached[k]) continue;
      const ExprNode& n = expr.nodes[k];
      if (n.kind == NodeKind::ChangeInstrument || n.kind == NodeKind::Mask)
        plan.reads_other_instruments[f] = true;
      int32_t below = -1;
      // A node with no stage below keeps -1. Example: in CSRank(Mean(CSRank($close), 5)) the root
      // CSRank is left to the by-date step, the inner CSRank becomes a level 0 stage, and
      // plan.levels ends at 1.
      for (NodeIndex c : node_children(n)) below = std::max(below, deepest[c]);
      deepest[k] = below;
      // A group cross-section is the same rule at the root as below it: a stage either way.
      const DateCrossSection* rule = group_rule(n);
      if (!is_cross_section(n) && !rule) continue;
      deepest[k] = below + 1;
      // The key is the compiled form's address plus the node, so a repeated text reuses the first
      // formula's stage.
      const auto key = std::make_pair(&expr, static_cast<NodeIndex>(k));
      auto [it, inserted] = stage_of.try_emplace(key, found.size());
      if (inserted) {
        std::vector<NodeIndex> inputs =
            rule ? n.custom->args : std::vector<NodeIndex>{n.children[0]};
        found.push_back({f, static_cast<NodeIndex>(k), below + 1, std::move(inputs), rule});
      }
      own.push_back(it->second);
    }
    plan.formula_stages[f] = std::move(own);
  }
  // Number the stages by level, keeping their order of discovery within a level.
  std::vector<size_t> order(found.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort is stable, so within a level stages keep their discovery order: formula by formula,
  // children first.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return found[a].level < found[b].level; });
  std::vector<size_t> number(found.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const Found& s = found[order[i]];
    number[order[i]] = i;
    // Column names use the final number, so stage numbers and names both rise with level.
    plan.stages.push_back(
        {s.formula, s.node, s.level, fmt::format("__vorel_stage_{}", i), s.inputs, s.rule});
    plan.levels = std::max(plan.levels, s.level + 1);
  }
  for (auto& own : plan.formula_stages) {
    // Stage indices are renumbered from discovery order; sorting them ascending also sorts them by
    // level.
    for (size_t& s : own) s = number[s];
    std::sort(own.begin(), own.end());
  }
  return plan;
}

// A loop cut short by cancellation throws; the call ends with the cancelled error.
Result<LevelColumns> evaluate_level(const Session& session, const StagedPlan& plan,
                                    int32_t level) try {
  // A level equal to plan.levels is valid: it is the final pass over the formulas themselves.
  if (level < 0 || level > plan.levels)
    return fail(FactorError::argument(
        "level", fmt::format("level {} outside the plan's 0 to {}", level, plan.levels)));
  // What to evaluate: (formula, node) per column.
  std::vector<std::pair<size_t, NodeIndex>> targets;
  if (level < plan.levels) {
    // There is one target per input, in input_column order, so a stage with two arguments yields
    // adjacent columns for k = 0 and k = 1.
    for (const PlanStage& s : plan.stages)
      if (s.level == level)
        for (NodeIndex input : s.inputs) targets.emplace_back(s.formula, input);
  } else {
    for (size_t f = 0; f < plan.compiled.size(); ++f) {
      const CompiledExpr& expr = *plan.compiled[f];
      const ExprNode& root = expr.nodes[expr.root];
      // As in a plain compute, a root cross-section contributes only its input here.
      targets.emplace_back(f, is_cross_section(root) ? root.children[0] : expr.root);
    }
  }
  // Per formula: the field each already computed stage is read from.
  std::vector<std::vector<std::string>> staged(plan.compiled.size());
  for (size_t f = 0; f < plan.compiled.size(); ++f) {
    staged[f].resize(plan.compiled[f]->nodes.size());
    // Only stages below this level get a name; a named node is read from that column rather than
    // evaluated.
    for (size_t s : plan.formula_stages[f])
      if (plan.stages[s].level < level) staged[f][plan.stages[s].node] = plan.stages[s].column;
  }

  const size_t total = session.total_rows();
  const auto& instruments = session.instruments();
  const auto& offsets = session.offsets();
  LevelColumns out;
  out.columns.resize(targets.size());
  // Each column spans all session rows, and an instrument writes only its own slice, so concurrent
  // instruments never write the same memory.
  for (DoubleColumn& column : out.columns) column.resize(total);
  // The flag is atomic because instruments set it concurrently; relaxed order suffices because it
  // is read only after the loop has joined.
  std::vector<std::atomic<bool>> failed(targets.size());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  interrupt_hook(InterruptPhase::Staged);
  parallel_for_each_index(instruments.size(), [&](size_t i) {
    // Clearing on entry and exit keeps anything cached for one instrument from carrying over to
    // the next on the same thread.
    ext::clear_thread_caches();
    const FactorData& data = *instruments[i].data;
    const size_t begin = offsets[i], rows = offsets[i + 1] - begin;
    for (size_t t = 0; t < targets.size(); ++t) {
      const auto [f, node] = targets[t];
      const std::span<double> column(out.columns[t].data() + begin, rows);
      auto written = evaluate_node_staged(*plan.compiled[f], node, data, &session.workspace(),
                                          staged[f], column);
      if (!written) {
        // A failure fills only this instrument's slice with NaN, but it flags the whole column.
        std::fill(column.begin(), column.end(), nan);
        failed[t].store(true, std::memory_order_relaxed);
      }
    }
    ext::clear_thread_caches();
  });
  // The check runs after the loop as well as in the catch below, so a cancelled call returns no
  // partial columns.
  if (cancellation_requested()) return fail(FactorError::eval("computation cancelled"));
  for (const auto& f : failed) out.failed.push_back(f.load());
  return out;
} catch (const LoopCancelled&) {
  return fail(FactorError::eval("computation cancelled"));
}

DoubleColumn group_by_date(std::span<const int64_t> dt, std::span<const int64_t> instrument,
                           std::span<const int64_t> seq,
                           std::span<const std::span<const double>> inputs,
                           const DateCrossSection& rule) {
  const size_t n = dt.size();
  // In `order`, each date's rows lie together, with an instrument's rows adjacent in seq order;
  // starts[g] to starts[g + 1] is date g's stretch.
  const DateRuns runs = rows_by_date(dt, instrument, seq);
  const std::vector<size_t>& order = runs.order;
  const std::vector<size_t>& starts = runs.starts;
  const size_t k = inputs.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  DoubleColumn out(n);
  // Dates are independent, and each writes only its own rows of `out`.
  parallel_for_each_index(starts.size() - 1, [&](size_t g) {
    const size_t b = starts[g], e = starts[g + 1];
    // The date's contributions: each instrument's last row, instruments in order.
    std::vector<std::vector<double>> values(k);
    std::vector<uint32_t> slot(e - b);  // per sorted row: its instrument's contribution
    for (size_t i = b; i < e; ++i) {
      // Every row of an instrument gets the slot its last row will fill, since the count grows
      // only at that last row. Example: sorted rows A1, A2, B1 get slots 0, 0, 1, and the
      // contributions are A2 and B1.
      slot[i - b] = static_cast<uint32_t>(values[0].size());
      if (i + 1 == e || instrument[order[i + 1]] != instrument[order[i]])
        for (size_t a = 0; a < k; ++a) values[a].push_back(inputs[a][order[i]]);
    }
    // m is the number of instruments on the date; values[0] sets it, so the rule needs at least
    // one input.
    const size_t m = values[0].size();
    std::vector<std::span<const double>> spans(values.begin(), values.end());
    // The result starts as NaN, so positions the rule leaves unwritten read as missing.
    std::vector<double> result(m, nan);
    rule.apply(spans, result);
    std::vector<std::vector<double>> again;
    std::vector<double> again_result;
    for (size_t i = b; i < e; ++i) {
      const size_t row = order[i];
      const uint32_t at = slot[i - b];
      if (i + 1 == e || instrument[order[i + 1]] != instrument[row]) {
        out[row] = result[at];
        continue;
      }
      // An earlier row at a repeated timestamp: the date again with this row in its place.
      again.assign(values.begin(), values.end());
      for (size_t a = 0; a < k; ++a) again[a][at] = inputs[a][row];
      std::vector<std::span<const double>> again_spans(again.begin(), again.end());
      again_result.assign(m, nan);
      rule.apply(again_spans, again_result);
      out[row] = again_result[at];
    }
  }, 16);
  return out;
}

}  // namespace vorel
