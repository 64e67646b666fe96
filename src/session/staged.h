// A list of formulas split into stages, so that a panel can be computed a part at a time (in
// instrument chunks, or partition by partition on a cluster). Every cross-section nested inside a
// formula becomes a column of its own: its input is computed per instrument, the cross-section is
// applied date by date over the whole panel with the nested rules (cs::apply_nested), and the
// formula then reads the column like a field. A formula's outermost cross-section stays last, as
// in a plain compute.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/column.h"
#include "core/error.h"
#include "core/expr.h"
#include "core/operator/custom_operator.h"
#include "session/session.h"

namespace vorel {

struct PlanStage {
  size_t formula = 0;  // the first formula whose compiled form holds the node
  NodeIndex node = 0;  // its CS / CSScale node, or a group cross-section's call
  int32_t level = 0;   // 0 when its input holds no other stage; else one more than the deepest
  std::string column;  // the field later levels read it from
  std::vector<NodeIndex> inputs;  // the nodes its by-date step reads, one column each
  const DateCrossSection* rule = nullptr;  // a group cross-section's rule; none for CS / CSScale

  // The column each input is computed into: the stage's own name for the first.
  std::string input_column(size_t k) const {
    return k == 0 ? column : column + "_" + std::to_string(k);
  }
};

struct StagedPlan {
  std::vector<std::shared_ptr<const CompiledExpr>> compiled;  // the named formulas
  std::vector<PlanStage> stages;                               // by level
  int32_t levels = 0;
  // Per formula: the stages it reads. One failing for any instrument fails the formula for every
  // instrument, as a nested cross-section does.
  std::vector<std::vector<size_t>> formula_stages;
  // Per formula: whether it reads other instruments (ChangeInstrument, Mask).
  std::vector<bool> reads_other_instruments;
};

// Compiles every formula (the first failure is the error, as in Session::compute) and plans the
// first `names->size()` of them (all without names).
Result<StagedPlan> plan_stages(Session& session, std::span<const std::string> formulas,
                               const std::vector<std::string>* names);

struct LevelColumns {
  std::vector<DoubleColumn> columns;  // in the session's row layout
  std::vector<bool> failed;           // per column: the evaluation failed for some instrument
};

// level < plan.levels: the inputs of that level's stages, reading earlier stages from their
// columns. level == plan.levels: every planned formula, a root cross-section's input in its place.
// Failed evaluations leave NaN, as in Session::compute.
Result<LevelColumns> evaluate_level(const Session& session, const StagedPlan& plan, int32_t level);

// A group cross-section's rule over the rows of whole dates, as one call applies it: within a
// date, instruments in `instrument` order each contribute their last row (in `seq` order), and
// an earlier row at a repeated timestamp takes its instrument's place for its own result.
// inputs[k][row]: argument k of the row. Returns one value per row, in row order.
DoubleColumn group_by_date(std::span<const int64_t> dt, std::span<const int64_t> instrument,
                           std::span<const int64_t> seq,
                           std::span<const std::span<const double>> inputs,
                           const DateCrossSection& rule);

}  // namespace vorel
