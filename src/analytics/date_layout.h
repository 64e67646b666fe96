// A session's rows regrouped by date-time: each date's rows side by side, in instrument order
// (an instrument's rows at one date-time in their input order), dates ascending. The analysis
// reads every date's cross-section from it as one contiguous run.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/column.h"
#include "core/datetime.h"
#include "session/session.h"

namespace vorel::analytics {

struct DateLayout {
  std::vector<DateTime> dates;  // distinct, ascending
  std::vector<size_t> offsets;  // date g owns positions offsets[g] .. offsets[g + 1]
  BulkVector<int32_t> keys;     // per position: its instrument
  BulkVector<uint32_t> position;  // per session row: its position

  static DateLayout build(const Session& session);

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
