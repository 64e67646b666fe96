// The formulas of a compiled plan merged into one graph: structurally equal sub-expressions,
// within a formula or across formulas, become one node, so that a computation of the plan
// evaluates each of them once per instrument (and a nested cross-section once per call).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/expr.h"

namespace vorel {

struct SharedGraph {
  // Every formula's nodes, children before parents, equal nodes once.
  std::shared_ptr<const CompiledExpr> merged;
  // Per formula: its compiled form (as the compile cache shares it) and its root in `merged`.
  std::vector<const CompiledExpr*> sources;
  std::vector<NodeIndex> roots;
  // Per merged node: how many formulas read it.
  std::vector<uint32_t> readers;
  // Per formula: the merged nodes it evaluates per instrument (ascending); a root cross-section
  // is applied by date afterwards, so only its input's nodes count.
  std::vector<std::vector<NodeIndex>> evaluated;
  // Per merged node: 1 where its only reader, another numeric element-wise step, computes it
  // inline (see EvalContext::inline_steps).
  std::vector<uint8_t> inline_steps;

  // The formula of `expr` (by identity), or -1 when the graph does not hold it.
  int64_t formula_of(const CompiledExpr* expr) const;
};

std::shared_ptr<const SharedGraph> build_shared_graph(
    std::span<const std::shared_ptr<const CompiledExpr>> formulas);

// A readable account of the graph: one line per node in evaluation order (its index, how many
// formulas read it, what it computes), then each formula's root.
std::string describe_shared_graph(const SharedGraph& graph,
                                  std::span<const std::string> names);

}  // namespace vorel
