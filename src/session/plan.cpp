/*
 * Compiles each formula once through a cache the plan owns, keeping each result or error in
 * formula order, and merges them into one shared graph only when all compile; session_config hands
 * on the aliases, cache and graph so sessions reuse them.
 */
#include "session/plan.h"

namespace vorel {

CompiledPlan::CompiledPlan(std::vector<std::string> formulas, std::optional<AliasTable> aliases)
    : formulas_(std::move(formulas)),
      aliases_(std::move(aliases)),
      cache_(std::make_shared<CompileCache>()) {
  const OperatorRegistry& registry = shared_registry(true);
  const AliasTable* table = aliases_ ? &*aliases_ : nullptr;
  compiled_.reserve(formulas_.size());
  for (const std::string& f : formulas_)
    compiled_.push_back(cache_->compile_cached(f, registry, table));
  // A single failing formula leaves graph_ null, so no merged graph is built from a partial list.
  if (first_error() != nullptr) return;
  std::vector<std::shared_ptr<const CompiledExpr>> all;
  for (const auto& c : compiled_) all.push_back(*c);
  graph_ = build_shared_graph(all);
}

const FactorError* CompiledPlan::first_error() const {
  // The earliest failure in formula order wins.
  for (const auto& c : compiled_)
    if (!c) return &c.error();
  return nullptr;
}

SessionConfig CompiledPlan::session_config() const {
  SessionConfig config;
  config.aliases = aliases_;
  config.compiled = cache_;
  config.graph = graph_;
  return config;
}

}  // namespace vorel
