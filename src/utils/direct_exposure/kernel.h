// Direct exposure weights: per date, weights proportional to the normalised factor, optionally
// market neutral, small positions dropped, gross exposure scaled to the leverage, then clipped.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/column.h"
#include "utils/common/error.h"
#include "utils/common/gather_scatter.h"

namespace vorel::utils {

enum class NormalizeMethod { ZScore, Rank, MinMax };

// "zscore", "rank" or "minmax", exactly.
UtilsResult<NormalizeMethod> parse_normalize_method(std::string_view text);

struct ExposureParams {
  double leverage = 1.0;
  double max_weight = 1.0;
  double min_weight = 0.0;
  NormalizeMethod normalization = NormalizeMethod::ZScore;
  bool risk_neutral = false;
};

// Sum in a fixed order: blocks of eight running lanes up to 128 values, halves above that.
double pairwise_sum(std::span<const double> x);

// One weight per row, aligned with `dt` (sorted non-decreasing). Factor values that are not
// finite (NaN, infinities) take no part in any statistic and get weight 0.
UtilsResult<DoubleColumn> direct_exposure_weights_kernel(std::span<const int64_t> dt,
                                                                const ValueColumn& factor,
                                                                const ExposureParams& params);

}  // namespace vorel::utils
