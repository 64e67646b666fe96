#include "core/parser/compiler.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "core/operator/builtins.h"
#include "core/operator/custom_operator.h"
#include "core/operator/registry.h"
#include "core/parser/parser.h"
#include "core/parser/tokenizer.h"

namespace vorel {

namespace {

int32_t saturate(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

LookPair max_pair(LookPair a, LookPair b) {
  return {std::max(a.first, b.first), std::max(a.second, b.second)};
}

// Rows a window of w reaches back beyond the current one; w = 0 (expanding) counts as 1.
int64_t window_reach(int32_t w) { return static_cast<int64_t>(std::max(w, 1)) - 1; }

// Children always precede their parents, so one pass in index order computes every node's pair
// without recursion (the graph can be as deep as the nesting limit allows).
LookPair history_requirement(const NodeArena& nodes, NodeIndex root) {
  std::vector<LookPair> pairs(nodes.size(), LookPair{0, 0});
  for (size_t k = 0; k <= root && k < nodes.size(); ++k) {
    const ExprNode& n = nodes[k];
    auto child = [&](int i) { return pairs[n.children[i]]; };
    LookPair p{0, 0};
    switch (lookback_rule(n)) {
      case Lookback::Children:
        for (int i = 0; i < n.child_count; ++i) p = max_pair(p, child(i));
        break;
      case Lookback::Shift: {
        LookPair c = child(0);
        int64_t period = n.window;
        p = period > 0 ? LookPair{saturate(c.first + period), c.second}
                       : LookPair{c.first, saturate(c.second - period)};
        break;
      }
      case Lookback::Window: {
        for (int i = 0; i < n.child_count; ++i) p = max_pair(p, child(i));
        p.first = saturate(p.first + window_reach(n.window));
        break;
      }
      case Lookback::EmaSpan: {
        p = child(0);
        if (n.number >= 1.0) {
          // The span's integer part; spans beyond 32 bits saturate like windows do.
          int64_t whole = n.number >= 2147483648.0 ? INT64_C(2147483648)
                                                   : static_cast<int64_t>(n.number);
          p.first = saturate(p.first + whole - 1);
        }
        break;
      }
      case Lookback::Operator: {
        std::vector<LookPair> args;
        args.reserve(n.custom->args.size());
        for (NodeIndex a : n.custom->args) args.push_back(pairs[a]);
        p = n.custom->op->lookback(args);
        break;
      }
    }
    pairs[k] = p;
  }
  return root < nodes.size() ? pairs[root] : LookPair{0, 0};
}

std::vector<std::string> required_fields(const NodeArena& nodes) {
  std::set<std::string> fields;
  for (const ExprNode& n : nodes) {
    if (n.kind == NodeKind::Field) fields.insert(n.text);
    else if (n.kind == NodeKind::CustomCall) n.custom->op->required_fields(fields);
  }
  return {fields.begin(), fields.end()};
}

}  // namespace

Result<std::shared_ptr<const CompiledExpr>> compile_expression(std::string_view formula,
                                                               const OperatorRegistry& registry,
                                                               const AliasTable* aliases) {
  AliasExpansion expanded;
  if (aliases) {
    auto text = expand_aliases_traced(formula, *aliases);
    if (!text) return std::unexpected(std::move(text.error()));
    expanded = std::move(*text);
  }
  // Errors in an expanded formula point at what the user wrote, not at the expansion.
  auto located = [&](FactorError e) {
    if (aliases && e.kind == ErrorKind::Parse)
      e.position = expanded.formula_position(formula, e.position);
    return std::unexpected(std::move(e));
  };
  auto tokens = tokenize(aliases ? std::string_view(expanded.text) : formula);
  if (!tokens) return located(std::move(tokens.error()));
  auto expr = std::make_shared<CompiledExpr>();
  expr->formula = std::string(formula);
  auto root = parse(*tokens, expr->nodes, &registry);
  if (!root) return located(std::move(root.error()));
  expr->root = *root;
  expr->required_fields = required_fields(expr->nodes);
  auto [lookback, lookahead] = history_requirement(expr->nodes, expr->root);
  expr->lookback = lookback;
  expr->lookahead = lookahead;
  return std::shared_ptr<const CompiledExpr>(std::move(expr));
}

Result<std::shared_ptr<const CompiledExpr>> CompileCache::compile_cached(
    const std::string& formula, const OperatorRegistry& registry, const AliasTable* aliases) {
  Shard& shard = shards_[std::hash<std::string>{}(formula) % kShards];
  {
    std::shared_lock lock(shard.mutex);
    if (auto it = shard.entries.find(formula); it != shard.entries.end()) return it->second;
  }
  // Compile without holding a lock; a concurrent compile of the same text may win the race,
  // in which case the later insert replaces it (both results are equivalent).
  auto compiled = compile_expression(formula, registry, aliases);
  if (!compiled) return compiled;
  std::unique_lock lock(shard.mutex);
  shard.entries.insert_or_assign(formula, *compiled);
  return compiled;
}

size_t CompileCache::size() const {
  size_t total = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    total += shard.entries.size();
  }
  return total;
}

}  // namespace vorel
