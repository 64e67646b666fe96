// The timestamps of a set of panels numbered in time order: each row's position among the
// distinct timestamps of all the panels. Cross-sections use it to gather rows by date.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/column.h"
#include "core/panel.h"
#include "core/parallel.h"

namespace vorel {

struct DateIndex {
  std::vector<int64_t> dates;  // distinct, ascending: nanoseconds since the epoch
  std::vector<size_t> offsets;  // panel p owns ids[offsets[p] .. offsets[p + 1])
  BulkVector<uint32_t> ids;     // per row, panel after panel: its timestamp's index in `dates`
  // Per panel: whether its ids strictly ascend (time order, no repeated timestamp).
  std::vector<uint8_t> ascending;

  // The shared-calendar path when it applies, the merge otherwise; both give the same index.
  static DateIndex build(std::span<const FactorData* const> panels);
  // Merges every panel's dates: any layout.
  static DateIndex build_merged(std::span<const FactorData* const> panels);
  // When the longest panel's dates strictly ascend and every panel's dates are an ascending
  // subset of them (late starts, early ends and missing days included), numbers rows by walking
  // through those dates; nothing otherwise.
  static std::optional<DateIndex> build_shared(std::span<const FactorData* const> panels);

  std::span<const uint32_t> ids_of(size_t p) const {
    return {ids.data() + offsets[p], offsets[p + 1] - offsets[p]};
  }
  bool all_ascending() const;
};

// The rows of a column sorted by time, by date: date g holds rows [starts[g], starts[g + 1]).
// What a table sorted by date has in place of a panel's index: each date is one band of rows.
struct DateBands {
  std::vector<size_t> starts{0};

  // Nothing when `dt` decreases somewhere.
  static std::optional<DateBands> of_sorted(std::span<const int64_t> dt);

  size_t count() const { return starts.size() - 1; }
  // fn(first row, row count) for every date, dates spread over the worker pool.
  template <class Fn>
  void for_each_date(Fn&& fn) const {
    parallel_for_each_index(count(), [&](size_t g) { fn(starts[g], starts[g + 1] - starts[g]); });
  }
};

struct Workspace::DateIndexSlot {
  OnceFlag built;
  DateIndex index;
};

}  // namespace vorel
