#include "core/node/group_by_date.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "core/node/date_matrix.h"
#include "core/node/line_fit_lanes.h"
#include "core/operator/custom_operator.h"
#include "core/parallel.h"

namespace vorel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Group keys numbered 0, 1, ... by first appearance in an open-addressing table on the key's
// bits (-0 and +0 one key), grown as keys arrive.
class KeyTable {
 public:
  KeyTable() { rehash(64); }

  uint32_t number(double key) {
    const uint64_t bits = std::bit_cast<uint64_t>(key == 0.0 ? 0.0 : key);
    size_t h = slot_of(bits);
    while (ids_[h] != kEmpty && keys_[h] != bits) h = (h + 1) & (keys_.size() - 1);
    if (ids_[h] != kEmpty) return ids_[h];
    ids_[h] = count_++;
    keys_[h] = bits;
    if (2 * count_ > keys_.size()) rehash(2 * keys_.size());
    return count_ - 1;
  }
  uint32_t count() const { return count_; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  size_t slot_of(uint64_t bits) const {
    return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void rehash(size_t capacity) {
    std::vector<uint64_t> keys(capacity);
    std::vector<uint32_t> ids(capacity, kEmpty);
    shift_ = 64 - std::countr_zero(capacity);
    for (size_t h = 0; h < keys_.size(); ++h) {
      if (ids_[h] == kEmpty) continue;
      size_t to = slot_of(keys_[h]);
      while (ids[to] != kEmpty) to = (to + 1) & (capacity - 1);
      keys[to] = keys_[h];
      ids[to] = ids_[h];
    }
    keys_ = std::move(keys);
    ids_ = std::move(ids);
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> ids_;
  int shift_ = 0;
  uint32_t count_ = 0;
};

constexpr int32_t kNoGroup = -1;  // an instrument whose every key is NaN
constexpr int32_t kVaries = -2;   // an instrument whose key changes from row to row

// Group numbers for the call. An instrument whose rows all hold one key (an industry, say) has
// its group as a whole; the rows of the others are numbered one by one (as doubles, NaN for a
// NaN key) at ids[index.offsets[j] + r], consecutive rows mostly repeating their key.
struct KeyNumbering {
  std::vector<int32_t> of_instrument;  // a group, kNoGroup or kVaries
  DoubleColumn ids;                    // empty when no instrument varies
  size_t groups = 0;
};

KeyNumbering number_keys(const DateIndex& index, std::span<const double* const> keys,
                         std::span<const uint8_t> one_key) {
  const size_t instruments = index.offsets.size() - 1;
  KeyNumbering out;
  out.of_instrument.assign(instruments, kVaries);
  auto rows_of = [&](size_t j) { return index.offsets[j + 1] - index.offsets[j]; };
  // Whether instrument j's keys are all one value (bit for bit; NaN counts as one value).
  std::vector<uint8_t> found;
  if (one_key.empty()) {
    found.resize(instruments);
    parallel_for_each_index(instruments, [&](size_t j) {
      found[j] = keys_are_one(keys[j], rows_of(j));
    }, 16);
    one_key = found;
  }
  const std::span<const uint8_t> constant = one_key;
  KeyTable table;
  bool varies = false;
  for (size_t j = 0; j < instruments; ++j) {
    if (!constant[j]) {
      varies = true;
      continue;
    }
    const double key = rows_of(j) == 0 ? kNaN : keys[j][0];
    out.of_instrument[j] = std::isnan(key) ? kNoGroup : static_cast<int32_t>(table.number(key));
  }
  if (varies) {
    out.ids.resize(index.offsets.back());
    for (size_t j = 0; j < instruments; ++j) {
      if (out.of_instrument[j] != kVaries) continue;
      const double* from = keys[j];
      double* to = out.ids.data() + index.offsets[j];
      uint64_t last_bits = std::bit_cast<uint64_t>(kNaN);
      double last_id = kNaN;
      for (size_t r = 0; r < rows_of(j); ++r) {
        const auto bits = std::bit_cast<uint64_t>(from[r]);
        if (bits != last_bits) {
          last_bits = bits;
          last_id = std::isnan(from[r]) ? kNaN : static_cast<double>(table.number(from[r]));
        }
        to[r] = last_id;
      }
    }
  }
  out.groups = table.count();
  return out;
}

// Instrument j's first row at or past date `first` (its dates ascending): at most
// first - ids[0] rows come before.
uint32_t first_row_at(const DateIndex& index, size_t j, uint32_t first) {
  const auto ids = index.ids_of(j);
  if (ids.empty() || ids[0] >= first) return 0;
  const size_t bound = std::min<size_t>(ids.size(), first - ids[0]);
  if (ids[bound - 1] < first) return static_cast<uint32_t>(bound);
  return static_cast<uint32_t>(std::lower_bound(ids.begin(), ids.begin() + bound, first) -
                               ids.begin());
}

// Rules that read only their group's moments, with every instrument's dates ascending: each
// date's groups summed straight from the instruments' rows, the instruments in visiting order
// (a block of dates at a time, its table of dates x groups in cache), then every row's result
// written in its place, instrument by instrument. No date is laid out, and each instrument's
// rows are read in long runs.
class ByMoments {
 public:
  using Moments = DateCrossSection::Moments;

  // Whether the tables of every date's groups stay small next to the panel.
  static bool fits(const DateIndex& index, size_t groups) {
    return groups <= kBlockCells &&
           groups * index.dates.size() <= 2 * index.offsets.back() + kBlockCells;
  }

  ByMoments(const DateCrossSection& rule, const DateIndex& index, const KeyNumbering& keys,
            std::span<const uint32_t> visit, std::span<const double* const> x,
            std::span<double* const> out)
      : rule_(rule), index_(index), keys_(keys), visit_(visit), x_(x), out_(out) {}

  void run() {
    const size_t dates = index_.dates.size();
    const size_t groups = keys_.groups;
    const size_t cells = dates * groups;
    mean_.resize(cells);
    if (rule_.moments() == Moments::Standardize) scale_.resize(cells);
    // Two blocks at least, for the threads; each block's table in cache.
    const size_t per_block =
        std::clamp<size_t>((dates + 1) / 2, 1, kBlockCells / std::max<size_t>(groups, 1));
    const size_t blocks = (dates + per_block - 1) / per_block;
    parallel_for_each_index(blocks, [&](size_t b) {
      sum_block(static_cast<uint32_t>(b * per_block),
                static_cast<uint32_t>(std::min(dates, (b + 1) * per_block)));
    }, 1);
    parallel_for_each_index(index_.offsets.size() - 1, [&](size_t j) {
      switch (rule_.moments()) {
        case Moments::Mean: write<Moments::Mean>(j); break;
        case Moments::Demean: write<Moments::Demean>(j); break;
        default: write<Moments::Standardize>(j); break;
      }
    }, 16);
  }

 private:
  static constexpr size_t kBlockCells = size_t{1} << 16;

  // Instrument j's rows from `first`: its cell at row r (-1 where the row takes no part), for
  // tables of `span` dates from `first` on per group, a group's dates side by side (an
  // instrument's rows then step through its group's cells). Rows on every date from their first
  // (the usual case) need not read their date.
  struct Cells {
    const uint32_t* ids;  // null where row r is on date origin + r
    const double* x;
    const double* id;  // per row, where the instrument's group varies
    int32_t group;
    size_t span;
    ptrdiff_t origin;

    Cells(const ByMoments& m, size_t j, uint32_t first, size_t span) : span(span) {
      const auto dates = m.index_.ids_of(j);
      const bool every_date = dates.empty() || dates.back() - dates.front() + 1 == dates.size();
      ids = every_date ? nullptr : dates.data();
      x = m.x_[j];
      group = m.keys_.of_instrument[j];
      id = group == kVaries ? m.keys_.ids.data() + m.index_.offsets[j] : nullptr;
      origin = every_date ? static_cast<ptrdiff_t>(dates.empty() ? 0 : dates.front()) -
                                static_cast<ptrdiff_t>(first)
                          : -static_cast<ptrdiff_t>(first);
    }

    ptrdiff_t at(size_t r) const {
      int32_t g = group;
      if (id) g = std::isnan(id[r]) ? kNoGroup : static_cast<int32_t>(id[r]);
      if (g < 0 || std::isnan(x[r])) return -1;
      const auto row = static_cast<ptrdiff_t>(ids ? ids[r] : r);
      const ptrdiff_t date = row + origin;
      return static_cast<ptrdiff_t>(static_cast<size_t>(g) * span) + date;
    }

    // fn(r, at(r)) for rows [begin, end); one group on every date (the usual case) steps
    // through the cells without looking anything up.
    template <class Fn>
    void each(size_t begin, size_t end, Fn fn) const {
      if (ids || id || group < 0) {
        for (size_t r = begin; r < end; ++r) fn(r, at(r));
        return;
      }
      ptrdiff_t t = static_cast<ptrdiff_t>(static_cast<size_t>(group) * span + begin) + origin;
      for (size_t r = begin; r < end; ++r, ++t) fn(r, std::isnan(x[r]) ? -1 : t);
    }
  };

  uint32_t first_row(size_t j, uint32_t first) const { return first_row_at(index_, j, first); }

  // Counts, sums and means (and the scales) of the groups of dates [first, last).
  void sum_block(uint32_t first, uint32_t last) {
    const size_t span = last - first, dates = index_.dates.size();
    const size_t cells = span * keys_.groups;
    std::vector<uint32_t> count(cells, 0);
    std::vector<double> sum(cells, 0.0);
    std::vector<std::pair<uint32_t, uint32_t>> rows(visit_.size());
    for (size_t q = 0; q < visit_.size(); ++q)
      rows[q] = {first_row(visit_[q], first), first_row(visit_[q], last)};
    // fn(cell, x) for the rows that take part, instruments in visiting order.
    auto for_each_part = [&](auto fn) {
      for (size_t q = 0; q < visit_.size(); ++q) {
        const uint32_t j = visit_[q];
        if (keys_.of_instrument[j] == kNoGroup) continue;
        const Cells c(*this, j, first, span);
        c.each(rows[q].first, rows[q].second, [&](size_t r, ptrdiff_t t) {
          if (t >= 0) fn(static_cast<size_t>(t), c.x[r]);
        });
      }
    };
    for_each_part([&](size_t t, double x) {
      ++count[t];
      sum[t] += x;
    });
    // Each group's row of the call's tables: dates [first, last) of it.
    auto in_call = [&](size_t t) { return t / span * dates + first + t % span; };
    std::vector<double> mean(cells);
    for (size_t t = 0; t < cells; ++t) {
      mean[t] = sum[t] / static_cast<double>(count[t]);
      mean_[in_call(t)] = mean[t];
    }
    if (rule_.moments() != Moments::Standardize) return;
    std::vector<double>& squares = sum;
    std::fill(squares.begin(), squares.end(), 0.0);
    for_each_part([&](size_t t, double x) {
      const double d = x - mean[t];
      squares[t] += d * d;
    });
    for (size_t t = 0; t < cells; ++t)
      if (count[t] > 0) scale_[in_call(t)] = rule_.scale(count[t], squares[t]);
  }

  // Every row of instrument j, its x read before its result is written (`out` may be `x`).
  template <Moments kind>
  void write(size_t j) const {
    const Cells c(*this, j, 0, index_.dates.size());
    double* to = out_[j];
    const size_t n = index_.offsets[j + 1] - index_.offsets[j];
    c.each(0, n, [&](size_t r, ptrdiff_t t) {
      if (t < 0) {
        to[r] = kNaN;
        return;
      }
      const double mean = mean_[static_cast<size_t>(t)];
      if constexpr (kind == Moments::Mean) to[r] = mean;
      else if constexpr (kind == Moments::Demean) to[r] = c.x[r] - mean;
      else to[r] = (c.x[r] - mean) / scale_[static_cast<size_t>(t)];
    });
  }

  const DateCrossSection& rule_;
  const DateIndex& index_;
  const KeyNumbering& keys_;
  std::span<const uint32_t> visit_;
  std::span<const double* const> x_;
  std::span<double* const> out_;
  std::vector<double> mean_, scale_;  // per group and date
};

// The residual of y on one x (a rule with line_fit()), with every instrument's dates ascending.
// The dates go a span at a time: every instrument's rows of the span are copied into the span's
// table, a block of kLineFitLanes dates after another, each block holding every instrument's
// values on its dates side by side in visiting order (fit_line_lanes: a lane per date).
// LineFit's passes then run over one block at a time, in cache, and the residuals go back into
// each instrument's rows. An instrument's rows are found from its runs of consecutive dates,
// read off its dates once, so that a span reads only the values.
class ByLineFit {
 public:
  ByLineFit(const DateIndex& index, std::span<const uint32_t> visit,
            std::span<const double* const> y, std::span<const double* const> x,
            std::span<double* const> out)
      : index_(index), visit_(visit), y_(y), x_(x), out_(out) {}

  void run() {
    const size_t dates = index_.dates.size();
    const size_t places = visit_.size();
    runs_.resize(places);
    parallel_for_each_index(places, [&](size_t q) {
      // Within a run ids[r] - r stays the same, and it never falls (the dates ascend): a run
      // is followed in long strides, the dates between them unread.
      const auto ids = index_.ids_of(visit_[q]);
      const auto n = static_cast<uint32_t>(ids.size());
      for (uint32_t r = 0; r < n;) {
        const uint32_t start = r, shift = ids[r] - r;
        for (uint32_t stride : {256u, 16u, 1u})
          while (n - r >= stride && ids[r + stride - 1] - (r + stride - 1) == shift) r += stride;
        runs_[q].push_back({start, ids[start], r - start});
      }
    }, 16);
    // Spans whose tables stay near kSpanBytes; a few chains of spans for the threads, each
    // walking its instruments' runs on from one span to the next.
    const size_t span_dates =
        kLanes * std::clamp<size_t>(kSpanBytes / (std::max<size_t>(places, 1) * sizeof(LineFitRow)),
                                    1, kMaxBlocks);
    const size_t spans = (dates + span_dates - 1) / span_dates;
    const size_t per_chain = std::max<size_t>(1, spans / kChains) * span_dates;
    parallel_for_each_index((dates + per_chain - 1) / per_chain, [&](size_t c) {
      thread_local Scratch s;
      const size_t end = std::min(dates, (c + 1) * per_chain);
      s.next.assign(places, 0);
      for (size_t first = c * per_chain; first < end; first += span_dates)
        span(static_cast<uint32_t>(first), static_cast<uint32_t>(std::min(end, first + span_dates)),
             s);
    }, 1);
  }

 private:
  static constexpr size_t kLanes = kLineFitLanes;
  static constexpr size_t kMaxBlocks = 16;
  // A span's table: in cache, and kept by each thread from call to call (fresh pages would cost
  // more than the table's passes).
  static constexpr size_t kSpanBytes = size_t{2} << 20;
  static constexpr size_t kChains = 4;

  // Rows row, row + 1, ... on dates date, date + 1, ...
  struct Run {
    uint32_t row, date, count;
  };

  struct Scratch {
    std::vector<LineFitRow> table;  // block b of place q at b * places + q
    std::vector<uint32_t> next;     // per place: its first run not yet past
  };

  // Place q's first run that goes on to `first` or later.
  size_t pass_over(size_t q, uint32_t first, Scratch& s) const {
    const std::vector<Run>& runs = runs_[q];
    uint32_t& k = s.next[q];
    while (k < runs.size() && runs[k].date + runs[k].count <= first) ++k;
    return k;
  }

  // fn(t, row, n): rows row .. row + n of place q lie on dates first + t ..; its runs before
  // `first` are passed over for good.
  template <class Fn>
  void each_run(size_t q, uint32_t first, uint32_t last, Scratch& s, Fn fn) const {
    const std::vector<Run>& runs = runs_[q];
    for (size_t i = pass_over(q, first, s); i < runs.size() && runs[i].date < last; ++i) {
      const uint32_t from = std::max(runs[i].date, first);
      const uint32_t to = std::min(runs[i].date + runs[i].count, last);
      fn(from - first, runs[i].row + (from - runs[i].date), to - from);
    }
  }

  static constexpr size_t kAhead = 2;  // places

  // The lines of place p's values from `first` on, asked for ahead of their use: a place's
  // values lie far from the last place's, too far for the hardware to guess.
  template <int kWrite>
  void fetch(const double* const* values, size_t p, uint32_t first, uint32_t length,
             Scratch& s) const {
    const std::vector<Run>& runs = runs_[p];
    const size_t k = pass_over(p, first, s);
    if (k >= runs.size()) return;
    const uint32_t from = std::max(runs[k].date, first);
    const double* at = values[visit_[p]] + runs[k].row + (from - runs[k].date);
    constexpr size_t kLine = 64 / sizeof(double);
    for (size_t i = 0; i < length; i += kLine) __builtin_prefetch(at + i, kWrite);
    __builtin_prefetch(at + length - 1, kWrite);
  }

  void span(uint32_t first, uint32_t last, Scratch& s) const {
    const size_t places = visit_.size();
    const uint32_t length = last - first;
    const size_t blocks = (length + kLanes - 1) / kLanes;
    s.table.resize(blocks * places);
    LineFitRow* table = s.table.data();
    // Place q's row of the block of date first + t, and the date's lane.
    auto cell = [&](size_t q, uint32_t t) -> std::pair<LineFitRow*, size_t> {
      return {table + t / kLanes * places + q, t % kLanes};
    };
    for (size_t q = 0; q < places; ++q) {
      if (q + kAhead < places) {
        fetch<0>(x_.data(), q + kAhead, first, length, s);
        fetch<0>(y_.data(), q + kAhead, first, length, s);
      }
      const uint32_t j = visit_[q];
      const double* x = x_[j];
      const double* y = y_[j];
      // Lanes without a row (and those past the last date) take no part.
      const std::vector<Run>& runs = runs_[q];
      const size_t k = pass_over(q, first, s);
      const bool every_lane = k < runs.size() && runs[k].date <= first &&
                              runs[k].date + runs[k].count >= last && length % kLanes == 0;
      if (!every_lane)
        for (size_t b = 0; b < blocks; ++b) std::fill_n(table[b * places + q].y, kLanes, kNaN);
      each_run(q, first, last, s, [&](uint32_t t, uint32_t row, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
          const auto [to, lane] = cell(q, t + i);
          to->x[lane] = x[row + i];
          to->y[lane] = std::isnan(x[row + i]) ? kNaN : y[row + i];
        }
      });
    }
    for (size_t b = 0; b < blocks; ++b) fit_line_lanes(table + b * places, places);
    for (size_t q = 0; q < places; ++q) {
      if (q + kAhead < places) fetch<1>(out_.data(), q + kAhead, first, length, s);
      double* out = out_[visit_[q]];
      each_run(q, first, last, s, [&](uint32_t t, uint32_t row, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
          const auto [from, lane] = cell(q, t + i);
          out[row + i] = from->y[lane];
        }
      });
    }
  }

  const DateIndex& index_;
  std::span<const uint32_t> visit_;
  std::span<const double* const> y_, x_;
  std::span<double* const> out_;
  std::vector<std::vector<Run>> runs_;  // per place, in date order
};

// One thread's gathered date: each argument's values at the rows that take part.
struct DateScratch {
  std::vector<std::vector<double>> values;
  std::vector<std::span<const double>> spans;
  std::vector<uint32_t> where;
  std::vector<int32_t> group, local;
  std::vector<uint32_t> touched;
  std::vector<double> result;
};

}  // namespace

