// Group keys read from a text column of the table (Utf8, LargeUtf8, or a dictionary of them):
// one code per distinct label, numbered by first appearance, NaN for a null. An instrument
// whose rows all hold one label (an industry seldom changes) gets a view of a small block
// filled with its code, shared with the other instruments of that label; only the rows of an
// instrument whose label changes are written one by one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "arrow/array_view.h"
#include "core/error.h"
#include "core/panel.h"

namespace vorel {

// A stretch of the table's rows, [first_row, first_row + instrument.size()), with each row's
// instrument.
struct LabelRows {
  size_t first_row = 0;
  std::span<const int32_t> instrument;
};

// Instrument k's keys, at offsets[k + 1] - offsets[k] rows, from the column's rows read in the
// order of `pieces` (row order; each instrument's rows then come in its own order).
Result<std::vector<FloatBuffer>> label_keys_of(const std::vector<arrow::ArrayView>& chunks,
                                               std::span<const LabelRows> pieces,
                                               std::span<const size_t> offsets);

// The same for a numeric column read only as group keys: its values as they are (every NaN
// made one), chunk c's rows [starts[c], starts[c + 1]) at values[c].
std::vector<FloatBuffer> numeric_keys_of(std::span<const double* const> values,
                                         std::span<const size_t> starts,
                                         std::span<const LabelRows> pieces,
                                         std::span<const size_t> offsets);

}  // namespace vorel
