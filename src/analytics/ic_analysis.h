// The per-date IC analysis of a factor against a label: pairs grouped by date-time, one record
// per date with at least two pairs, and what the segment summaries need of every date.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analytics/analysis_compute.h"
#include "analytics/date_layout.h"
#include "core/datetime.h"
#include "core/error.h"
#include "session/session.h"

namespace vorel::analytics {

enum class Norm { None, Standard, Robust };

struct AnalysisSettings {
  bool dropna = false;
  double winsor = 0.0;
  size_t groups = 5;  // raised to 2 when smaller
  double ann_factor = 252.0;
  // Accepted by the entry point and kept with the settings; the analysis reads none of them.
  bool by_date = true;
  size_t workers = 0;
  bool cs_zscore = false;
  Norm norm = Norm::None;
  double norm_q = 0.05;

  size_t effective_groups() const { return groups < 2 ? 2 : groups; }
};

// One entry per date with at least two pairs, ascending.
struct PerDateTable {
  size_t groups = 2;  // G: entries per date in group_returns
  std::vector<int64_t> dates;  // nanoseconds since the epoch
  std::vector<double> ic, rank_ic, benchmark, factor_return, q_long_short;
  std::vector<uint64_t> count;
  std::vector<uint64_t> usable;  // pairs with both values present, per date
  std::vector<double> group_returns;  // dates x G, date by date

  size_t size() const { return dates.size(); }
  double group_return(size_t date, size_t group) const { return group_returns[date * groups + group]; }
};

// What monotonicity and the rank autocorrelation read.
struct PairDates {
  // Every date with at least one pair, ascending (nanoseconds since the epoch).
  std::vector<int64_t> dates;
  std::vector<uint64_t> pair_counts;
  // Per date with more than one pair: group returns of the unwinsorised factor for 5, 8 and 10
  // groups (kMonotonicitySlots values); unused otherwise.
  std::vector<double> monotonicity_returns;
  // Every date of the data, ascending: the rank autocorrelation follows the factor alone, so a
  // date whose labels are missing stays in its chain.
  std::vector<int64_t> link_dates;
  // Per pair of consecutive link dates (i, i + 1): the rank correlation of the factor over the
  // instruments present at both, NaN when it yields nothing.
  std::vector<double> rank_autocorr;
};

struct IcAnalysis {
  PerDateTable table;
  PairDates pairs;
};

// The label's ranks among the rows of each date, date after date (date g's at offsets[g],
// in the order the analysis reads the date's rows). Without dropped pairs they are the same
// for every factor: an analysis given an empty table fills it, later ones read it.
struct LabelRanks {
  std::vector<size_t> offsets;  // date_count + 1 entries: the session's rows per date
  DoubleColumn ranks;
};

// Bytes the analysis and its Python result need for `groups` groups over `dates` date-times and
// `summaries` summaries; nullopt when the figure does not fit in 64 bits.
std::optional<uint64_t> analysis_footprint(uint64_t groups, uint64_t dates, uint64_t summaries);

// Pairs factor and label by date-time and analyses every date in parallel.
// Fails with "no data in ComputeResult" when the session has no instrument, and with
// FieldNotFound when a column is missing.
Result<IcAnalysis> analyse_by_date(const Session& session, const ComputeResult& computed,
                                   const std::string& factor, const std::string& label,
                                   const AnalysisSettings& settings);
// The same over a layout built once for the session, which several factors can share, and,
// when `label_ranks` is given and no pair is dropped, the label's ranks of every date kept
// from one factor to the next.
Result<IcAnalysis> analyse_by_date(const Session& session, const DateLayout& layout,
                                   const ComputeResult& computed, const std::string& factor,
                                   const std::string& label, const AnalysisSettings& settings,
                                   LabelRanks* label_ranks = nullptr);

// A factor of a batch: its column over the session's rows and, over a by-instrument layout,
// the outermost cross-section still to apply to it date by date (null for none).
struct BatchFactor {
  const double* column;
  const RootMode* root = nullptr;
};

// analyse_by_date for several factors against one label in one walk of the dates: each band of
// dates is gathered once for the label and the instruments, then factor by factor, so that
// every factor's analysis equals the one it gets alone. `present`, when given, gets per factor
// the number of its rows with a value (after its cross-section). A layout not by instrument
// transposes every factor's column at once: pass few factors then.
std::vector<IcAnalysis> analyse_batch_by_date(const Session& session, const DateLayout& layout,
                                              std::span<const BatchFactor> factors,
                                              const double* label,
                                              const AnalysisSettings& settings,
                                              LabelRanks* label_ranks = nullptr,
                                              std::vector<uint64_t>* present = nullptr);

}  // namespace vorel::analytics
