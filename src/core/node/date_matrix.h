// A cross-section's values laid out date-major: one row per date, one column per instrument.
// Series arrive instrument after instrument; reading one date across them straight from there
// costs a cache miss per value. The matrix is written and read back in blocks of eight columns
// (one cache line of each date row), so each line is filled or emptied whole while it is in
// cache, and each date's values end up contiguous, in instrument order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "core/column.h"
#include "core/date_index.h"
#include "core/parallel.h"

namespace vorel {

class DateMatrix {
 public:
  // Whether the instruments of `index` can be laid out this way: every instrument's dates
  // strictly ascend (so a date holds at most one row of each), and the panel fills at least
  // half of the dates x instruments cells.
  static bool fits(const DateIndex& index) {
    if (!index.all_ascending()) return false;
    const size_t instruments = index.offsets.size() - 1;
    const size_t cells = index.dates.size() * stride_for(instruments);
    return cells <= 2 * index.offsets.back() + 4096;
  }

  explicit DateMatrix(const DateIndex& index)
      : index_(&index),
        instruments_(index.offsets.size() - 1),
        stride_(stride_for(instruments_)),
        storage_(storage_size(index.dates.size() * stride_ + kLane)) {
    // Blocks of columns start on cache lines, so tasks writing neighbouring blocks never share
    // one.
    const auto address = reinterpret_cast<uintptr_t>(storage_.data());
    cells_ = storage_.data() + (kLane - address / sizeof(double) % kLane) % kLane;
  }

  size_t dates() const { return index_->dates.size(); }
  size_t instruments() const { return instruments_; }
  std::span<double> date(size_t d) { return {cells_ + d * stride_, instruments_}; }

  // Column j from series_of(j) (a pointer to its rows, one per row of instrument j), NaN at the
  // dates instrument j has no row.
  template <class SeriesOf>
  void fill(SeriesOf series_of) {
    for_each_block([&](size_t first, size_t last) {
      const double* x[kLane];
      for (size_t j = first; j < last; ++j) x[j - first] = series_of(j);
      size_t cursor[kLane] = {};
      for (size_t d0 = 0; d0 < dates(); d0 += kTile) {
        const size_t d1 = std::min(dates(), d0 + kTile);
        const unsigned full = full_columns(first, last, cursor, d0, d1);
        if (full != all_of(last - first))
          for (size_t d = d0; d < d1; ++d) fill_nan(cells_ + d * stride_ + first, last - first);
        for (size_t c = 0; c < last - first; ++c) {
          const size_t j = first + c;
          double* column = cells_ + d0 * stride_ + j;
          if (pair_at(full, c, last - first)) {
            transpose_in(x[c] + cursor[c], x[c + 1] + cursor[c + 1], column, d1 - d0);
            cursor[c] += d1 - d0;
            cursor[c + 1] += d1 - d0;
            ++c;
          } else if (full >> c & 1) {
            const double* from = x[c] + cursor[c];
            for (size_t k = 0; k < d1 - d0; ++k) column[k * stride_] = from[k];
            cursor[c] += d1 - d0;
          } else {
            const double* from = x[c];
            walk_tile(j, cursor[c], d1, [=, this](size_t r, uint32_t d) {
              column[(d - d0) * stride_] = from[r];
            });
          }
        }
      }
    });
  }

  // Column j back into out_of(j) (a pointer to one slot per row of instrument j).
  template <class OutOf>
  void read(OutOf out_of) {
    for_each_block([&](size_t first, size_t last) {
      double* out[kLane];
      for (size_t j = first; j < last; ++j) out[j - first] = out_of(j);
      size_t cursor[kLane] = {};
      for (size_t d0 = 0; d0 < dates(); d0 += kTile) {
        const size_t d1 = std::min(dates(), d0 + kTile);
        const unsigned full = full_columns(first, last, cursor, d0, d1);
        for (size_t c = 0; c < last - first; ++c) {
          const size_t j = first + c;
          const double* column = cells_ + d0 * stride_ + j;
          if (pair_at(full, c, last - first)) {
            transpose_out(column, out[c] + cursor[c], out[c + 1] + cursor[c + 1], d1 - d0);
            cursor[c] += d1 - d0;
            cursor[c + 1] += d1 - d0;
            ++c;
          } else if (full >> c & 1) {
            double* to = out[c] + cursor[c];
            for (size_t k = 0; k < d1 - d0; ++k) to[k] = column[k * stride_];
            cursor[c] += d1 - d0;
          } else {
            double* to = out[c];
            walk_tile(j, cursor[c], d1, [=, this](size_t r, uint32_t d) {
              to[r] = column[(d - d0) * stride_];
            });
          }
        }
      }
    });
  }

