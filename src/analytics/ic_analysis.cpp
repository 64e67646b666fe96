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
constexpr size_t kNone = std::numeric_limits<size_t>::max();
constexpr size_t kAhead = 4;  // instruments between a prefetch and the gather of their rows
constexpr size_t kRunsAhead = 8;  // the same for a factor's runs of rows, which are short

// Rank correlation of the factor between two dates over the instruments present (with a
// factor value) at both. Each date comes as its instruments in ascending order with the rank of
// each factor value among the date's values (NaN for no value).
struct LinkScratch {
  std::vector<double> a, b, ranks, left_a, left_b;
  std::vector<uint32_t> drop;
};

double consecutive_rank_corr(std::span<const int32_t> keys_a, std::span<const double> ranks_a,
                             size_t count_a, std::span<const int32_t> keys_b,
                             std::span<const double> ranks_b, size_t count_b,
                             LinkScratch& s) {
  auto& [a, b, ranks, left_a, left_b, drop] = s;
  left_a.clear();
  left_b.clear();
  // At most the smaller date's instruments are common: written in place, trimmed after.
  a.resize(std::min(keys_a.size(), keys_b.size()));
  b.resize(a.size());
  size_t i = 0, j = 0, common = 0;
  while (i < keys_a.size() && j < keys_b.size()) {
    if (std::isnan(ranks_a[i])) {
      ++i;
    } else if (std::isnan(ranks_b[j])) {
      ++j;
    } else if (keys_a[i] < keys_b[j]) {
      left_a.push_back(ranks_a[i++]);
    } else if (keys_b[j] < keys_a[i]) {
      left_b.push_back(ranks_b[j++]);
    } else {
      a[common] = ranks_a[i++];
      b[common++] = ranks_b[j++];
    }
  }
  a.resize(common);
  b.resize(common);
  if (a.size() < 2) return kNaN;
  // Ranks among the common instruments: the dates' own ranks when every instrument is common,
  // else the ranks of those ranks.
  if (a.size() == count_a && a.size() == count_b) return pearson(a, b);
  for (; i < keys_a.size(); ++i)
    if (!std::isnan(ranks_a[i])) left_a.push_back(ranks_a[i]);
  for (; j < keys_b.size(); ++j)
    if (!std::isnan(ranks_b[j])) left_b.push_back(ranks_b[j]);
  // A date with nothing left out keeps its ranks.
  const size_t n = a.size();
  ranks.resize(2 * n);
  std::span<const double> ra = a, rb = b;
  if (!left_a.empty()) {
    rerank_without(a, count_a, left_a, std::span(ranks.data(), n), drop);
    ra = std::span(ranks.data(), n);
  }
  if (!left_b.empty()) {
    rerank_without(b, count_b, left_b, std::span(ranks.data() + n, n), drop);
    rb = std::span(ranks.data() + n, n);
  }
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
  return analyse_by_date(session, DateLayout::build(session, true), computed, factor, label,
                         settings);
}

Result<IcAnalysis> analyse_by_date(const Session& session, const DateLayout& layout,
                                   const ComputeResult& computed, const std::string& factor,
                                   const std::string& label, const AnalysisSettings& settings,
                                   LabelRanks* label_ranks) {
  if (session.instruments().empty()) return fail(FactorError::eval("no data in ComputeResult"));
  const DoubleColumn* fx = computed.column(factor);
  if (fx == nullptr) return fail(FactorError::field_not_found(factor));
  const DoubleColumn* fy = computed.column(label);
  if (fy == nullptr) return fail(FactorError::field_not_found(label));
  const BatchFactor one[] = {{fx->data(), nullptr}};
  return std::move(analyse_batch_by_date(session, layout, one, fy->data(), settings,
                                         label_ranks)
                       .front());
}

namespace {

// A date's instruments and factor ranks, held while the next date with pairs is analysed.
struct RankedDate {
  size_t date = kNone;
  std::vector<int32_t> keys;
  std::vector<double> ranks;
  void assign(size_t g, std::span<const int32_t> k, std::span<const double> r) {
    date = g;
    keys.assign(k.begin(), k.end());
    ranks.assign(r.begin(), r.end());
  }
};

// What the dates of one factor leave for its tables, date by date.
struct FactorDates {
  std::vector<uint64_t> pair_count, factor_count;
  std::vector<DateRecord> records;
  std::vector<double> group_slots, mono_slots;
  // Per date: the factor's rank correlation with the previous date.
  std::vector<double> link;
  // Per chunk of dates: its first date and its last so far (kept once its band is left).
  std::vector<RankedDate> chunk_first, chunk_last;
  std::vector<uint64_t> present;  // per chunk: rows with a value

