#include "analytics/screen.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt_hook.h"
#include "core/node/cross_section.h"
#include "core/node/eval.h"
#include "core/parallel.h"
#include "ext/registration.h"
#include "session/root_mode.h"
#include "session/shared_graph.h"

namespace vorel::analytics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

void complete_cross_section_by_bands(const Session& session, const DateLayout& layout,
                                     const RootMode& mode, DoubleColumn& column) {
  const size_t dates = layout.date_count();
  const size_t band = std::max<size_t>(layout.band_dates, 1);
  const size_t bands = (dates + band - 1) / band;
  const size_t instruments = session.instruments().size();
  const auto& offsets = session.offsets();
  const int64_t* ns = session.dt_values().data();
  parallel_for_each_index(bands, [&](size_t b) {
    const size_t g0 = b * band, g1 = std::min(dates, g0 + band);
    const int64_t* band_ns = layout.nanos.data() + g0;
    const int64_t first = band_ns[0], last = band_ns[g1 - g0 - 1];
    // Date d of the band at d * instruments, its instruments ascending.
    thread_local std::vector<double> values, present;
    thread_local std::vector<size_t> fill, begin;
    values.resize((g1 - g0) * instruments);
    fill.assign(g1 - g0, 0);
    begin.resize(instruments);
    // Walks each instrument's rows of the band: visit(row, slot of its value).
    auto walk = [&](auto visit) {
      std::fill(fill.begin(), fill.end(), 0);
      for (size_t k = 0; k < instruments; ++k) {
        size_t d = 0;
        for (size_t row = begin[k]; row < offsets[k + 1] && ns[row] <= last; ++row) {
          while (band_ns[d] < ns[row]) ++d;
          visit(row, d * instruments + fill[d]++);
        }
      }
    };
    for (size_t k = 0; k < instruments; ++k)
      begin[k] = static_cast<size_t>(
          std::lower_bound(ns + offsets[k], ns + offsets[k + 1], first) - ns);
    walk([&](size_t row, size_t at) { values[at] = column[row]; });
    for (size_t d = 0; d < g1 - g0; ++d)
      apply_cross_section_present(mode, std::span(values.data() + d * instruments, fill[d]),
                                  present);
    walk([&](size_t row, size_t at) { column[row] = values[at]; });
  });
}

std::vector<RootMode> evaluate_below_roots(
    Session& session, std::span<const std::shared_ptr<const CompiledExpr>> compiled,
    std::vector<DoubleColumn>& columns) {
  const size_t count = compiled.size();
  columns.resize(count);
  std::vector<RootMode> modes(count);
  if (count == 0) return modes;
  const auto graph = build_shared_graph(compiled);
  // What each formula writes (below its outermost cross-section) and the nodes nobody reads
  // after it.
  std::vector<NodeIndex> nodes(count);
  std::vector<int64_t> last(graph->merged->nodes.size(), -1);
  std::vector<std::vector<NodeIndex>> release(count);
  for (size_t k = 0; k < count; ++k) {
    modes[k] = root_mode(*compiled[k]);
    NodeIndex node = graph->roots[k];
    if (modes[k].kind != RootMode::None) node = graph->merged->nodes[node].children[0];
    nodes[k] = node;
    for (NodeIndex n : graph->evaluated[k]) last[n] = static_cast<int64_t>(k);
  }
  for (size_t n = 0; n < last.size(); ++n)
    if (last[n] >= 0) release[static_cast<size_t>(last[n])].push_back(static_cast<NodeIndex>(n));

  const size_t total = session.total_rows();
  for (DoubleColumn& column : columns) column.resize(total);
  const auto& instruments = session.instruments();
  const auto& offsets = session.offsets();
  CrossSectionCaches cs_caches;  // this batch's nested cross-sections
  parallel_for_each_index(instruments.size(), [&](size_t i) {
    ext::clear_thread_caches();
    const FactorData& data = *instruments[i].data;
    const size_t begin = offsets[i], rows = offsets[i + 1] - begin;
    EvalContext context(*graph->merged, data, &session.workspace(), false, &cs_caches);
    for (size_t k = 0; k < count; ++k) {
      const std::span<double> out(columns[k].data() + begin, rows);
      if (!evaluate_into(nodes[k], context, out)) std::fill(out.begin(), out.end(), kNaN);
      for (NodeIndex n : release[k]) context.memo.release(n);
    }
    ext::clear_thread_caches();
  });
  return modes;
}

