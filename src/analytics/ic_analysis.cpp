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

  // One slot per date group, compacted afterwards. The rank autocorrelation reads each date's
  // instruments and factor ranks, laid out date by date so that it reads them in sequence.
  const size_t total = session.total_rows();
  const size_t* first_row = date_count > 0 ? session.date_group(0).data() : nullptr;
  std::vector<uint64_t> pair_count(date_count), factor_count(date_count);
  std::vector<DateRecord> records(date_count);
  std::vector<double> group_slots(date_count * G);
  std::vector<double> mono_slots(date_count * kMonotonicitySlots);
  BulkVector<int32_t> date_keys(total);
  BulkVector<double> date_ranks(total);
  parallel_for_each_index(date_count, [&](size_t g) {
    thread_local std::vector<double> xs, ys, all_x;
    thread_local DateScratch scratch;
    const std::span<const size_t> rows = session.date_group(g);
    const size_t at = static_cast<size_t>(rows.data() - first_row);
    xs.clear();
    ys.clear();
    all_x.clear();
    size_t with_factor = 0;
    // A date's rows ascend, one instrument block after another: the instrument follows from
    // the block offsets, and the columns are read a few rows ahead of use (the rows are far
    // apart, one per instrument).
    constexpr size_t kAhead = 16;
    size_t k = 0;
    for (size_t p = 0; p < rows.size(); ++p) {
      if (p + kAhead < rows.size()) {
        __builtin_prefetch(x.data() + rows[p + kAhead]);
        __builtin_prefetch(y.data() + rows[p + kAhead]);
      }
      const size_t row = rows[p];
      const double fx = x[row], fy = y[row];
      while (offsets[k + 1] <= row) ++k;
      date_keys[at + p] = static_cast<int32_t>(k);
      all_x.push_back(fx);
      with_factor += !std::isnan(fx);
      if (settings.dropna && (std::isnan(fx) || std::isnan(fy))) continue;
      xs.push_back(fx);
      ys.push_back(fy);
    }
    pair_count[g] = xs.size();
    factor_count[g] = with_factor;
    const std::span<double> ranks(date_ranks.data() + at, rows.size());
    if (xs.size() >= 2) {
      records[g] = analyse_date(xs, ys, settings.winsor, std::span(group_slots).subspan(g * G, G),
                                std::span(mono_slots).subspan(g * kMonotonicitySlots,
                                                              kMonotonicitySlots),
                                scratch);
      // Every row paired and nothing clipped: the factor ranks are already there.
      if (xs.size() == rows.size() && !winsor_active(settings.winsor)) {
        std::copy(scratch.rank_x.begin(), scratch.rank_x.end(), ranks.begin());
        return;
      }
    }
    average_ranks(all_x, ranks, scratch.order_x);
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
  auto date_span = [&](size_t g) {
    const std::span<const size_t> rows = session.date_group(g);
    return std::pair(static_cast<size_t>(rows.data() - first_row), rows.size());
  };
  pairs.rank_autocorr = parallel_map_ordered<double>(links, [&](size_t i) {
    thread_local std::vector<double> a, b, ranks;
    thread_local std::vector<uint32_t> counts;
    const size_t ga = pair_groups[i], gb = pair_groups[i + 1];
    const auto [pa, na] = date_span(ga);
    const auto [pb, nb] = date_span(gb);
    return consecutive_rank_corr({date_keys.data() + pa, na}, {date_ranks.data() + pa, na},
                                 factor_count[ga], {date_keys.data() + pb, nb},
                                 {date_ranks.data() + pb, nb}, factor_count[gb], a, b, ranks,
                                 counts);
  }, 16);
  return out;
}

}  // namespace vorel::analytics
