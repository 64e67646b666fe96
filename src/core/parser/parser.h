// Tokens to nodes: recursive descent over the formula grammar. Calls go to the resolver.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/expr.h"
#include "core/parser/tokenizer.h"

namespace vorel {

class OperatorRegistry;

// Both parsing and evaluation recurse once per nesting level, so formulas deeper than this are
// refused: it bounds the parser's recursion and the depth of the node graph (a leaf is level 1).
inline constexpr uint32_t kMaxNestingDepth = 1000;

// Parses a token list (ending in End) into `arena`, appending every node it creates, and
// returns the root. `registry` may be null: extension calls then fail as unknown operators.
Result<NodeIndex> parse(std::span<const Token> tokens, NodeArena& arena,
                        const OperatorRegistry* registry);

// The node's children in the graph, whatever its kind (CustomCall keeps them in its payload).
std::span<const NodeIndex> node_children(const ExprNode& node);

}  // namespace vorel
