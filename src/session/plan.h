// A compiled plan: a list of formulas compiled once, against the process-wide registry and one
// alias table, and shared by every computation that takes the plan (plain, chunked, staged,
// the IC analysis) so that none of them compiles again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/expr.h"
#include "core/parser/compiler.h"
#include "session/session.h"
#include "session/shared_graph.h"

namespace vorel {

class CompiledPlan {
 public:
  // Compiles each formula; a formula that does not compile keeps its error (see `compiled`).
  CompiledPlan(std::vector<std::string> formulas, std::optional<AliasTable> aliases);

  const std::vector<std::string>& formulas() const { return formulas_; }
  // Per formula: its compiled form or the error a compute call would raise for it.
  const std::vector<Result<std::shared_ptr<const CompiledExpr>>>& compiled() const {
    return compiled_;
  }
  // The first formula that does not compile, or null.
  const FactorError* first_error() const;

  // A session configuration that reads the plan's compiled formulas instead of compiling, and
  // evaluates them over the merged graph.
  SessionConfig session_config() const;
  // The formulas merged, equal sub-expressions once; null when a formula does not compile.
  const std::shared_ptr<const SharedGraph>& graph() const { return graph_; }

 private:
  std::vector<std::string> formulas_;
  std::optional<AliasTable> aliases_;
  std::shared_ptr<CompileCache> cache_;
  std::vector<Result<std::shared_ptr<const CompiledExpr>>> compiled_;
  std::shared_ptr<const SharedGraph> graph_;
};

}  // namespace vorel
