// Formulas whose outermost operator is a group cross-section, completed by date after every
// instrument as the root cross-sections are: each instrument's first argument is put in the
// formula's column as it is evaluated, its other arguments kept (group keys that never change
// as their one value), and the rule is applied to them laid out by date, the results written
// into the formula's column. Layouts the date matrix does not take (repeated timestamps, sparse
// panels) are evaluated as any other formula.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/column.h"
#include "core/date_index.h"
#include "core/error.h"
#include "core/expr.h"
#include "core/value.h"
#include "session/session.h"

namespace vorel {

class CrossSectionCaches;
struct CustomCallSpec;
struct EvalContext;

class GroupRoots {
 public:
  // merged_nodes[k]: formula k's node in `graph` (null: formulas evaluated on their own);
  // `index`: the dates of the instruments, in the workspace's numbering.
  GroupRoots(std::span<const std::shared_ptr<const CompiledExpr>> compiled,
             const SharedGraph* graph, std::span<const NodeIndex> merged_nodes, size_t count,
             const std::function<const DateIndex&()>& index);

  // The call at formula k's root, or null when formula k is evaluated as usual.
  const CustomCallSpec* call(size_t k) const { return calls_[k]; }

  // Instrument i's arguments of formula k. `merged`: the plan's context for the instrument,
  // else null; `out`: the instrument's rows of the formula's column.
  Result<void> evaluate_arguments(size_t k, size_t i, EvalContext* merged,
                                  const CompiledExpr& expr, const FactorData& data,
                                  const Workspace* workspace, bool single_precision,
                                  CrossSectionCaches* cs_caches, std::span<double> out);

  // The rules applied by date to every group root's columns (order[i]: instrument i's number in
  // the index). A formula whose arguments failed for some instrument fails for all of them, as
  // the cross-section inside a formula does.
  void complete(std::span<const size_t> offsets, std::span<const uint32_t> order,
                std::vector<DoubleColumn>& columns,
                std::vector<FormulaFailures>& failures);

 private:
  const DateIndex* index_ = nullptr;  // taken only when some formula is a group root
  std::vector<const CustomCallSpec*> calls_;
  // Per formula, argument after the first and instrument: the argument's value at every row.
  std::vector<std::vector<std::vector<FloatBuffer>>> args_;
  // Per formula over numbered groups and instrument: whether its keys are all one value, and
  // that value.
  std::vector<std::vector<uint8_t>> one_key_;
  std::vector<std::vector<double>> first_key_;
};

}  // namespace vorel