std::vector<DoubleColumn> compute_shared(
    Session& session, std::span<const std::shared_ptr<const CompiledExpr>> compiled,
    const DateLayout* layout) {
  std::vector<DoubleColumn> columns;
  const std::vector<RootMode> modes = evaluate_below_roots(session, compiled, columns);
  for (size_t k = 0; k < columns.size(); ++k) {
    if (modes[k].kind == RootMode::None) continue;
    if (layout != nullptr && layout->by_instrument)
      complete_cross_section_by_bands(session, *layout, modes[k], columns[k]);
    else
      complete_cross_section(session, modes[k], columns[k]);
  }
  return columns;
}

Result<Screener> Screener::make(Session& session, const std::string& label,
                                const AnalysisSettings& settings, bool keep_rank_ic) {
  if (session.instruments().empty()) return fail(FactorError::eval("no data in ComputeResult"));
  const std::string texts[] = {label};
  auto computed = compute_by_instrument(session, texts);
  if (!computed) return fail(std::move(computed.error()));
  Screener screener(session, settings, keep_rank_ic);
  screener.label_ = std::move(computed->columns.front());
  screener.layout_ = DateLayout::build(session, true);
  return screener;
}

ScreenOutcome Screener::outcome(const IcAnalysis& analysis, uint64_t present) const {
  ScreenOutcome outcome;
  const size_t total = session_->total_rows();
  outcome.coverage = total == 0 ? kNaN : static_cast<double>(present) / static_cast<double>(total);
  outcome.summary =
      summarise(analysis, "total_summary", std::nullopt, std::nullopt, settings_.ann_factor);
  if (keep_rank_ic_) {
    // The analysis's dates are a subset of the layout's, both ascending.
    const PerDateTable& table = analysis.table;
    outcome.rank_ic.assign(layout_.date_count(), kNaN);
    for (size_t g = 0, d = 0; d < table.size(); ++d) {
      while (layout_.dates[g] < table.dates[d]) ++g;
      outcome.rank_ic[g] = table.rank_ic[d];
    }
  }
  return outcome;
}

std::vector<ScreenOutcome> Screener::run(std::span<const std::string> candidates) {
  std::vector<ScreenOutcome> outcomes(candidates.size());
  std::vector<std::shared_ptr<const CompiledExpr>> compiled;
  std::vector<size_t> owner;  // per compiled formula: its candidate
  for (size_t k = 0; k < candidates.size(); ++k) {
    auto expr = session_->compile_cached(normalise_formula(candidates[k]));
    if (!expr) {
      outcomes[k].error = expr.error().display();
      continue;
    }
    compiled.push_back(std::move(*expr));
    owner.push_back(k);
  }
  // The batch's columns stay allocated for the next batch.
  const std::vector<RootMode> modes = evaluate_below_roots(*session_, compiled, columns_);
  interrupt_hook(InterruptPhase::Analysis);
  if (layout_.by_instrument) {
    // One walk of the dates for the whole batch, outermost cross-sections applied on the way.
    std::vector<BatchFactor> batch;
    for (size_t j = 0; j < compiled.size(); ++j)
      batch.push_back({columns_[j].data(), modes[j].kind == RootMode::None ? nullptr : &modes[j]});
    std::vector<uint64_t> present;
    const std::vector<IcAnalysis> analyses = analyse_batch_by_date(
        *session_, layout_, batch, label_.data(), settings_, &label_ranks_, &present);
    if (cancellation_requested()) return outcomes;
    for (size_t j = 0; j < compiled.size(); ++j)
      outcomes[owner[j]] = outcome(analyses[j], present[j]);
    return outcomes;
  }
  // Laid out by date, each column is transposed whole: one at a time.
  for (size_t j = 0; j < compiled.size(); ++j) {
    if (cancellation_requested()) break;
    if (modes[j].kind != RootMode::None) complete_cross_section(*session_, modes[j], columns_[j]);
    const BatchFactor one[] = {{columns_[j].data(), nullptr}};
    std::vector<uint64_t> present;
    auto analyses = analyse_batch_by_date(*session_, layout_, one, label_.data(), settings_,
                                          &label_ranks_, &present);
    outcomes[owner[j]] = outcome(analyses.front(), present.front());
  }
  return outcomes;
}

}  // namespace vorel::analytics
