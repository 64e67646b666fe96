#include "analytics/date_layout.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

#include "core/date_index.h"
#include "core/parallel.h"

namespace vorel::analytics {

namespace {

// The distinct values of a and b (each ascending, no repeats), ascending.
void merge_distinct(std::span<const int64_t> a, std::span<const int64_t> b,
                    std::vector<int64_t>& out) {
  out.clear();
  out.reserve(std::max(a.size(), b.size()));
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) out.push_back(a[i++]);
    else if (b[j] < a[i]) out.push_back(b[j++]);
    else out.push_back(a[i++]), ++j;
  }
  out.insert(out.end(), a.begin() + static_cast<ptrdiff_t>(i), a.end());
  out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(j), b.end());
}

// The values of v ascending without repeats: v itself when it already is, else a sorted copy.
std::span<const int64_t> distinct_of(std::span<const int64_t> v, std::vector<int64_t>& copy) {
  bool strict = true;
  for (size_t r = 1; r < v.size() && strict; ++r) strict = v[r - 1] < v[r];
  if (strict) return v;
  copy.assign(v.begin(), v.end());
  std::sort(copy.begin(), copy.end());
  copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
  return copy;
}

// True when an instrument's rows have their timestamps as nanoseconds since the epoch (which
// then order them exactly as the timestamps do): the session writes 0 for a timestamp beyond
// 64 bits, so only rows at 0 need a look.
bool nanos_represent(std::span<const int64_t> ns, const std::vector<DateTime>& dates) {
  for (size_t r = 0; r < ns.size(); ++r)
    if (ns[r] == 0 && dates[r] != DateTime{}) return false;
  return true;
}

// The distinct timestamps of all rows, ascending; nullopt when some timestamp has no
// nanoseconds. Instruments mostly share their trading days, so each chunk of instruments folds
// its members into one running list. `ascending` tells whether every instrument's timestamps
// strictly ascend.
std::optional<std::vector<int64_t>> distinct_timestamps(const Session& session, bool& ascending) {
  const auto& offsets = session.offsets();
  const auto& instruments = session.instruments();
  const size_t n = instruments.size();
  const int64_t* ns = session.dt_values().data();
  const size_t chunks = std::min<size_t>(n, 16);
  std::vector<std::vector<int64_t>> lists(chunks);
  std::atomic<bool> representable{true}, strict{true};
  parallel_for_each_index(chunks, [&](size_t c) {
    std::vector<int64_t> copy, merged;
    std::vector<int64_t>& acc = lists[c];
    for (size_t k = c * n / chunks; k < (c + 1) * n / chunks; ++k) {
      const std::span<const int64_t> rows(ns + offsets[k], offsets[k + 1] - offsets[k]);
      const std::span<const int64_t> own = distinct_of(rows, copy);
      if (own.data() != rows.data()) strict.store(false, std::memory_order_relaxed);
      if (!own.empty() && own.front() <= 0 && !nanos_represent(rows, instruments[k].data->dates()))
        representable.store(false, std::memory_order_relaxed);
      if (std::equal(acc.begin(), acc.end(), own.begin(), own.end())) continue;
      merge_distinct(acc, own, merged);
      acc.swap(merged);
    }
  });
  if (!representable.load()) return std::nullopt;
  ascending = strict.load();
  std::vector<int64_t> all = std::move(lists[0]), merged;
  for (size_t c = 1; c < chunks; ++c) {
    if (lists[c] == all) continue;
    merge_distinct(all, lists[c], merged);
    all.swap(merged);
  }
  return all;
}

// Writes each row's date number (index into `distinct`) to ids. An instrument's next date is
// usually a step or two ahead of its previous one; search when it is further or behind.
void date_numbers(std::span<const int64_t> ns, std::span<const int64_t> distinct, uint32_t* ids) {
  const auto begin = distinct.begin();
  auto at = begin;
  for (size_t r = 0; r < ns.size(); ++r) {
    if (r > 0 && ns[r] < ns[r - 1]) {
      at = std::lower_bound(begin, at, ns[r]);
    } else {
      const auto near = std::min(at + 8, distinct.end());
      while (at != near && *at < ns[r]) ++at;
      if (at == near) at = std::lower_bound(at, distinct.end(), ns[r]);
    }
    ids[r] = static_cast<uint32_t>(at - begin);
  }
}

// Calls fn(k, row, position) for every row, blocks of instruments at a time and within a block
// a band of dates at a time, so that the scattered writes of a block stay within a few pages.
template <class Fn>
void for_rows_banded(const DateLayout& layout, const std::vector<size_t>& row_offsets, Fn&& fn) {
  constexpr size_t kBlock = 16, kBandDates = 256;
  const size_t n = row_offsets.size() - 1, dates = layout.date_count();
  const size_t blocks = (n + kBlock - 1) / kBlock;
  const uint32_t* position = layout.position.data();
  parallel_for_each_index(blocks, [&](size_t b) {
    const size_t first = b * kBlock, last = std::min(n, first + kBlock);
    size_t cursor[kBlock];
    for (size_t k = first; k < last; ++k) cursor[k - first] = row_offsets[k];
    for (size_t band = kBandDates;; band += kBandDates) {
      // Rows out of time order may stop a walk early: later bands pick them up.
      const size_t bound = band < dates ? layout.offsets[band] : std::numeric_limits<size_t>::max();
      for (size_t k = first; k < last; ++k) {
        size_t row = cursor[k - first];
        const size_t end = row_offsets[k + 1];
        for (; row < end && position[row] < bound; ++row) fn(k, row, static_cast<size_t>(position[row]));
        cursor[k - first] = row;
      }
      if (band >= dates) break;
    }
  });
}

}  // namespace

