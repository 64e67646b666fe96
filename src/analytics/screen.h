// Screening many candidate factors against one label over one session: the label evaluated and
// ranked and the rows laid out by date once, the candidates evaluated a batch at a time
// (sub-expressions equal across a batch computed once per instrument) and each batch analysed in
// one walk of the dates, every candidate as analyze_ic analyses it alone.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analytics/analysis_compute.h"
#include "analytics/date_layout.h"
#include "analytics/ic_analysis.h"
#include "analytics/summary.h"
#include "core/error.h"
#include "session/session.h"
#include "session/shared_graph.h"

namespace vorel::analytics {

struct ScreenOutcome {
  std::optional<std::string> error;  // set when the candidate failed; the rest is then unset
  double coverage = 0.0;             // share of the session's rows with a value
  IcRichSummaryResult summary;       // the whole period
  // Per date of the layout: the rank IC, NaN where the date has fewer than two pairs. Filled
  // only when the screener keeps the series.
  std::vector<double> rank_ic;
};

// Sub-expression columns kept from one batch of candidates for later ones, by merged node.
struct CachedNode {
  std::shared_ptr<DoubleColumn> column;  // over the session's rows
  std::vector<uint8_t> have;             // per instrument: 1 where its rows hold the values
  size_t next_use = 0;                   // the next batch that reads it
};

class Screener {
 public:
  // Evaluates the label and lays the session's rows out by date. The session must outlive the
  // screener. Fails when the label does not compile.
  static Result<Screener> make(Session& session, const std::string& label,
                               const AnalysisSettings& settings, bool keep_rank_ic);

  // Compiles the candidates into one merged graph and orders them into batches of `batch`, so
  // that candidates reading the same sub-expressions run in the same or nearby batches. Columns
  // of sub-expressions that later batches read are kept between batches within `cache_bytes`,
  // those read soonest first. Returns, per candidate, its compile error or nullopt.
  std::vector<std::optional<std::string>> plan(std::span<const std::string> candidates,
                                                size_t batch, uint64_t cache_bytes);
  size_t batch_count() const { return batches_.size(); }
  // Evaluates and analyses batch b of the plan: (candidate, outcome) per candidate of it.
  std::vector<std::pair<size_t, ScreenOutcome>> run_batch(size_t b);

  // plan() with every candidate in one batch, then that batch: one outcome per candidate, a
  // candidate that does not compile with its error.
  std::vector<ScreenOutcome> run(std::span<const std::string> candidates);

  const DateLayout& layout() const { return layout_; }

 private:
  Screener(Session& session, AnalysisSettings settings, bool keep_rank_ic)
      : session_(&session), settings_(settings), keep_rank_ic_(keep_rank_ic) {}

  ScreenOutcome outcome(const IcAnalysis& analysis, uint64_t present) const;
  // The first batch after b that reads node n, or batch_count() when none does.
  size_t next_use(NodeIndex n, size_t b) const;
  // Drops a cache entry, keeping its column's buffer for the next entry.
  std::unordered_map<NodeIndex, CachedNode>::iterator evict(
      std::unordered_map<NodeIndex, CachedNode>::iterator entry);

  Session* session_;
  AnalysisSettings settings_;
  bool keep_rank_ic_;
  DoubleColumn label_;
  DateLayout layout_;
  LabelRanks label_ranks_;  // filled by the first analysis, read by the others
  std::vector<DoubleColumn> columns_;  // a batch's candidate columns, reused by the next

  // The plan: compiled candidates (and the candidate each is), their merged graph, batches of
  // compiled indices, per merged node the batches that read it (ascending), the cache.
  std::vector<std::shared_ptr<const CompiledExpr>> compiled_;
  std::vector<size_t> owner_;
  std::shared_ptr<const SharedGraph> graph_;
  std::vector<std::vector<size_t>> batches_;
  std::vector<std::vector<uint32_t>> readers_by_batch_;
  size_t cache_columns_ = 0;
  std::unordered_map<NodeIndex, CachedNode> cache_;
  std::vector<std::shared_ptr<DoubleColumn>> spare_columns_;  // buffers of evicted entries
};

// Evaluates compiled formulas over the session's rows into `columns` (one each, buffers reused),
// below their outermost cross-sections, which are left to the caller: sub-expressions equal
// across the formulas are evaluated once per instrument and let go after their last reader.
// Returns each formula's outermost cross-section.
std::vector<RootMode> evaluate_below_roots(
    Session& session, std::span<const std::shared_ptr<const CompiledExpr>> compiled,
    std::vector<DoubleColumn>& columns);

// The columns of compiled formulas over the session's rows, bit for bit what
// compute_by_instrument gives for each alone; sub-expressions equal across the formulas are
// evaluated once per instrument and let go after their last reader. Given the session's
// by-instrument layout, outermost cross-sections are completed a band of dates at a time.
std::vector<DoubleColumn> compute_shared(
    Session& session, std::span<const std::shared_ptr<const CompiledExpr>> compiled,
    const DateLayout* layout = nullptr);

// complete_cross_section over a by-instrument layout (every instrument's timestamps strictly
// ascend): the same values in the same order reach the statistic, but each instrument's rows of
// a band of dates are read and written as one run instead of one far-apart row per date.
void complete_cross_section_by_bands(const Session& session, const DateLayout& layout,
                                     const RootMode& mode, DoubleColumn& column);

}  // namespace vorel::analytics