  // fn(row) for every date, in parallel: the date's cells in instrument order, NaN where an
  // instrument has no value; what fn leaves there is the date's result.
  template <class Fn>
  void for_each_row(Fn fn) {
    parallel_for_each_index(dates(), [&](size_t d) { fn(date(d)); }, 16);
  }

  // fn(values) for every date with a non-NaN value, in parallel: `values` holds the date's
  // non-NaN values in instrument order, and what fn leaves there is written back in their place.
  template <class Fn>
  void for_each_date(Fn fn) {
    parallel_for_each_index(dates(), [&](size_t d) {
      thread_local std::vector<double> values;
      thread_local std::vector<uint32_t> where;
      const std::span<double> row = date(d);
      values.resize(row.size());
      where.resize(row.size());
      size_t n = 0;
      for (size_t j = 0; j < row.size(); ++j) {
        values[n] = row[j];
        where[n] = static_cast<uint32_t>(j);
        n += !std::isnan(row[j]);
      }
      if (n == 0) return;
      fn(std::span<double>(values.data(), n));
      for (size_t k = 0; k < n; ++k) row[where[k]] = values[k];
    }, 16);
  }

 private:
  static constexpr size_t kLane = 8;  // doubles per cache line

  static size_t stride_for(size_t instruments) { return (instruments + kLane - 1) / kLane * kLane; }

  // A matrix of more than a few pages takes at least a large column's size, so that it comes
  // from the mappings kept for reuse: a call's matrices, and the next call's, then fault in no
  // fresh pages, and pages past the cells used are never touched.
  static size_t storage_size(size_t cells) {
    constexpr size_t large = detail::kLargeColumnBytes / sizeof(double);
    return cells >= large / 16 ? std::max(cells, large) : cells;
  }

  static constexpr size_t kTile = 32;  // dates per tile: their pages stay in the TLB

  // Blocks of columns are walked a tile of dates at a time: the block's rows at a tile's dates
  // share the tile's cache lines, which are filled or read whole before the next tile's.
  // visit(r, d) for the rows r of instrument j from `cursor` on whose dates d lie before `end`.
  template <class Visit>
  void walk_tile(size_t j, size_t& cursor, size_t end, Visit visit) const {
    const auto ids = index_->ids_of(j);
    size_t r = cursor;
    for (; r < ids.size() && ids[r] < end; ++r) visit(r, ids[r]);
    cursor = r;
  }

  // The columns c of a block (bit c) whose instrument has a row at every date of [d0, d1) from
  // its cursor on: dates strictly ascend, so the row d1 - d0 - 1 further on being at d1 - 1
  // says so. Such columns move as plain runs, without a look at each row's date.
  unsigned full_columns(size_t first, size_t last, const size_t* cursor, size_t d0,
                        size_t d1) const {
    unsigned full = 0;
    for (size_t j = first; j < last; ++j) {
      const auto ids = index_->ids_of(j);
      const size_t r = cursor[j - first];
      const size_t end = r + (d1 - d0) - 1;
      if (r < ids.size() && ids[r] == d0 && end < ids.size() && ids[end] == d1 - 1)
        full |= 1u << (j - first);
    }
    return full;
  }

  static unsigned all_of(size_t columns) { return (1u << columns) - 1; }

  // Columns c and c + 1 both full, so they move together.
  static bool pair_at(unsigned full, size_t c, size_t columns) {
    return c + 1 < columns && (full >> c & 3) == 3;
  }

  using Pair = double __attribute__((vector_size(16)));

  // Two runs a and b of `count` rows into the neighbouring cells of `count` date rows from
  // `cells` on: two rows of each run become two date rows' pairs of cells.
  void transpose_in(const double* a, const double* b, double* cells, size_t count) const {
    size_t k = 0;
    for (; k + 2 <= count; k += 2) {
      Pair va, vb;
      std::memcpy(&va, a + k, sizeof va);
      std::memcpy(&vb, b + k, sizeof vb);
      const Pair now = __builtin_shufflevector(va, vb, 0, 2);
      const Pair next = __builtin_shufflevector(va, vb, 1, 3);
      std::memcpy(cells + k * stride_, &now, sizeof now);
      std::memcpy(cells + (k + 1) * stride_, &next, sizeof next);
    }
    if (k < count) {
      cells[k * stride_] = a[k];
      cells[k * stride_ + 1] = b[k];
    }
  }

