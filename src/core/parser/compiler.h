// Formula text to a shared CompiledExpr, and the per-session compile cache.
#pragma once

#include <array>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "core/expr.h"
#include "core/parser/alias.h"

namespace vorel {

class OperatorRegistry;

// Expands alias templates (when a table is given), tokenizes, parses and resolves `formula`,
// then fills in its required fields and its (lookback, lookahead) history requirement.
Result<std::shared_ptr<const CompiledExpr>> compile_expression(
    std::string_view formula, const OperatorRegistry& registry,
    const AliasTable* aliases = nullptr);

// Formula text (exact bytes) to its compiled form, shared by every user of the same text.
// Safe to use from several threads; errors are not cached.
class CompileCache {
 public:
  Result<std::shared_ptr<const CompiledExpr>> compile_cached(
      const std::string& formula, const OperatorRegistry& registry,
      const AliasTable* aliases = nullptr);
  size_t size() const;

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const CompiledExpr>> entries;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace vorel
