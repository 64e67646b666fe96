#include "session/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <tbb/parallel_reduce.h>

#include "core/node/cross_section.h"
#include "core/node/eval.h"
#include "core/parallel.h"
#include "ext/registration.h"

namespace vorel {

namespace {

// The distinct values of two sorted ranges (each may repeat values), sorted.
std::vector<DateTime> merge_distinct(const std::vector<DateTime>& a, const std::vector<DateTime>& b) {
  std::vector<DateTime> out;
  out.reserve(std::max(a.size(), b.size()));
  auto push = [&out](const DateTime& d) {
    if (out.empty() || out.back() != d) out.push_back(d);
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) push(b[j] < a[i] ? b[j++] : a[i++]);
  while (i < a.size()) push(a[i++]);
  while (j < b.size()) push(b[j++]);
  return out;
}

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

  // Date groups by counting sort over the sorted distinct timestamps. Instruments' dates are
  // nearly always in time order, so the distinct list is a merge of their runs and each row
  // finds its group by walking forward; no per-row hashing.
  ensure_worker_stack();  // before the pool's first use
  std::vector<DateTime> distinct = tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, instruments_.size()), std::vector<DateTime>{},
      [&](const tbb::blocked_range<size_t>& range, std::vector<DateTime> acc) {
        for (size_t k = range.begin(); k != range.end(); ++k) {
          const auto& dates = instruments_[k].data->dates();
          if (std::is_sorted(dates.begin(), dates.end())) {
            acc = merge_distinct(acc, dates);
          } else {
            std::vector<DateTime> sorted = dates;
            std::sort(sorted.begin(), sorted.end());
            acc = merge_distinct(acc, sorted);
          }
        }
        return acc;
      },
      [](const std::vector<DateTime>& a, const std::vector<DateTime>& b) {
        return merge_distinct(a, b);
      });

  dt_values_.resize(total);
  symbol_keys_.resize(total);
  std::vector<uint32_t> row_group(total);
  parallel_for_each_index(instruments_.size(), [&](size_t k) {
    const auto& dates = instruments_[k].data->dates();
    auto at = distinct.begin();
    for (size_t r = 0; r < dates.size(); ++r) {
      const size_t row = offsets_[k] + r;
      dt_values_[row] = dates[r].to_unix_nanos();
      symbol_keys_[row] = static_cast<int32_t>(k);
      if (r > 0 && dates[r] < dates[r - 1]) at = distinct.begin();  // out of order: walk anew
      while (*at < dates[r]) ++at;
      row_group[row] = static_cast<uint32_t>(at - distinct.begin());
    }
  }, 16);
  group_offsets_.assign(distinct.size() + 1, 0);
  for (uint32_t g : row_group) ++group_offsets_[g + 1];
  for (size_t g = 0; g < distinct.size(); ++g) group_offsets_[g + 1] += group_offsets_[g];
  std::vector<size_t> next(group_offsets_.begin(), group_offsets_.end() - 1);
  group_rows_.resize(total);
  for (size_t row = 0; row < total; ++row) group_rows_[next[row_group[row]]++] = row;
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