DateLayout DateLayout::build(const Session& session, bool allow_by_instrument) {
  DateLayout layout;
  const auto& instruments = session.instruments();
  const auto& row_offsets = session.offsets();
  const size_t n = instruments.size(), total = session.total_rows();
  layout.offsets.assign(1, 0);
  if (n == 0) return layout;

  bool ascending = false;
  std::optional<std::vector<int64_t>> distinct = distinct_timestamps(session, ascending);
  std::optional<DateIndex> index;
  if (distinct) {
    layout.dates.reserve(distinct->size());
    for (int64_t ns : *distinct) layout.dates.push_back(DateTime::from_unix_nanos(ns));
    // A band holds a factor, a label and an instrument number per instrument and date; it
    // should stay in a core's cache while its dates are analysed. Every band visits every
    // instrument, so a panel far wider than its dates are full is laid out instead.
    constexpr size_t kBandBytes = size_t{768} << 10, kPerCell = 20;
    const size_t band = std::clamp<size_t>(kBandBytes / (kPerCell * n), 1, 64);
    const size_t bands = (distinct->size() + band - 1) / band;
    if (allow_by_instrument && ascending && n * bands <= 4 * total) {
      layout.by_instrument = true;
      layout.band_dates = band;
      layout.nanos = std::move(*distinct);
      return layout;
    }
  } else {
    std::vector<const FactorData*> panels;
    for (const auto& inst : instruments) panels.push_back(inst.data.get());
    index.emplace(DateIndex::build(panels));
    layout.dates = index->dates;
  }
  // A counting sort by date number, chunks of instruments in parallel: each chunk counts its
  // rows per date, and its rows of a date follow those of the chunks before it. The date
  // numbers are kept where the positions go.
  layout.position.resize(total);
  uint32_t* ids = layout.position.data();
  const size_t dates = layout.dates.size();
  const size_t chunks =
      std::clamp<size_t>(total / std::max<size_t>(dates, 1), 1, std::min<size_t>(n, 32));
  auto chunk_first = [&](size_t c) { return c * n / chunks; };
  std::vector<size_t> next(chunks * dates, 0);
  const int64_t* ns = session.dt_values().data();
  parallel_for_each_index(chunks, [&](size_t c) {
    for (size_t k = chunk_first(c); k < chunk_first(c + 1); ++k) {
      const size_t begin = row_offsets[k], rows = row_offsets[k + 1] - begin;
      if (distinct) date_numbers({ns + begin, rows}, *distinct, ids + begin);
      else std::copy_n(index->ids.data() + begin, rows, ids + begin);
    }
    size_t* counts = next.data() + c * dates;
    for (size_t row = row_offsets[chunk_first(c)]; row < row_offsets[chunk_first(c + 1)]; ++row)
      ++counts[ids[row]];
  });
  layout.offsets.resize(dates + 1);
  size_t at = 0;
  for (size_t g = 0; g < dates; ++g) {
    layout.offsets[g] = at;
    for (size_t c = 0; c < chunks; ++c) at += std::exchange(next[c * dates + g], at);
  }
  layout.offsets[dates] = at;
  layout.keys.resize(total);
  int32_t* keys = layout.keys.data();
  parallel_for_each_index(chunks, [&](size_t c) {
    size_t* cursor = next.data() + c * dates;
    for (size_t k = chunk_first(c); k < chunk_first(c + 1); ++k)
      for (size_t row = row_offsets[k]; row < row_offsets[k + 1]; ++row) {
        const size_t pos = cursor[ids[row]]++;
        ids[row] = static_cast<uint32_t>(pos);
        keys[pos] = static_cast<int32_t>(k);
      }
  });
  return layout;
}

void DateLayout::transpose(const std::vector<size_t>& row_offsets,
                           std::span<const double* const> columns,
                           std::span<double* const> outs) const {
  // Two columns per walk share the reads of the positions; local pointers let the compiler
  // keep them in registers across the stores.
  size_t j = 0;
  for (; j + 2 <= columns.size(); j += 2) {
    const double* __restrict a = columns[j];
    const double* __restrict b = columns[j + 1];
    double* __restrict to_a = outs[j];
    double* __restrict to_b = outs[j + 1];
    for_rows_banded(*this, row_offsets, [=](size_t, size_t row, size_t pos) {
      to_a[pos] = a[row];
      to_b[pos] = b[row];
    });
  }
  if (j < columns.size()) {
    const double* __restrict a = columns[j];
    double* __restrict to_a = outs[j];
    for_rows_banded(*this, row_offsets, [=](size_t, size_t row, size_t pos) { to_a[pos] = a[row]; });
  }
}

}  // namespace vorel::analytics
