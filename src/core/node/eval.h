// The evaluation driver: walks a compiled arena for one instrument with memoisation.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/expr.h"
#include "core/node/cross_section.h"
#include "core/panel.h"
#include "core/value.h"

namespace vorel {

struct EvalContext;

// The contexts of one evaluation, one per instrument it reaches through ChangeInstrument or
// Mask: a sub-formula evaluated again for an instrument reuses what was computed there, so
// nested switches cost one evaluation per (instrument, node) instead of doubling per level.
struct InstrumentContexts {
  std::unordered_map<const FactorData*, EvalContext*> by_data;
  std::vector<std::unique_ptr<EvalContext>> owned;
};

// The values of the nodes evaluated so far in one context. A formula's arena is small and gets a
// slot per node; a compiled plan's merged arena is large while one evaluation (an instrument's
// nested cross-section input, say) touches few of its nodes, so it gets a small hash table.
class NodeMemo {
 public:
  explicit NodeMemo(size_t nodes);
  // The value of node k, or null when it has none yet.
  const Value* find(NodeIndex k) const;
  void put(NodeIndex k, const Value& v);
  // Drops the value of node k (its last reader is done); k is not evaluated again.
  void release(NodeIndex k);

 private:
  static constexpr size_t kDenseLimit = 512;
  static constexpr NodeIndex kEmpty = UINT32_MAX;
  size_t slot(NodeIndex k) const;
  void grow();

  bool dense_;
  std::vector<std::optional<Value>> values_;
  std::vector<NodeIndex> keys_;  // the sparse table's keys, kEmpty where free
  size_t used_ = 0;
};

struct EvalContext {
  const CompiledExpr* expr;  // its arena identifies nested cross-section cache entries
  NodeMemo memo;
  const FactorData* data;
  const Workspace* workspace;
  bool single_precision = false;
  CrossSectionCaches* cs_caches = nullptr;  // none: nested cross-sections are not cached
  // One entry per node, or empty: a node with a name here is read from the field of that name
  // instead of being evaluated (a staged plan's precomputed cross-sections).
  std::span<const std::string> staged;
  // One entry per node, or empty: 1 where a node is an element-wise step (see
  // node::is_chain_step) whose only reader is another such step. That reader computes it inline, block by block, instead of
  // the node writing a column of its own.
  std::span<const uint8_t> inline_steps;
  // The node whose rows are being written out, and where to: an element-wise node computes
  // them there directly (see rows_for) rather than into a column of its own that is then copied.
  NodeIndex out_node = kNoOutNode;
  std::span<double> out_rows;
  static constexpr NodeIndex kNoOutNode = UINT32_MAX;

  EvalContext(const CompiledExpr& e, const FactorData& d, const Workspace* ws, bool sp,
              CrossSectionCaches* caches = nullptr)
      : expr(&e), memo(e.nodes.size()), data(&d), workspace(ws), single_precision(sp),
        cs_caches(caches) {}

  size_t rows() const { return data->rows(); }
  const NodeArena& nodes() const { return expr->nodes; }

  // The context, shared by this evaluation, in which `other` is evaluated.
  EvalContext& context_for(const FactorData& other);

  // Where node n writes its `len` rows: the rows being written out when n is that node and the
  // lengths agree, else null (the node makes a column of its own).
  double* rows_for(const ExprNode& n, size_t len) const {
    return out_node != kNoOutNode && &n == &expr->nodes[out_node] && len == out_rows.size()
               ? out_rows.data()
               : nullptr;
  }

 private:
  std::unique_ptr<InstrumentContexts> own_family_;  // set on the context that started it
  InstrumentContexts* family_ = nullptr;
};

Result<Value> evaluate(NodeIndex k, EvalContext& ctx);

// The value of rows written in place by rows_for: a view of memory its caller keeps (the
// result column, for as long as the instrument is evaluated).
Value written_rows(double* rows, size_t len);

// Evaluates the formula for one instrument and writes its rows into `out` (one per row of
// `data`): numbers as they are, truth values as 1.0 / 0.0, a scalar on every row. On failure
// `out` is left as it was.
Result<void> evaluate_root(const CompiledExpr& expr, const FactorData& data,
                           const Workspace* workspace, bool single_precision,
                           CrossSectionCaches* cs_caches, std::span<double> out);
// As evaluate_root, but a CS / CSScale root evaluates its child instead.
Result<void> evaluate_root_below_cross_section(const CompiledExpr& expr, const FactorData& data,
                                               const Workspace* workspace, bool single_precision,
                                               CrossSectionCaches* cs_caches,
                                               std::span<double> out);

// Evaluates node `node` in `ctx` and writes its rows as evaluate_root does.
Result<void> evaluate_into(NodeIndex node, EvalContext& ctx, std::span<double> out);

// Evaluates node `node` of the formula for one instrument, reading the nodes that `staged`
// names from fields (see EvalContext::staged), and writes its rows as evaluate_root does.
Result<void> evaluate_node_staged(const CompiledExpr& expr, NodeIndex node, const FactorData& data,
                                  const Workspace* workspace, std::span<const std::string> staged,
                                  std::span<double> out);

}  // namespace vorel
