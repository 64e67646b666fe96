// Cross-section statistics, the session's date-by-date root step, and the per-thread cache
// that nested CS / CSScale nodes use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "core/expr.h"

namespace vorel {

namespace cs {

// Statistics of one cross-section (plain left-to-right sums; population skew and kurtosis).
double mean(std::span<const double> v);
double sample_std(std::span<const double> v);  // 0 for fewer than two values
double skew(std::span<const double> v);
double kurt(std::span<const double> v);
double median(std::span<const double> v);  // v non-empty
double median_of_sorted(std::span<const double> sorted);

// The root rules, applied in place to the non-NaN values of one date (in row order).
void apply_root(CsOp op, std::span<double> values);
void apply_root_scale(double target, std::span<double> values);

// The rules of a cross-section inside a formula (CS or CSScale `node`), applied in place to every
// row of one date across the panel. Rows come grouped by instrument, instruments in the order a
// nested node visits them, each instrument's rows in its own order; `instrument` tells the groups
// apart. An instrument contributes the value of its last row; NaN rows stay NaN.
void apply_nested(const ExprNode& node, std::span<const int64_t> instrument,
                  std::span<double> values);

}  // namespace cs

struct CrossSectionEntry;

// One thread's cache of nested cross-section inputs for one compute call.
class CrossSectionCache {
 public:
  std::shared_ptr<CrossSectionEntry>& slot(const NodeArena* arena, NodeIndex node);

 private:
  struct KeyHash {
    size_t operator()(const std::pair<const NodeArena*, NodeIndex>& k) const {
      return std::hash<const void*>()(k.first) * 31 + k.second;
    }
  };
  std::unordered_map<std::pair<const NodeArena*, NodeIndex>, std::shared_ptr<CrossSectionEntry>,
                     KeyHash>
      entries_;
};

// Every worker's cache of one call; owned by the call, so nothing outlives it.
using CrossSectionCaches = tbb::enumerable_thread_specific<CrossSectionCache>;

}  // namespace vorel