bool keys_are_one(const double* keys, size_t n) {
  const auto* bits = reinterpret_cast<const uint64_t*>(keys);
  bool same = true;
  for (size_t r = 1; r < n; ++r) same &= bits[r] == bits[0];
  return same;
}

FloatBuffer held_argument(const FloatBuffer& rows, double* one_key) {
  if (one_key) {
    *one_key = rows->empty() ? kNaN : (*rows)[0];
    return {};
  }
  return make_float_buffer(std::vector<double>(rows->begin(), rows->end()));
}

void group_cross_section_on_matrix(const DateCrossSection& rule, const DateIndex& index,
                                   std::span<const uint32_t> order,
                                   std::span<const std::vector<const double*>> args,
                                   std::span<double* const> out,
                                   std::span<const uint8_t> one_key) {
  const size_t n_args = args.size();
  const size_t instruments = index.offsets.size() - 1;
  const bool numbered = rule.numbered() && n_args == 2;
  KeyNumbering keys;
  if (numbered) keys = number_keys(index, args[1], one_key);
  // Per place in visiting order: its instrument, and its group where that never changes.
  std::vector<uint32_t> visit(instruments);
  std::vector<int32_t> visit_group(numbered ? instruments : 0);
  for (size_t q = 0; q < instruments; ++q) {
    visit[q] = static_cast<uint32_t>(order.empty() ? q : order[q]);
    if (numbered) visit_group[q] = keys.of_instrument[visit[q]];
  }
  if (rule.line_fit() && n_args == 2) {
    ByLineFit(index, visit, args[0], args[1], out).run();
    return;
  }
  if (numbered && rule.moments() != DateCrossSection::Moments::None &&
      ByMoments::fits(index, keys.groups)) {
    ByMoments(rule, index, keys, visit, args[0], out).run();
    return;
  }
  // Each argument laid out by date, a band of dates at a time; group keys as their numbers,
  // and only where some instrument's group changes over time. Matrices of a band of dates at a
  // time come from the mappings kept for reuse, where one over every date would fault in fresh
  // pages. A band numbers its instruments in visiting order, so each date's row is read and
  // written in place.
  const size_t laid_out = numbered && keys.ids.empty() ? 1 : n_args;
  for_each_date_band(index, visit, [&](const DateIndex& band, std::span<const size_t> first_row) {
  std::vector<std::unique_ptr<DateMatrix>> matrices(laid_out);
  for (size_t a = 0; a < laid_out; ++a) {
    matrices[a] = std::make_unique<DateMatrix>(band);
    if (numbered && a == 1)
      matrices[a]->fill([&](size_t q) {
        return static_cast<const double*>(keys.ids.data() + index.offsets[visit[q]] +
                                          first_row[q]);
      });
    else
      matrices[a]->fill([&](size_t q) { return args[a][visit[q]] + first_row[q]; });
  }

  parallel_for_each_index(band.dates.size(), [&](size_t d) {
    thread_local DateScratch s;
    const std::span<double> x_row = matrices[0]->date(d);
    if (numbered) {
      // Every instrument takes part unless its x or key is NaN; the rule writes its results in
      // their place.
      s.group.resize(instruments);
      int32_t* group = s.group.data();
      const double* x = x_row.data();
      const double* ids = keys.ids.empty() ? nullptr : matrices[1]->date(d).data();
      size_t n = 0;
      for (size_t q = 0; q < instruments; ++q) {
        int32_t g = visit_group[q];
        if (g == kVaries) {
          const double id = ids[q];
          g = std::isnan(id) ? kNoGroup : static_cast<int32_t>(id);
        }
        g = std::isnan(x[q]) ? kNoGroup : g;
        group[q] = g;
        n += g >= 0;
      }
      if (n == 0) {
        std::fill(x_row.begin(), x_row.end(), kNaN);
        return;
      }
      // The call's group numbers as they stand while there are few; else renumbered by first
      // appearance on this date, so the rule's per-group tables stay the date's size.
      size_t date_groups = keys.groups;
      if (keys.groups > std::max<size_t>(64, 4 * n)) {
        s.local.resize(keys.groups, -1);
        s.touched.clear();
        for (size_t q = 0; q < instruments; ++q) {
          if (group[q] < 0) continue;
          const auto id = static_cast<uint32_t>(group[q]);
          if (s.local[id] < 0) {
            s.local[id] = static_cast<int32_t>(s.touched.size());
            s.touched.push_back(id);
          }
          group[q] = s.local[id];
        }
        date_groups = s.touched.size();
        for (uint32_t id : s.touched) s.local[id] = -1;
      }
      rule.apply_numbered({x, instruments}, {group, instruments}, date_groups, x_row);
      return;
    }
    // The rows that take part, gathered.
    s.values.resize(n_args);
    s.where.resize(instruments);
    thread_local std::vector<const double*> rows;
    rows.resize(laid_out);
    for (size_t a = 0; a < laid_out; ++a) rows[a] = matrices[a]->date(d).data();
    for (size_t a = 0; a < n_args; ++a) s.values[a].resize(instruments);
    size_t n = 0;
    for (size_t q = 0; q < instruments; ++q) {
      bool complete = true;
      for (size_t a = 0; a < n_args; ++a) {
        const double v = rows[a][q];
        s.values[a][n] = v;
        complete = complete && !std::isnan(v);
      }
      s.where[n] = static_cast<uint32_t>(q);
      n += complete;
    }
    std::fill(x_row.begin(), x_row.end(), kNaN);
    if (n == 0) return;
    s.result.resize(n);
    s.spans.clear();
    for (size_t a = 0; a < n_args; ++a) s.spans.emplace_back(s.values[a].data(), n);
    rule.apply(s.spans, s.result);
    for (size_t i = 0; i < n; ++i) x_row[s.where[i]] = s.result[i];
  }, 16);

  matrices[0]->read([&](size_t q) { return out[visit[q]] + first_row[q]; });
  });
}

}  // namespace vorel
