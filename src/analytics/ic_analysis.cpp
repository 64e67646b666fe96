#include "analytics/ic_analysis.h"

#include <cmath>
#include <limits>

#include "analytics/correlation.h"
#include "analytics/date_ic.h"
#include "core/parallel.h"

namespace vorel::analytics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rank correlation of the factor between two dates over the instruments present (with a
// factor value) at both. Rows of a date come in instrument order.
double consecutive_rank_corr(const Session& session, const DoubleColumn& x,
                             std::span<const size_t> earlier, std::span<const size_t> later,
                             std::vector<double>& a, std::vector<double>& b,
                             std::vector<double>& ranks, RankScratch& scratch) {
  const BulkVector<int32_t>& keys = session.symbol_keys();
  a.clear();
  b.clear();
  size_t i = 0, j = 0;
  while (i < earlier.size() && j < later.size()) {
    const size_t ri = earlier[i], rj = later[j];
    if (std::isnan(x[ri])) {
      ++i;
    } else if (std::isnan(x[rj])) {
      ++j;
    } else if (keys[ri] < keys[rj]) {
      ++i;
    } else if (keys[rj] < keys[ri]) {
      ++j;
    } else {
      a.push_back(x[ri]);
      b.push_back(x[rj]);
      ++i;
      ++j;
    }
  }
  if (a.size() < 2) return kNaN;
  const size_t n = a.size();
  ranks.resize(2 * n);
  std::span<double> ra(ranks.data(), n), rb(ranks.data() + n, n);
  average_ranks(a, ra, scratch);
  average_ranks(b, rb, scratch);
  return pearson(ra, rb);
}

}  // namespace

std::optional<uint64_t> analysis_footprint(uint64_t groups, uint64_t dates, uint64_t summaries) {
  // Per group and date: the table's value, a list slot and a Python float; per group and
  // summary: a dict entry with its key; plus the key of each per-date list.
  constexpr uint64_t kPerCell = 8 + 8 + 24, kPerSummaryEntry = 120, kPerKey = 120;
  uint64_t cells = 0, entries = 0, total = 0;
  if (__builtin_mul_overflow(groups, dates, &cells)) return std::nullopt;
  if (__builtin_mul_overflow(cells, kPerCell, &total)) return std::nullopt;
  if (__builtin_mul_overflow(groups, summaries, &entries)) return std::nullopt;
  if (__builtin_mul_overflow(entries, kPerSummaryEntry, &entries)) return std::nullopt;
  if (__builtin_add_overflow(total, entries, &total)) return std::nullopt;
  if (__builtin_mul_overflow(groups, kPerKey, &entries)) return std::nullopt;
  if (__builtin_add_overflow(total, entries, &total)) return std::nullopt;
  return total;
}

Result<IcAnalysis> analyse_by_date(const Session& session, const ComputeResult& computed,
                                   const std::string& factor, const std::string& label,
                                   const AnalysisSettings& settings) {
  if (session.instruments().empty()) return fail(FactorError::eval("no data in ComputeResult"));
  const DoubleColumn* fx = computed.column(factor);
  if (fx == nullptr) return fail(FactorError::field_not_found(factor));
  const DoubleColumn* fy = computed.column(label);
  if (fy == nullptr) return fail(FactorError::field_not_found(label));
  const DoubleColumn& x = *fx;
  const DoubleColumn& y = *fy;

  const size_t G = settings.effective_groups();
  const size_t date_count = session.date_group_count();
  const auto& instruments = session.instruments();
  const auto& offsets = session.offsets();
  const BulkVector<int32_t>& keys = session.symbol_keys();
  auto date_of_row = [&](size_t row) {
    const size_t k = static_cast<size_t>(keys[row]);
    return instruments[k].data->dates()[row - offsets[k]];
  };

  // One slot per date group, compacted afterwards.
  std::vector<uint64_t> pair_count(date_count);
  std::vector<DateRecord> records(date_count);
  std::vector<double> group_slots(date_count * G);
  std::vector<double> mono_slots(date_count * kMonotonicitySlots);
  parallel_for_each_index(date_count, [&](size_t g) {
    thread_local std::vector<double> xs, ys;
    thread_local DateScratch scratch;
    xs.clear();
    ys.clear();
    for (size_t row : session.date_group(g)) {
      if (settings.dropna && (std::isnan(x[row]) || std::isnan(y[row]))) continue;
      xs.push_back(x[row]);
      ys.push_back(y[row]);
    }
    pair_count[g] = xs.size();
    if (xs.size() < 2) return;  // no record for this date
    records[g] = analyse_date(xs, ys, settings.winsor, std::span(group_slots).subspan(g * G, G),
                              std::span(mono_slots).subspan(g * kMonotonicitySlots,
                                                            kMonotonicitySlots),
                              scratch);
  }, 4);

  IcAnalysis out;
  PerDateTable& table = out.table;
  PairDates& pairs = out.pairs;
  table.groups = G;
  std::vector<size_t> pair_groups;  // date group of each pair date
  for (size_t g = 0; g < date_count; ++g) {
    if (pair_count[g] == 0) continue;
    const DateTime date = date_of_row(session.date_group(g).front());
    pair_groups.push_back(g);
    pairs.dates.push_back(date);
    pairs.pair_counts.push_back(pair_count[g]);
    pairs.monotonicity_returns.insert(pairs.monotonicity_returns.end(),
                                      mono_slots.begin() + g * kMonotonicitySlots,
                                      mono_slots.begin() + (g + 1) * kMonotonicitySlots);
    if (pair_count[g] < 2) continue;
    const DateRecord& r = records[g];
    table.dates.push_back(date);
    table.ic.push_back(r.ic);
    table.rank_ic.push_back(r.rank_ic);
    table.count.push_back(pair_count[g]);
    table.benchmark.push_back(r.benchmark);
    table.factor_return.push_back(r.factor_return);
    const double* returns = group_slots.data() + g * G;
    table.group_returns.insert(table.group_returns.end(), returns, returns + G);
    table.q_long_short.push_back(returns[G - 1] - returns[0]);
  }

  const size_t links = pair_groups.size() < 2 ? 0 : pair_groups.size() - 1;
  pairs.rank_autocorr = parallel_map_ordered<double>(links, [&](size_t i) {
    thread_local std::vector<double> a, b, ranks;
    thread_local RankScratch scratch;
    return consecutive_rank_corr(session, x, session.date_group(pair_groups[i]),
                                 session.date_group(pair_groups[i + 1]), a, b, ranks, scratch);
  }, 4);
  return out;
}

}  // namespace vorel::analytics
