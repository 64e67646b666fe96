/*
 * Finds formulas whose root is a custom call with a date cross-section and holds their arguments
 * per instrument until every instrument has been evaluated. The constructor chooses those formulas
 * and sizes the storage. `evaluate_arguments` is called once per formula and instrument; it puts
 * the first argument straight into the formula's column and keeps the rest. `complete`, called
 * last, lays the held arguments out through the shared `DateIndex` and runs the rule over the
 * columns in place, then frees the held data. If the index does not fit a `DateMatrix`, no formula
 * is taken.
 */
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
    : calls_(count, nullptr), args_(count), one_key_(count), first_key_(count) {
  for (size_t k = 0; k < count; ++k) {
    // Each root comes from the merged graph when one is given, or else from the formula's own
    // compiled expression.
    const ExprNode& root = graph ? graph->merged->nodes[merged_nodes[k]]
                                 : compiled[k]->nodes[compiled[k]->root];
    if (root.kind != NodeKind::CustomCall || !root.custom || !root.custom->op ||
        !root.custom->op->date_cross_section())
      continue;
    // The index is built only when the first group root is found, so sessions without one never
    // pay for it.
    if (!index_) index_ = &index();
    if (!DateMatrix::fits(*index_)) {
      // A layout the matrix cannot take drops every formula at once, including those already
      // taken. `call(k)` is then null for all of them, and `complete` skips them.
      calls_.assign(count, nullptr);
      return;
    }
    calls_[k] = root.custom.get();
    // There is one slot per argument and instrument. Slot 0 is never filled, because the first
    // argument lives in the formula's column.
    args_[k].assign(root.custom->args.size(),
                    std::vector<FloatBuffer>(index_->offsets.size() - 1));
    // Single-key tracking applies only to numbered rules with exactly two arguments, where
    // argument 1 holds the group keys.
    if (root.custom->op->date_cross_section()->numbered() && root.custom->args.size() == 2) {
      one_key_[k].assign(index_->offsets.size() - 1, 0);
      first_key_[k].resize(index_->offsets.size() - 1);
    }
  }
}

Result<void> GroupRoots::evaluate_arguments(size_t k, size_t i, EvalContext* merged,
                                            const CompiledExpr& expr, const FactorData& data,
                                            const Workspace* workspace, bool single_precision,
                                            CrossSectionCaches* cs_caches, std::span<double> out) {
  std::optional<EvalContext> own;
  // A context is built here only when the plan has not supplied one for this instrument.
  if (!merged) own.emplace(expr, data, workspace, single_precision, cs_caches);
  EvalContext& ctx = merged ? *merged : *own;
  const CustomCallSpec& call = *calls_[k];
  for (size_t a = 0; a < call.args.size(); ++a) {
    auto v = evaluate(call.args[a], ctx);
    if (!v) return fail(std::move(v.error()));
    FloatBuffer rows = v->kind() == Value::Kind::Array ? v->float_buffer()
                                                       : make_float_buffer(v->to_float_vector());
    // Array and non-array results alike must have one value per instrument row; anything else
    // fails the formula for this instrument.
    if (rows->size() != data.rows())
      return fail(FactorError::eval(fmt::format(
          "cross-section input has {} rows but the instrument has {}", rows->size(), data.rows())));
    // The first argument waits in the formula's column, where its results go; group keys are
    // looked at while they are in cache. Only what remains is held.
    if (a == 0) {
      // `out` must hold at least `data.rows()` values; it is the instrument's slice of the
      // formula's column.
      std::copy(rows->begin(), rows->end(), out.begin());
      continue;
    }
    const bool keys = a == 1 && !one_key_[k].empty();
    if (keys) one_key_[k][i] = keys_are_one(rows->data(), rows->size());
    // When all of the instrument's keys are one value, `held_argument` is given that instrument's
    // `first_key_` slot.
    args_[k][a][i] = held_argument(rows, keys && one_key_[k][i] ? &first_key_[k][i] : nullptr);
  }
  return {};
}

void GroupRoots::complete(std::span<const size_t> offsets, std::span<const uint32_t> order,
                          std::vector<DoubleColumn>& columns,
                          std::vector<FormulaFailures>& failures) {
  const size_t instruments = offsets.size() - 1;
  // Instruments visited in session order, numbered as the index numbers them.
  bool same_order = true;
  // When the order is the identity, an empty span is passed below in its place.
  for (size_t i = 0; i < instruments; ++i) same_order = same_order && order[i] == i;
  for (size_t k = 0; k < calls_.size(); ++k) {
    if (!calls_[k]) continue;
    DoubleColumn& column = columns[k];
    // A failure for any instrument turns the whole column into NaN and counts every instrument as
    // failed.
    if (failures[k].instruments > 0) {
      std::fill(column.begin(), column.end(), std::numeric_limits<double>::quiet_NaN());
      failures[k].instruments = instruments;
    } else {
      const size_t n_args = args_[k].size();
      std::vector<std::vector<const double*>> args(n_args, std::vector<const double*>(instruments));
      std::vector<double*> out(instruments);
      // This is empty unless the formula tracks single keys. Its emptiness is also the test used
      // at 399 and 401.
      std::vector<uint8_t> one_key(one_key_[k].size());
      for (size_t i = 0; i < instruments; ++i) {
        const uint32_t j = order[i];
        // `offsets` is indexed by session position i, while `out` and `args` are indexed by the
        // index number j. Argument 0 is read from, and written back to, the same rows of the
        // column.
        out[j] = column.data() + offsets[i];
        args[0][j] = out[j];
        for (size_t a = 1; a < n_args; ++a)
          args[a][j] = a == 1 && !one_key.empty() && one_key_[k][i] ? &first_key_[k][i]
                                                                    : args_[k][a][i]->data();
        if (!one_key.empty()) one_key[j] = one_key_[k][i];
      }
      group_cross_section_on_matrix(*calls_[k]->op->date_cross_section(), *index_,
                                    same_order ? std::span<const uint32_t>() : order, args, out,
                                    one_key);
    }
    // The held arguments and key state are freed once the formula is done, whether it succeeded or
    // failed.
    args_[k].clear();
    args_[k].shrink_to_fit();
    one_key_[k] = {};
    first_key_[k] = {};
  }
}

}  // namespace vorel
