// Event-driven weights: per instrument, entry signals (-1, 0, +1) become positions held for a
// number of rows, renewed, flipped or stopped out against the entry price.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/column.h"
#include "utils/common/error.h"
#include "utils/common/gather_scatter.h"
#include "utils/common/symbol_index.h"

namespace vorel::utils {

// The positions of one instrument's rows (signals and prices in row order) into `out`.
void event_positions(std::span<const double> signal, std::span<const double> price,
                     uint64_t timeout_bars, double stoploss_bp, std::span<double> out);

// One position (-1.0, 0.0 or +1.0) per row; each instrument's rows are taken in row order.
UtilsResult<DoubleColumn> event_driven_weights_kernel(const ValueColumn& factor,
                                                             const ValueColumn& price,
                                                             const SymbolIndex& index,
                                                             uint64_t timeout_bars,
                                                             double stoploss_bp);

}  // namespace vorel::utils
