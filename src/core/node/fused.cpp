// Chains of element-wise steps (arithmetic, unary functions, comparisons, logic, Not, If)
// computed in one pass over blocks of rows: each step writes a block that stays in cache for the
// next, and only the chain's top writes a column. Truth values travel as 1.0 / 0.0, which is what
// a number reads of them and which read back as the same truth values. Every row goes through the
// same row functions, in the same order, as node by node.
#include <algorithm>
#include <optional>
#include <vector>

#include "core/node/elementwise.h"
#include "core/node/node_ops.h"

namespace vorel::node {

namespace {

// A step's operand: a value evaluated outside the chain, or an earlier step's block.
struct Operand {
  bool is_step;
  uint32_t index;
};

struct Step {
  const ExprNode* node;
  Operand args[3];  // as many as the node has children
  bool truth;       // its value is a truth value (what node by node would give as one)
  bool scalar;      // node by node, its value would be one value for every row
  // For a sum or product: which operand's NaN it gives where both are NaN. Node by node, a
  // column's against one value repeated, else the second's.
  NanFrom nan_from;
};

struct Chain {
  std::vector<Step> steps;  // operands before their readers; the last is the top
  std::vector<Value> leaves;
  bool truth(Operand o) const {
    return o.is_step ? steps[o.index].truth : leaves[o.index].is_bool_kind();
  }
  bool scalar(Operand o) const {
    return o.is_step ? steps[o.index].scalar : !leaves[o.index].is_array_kind();
  }
};

int arity(const ExprNode& n) {
  switch (n.kind) {
    case NodeKind::Arith:
    case NodeKind::Compare:
    case NodeKind::Logic: return 2;
    case NodeKind::If: return 3;
    default: return 1;
  }
}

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
  Step step{&n, {}, false, true, NanFrom::Y};
  for (int i = 0; i < arity(n); ++i) {
    auto a = append(n.children[i], ctx, chain, false);
    if (!a) return a;
    step.args[i] = *a;
    step.scalar &= chain.scalar(*a);
  }
  if (n.kind == NodeKind::If) step.scalar = false;  // If always gives a column
  if (n.kind == NodeKind::Arith && !chain.scalar(step.args[0]) && chain.scalar(step.args[1]))
    step.nan_from = NanFrom::X;
  switch (n.kind) {
    case NodeKind::Compare:
    case NodeKind::Logic:
    case NodeKind::Not: step.truth = true; break;
    case NodeKind::If: step.truth = chain.truth(step.args[1]) && chain.truth(step.args[2]); break;
    default: break;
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
    const ExprNode& n = *s.node;
    Result<Value> v = [&] {
      switch (arity(n)) {
        case 2: return apply_binary(n, value_of(s.args[0]), value_of(s.args[1]));
        case 3: return apply_if(value_of(s.args[0]), value_of(s.args[1]), value_of(s.args[2]));
        default: return apply_unary(n, value_of(s.args[0]));
      }
    }();
    if (!v) return v;
    done.push_back(std::move(*v));
  }
  return done.back();
}

// One step over len rows.
void run_step(const Step& step, const double* const* in, double* o, size_t len) {
  const ExprNode& n = *step.node;
  switch (n.kind) {
    case NodeKind::Arith: return arith_rows(arith_op(n.op), in[0], in[1], o, len, step.nan_from);
    case NodeKind::Compare: return compare_rows(static_cast<CompareOp>(n.op), in[0], in[1], o, len);
    case NodeKind::Logic: return logic_rows(static_cast<LogicOp>(n.op), in[0], in[1], o, len);
    case NodeKind::Not: return not_rows(in[0], o, len);
    case NodeKind::If: return if_rows(in[0], in[1], in[2], o, len);
    default: return unary_rows(n.kind, in[0], o, len);
  }
}

constexpr size_t kBlock = 256;

}  // namespace

std::optional<Result<Value>> eval_fused(NodeIndex k, EvalContext& ctx) {
  const ExprNode& top = ctx.nodes()[k];
  if (!ctx.staged.empty() || !is_chain_step(top.kind)) return std::nullopt;
  // A lone arithmetic step has loops of its own; a lone comparison or If is cheaper here than
  // row by row through the values' accessors.
  bool any = top.kind == NodeKind::Compare || top.kind == NodeKind::If;
  for (int i = 0; i < arity(top); ++i) any |= is_inline(top.children[i], ctx);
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

  // Scalars as blocks of their value; truth-value arrays read as 1.0 / 0.0 a block at a time.
  const size_t steps = chain.steps.size(), leaves = chain.leaves.size();
  thread_local std::vector<double> scratch;
  scratch.resize((steps + leaves) * kBlock);
  double* step_block = scratch.data();
  double* leaf_block = scratch.data() + steps * kBlock;
  for (size_t l = 0; l < leaves; ++l)
    if (!chain.leaves[l].is_array_kind())
      std::fill_n(leaf_block + l * kBlock, kBlock, chain.leaves[l].float_at(0));

  // A numeric top writes its rows where the caller wants them, when it can (rows_for); a truth
  // value's rows are kept as truth values.
  const bool truth = chain.steps.back().truth;
  double* into = truth ? nullptr : ctx.rows_for(top, rows);
  FloatBuffer out;
  std::vector<uint8_t> flags;
  double* top_rows = into;
  if (truth) flags.resize(rows);
  else if (into == nullptr) out = unset_rows(rows, top_rows);
  for (size_t start = 0; start < rows; start += kBlock) {
    const size_t len = std::min(kBlock, rows - start);
    auto operand = [&](Operand o) -> const double* {
      if (o.is_step) return step_block + o.index * kBlock;
      const Value& v = chain.leaves[o.index];
      double* block = leaf_block + o.index * kBlock;
      switch (v.kind()) {
        case Value::Kind::Array: return v.float_buffer()->data() + start;
        case Value::Kind::BoolArray: {
          flags_to_doubles(v.bool_buffer()->data() + start, len, block);
          return block;
        }
        default: return block;
      }
    };
    for (size_t s = 0; s < steps; ++s) {
      const Step& step = chain.steps[s];
      const bool last = s + 1 == steps;
      double* o = last && !truth ? top_rows + start : step_block + s * kBlock;
      const double* in[3] = {};
      for (int i = 0; i < arity(*step.node); ++i) in[i] = operand(step.args[i]);
      run_step(step, in, o, len);
      if (last && truth)
        for (size_t i = 0; i < len; ++i) flags[start + i] = o[i] != 0.0;
    }
  }
  if (truth) return Value::bool_array(std::move(flags));
  if (into != nullptr) return written_rows(into, rows);
  return Value::array(std::move(out));
}

}  // namespace vorel::node
