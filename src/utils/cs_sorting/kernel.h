// Cross-sectional sorting weights: per date, a long bucket of the largest factor values and a
// short bucket of the smallest, weighted equally or by rank.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/column.h"
#include "utils/common/error.h"
#include "utils/common/gather_scatter.h"

namespace vorel::utils {

enum class WeightingMethod { Equal, RankWeighted };

// "equal" or "rank_weighted", exactly.
UtilsResult<WeightingMethod> parse_weighting_method(std::string_view text);

// One weight per row, aligned with `dt` (sorted non-decreasing). NaN factor values take no part
// in the ranking and get weight 0.
UtilsResult<DoubleColumn> cs_sorting_weights_kernel(std::span<const int64_t> dt,
                                                           const ValueColumn& factor,
                                                           double top_pct, double bottom_pct,
                                                           WeightingMethod method);

}  // namespace vorel::utils
