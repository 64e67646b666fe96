#include "session/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "core/node/cross_section.h"
#include "core/node/eval.h"
#include "core/parallel.h"
#include "ext/registration.h"

namespace vorel {

namespace {

OperatorRegistry make_registry(bool register_operators) {
  ext::register_all_operators();
  return OperatorRegistry::build(register_operators);
}

// How the session completes a formula whose outermost operator is a cross-section.
struct RootMode {
  enum Kind { None, CrossSection, Scale } kind = None;
  CsOp op = CsOp::Rank;
  double target = 1.0;
};

RootMode root_mode(const CompiledExpr& expr) {
  const ExprNode& root = expr.nodes.at(expr.root);
  if (root.kind == NodeKind::CS) return {RootMode::CrossSection, static_cast<CsOp>(root.op), 1.0};
  if (root.kind == NodeKind::CSScale) return {RootMode::Scale, CsOp::Rank, root.number};
  return {};
}

}  // namespace

Session::Session(Workspace workspace, SessionConfig config)
    : config_(std::move(config)),
      registry_(make_registry(config_.register_operators)),
      workspace_(std::move(workspace)) {
  for (const auto& [symbol, data] : workspace_.entries()) instruments_.push_back({symbol, data});
  std::sort(instruments_.begin(), instruments_.end(),
            [](const Instrument& a, const Instrument& b) { return a.symbol < b.symbol; });

  offsets_.assign(1, 0);
  for (const auto& inst : instruments_) offsets_.push_back(offsets_.back() + inst.data->rows());
  const size_t total = offsets_.back();

  dt_values_.resize(total);
  symbol_keys_.resize(total);
  // Date groups by counting sort: number the distinct timestamps as they appear, order only
  // the distinct ones, then place rows (ascending, so each group stays in row order).
  std::unordered_map<DateTime, uint32_t, DateTimeHash> id_of;
  std::vector<DateTime> distinct;
  std::vector<uint32_t> row_id(total);
  for (size_t k = 0; k < instruments_.size(); ++k) {
    const auto& dates = instruments_[k].data->dates();
    for (size_t r = 0; r < dates.size(); ++r) {
      size_t row = offsets_[k] + r;
      dt_values_[row] = dates[r].to_unix_nanos();
      symbol_keys_[row] = static_cast<int32_t>(k);
      auto [it, inserted] = id_of.try_emplace(dates[r], static_cast<uint32_t>(distinct.size()));
      if (inserted) distinct.push_back(dates[r]);
      row_id[row] = it->second;
    }
  }
  std::vector<uint32_t> order(distinct.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return distinct[a] < distinct[b]; });
  std::vector<size_t> rank(distinct.size());
  for (size_t g = 0; g < order.size(); ++g) rank[order[g]] = g;
  group_offsets_.assign(distinct.size() + 1, 0);
  for (uint32_t id : row_id) ++group_offsets_[rank[id] + 1];
  for (size_t g = 0; g < distinct.size(); ++g) group_offsets_[g + 1] += group_offsets_[g];
  std::vector<size_t> next(group_offsets_.begin(), group_offsets_.end() - 1);
  group_rows_.resize(total);
  for (size_t row = 0; row < total; ++row) group_rows_[next[rank[row_id[row]]]++] = row;
}

Result<std::shared_ptr<const CompiledExpr>> Session::compile_cached(const std::string& formula) {
  return cache_.compile_cached(formula, registry_);
}

Result<ResultBatch> Session::compute(std::span<const std::string> formulas,
                                     const std::vector<std::string>* names,
                                     std::optional<double> fill_na) {
  if (names && names->size() > formulas.size())
    return fail(FactorError::argument(
        "factor_names", fmt::format("{} names given for {} factors", names->size(), formulas.size())));

  std::vector<std::shared_ptr<const CompiledExpr>> compiled;
  compiled.reserve(formulas.size());
  for (const std::string& f : formulas) {
    auto c = compile_cached(f);
    if (!c) return fail(std::move(c.error()));
    compiled.push_back(std::move(*c));
  }
  // Only the named formulas become columns.
  const size_t out_count = names ? names->size() : formulas.size();
  std::vector<RootMode> modes(out_count);
  for (size_t k = 0; k < out_count; ++k) modes[k] = root_mode(*compiled[k]);

  const size_t total = total_rows();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<double>> columns(out_count, std::vector<double>(total, nan));

  CrossSectionCaches cs_caches;  // this call's nested cross-section caches, one per thread
  parallel_for_each_index(instruments_.size(), [&](size_t i) {
    ext::clear_thread_caches();
    const FactorData& data = *instruments_[i].data;
    const size_t begin = offsets_[i], rows = offsets_[i + 1] - begin;
    for (size_t k = 0; k < out_count; ++k) {
      auto column = modes[k].kind == RootMode::None
                        ? evaluate_root(*compiled[k], data, &workspace_, config_.single_precision,
                                        &cs_caches)
                        : evaluate_root_below_cross_section(*compiled[k], data, &workspace_,
                                                            config_.single_precision, &cs_caches);
      if (!column) continue;  // a failed evaluation leaves this instrument's rows NaN
      double* out = columns[k].data() + begin;
      if (auto* numbers = std::get_if<std::vector<double>>(&*column)) {
        if (numbers->size() == rows) std::copy(numbers->begin(), numbers->end(), out);
      } else {
        const auto& flags = std::get<std::vector<uint8_t>>(*column);
        if (flags.size() == rows)
          for (size_t r = 0; r < rows; ++r) out[r] = flags[r] ? 1.0 : 0.0;
      }
    }
  });

  for (size_t k = 0; k < out_count; ++k) {
    if (modes[k].kind == RootMode::None) continue;
    std::vector<double>& column = columns[k];
    const RootMode mode = modes[k];
    parallel_for_each_index(date_group_count(), [&](size_t g) {
      std::span<const size_t> rows = date_group(g);
      thread_local std::vector<double> values;
      thread_local std::vector<size_t> where;
      values.clear();
      where.clear();
      for (size_t row : rows)
        if (!std::isnan(column[row])) {
          values.push_back(column[row]);
          where.push_back(row);
        }
      if (values.empty()) return;
      if (mode.kind == RootMode::Scale) cs::apply_root_scale(mode.target, values);
      else cs::apply_root(mode.op, values);
      for (size_t j = 0; j < where.size(); ++j) column[where[j]] = values[j];
    }, 16);
  }

  if (fill_na) {
    const double fill = *fill_na;
    parallel_for_each_index(columns.size(), [&](size_t k) {
      for (double& v : columns[k])
        if (std::isnan(v)) v = fill;
    });
  }

  ResultBatch batch;
  batch.dt = dt_values_;
  batch.symbol_keys = symbol_keys_;
  batch.symbols.reserve(instruments_.size());
  for (const auto& inst : instruments_) batch.symbols.push_back(inst.symbol);
  for (size_t k = 0; k < out_count; ++k) batch.names.push_back(names ? (*names)[k] : formulas[k]);
  batch.columns = std::move(columns);
  return batch;
}

}  // namespace vorel
