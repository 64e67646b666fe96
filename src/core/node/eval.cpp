/*
 * Evaluates a compiled formula's node arena for one instrument. `evaluate` dispatches each node by
 * kind and stores every successful result in the context's NodeMemo, so a node read by several
 * parents runs once; before the switch it tries a staged field read, then a fused element-wise
 * chain. NodeMemo keeps one slot per node for small arenas and a linear-probing hash table for
 * large ones. `context_for` gives other instruments' data their own sibling contexts under one
 * shared family. The root entry points point `out_node` / `out_rows` at the caller's span so the
 * top node can write there directly, then turn scalars and truth values into rows.
 */
#include "core/node/eval.h"

#include <fmt/format.h>

#include <exception>
#include <new>

#include "core/node/node_ops.h"
#include "core/operator/custom_operator.h"
#include "core/parallel.h"
#include "core/unicode.h"

namespace vorel {

// Sub-contexts start with an empty memo and no `out_node`, so they never write into the caller's
// rows. The family owns them, so the returned reference lives as long as the context that started
// the family.
EvalContext& EvalContext::context_for(const FactorData& other) {
  if (&other == data) return *this;
  if (family_ == nullptr) {
    own_family_ = std::make_unique<InstrumentContexts>();
    family_ = own_family_.get();
    // The starting context registers its own data first, so a sibling asking for that data gets
    // this context back instead of a new one.
    family_->by_data.emplace(data, this);
  }
  // Inserting null first finds an existing context or reserves the entry in one lookup; the
  // context is only built when the entry is new.
  auto [it, inserted] = family_->by_data.try_emplace(&other, nullptr);
  if (inserted) {
    auto sub = std::make_unique<EvalContext>(*expr, other, workspace, single_precision, cs_caches);
    sub->family_ = family_;
    sub->staged = staged;
    sub->inline_steps = inline_steps;
    it->second = sub.get();
    family_->owned.push_back(std::move(sub));
  }
  return *it->second;
}

// The memo is checked before cancellation, so values already computed are still returned after a
// cancel.
Result<Value> evaluate(NodeIndex k, EvalContext& ctx) {
  const NodeArena& nodes = ctx.nodes();
  if (k >= nodes.size()) panic(fmt::format("node index {} outside the plan", k));
  if (const Value* known = ctx.memo.find(k)) return *known;
  // An interrupted call stops at the next node instead of finishing every formula.
  if (cancellation_requested()) return fail(FactorError::eval("computation cancelled"));

  const ExprNode& n = nodes[k];
  // Every branch of the dispatch goes through the memo step below; failures are not stored, so a
  // failing node is evaluated again each time it is reached.
  Result<Value> out = [&]() -> Result<Value> {
    // A staged node is read from its named field, so its children are never evaluated.
    if (!ctx.staged.empty() && !ctx.staged[k].empty())
      return node::eval_named_field(ctx.staged[k], ctx);
    if (!ctx.inline_steps.empty())
      if (auto fused = node::eval_fused(k, ctx)) return std::move(*fused);
    switch (n.kind) {
      case NodeKind::Number: return Value::scalar(n.number, ctx.rows());
      case NodeKind::Bool: return Value::bool_scalar(n.boolean, ctx.rows());
      case NodeKind::Field: return node::eval_field(n, ctx);
      case NodeKind::Arith:
      case NodeKind::Compare:
      case NodeKind::Logic: return node::eval_binary(n, ctx);
      case NodeKind::Neg:
      case NodeKind::Not:
      case NodeKind::Abs:
      case NodeKind::Log:
      case NodeKind::Log1p:
      case NodeKind::Exp:
      case NodeKind::Sqrt:
      case NodeKind::Sign: return node::eval_unary(n, ctx);
      case NodeKind::If: return node::eval_if(n, ctx);
      case NodeKind::CS:
      case NodeKind::CSScale: return node::eval_cross_section(k, n, ctx);
      case NodeKind::TResample: return node::eval_resample(n, ctx);
      case NodeKind::ChangeInstrument: return node::eval_change_instrument(n, ctx);
      case NodeKind::Mask: return node::eval_mask(n, ctx);
      case NodeKind::CustomCall: return node::eval_custom_call(k, n, ctx);
      case NodeKind::Window: return node::eval_rolling(n, ctx);
      case NodeKind::End: break;
    }
    // Reached for End and for any kind the switch does not name.
    panic(fmt::format("bad node kind {}", static_cast<int>(n.kind)));
  }();
  if (!out) return out;
  ctx.memo.put(k, *out);
  return out;
}

// Arenas of at most kDenseLimit nodes index `values_` directly; larger ones start with empty
// tables, and the first `put` grows them to 64 slots.
NodeMemo::NodeMemo(size_t nodes) : dense_(nodes <= kDenseLimit) {
  if (dense_) values_.resize(nodes);
}

size_t NodeMemo::slot(NodeIndex k) const {
  // Fibonacci hashing over a power-of-two table, then linear probing.
  const size_t mask = keys_.size() - 1;
  // The table size is always a power of two (64, then doubled), so `mask` keeps the slot in range.
  // Growth keeps the load at or below one half, so the probe always reaches k or a free slot.
  size_t at = (static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ull >> 32) & mask;
  while (keys_[at] != k && keys_[at] != kEmpty) at = (at + 1) & mask;
  return at;
}

const Value* NodeMemo::find(NodeIndex k) const {
  // An index past the arena or a released value reads as not found rather than failing.
  if (dense_) return k < values_.size() && values_[k] ? &*values_[k] : nullptr;
  if (keys_.empty()) return nullptr;
  const size_t at = slot(k);
  return keys_[at] == k && values_[at] ? &*values_[at] : nullptr;
}

void NodeMemo::grow() {
  // Old tables are moved out, then each occupied key is placed again. Released keys keep their
  // place with an empty value, so `used_` stays correct.
  std::vector<NodeIndex> keys = std::move(keys_);
  std::vector<std::optional<Value>> values = std::move(values_);
  keys_.assign(keys.empty() ? 64 : keys.size() * 2, kEmpty);
  values_.clear();
  values_.resize(keys_.size());
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] != kEmpty) {
      const size_t at = slot(keys[i]);
      keys_[at] = keys[i];
      values_[at] = std::move(values[i]);
    }
}

