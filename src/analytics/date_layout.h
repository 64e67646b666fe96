// A session's rows regrouped by date-time: each date's rows side by side, in instrument order
// (an instrument's rows at one date-time in their input order), dates ascending. The analysis
// reads every date's cross-section from it as one contiguous run.
//
// When every instrument's timestamps strictly ascend, the analysis can instead gather a band of
// dates at a time straight from the instrument-major columns (each instrument's rows of a band
// are adjacent): `by_instrument` layouts carry only the dates and the band size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/column.h"
#include "session/session.h"

namespace vorel::analytics {

struct DateLayout {
  std::vector<int64_t> dates;  // distinct, ascending: nanoseconds since the epoch
  // Set when rows are gathered band by band from the instruments: offsets, keys and position
  // then stay empty.
  bool by_instrument = false;
  size_t band_dates = 64;  // dates analysed together
  std::vector<size_t> offsets;  // date g owns positions offsets[g] .. offsets[g + 1]
  BulkVector<int32_t> keys;     // per position: its instrument
  BulkVector<uint32_t> position;  // per session row: its position

  // With `allow_by_instrument`, a panel whose instruments' timestamps strictly ascend gets a
  // `by_instrument` layout.
  static DateLayout build(const Session& session, bool allow_by_instrument = false);

  size_t date_count() const { return dates.size(); }
  std::span<const int32_t> keys_of(size_t g) const {
    return {keys.data() + offsets[g], offsets[g + 1] - offsets[g]};
  }

  // outs[j][position[row]] = columns[j][row] for every row; `row_offsets` are the session's
  // instrument offsets.
  void transpose(const std::vector<size_t>& row_offsets, std::span<const double* const> columns,
                 std::span<double* const> outs) const;
};

}  // namespace vorel::analytics
