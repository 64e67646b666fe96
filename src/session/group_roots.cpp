#include "session/group_roots.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/node/date_matrix.h"
#include "core/node/eval.h"
#include "core/node/group_by_date.h"
#include "core/operator/custom_operator.h"

namespace vorel {

GroupRoots::GroupRoots(std::span<const std::shared_ptr<const CompiledExpr>> compiled,
                       const SharedGraph* graph, std::span<const NodeIndex> merged_nodes,
                       size_t count, const std::function<const DateIndex&()>& index)
    : calls_(count, nullptr), args_(count), one_key_(count) {
  for (size_t k = 0; k < count; ++k) {
    const ExprNode& root = graph ? graph->merged->nodes[merged_nodes[k]]
                                 : compiled[k]->nodes[compiled[k]->root];
    if (root.kind != NodeKind::CustomCall || !root.custom || !root.custom->op ||
        !root.custom->op->date_cross_section())
      continue;
    if (!index_) index_ = &index();
    if (!DateMatrix::fits(*index_)) {
      calls_.assign(count, nullptr);
      return;
    }
    calls_[k] = root.custom.get();
    args_[k].assign(root.custom->args.size(),
                    std::vector<FloatBuffer>(index_->offsets.size() - 1));
    if (root.custom->op->date_cross_section()->numbered() && root.custom->args.size() == 2)
      one_key_[k].assign(index_->offsets.size() - 1, 0);
  }
}

Result<void> GroupRoots::evaluate_arguments(size_t k, size_t i, EvalContext* merged,
                                            const CompiledExpr& expr, const FactorData& data,
                                            const Workspace* workspace, bool single_precision,
                                            CrossSectionCaches* cs_caches) {
  std::optional<EvalContext> own;
  if (!merged) own.emplace(expr, data, workspace, single_precision, cs_caches);
  EvalContext& ctx = merged ? *merged : *own;
  const CustomCallSpec& call = *calls_[k];
  for (size_t a = 0; a < call.args.size(); ++a) {
    auto v = evaluate(call.args[a], ctx);
    if (!v) return fail(std::move(v.error()));
    FloatBuffer rows = v->kind() == Value::Kind::Array ? v->float_buffer()
                                                       : make_float_buffer(v->to_float_vector());
    if (rows->size() != data.rows())
      return fail(FactorError::eval(fmt::format(
          "cross-section input has {} rows but the instrument has {}", rows->size(), data.rows())));
    // Group keys are looked at while they are in cache.
    if (a == 1 && !one_key_[k].empty()) one_key_[k][i] = keys_are_one(rows->data(), rows->size());
    args_[k][a][i] = std::move(rows);
  }
  return {};
}

void GroupRoots::complete(std::span<const size_t> offsets, std::vector<DoubleColumn>& columns,
                          std::vector<FormulaFailures>& failures) {
  const size_t instruments = offsets.size() - 1;
  for (size_t k = 0; k < calls_.size(); ++k) {
    if (!calls_[k]) continue;
    DoubleColumn& column = columns[k];
    if (failures[k].instruments > 0) {
      std::fill(column.begin(), column.end(), std::numeric_limits<double>::quiet_NaN());
      failures[k].instruments = instruments;
    } else {
      std::vector<std::vector<const double*>> args(args_[k].size());
      std::vector<double*> out(instruments);
      for (size_t a = 0; a < args.size(); ++a)
        for (const FloatBuffer& rows : args_[k][a]) args[a].push_back(rows->data());
      for (size_t j = 0; j < instruments; ++j) out[j] = column.data() + offsets[j];
      group_cross_section_on_matrix(*calls_[k]->op->date_cross_section(), *index_, {}, args, out,
                                    one_key_[k]);
    }
    args_[k].clear();
    args_[k].shrink_to_fit();
    one_key_[k] = {};
  }
}

}  // namespace vorel