void NodeMemo::put(NodeIndex k, const Value& v) {
  if (dense_) {
    if (k >= values_.size()) panic(fmt::format("node index {} outside the plan", k));
    values_[k] = v;
    return;
  }
  // The check runs before it is known whether k is new, so overwriting a key can also trigger
  // growth. For example, with 64 slots and 32 keys, 2*33 = 66 > 64 grows the table to 128.
  if (2 * (used_ + 1) > keys_.size()) grow();
  const size_t at = slot(k);
  // Only a new key counts toward `used_`; writing again to a released key reuses its slot.
  if (keys_[at] == kEmpty) {
    keys_[at] = k;
    ++used_;
  }
  values_[at] = v;
}

void NodeMemo::release(NodeIndex k) {
  if (dense_) {
    if (k < values_.size()) values_[k].reset();
    return;
  }
  if (keys_.empty()) return;
  const size_t at = slot(k);
  // The key stays in the table so probe chains through this slot still reach keys stored past it.
  if (keys_[at] == k) values_[at].reset();
}

namespace node {

Result<Value> eval_field(const ExprNode& n, EvalContext& ctx) {
  // Trims whitespace, strips one "$$" or "$" prefix, then trims again: " $ close " becomes
  // "close".
  std::string_view name = unicode::trim_white_space(n.text);
  if (name.starts_with("$$")) name.remove_prefix(2);
  else if (name.starts_with("$")) name.remove_prefix(1);
  name = unicode::trim_white_space(name);
  // A group argument's field: a numeric column as it is, else a text column's label codes.
  if (n.boolean && !ctx.data->has_field(name))
    if (auto codes = ctx.data->group_keys(name)) return Value::array(std::move(*codes));
  return eval_named_field(name, ctx);
}

Result<Value> eval_named_field(std::string_view name, EvalContext& ctx) {
  auto column = ctx.data->field(name);
  // A missing column becomes a `field_not_found` error carrying the stripped name.
  if (!column) return fail(FactorError::field_not_found(std::string(name)));
  // Columns are immutable and shared: loading a field costs a reference, not a copy.
  return Value::array(std::move(*column));
}

Result<Value> eval_custom_call(NodeIndex k, const ExprNode& n, EvalContext& ctx) {
  const CustomCallSpec& call = *n.custom;
  // Operators with a date cross-section rule take the group path before any argument is evaluated
  // here.
  if (const DateCrossSection* rule = call.op->date_cross_section())
    return eval_group_cross_section(k, call, *rule, ctx);
  std::vector<Value> args;
  args.reserve(call.args.size());
  // Arguments are evaluated in order, and the first failure is returned as it is.
  for (NodeIndex child : call.args) {
    auto v = evaluate(child, ctx);
    if (!v) return v;
    args.push_back(std::move(*v));
  }
  OperatorContext octx{*ctx.data, ctx.workspace, ctx.single_precision};
  try {
    return call.op->compute(octx, args);
  } catch (const std::bad_alloc&) {
    throw;  // exhausted memory is the caller's to know (MemoryError), not a NaN result
  } catch (const LoopCancelled&) {
    throw;  // the call is being abandoned: not the operator's failure
  } catch (const std::exception& e) {
    return fail(FactorError::eval(fmt::format("operator '{}' panicked: {}", call.name, e.what())));
  } catch (...) {
    return fail(FactorError::eval(
        fmt::format("operator '{}' panicked: {}", call.name, "<non-string panic payload>")));
  }
}

}  // namespace node