  FactorDates(size_t dates, size_t groups, size_t chunks)
      : pair_count(dates), factor_count(dates), records(dates), group_slots(dates * groups),
        mono_slots(dates * kMonotonicitySlots), link(dates, kNaN), chunk_first(chunks),
        chunk_last(chunks), present(chunks, 0) {}
};

// Buffers a chunk of dates reuses from date to date.
struct Scratch {
  std::vector<double> xs, ys, values;
  DateScratch date;
  LinkScratch link;
};

}  // namespace

std::vector<IcAnalysis> analyse_batch_by_date(const Session& session, const DateLayout& layout,
                                              std::span<const BatchFactor> factors,
                                              const double* label,
                                              const AnalysisSettings& settings,
                                              LabelRanks* label_ranks,
                                              std::vector<uint64_t>* present) {
  const size_t G = settings.effective_groups();
  const size_t date_count = layout.date_count();
  const bool clip = winsor_active(settings.winsor);
  const size_t factor_count_total = factors.size();

  // The label's ranks kept between factors: read when the table is filled, else filled by the
  // batch's first factor. With dropped pairs, a date's labels depend on the factor.
  LabelRanks* kept = settings.dropna ? nullptr : label_ranks;
  const bool fill_ranks = kept != nullptr && kept->ranks.empty();
  if (fill_ranks) {
    if (session.date_group_count() == date_count) {
      kept->offsets.assign(date_count + 1, 0);
      for (size_t g = 0; g < date_count; ++g)
        kept->offsets[g + 1] = kept->offsets[g] + session.date_group(g).size();
      kept->ranks.assign(kept->offsets.back(), kNaN);
    } else {
      kept = nullptr;
    }
  }
  if (kept != nullptr && kept->offsets.size() != date_count + 1) kept = nullptr;

  // Without a band source, factors and label are laid out date by date once, and bands view
  // them.
  std::vector<BulkVector<double>> date_x;
  BulkVector<double> date_y;
  if (!layout.by_instrument) {
    const size_t total = session.total_rows();
    date_x.resize(factor_count_total);
    std::vector<const double*> columns{label};
    std::vector<double*> outs;
    date_y.resize(total);
    outs.push_back(date_y.data());
    for (size_t f = 0; f < factor_count_total; ++f) {
      date_x[f].resize(total);
      columns.push_back(factors[f].column);
      outs.push_back(date_x[f].data());
    }
    layout.transpose(session.offsets(), columns, outs);
  }

  // Dates run in chunks of consecutive bands, chunks in parallel. Within a chunk each date with
  // pairs is linked to the one before it; the first of a chunk is linked to the last of an
  // earlier chunk afterwards.
  const size_t band = std::max<size_t>(layout.band_dates, 1);
  const size_t bands = (date_count + band - 1) / band;
  const size_t chunks = std::min<size_t>(bands, 32);
  std::vector<FactorDates> per_factor;
  per_factor.reserve(factor_count_total);
  for (size_t f = 0; f < factor_count_total; ++f) per_factor.emplace_back(date_count, G, chunks);

  // Analyses date g of a factor in place: afterwards x holds the ranks of its factor values,
  // which the rank autocorrelation reads. `fill` writes the label's ranks to the kept table.
  auto analyse_one = [&](size_t g, std::span<double> x_date, std::span<const double> y_date,
                         Scratch& chunk, FactorDates& out, bool fill) {
    std::vector<double>& xs = chunk.xs;
    std::vector<double>& ys = chunk.ys;
    DateScratch& scratch = chunk.date;
    const size_t n = x_date.size();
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
    } else if (clip) {
      xs.assign(x_date.begin(), x_date.end());
      x_pairs = xs;
    }
    out.pair_count[g] = x_pairs.size();
    // The factor values of the date: its own sorted values when all its rows are pairs.
    auto count_factor = [&] {
      size_t with_factor = 0;
      for (double v : x_date) with_factor += !std::isnan(v);
      out.factor_count[g] = with_factor;
    };
    if (x_pairs.size() >= 2) {
      // The date's kept label ranks, when they are there and cover its rows.
      std::span<double> label_span;
      if (kept != nullptr && kept->offsets[g + 1] - kept->offsets[g] == n && x_pairs.size() == n)
        label_span = {kept->ranks.data() + kept->offsets[g], n};
      out.records[g] = analyse_date(
          x_pairs, y_pairs, settings.winsor, std::span(out.group_slots).subspan(g * G, G),
          std::span(out.mono_slots).subspan(g * kMonotonicitySlots, kMonotonicitySlots),
          scratch, fill ? std::span<const double>() : label_span);
      if (fill && !label_span.empty())
        std::copy(scratch.rank_y.begin(), scratch.rank_y.end(), label_span.begin());
      if (x_pairs.size() == n) out.factor_count[g] = scratch.order_x.size();
      else count_factor();
      // Every row paired and nothing clipped: the factor ranks are already there.
      if (x_pairs.size() == n && !clip) {
        std::copy(scratch.rank_x.begin(), scratch.rank_x.end(), x_date.begin());
        return;
      }
    } else {
      count_factor();
    }
    average_ranks(x_date, x_date, scratch.order_x);
  };
  auto rank_corr = [&](const FactorDates& f, size_t ga, std::span<const int32_t> keys_a,
                       std::span<const double> ranks_a, size_t gb,
                       std::span<const int32_t> keys_b, std::span<const double> ranks_b,
                       LinkScratch& scratch) {
    return consecutive_rank_corr(keys_a, ranks_a, f.factor_count[ga], keys_b, ranks_b,
                                 f.factor_count[gb], scratch);
  };

  const size_t instruments = session.instruments().size();
  const auto& row_offsets = session.offsets();
  const int64_t* ns = session.dt_values().data();
  parallel_for_each_index(chunks, [&](size_t c) {
    const size_t first_band = c * bands / chunks, last_band = (c + 1) * bands / chunks;
    // Band buffers: date d of the band at d * stride.
    const size_t stride = layout.by_instrument ? instruments : 0;
    BulkVector<double> band_x, band_y;
    BulkVector<int32_t> band_keys;
    // The band's rows in the order they were walked (each instrument's rows ascending): where
    // each went in the band, and the runs of rows per instrument, (first row, count).
    std::vector<uint32_t> walked;
    std::vector<std::pair<size_t, size_t>> runs;
    std::vector<size_t> fill, cursor;
    if (layout.by_instrument) {
      band_x.resize(band * stride);
      band_y.resize(band * stride);
      band_keys.resize(band * stride);
      fill.resize(band);
      // Each instrument's first row at or after the chunk's first date.
      cursor.resize(instruments);
      const int64_t from = layout.dates[first_band * band];
      for (size_t k = 0; k < instruments; ++k)
        cursor[k] = static_cast<size_t>(
            std::lower_bound(ns + row_offsets[k], ns + row_offsets[k + 1], from) - ns);
    }
    Scratch scratch;
    // Per factor: the last date with pairs so far (kNone before the first).
    std::vector<size_t> prev(factor_count_total, kNone);
    for (size_t b = first_band; b < last_band; ++b) {
      if (cancellation_requested()) return;
      const size_t g0 = b * band, g1 = std::min(date_count, g0 + band);
      if (layout.by_instrument) {
        // Each instrument's rows of the band are adjacent and ascend through its dates.
        std::fill(fill.begin(), fill.end(), 0);
        walked.clear();
        runs.clear();
        const int64_t* dates = layout.dates.data() + g0;
        const int64_t last_ns = dates[g1 - g0 - 1];
        const double* y = label;
        for (size_t k = 0; k < instruments; ++k) {
          // The instruments' rows lie far apart: ask for a later instrument's rows early.
          if (k + kAhead < instruments) {
            const size_t ahead = cursor[k + kAhead];
            const size_t stop = std::min(ahead + band, row_offsets[k + kAhead + 1]);
            for (size_t row = ahead; row < stop; row += 8) {
              __builtin_prefetch(ns + row);
              __builtin_prefetch(y + row);
            }
          }
          size_t row = cursor[k], d = 0;
          const size_t begin = row, end = row_offsets[k + 1];
          auto place = [&](size_t at) {
            band_y[at] = y[row];
            band_keys[at] = static_cast<int32_t>(k);
            walked.push_back(static_cast<uint32_t>(at));
          };
          // Rows ascend through the dates: a band's worth of rows ending at its last date holds
          // every date of the band, one each.
          if (const size_t dates_in = g1 - g0; row + dates_in <= end &&
                                              ns[row + dates_in - 1] == last_ns) {
            for (d = 0; d < dates_in; ++d, ++row) place(d * stride + fill[d]++);
          } else {
            for (; row < end && ns[row] <= last_ns; ++row) {
              while (dates[d] < ns[row]) ++d;
              place(d * stride + fill[d]++);
            }
          }
          if (row > begin) runs.emplace_back(begin, row - begin);
          cursor[k] = row;
        }
      }
      for (size_t f = 0; f < factor_count_total; ++f) {
        FactorDates& out = per_factor[f];
        const RootMode* root = factors[f].root;
        if (layout.by_instrument) {
          // This factor's values into the band, where the walk put its rows.
          const double* x = factors[f].column;
          const uint32_t* at = walked.data();
          for (size_t r = 0; r < runs.size(); ++r) {
            // Each run lies in a different part of the column: ask for all of a later run's
            // lines early.
            if (r + kRunsAhead < runs.size()) {
              const auto [ahead, rows] = runs[r + kRunsAhead];
              for (size_t i = 0; i < rows; i += 8) __builtin_prefetch(x + ahead + i);
              __builtin_prefetch(x + ahead + rows - 1);
            }
            const auto [first, count] = runs[r];
            const double* from = x + first;
            for (size_t i = 0; i < count; ++i) band_x[at[i]] = from[i];
            at += count;
          }
        }
        RankedDate& carried = out.chunk_last[c];
        std::span<const int32_t> prev_keys = carried.keys;
        std::span<const double> prev_ranks = carried.ranks;
        uint64_t with_value = 0;
        for (size_t g = g0; g < g1; ++g) {
          std::span<double> x_date;
          std::span<const double> y_date;
          std::span<const int32_t> keys;
          if (layout.by_instrument) {
            const size_t d = g - g0, at = d * stride;
            x_date = {band_x.data() + at, fill[d]};
            y_date = {band_y.data() + at, fill[d]};
            keys = {band_keys.data() + at, fill[d]};
            if (root != nullptr) apply_cross_section_present(*root, x_date, scratch.values);
          } else {
            const size_t at = layout.offsets[g], n = layout.offsets[g + 1] - at;
            x_date = {date_x[f].data() + at, n};
            y_date = {date_y.data() + at, n};
            keys = layout.keys_of(g);
          }
          for (double v : x_date) with_value += !std::isnan(v);
          analyse_one(g, x_date, y_date, scratch, out, fill_ranks && f == 0);
          if (prev[f] == kNone)
            out.chunk_first[c].assign(g, keys, x_date);
          else
            out.link[g] = rank_corr(out, prev[f], prev_keys, prev_ranks, g, keys, x_date,
                                    scratch.link);
          prev[f] = g;
          prev_keys = keys;
          prev_ranks = x_date;
        }
        out.present[c] += with_value;
        // The next band overwrites this one's buffers.
        if (prev[f] != kNone && prev[f] >= g0) carried.assign(prev[f], prev_keys, prev_ranks);
      }
    }
  });

  std::vector<IcAnalysis> analyses(factor_count_total);
  if (present != nullptr) present->assign(factor_count_total, 0);
  LinkScratch link_scratch;
  for (size_t f = 0; f < factor_count_total; ++f) {
    FactorDates& dates = per_factor[f];
    if (present != nullptr)
      for (uint64_t p : dates.present) (*present)[f] += p;
    // Links across chunks.
    for (size_t c = 1, last = chunks > 0 && dates.chunk_last[0].date != kNone ? 0 : kNone;
         c < chunks; ++c) {
      const RankedDate& first = dates.chunk_first[c];
      if (first.date == kNone) continue;
      if (last != kNone) {
        const RankedDate& before = dates.chunk_last[last];
        dates.link[first.date] = rank_corr(dates, before.date, before.keys, before.ranks,
                                           first.date, first.keys, first.ranks, link_scratch);
      }
      last = c;
    }

    PerDateTable& table = analyses[f].table;
    PairDates& pairs = analyses[f].pairs;
    table.groups = G;
    pairs.link_dates.assign(layout.dates.begin(), layout.dates.begin() + date_count);
    if (date_count > 1) pairs.rank_autocorr.assign(dates.link.begin() + 1, dates.link.end());
    for (size_t g = 0; g < date_count; ++g) {
      if (dates.pair_count[g] == 0) continue;
      const int64_t date = layout.dates[g];
      pairs.dates.push_back(date);
      pairs.pair_counts.push_back(dates.pair_count[g]);
      pairs.monotonicity_returns.insert(pairs.monotonicity_returns.end(),
                                        dates.mono_slots.begin() + g * kMonotonicitySlots,
                                        dates.mono_slots.begin() + (g + 1) * kMonotonicitySlots);
      if (dates.pair_count[g] < 2) continue;
      const DateRecord& r = dates.records[g];
      table.dates.push_back(date);
      table.ic.push_back(r.ic);
      table.rank_ic.push_back(r.rank_ic);
      table.count.push_back(dates.pair_count[g]);
      table.usable.push_back(r.usable);
      table.benchmark.push_back(r.benchmark);
      table.factor_return.push_back(r.factor_return);
      const double* returns = dates.group_slots.data() + g * G;
      table.group_returns.insert(table.group_returns.end(), returns, returns + G);
      table.q_long_short.push_back(returns[G - 1] - returns[0]);
    }
    // Let this factor's dates go before the next factor's tables are built.
    dates = FactorDates(0, 0, 0);
  }
  return analyses;
}

}  // namespace vorel::analytics
