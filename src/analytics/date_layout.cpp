#include "analytics/date_layout.h"

#include <algorithm>
#include <limits>

#include "core/date_index.h"
#include "core/parallel.h"

namespace vorel::analytics {

namespace {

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
  const size_t n = session.instruments().size(), total = session.total_rows();
  layout.offsets.assign(1, 0);
  if (n == 0) return layout;

  // The dates are those of the workspace's index, which every by-date loop of the call shares.
  const DateIndex& index = session.workspace().date_index();
  layout.dates = index.dates;
  if (allow_by_instrument && index.all_ascending()) {
    // A band holds a factor, a label and an instrument number per instrument and date; it
    // should stay in a core's cache while its dates are analysed. Every band visits every
    // instrument, so a panel far wider than its dates are full is laid out instead.
    constexpr size_t kBandBytes = size_t{768} << 10, kPerCell = 20;
    const size_t band = std::clamp<size_t>(kBandBytes / (kPerCell * n), 1, 64);
    const size_t bands = (layout.dates.size() + band - 1) / band;
    if (n * bands <= 4 * total) {
      layout.by_instrument = true;
      layout.band_dates = band;
      return layout;
    }
  }
  // The session's rows by date, each position labelled with its row's instrument.
  const Session::DateGroups& groups = session.date_groups();
  layout.offsets = groups.offsets;
  layout.position.resize(total);
  layout.keys.resize(total);
  const int32_t* instrument = session.symbol_keys().data();
  constexpr size_t kBlockRows = size_t{1} << 16;
  parallel_for_each_index((total + kBlockRows - 1) / kBlockRows, [&](size_t b) {
    const size_t end = std::min(total, (b + 1) * kBlockRows);
    for (size_t at = b * kBlockRows; at < end; ++at) {
      layout.position[at] = groups.position[at];
      layout.keys[at] = instrument[groups.rows[at]];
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
