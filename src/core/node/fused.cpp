// Chains of numeric element-wise steps computed in one pass over blocks of rows: each step
// writes a block that stays in cache for the next, and only the chain's top writes a column.
// Every row goes through the same row functions, in the same order, as node by node.
#include <algorithm>
#include <optional>
#include <vector>

#include "core/node/elementwise.h"
#include "core/node/node_ops.h"

namespace vorel::node {

namespace {

bool is_numeric_step(NodeKind kind) {
  return kind == NodeKind::Arith || unary_function(kind) != nullptr;
}

// A step's operand: a value evaluated outside the chain, or an earlier step's block.
struct Operand {
  bool is_step;
  uint32_t index;
};

struct Step {
  const ExprNode* node;
  Operand a, b;  // b unused by unary steps
};

struct Chain {
  std::vector<Step> steps;  // operands before their readers; the last is the top
  std::vector<Value> leaves;
};

bool is_inline(NodeIndex k, const EvalContext& ctx) {
  return k < ctx.inline_steps.size() && ctx.inline_steps[k] != 0 && ctx.memo.find(k) == nullptr;
}

// Appends the steps of node k (the top, or an inline step) after its operands' steps. Operands
// outside the chain are evaluated as met, children in order: the order, and so the first
// failure, of node-by-node evaluation.
Result<Operand> append(NodeIndex k, EvalContext& ctx, Chain& chain, bool top) {
  if (!top && !is_inline(k, ctx)) {
    auto v = evaluate(k, ctx);
    if (!v) return fail(std::move(v.error()));
    chain.leaves.push_back(std::move(*v));
    return Operand{false, static_cast<uint32_t>(chain.leaves.size() - 1)};
  }
  const ExprNode& n = ctx.nodes()[k];
  Step step{&n, {}, {}};
  auto a = append(n.children[0], ctx, chain, false);
  if (!a) return a;
  step.a = *a;
  if (n.kind == NodeKind::Arith) {
    auto b = append(n.children[1], ctx, chain, false);
    if (!b) return b;
    step.b = *b;
  }
  chain.steps.push_back(step);
  return Operand{true, static_cast<uint32_t>(chain.steps.size() - 1)};
}

// Node by node, for what the block loop does not take: operands of other lengths, no rows,
// or scalars alone.
Result<Value> apply_in_turn(const Chain& chain) {
  std::vector<Value> done;
  done.reserve(chain.steps.size());
  auto value_of = [&](Operand o) -> const Value& {
    return o.is_step ? done[o.index] : chain.leaves[o.index];
  };
  for (const Step& s : chain.steps) {
    auto v = s.node->kind == NodeKind::Arith ? apply_binary(*s.node, value_of(s.a), value_of(s.b))
                                             : apply_unary(*s.node, value_of(s.a));
    if (!v) return v;
    done.push_back(std::move(*v));
  }
  return done.back();
}

constexpr size_t kBlock = 256;

}  // namespace

std::optional<Result<Value>> eval_fused(NodeIndex k, EvalContext& ctx) {
  const ExprNode& top = ctx.nodes()[k];
  if (!ctx.staged.empty() || !is_numeric_step(top.kind)) return std::nullopt;
  const int arity = top.kind == NodeKind::Arith ? 2 : 1;
  bool any = false;
  for (int i = 0; i < arity; ++i) any |= is_inline(top.children[i], ctx);
  if (!any) return std::nullopt;

  Chain chain;
  if (auto built = append(k, ctx, chain, true); !built) return fail(std::move(built.error()));
  const size_t rows = ctx.rows();
  bool arrays = false, aligned = rows > 0;
  for (const Value& v : chain.leaves) {
    arrays |= v.is_array_kind();
    aligned &= v.len() == rows;
  }
  if (!arrays || !aligned) return apply_in_turn(chain);

  // Scalars as blocks of their value; bool arrays read as 1.0 / 0.0 a block at a time.
  const size_t steps = chain.steps.size(), leaves = chain.leaves.size();
  thread_local std::vector<double> scratch;
  scratch.resize((steps + leaves) * kBlock);
  double* step_block = scratch.data();
  double* leaf_block = scratch.data() + steps * kBlock;
  for (size_t l = 0; l < leaves; ++l)
    if (!chain.leaves[l].is_array_kind())
      std::fill_n(leaf_block + l * kBlock, kBlock, chain.leaves[l].float_at(0));

  // The chain's top writes its rows where the caller wants them, when it can (rows_for).
  double* into = ctx.rows_for(top, rows);
  std::vector<double> out;
  if (into == nullptr) out.resize(rows);
  double* const top_rows = into != nullptr ? into : out.data();
  for (size_t start = 0; start < rows; start += kBlock) {
    const size_t len = std::min(kBlock, rows - start);
    auto operand = [&](Operand o) -> const double* {
      if (o.is_step) return step_block + o.index * kBlock;
      const Value& v = chain.leaves[o.index];
      double* block = leaf_block + o.index * kBlock;
      switch (v.kind()) {
        case Value::Kind::Array: return v.float_buffer()->data() + start;
        case Value::Kind::BoolArray:
          for (size_t i = 0; i < len; ++i) block[i] = v.float_at(start + i);
          return block;
        default: return block;
      }
    };
    for (size_t s = 0; s < steps; ++s) {
      const Step& step = chain.steps[s];
      double* o = s + 1 == steps ? top_rows + start : step_block + s * kBlock;
      const double* x = operand(step.a);
      if (step.node->kind == NodeKind::Arith) {
        const double* y = operand(step.b);
        with_arith(step.node->op, [&](auto f) {
          if constexpr (kTakesPairs<decltype(f)>) apply_rows(f, ColumnRows{x}, ColumnRows{y}, o, len);
          else for (size_t i = 0; i < len; ++i) o[i] = f(x[i], y[i]);
        });
      } else {
        double (*f)(double) = unary_function(step.node->kind);
        for (size_t i = 0; i < len; ++i) o[i] = f(x[i]);
      }
    }
  }
  if (into != nullptr) return written_rows(into, rows);
  return Value::array(std::move(out));
}

}  // namespace vorel::node
