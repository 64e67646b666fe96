#include "analytics/ic_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analytics/correlation.h"
#include "analytics/date_ic.h"
#include "core/parallel.h"

namespace vorel::analytics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rank correlation of the factor between two dates over the instruments present (with a
// factor value) at both. Each date comes as its instruments in ascending order with the rank of
// each factor value among the date's values (NaN for no value).
double consecutive_rank_corr(std::span<const int32_t> keys_a, std::span<const double> ranks_a,
                             size_t count_a, std::span<const int32_t> keys_b,
                             std::span<const double> ranks_b, size_t count_b,
                             std::vector<double>& a, std::vector<double>& b,
                             std::vector<double>& ranks, std::vector<uint32_t>& counts) {
  a.clear();
  b.clear();
  size_t i = 0, j = 0;
  while (i < keys_a.size() && j < keys_b.size()) {
    if (std::isnan(ranks_a[i])) {
      ++i;
    } else if (std::isnan(ranks_b[j])) {
      ++j;
    } else if (keys_a[i] < keys_b[j]) {
      ++i;
    } else if (keys_b[j] < keys_a[i]) {
      ++j;
    } else {
      a.push_back(ranks_a[i++]);
      b.push_back(ranks_b[j++]);
    }
  }
  if (a.size() < 2) return kNaN;
  // Ranks among the common instruments: the dates' own ranks when every instrument is common,
  // else the ranks of those ranks.
  if (a.size() == count_a && a.size() == count_b) return pearson(a, b);
  const size_t n = a.size();
  ranks.resize(2 * n);
  std::span<double> ra(ranks.data(), n), rb(ranks.data() + n, n);
  rerank_ranks(a, count_a, ra, counts);
  rerank_ranks(b, count_b, rb, counts);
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
  return analyse_by_date(session, DateLayout::build(session), computed, factor, label, settings);
}

Result<IcAnalysis> analyse_by_date(const Session& session, const DateLayout& layout,
                                   const ComputeResult& computed, const std::string& factor,
                                   const std::string& label, const AnalysisSettings& settings) {
  if (session.instruments().empty()) return fail(FactorError::eval("no data in ComputeResult"));
  const DoubleColumn* fx = computed.column(factor);
  if (fx == nullptr) return fail(FactorError::field_not_found(factor));
  const DoubleColumn* fy = computed.column(label);
  if (fy == nullptr) return fail(FactorError::field_not_found(label));

  const size_t G = settings.effective_groups();
  const size_t date_count = layout.date_count();

  // Factor and label date by date. After its date is analysed, a date's factor values give way
  // to their ranks, which the rank autocorrelation reads.
  const size_t total = session.total_rows();
  BulkVector<double> date_x(total), date_y(total);
  {
    const double* columns[] = {fx->data(), fy->data()};
    double* outs[] = {date_x.data(), date_y.data()};
    layout.transpose(session.offsets(), columns, outs);
  }
  std::vector<uint64_t> pair_count(date_count), factor_count(date_count);
  std::vector<DateRecord> records(date_count);
  std::vector<double> group_slots(date_count * G);
  std::vector<double> mono_slots(date_count * kMonotonicitySlots);
  parallel_for_each_index(date_count, [&](size_t g) {
    thread_local std::vector<double> xs, ys;
    thread_local DateScratch scratch;
    const size_t at = layout.offsets[g], n = layout.offsets[g + 1] - at;
    const std::span<double> x_date(date_x.data() + at, n);
    const std::span<const double> y_date(date_y.data() + at, n);
    size_t with_factor = 0;
    for (double v : x_date) with_factor += !std::isnan(v);
    // The pairs: the date's own values unless rows are dropped or the factor is clipped.
    std::span<double> x_pairs = x_date;
    std::span<const double> y_pairs = y_date;
    if (settings.dropna) {
      xs.clear();
      ys.clear();
      for (size_t p = 0; p < n; ++p) {
        if (std::isnan(x_date[p]) || std::isnan(y_date[p])) continue;
        xs.push_back(x_date[p]);
        ys.push_back(y_date[p]);
      }
      x_pairs = xs;
      y_pairs = ys;
    } else if (winsor_active(settings.winsor)) {
      xs.assign(x_date.begin(), x_date.end());
      x_pairs = xs;
    }
    pair_count[g] = x_pairs.size();
    factor_count[g] = with_factor;
    if (x_pairs.size() >= 2) {
      records[g] = analyse_date(x_pairs, y_pairs, settings.winsor,
                                std::span(group_slots).subspan(g * G, G),
                                std::span(mono_slots).subspan(g * kMonotonicitySlots,
                                                              kMonotonicitySlots),
                                scratch);
      // Every row paired and nothing clipped: the factor ranks are already there.
      if (x_pairs.size() == n && !winsor_active(settings.winsor)) {
        std::copy(scratch.rank_x.begin(), scratch.rank_x.end(), x_date.begin());
        return;
      }
    }
    average_ranks(x_date, x_date, scratch.order_x);
  }, 4);

  IcAnalysis out;
  PerDateTable& table = out.table;
  PairDates& pairs = out.pairs;
  table.groups = G;
  std::vector<size_t> pair_groups;  // date group of each pair date
  for (size_t g = 0; g < date_count; ++g) {
    if (pair_count[g] == 0) continue;
    const DateTime date = layout.dates[g];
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
  auto ranks_of = [&](size_t g) {
    return std::span<const double>(date_x.data() + layout.offsets[g],
                                   layout.offsets[g + 1] - layout.offsets[g]);
  };
  pairs.rank_autocorr = parallel_map_ordered<double>(links, [&](size_t i) {
    thread_local std::vector<double> a, b, ranks;
    thread_local std::vector<uint32_t> counts;
    const size_t ga = pair_groups[i], gb = pair_groups[i + 1];
    return consecutive_rank_corr(layout.keys_of(ga), ranks_of(ga), factor_count[ga],
                                 layout.keys_of(gb), ranks_of(gb), factor_count[gb], a, b, ranks,
                                 counts);
  }, 16);
  return out;
}

}  // namespace vorel::analytics