// The static owner gives the buffer a non-null keep-alive, while the rows stay the caller's. The
// returned Value must not outlive `rows`.
Value written_rows(double* rows, size_t len) {
  // Nothing to keep alive: the rows belong to the caller's column.
  static const auto kBorrowed = std::make_shared<const int>(0);
  return Value::array(FloatBuffer(kBorrowed, rows, len));
}

namespace {
// Evaluates node k with its rows going to `out`: written there by the node itself where it can,
// else copied.
Result<void> write_root(NodeIndex k, EvalContext& ctx, std::span<double> out) {
  // Set before evaluating, so the node matching `k` can find `out` through `rows_for`.
  ctx.out_node = k;
  ctx.out_rows = out;
  Result<Value> v = evaluate(k, ctx);
  // Cleared on failure too, so later evaluations in this context never write into `out`.
  ctx.out_node = EvalContext::kNoOutNode;
  ctx.out_rows = {};
  if (!v) return fail(std::move(v.error()));
  const Value& value = *v;
  // Only ChangeInstrument can yield another instrument's row count; never write past ours.
  if (value.is_array_kind() && value.len() != out.size())
    return fail(FactorError::eval(
        fmt::format("root value has {} rows but the instrument has {}", value.len(), out.size())));
  switch (value.kind()) {
    case Value::Kind::Scalar: std::fill(out.begin(), out.end(), value.scalar_value()); break;
    case Value::Kind::BoolScalar:
      std::fill(out.begin(), out.end(), value.scalar_value() != 0.0 ? 1.0 : 0.0);
      break;
    case Value::Kind::Array:
      // When the node wrote its rows in place, the buffer already is `out` and no copy is needed.
      if (value.float_buffer()->data() != out.data())
        std::copy_n(value.float_buffer()->data(), out.size(), out.data());
      break;
    case Value::Kind::BoolArray: {
      flags_to_doubles(value.bool_buffer()->data(), out.size(), out.data());
      break;
    }
  }
  return {};
}
}  // namespace

Result<void> evaluate_root(const CompiledExpr& expr, const FactorData& data,
                           const Workspace* workspace, bool single_precision,
                           CrossSectionCaches* cs_caches, std::span<double> out) {
  // Each call builds a fresh context, so nothing is memoised across instruments.
  EvalContext ctx(expr, data, workspace, single_precision, cs_caches);
  return write_root(expr.root, ctx, out);
}

Result<void> evaluate_root_below_cross_section(const CompiledExpr& expr, const FactorData& data,
                                               const Workspace* workspace, bool single_precision,
                                               CrossSectionCaches* cs_caches,
                                               std::span<double> out) {
  EvalContext ctx(expr, data, workspace, single_precision, cs_caches);
  NodeIndex root = expr.root;
  const ExprNode& n = expr.nodes.at(root);
  // A CS / CSScale root is replaced by its first child, and only that child's rows are written.
  if (n.kind == NodeKind::CS || n.kind == NodeKind::CSScale) root = n.children[0];
  return write_root(root, ctx, out);
}

Result<void> evaluate_into(NodeIndex node, EvalContext& ctx, std::span<double> out) {
  return write_root(node, ctx, out);
}

Result<void> evaluate_node_staged(const CompiledExpr& expr, NodeIndex node, const FactorData& data,
                                  const Workspace* workspace, std::span<const std::string> staged,
                                  std::span<double> out) {
  // Staged evaluation always runs without single precision and without a cross-section cache.
  EvalContext ctx(expr, data, workspace, false);
  ctx.staged = staged;
  return write_root(node, ctx, out);
}

}  // namespace vorel
