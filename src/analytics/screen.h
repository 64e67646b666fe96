// Screening many candidate factors against one label over one session: the label evaluated and
// ranked and the rows laid out by date once, the candidates evaluated a batch at a time
// (sub-expressions equal across a batch computed once per instrument) and each batch analysed in
// one walk of the dates, every candidate as analyze_ic analyses it alone.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analytics/analysis_compute.h"
#include "analytics/date_layout.h"
#include "analytics/ic_analysis.h"
#include "analytics/summary.h"
#include "core/error.h"
#include "session/session.h"

namespace vorel::analytics {

struct ScreenOutcome {
  std::optional<std::string> error;  // set when the candidate failed; the rest is then unset
  double coverage = 0.0;             // share of the session's rows with a value
  IcRichSummaryResult summary;       // the whole period
  // Per date of the layout: the rank IC, NaN where the date has fewer than two pairs. Filled
  // only when the screener keeps the series.
  std::vector<double> rank_ic;
};

class Screener {
 public:
  // Evaluates the label and lays the session's rows out by date. The session must outlive the
  // screener. Fails when the label does not compile.
  static Result<Screener> make(Session& session, const std::string& label,
                               const AnalysisSettings& settings, bool keep_rank_ic);

  // Evaluates and analyses a batch of candidates. A candidate that does not compile or whose
  // analysis fails gets its error; the others are unaffected.
  std::vector<ScreenOutcome> run(std::span<const std::string> candidates);

  const DateLayout& layout() const { return layout_; }

 private:
  Screener(Session& session, AnalysisSettings settings, bool keep_rank_ic)
      : session_(&session), settings_(settings), keep_rank_ic_(keep_rank_ic) {}

  ScreenOutcome outcome(const IcAnalysis& analysis, uint64_t present) const;

  Session* session_;
  AnalysisSettings settings_;
  bool keep_rank_ic_;
  DoubleColumn label_;
  DateLayout layout_;
  LabelRanks label_ranks_;  // filled by the first analysis, read by the others
  std::vector<DoubleColumn> columns_;  // a batch's candidate columns, reused by the next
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