  // The reverse: neighbouring cells of `count` date rows back into the runs a and b.
  void transpose_out(const double* cells, double* a, double* b, size_t count) const {
    size_t k = 0;
    for (; k + 2 <= count; k += 2) {
      Pair now, next;
      std::memcpy(&now, cells + k * stride_, sizeof now);
      std::memcpy(&next, cells + (k + 1) * stride_, sizeof next);
      const Pair va = __builtin_shufflevector(now, next, 0, 2);
      const Pair vb = __builtin_shufflevector(now, next, 1, 3);
      std::memcpy(a + k, &va, sizeof va);
      std::memcpy(b + k, &vb, sizeof vb);
    }
    if (k < count) {
      a[k] = cells[k * stride_];
      b[k] = cells[k * stride_ + 1];
    }
  }

  // A block's cells of one date, NaN; a whole line in one store where the block is full.
  static void fill_nan(double* cells, size_t count) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    static constexpr double kNanLine[kLane] = {nan, nan, nan, nan, nan, nan, nan, nan};
    if (count == kLane) std::memcpy(cells, kNanLine, sizeof kNanLine);
    else std::fill_n(cells, count, nan);
  }

  template <class Fn>
  void for_each_block(Fn fn) const {
    const size_t blocks = (instruments_ + kLane - 1) / kLane;
    parallel_for_each_index(blocks, [&](size_t b) {
      fn(b * kLane, std::min(instruments_, (b + 1) * kLane));
    });
  }

  const DateIndex* index_;
  size_t instruments_;
  size_t stride_;
  DoubleColumn storage_;
  double* cells_ = nullptr;
};

// A matrix over a band of dates takes this much memory at most (a band is a whole number of the
// matrix's tiles of 32 dates, at least one).
constexpr size_t kBandBytes = size_t{4} << 20;

// The dates of `index` (whose instruments' dates all ascend) in bands, the instruments taken in
// `order` (order[i]: the index's number of instrument i): fn(band, first_row) per band, where
// `band` numbers the band's dates from 0 and instrument i's rows of the band start at its row
// first_row[i]. Root cross-sections take the bands one after the other: a few small matrices
// in place of one over every date, when the result columns hold most of the call's memory.
template <class Fn>
void for_each_date_band(const DateIndex& index, std::span<const uint32_t> order, Fn fn) {
  const size_t count = order.size();
  const size_t row_bytes = std::max<size_t>((count + 7) / 8 * 8, 8) * sizeof(double);
  const size_t band_dates = std::max<size_t>(kBandBytes / row_bytes / 32, 1) * 32;
  std::vector<size_t> next(count, 0), first_row(count);
  DateIndex band;
  for (size_t d0 = 0; d0 < index.dates.size(); d0 += band_dates) {
    const size_t d1 = std::min(index.dates.size(), d0 + band_dates);
    band.dates.assign(index.dates.begin() + static_cast<std::ptrdiff_t>(d0),
                      index.dates.begin() + static_cast<std::ptrdiff_t>(d1));
    band.offsets.assign(1, 0);
    first_row = next;
    for (size_t i = 0; i < count; ++i) {
      const auto ids = index.ids_of(order[i]);
      next[i] = static_cast<size_t>(
          std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(first_row[i]), ids.end(),
                           static_cast<uint32_t>(d1)) - ids.begin());
      band.offsets.push_back(band.offsets.back() + next[i] - first_row[i]);
    }
    band.ids.resize(band.offsets.back());
    band.ascending.assign(count, 1);
    parallel_for_each_index(count, [&](size_t i) {
      const auto ids = index.ids_of(order[i]);
      uint32_t* out = band.ids.data() + band.offsets[i];
      for (size_t r = first_row[i]; r < next[i]; ++r) *out++ = ids[r] - static_cast<uint32_t>(d0);
    }, 64);
    fn(static_cast<const DateIndex&>(band), std::span<const size_t>(first_row));
  }
}

}  // namespace vorel
