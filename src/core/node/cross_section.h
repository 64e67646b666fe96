// Cross-section statistics, the session's date-by-date root step, and the per-thread cache
// that nested CS / CSScale nodes use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "core/date_index.h"
#include "core/error.h"
#include "core/expr.h"
#include "core/panel.h"
#include "core/parallel.h"

namespace vorel {

namespace cs {

// Statistics of one cross-section (plain left-to-right sums; population skew and kurtosis).
double mean(std::span<const double> v);
double sample_std(std::span<const double> v);  // 0 for fewer than two values
double skew(std::span<const double> v);
double kurt(std::span<const double> v);
double median(std::span<const double> v);  // v non-empty
double median_of_sorted(std::span<const double> sorted);

// The positions of `values` in ascending order (-0.0 before +0.0), equal values in their
// original order.
void ascending_order(std::span<const double> values, std::vector<uint32_t>& order);

// Each value replaced by its percentile rank among `values` (in (0, 1], ties sharing the mean
// rank), values within `tolerance` of each other tying.
void tolerant_ranks(std::span<double> values, double tolerance);

// The same ranks for the non-NaN cells of `row` among themselves; NaN cells stay NaN. Each
// value's key is built once, straight from the row (no gathered copy of the date).
void tolerant_row_ranks(std::span<double> row, double tolerance);

// (k + 1) / n for k < n: the ranks of n distinct values, in order, kept by each thread for
// counts up to kKeptRanksUpTo (every count up to kEveryCountUpTo, the last few larger ones); null
// past that (divide as you go).
inline constexpr size_t kKeptRanksUpTo = 4096;
inline constexpr size_t kEveryCountUpTo = 512;
const double* distinct_ranks(size_t n);

// CSScale of the non-NaN cells of `row` (x / sum of |x| * target; NaN when that sum is 0), as
// over the date's gathered values; NaN cells stay NaN.
void scale_row(std::span<double> row, double target);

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

// A node of one compiled formula.
using NodeKey = std::pair<const NodeArena*, NodeIndex>;
struct NodeKeyHash {
  size_t operator()(const NodeKey& k) const {
    return std::hash<const void*>()(k.first) * 31 + k.second;
  }
};

// One thread's cache of nested cross-section inputs for one compute call.
class CrossSectionCache {
 public:
  std::shared_ptr<CrossSectionEntry>& slot(const NodeArena* arena, NodeIndex node);

 private:
  std::unordered_map<NodeKey, std::shared_ptr<CrossSectionEntry>, NodeKeyHash> entries_;
};

// A nested cross-section's value for every row of every instrument of the workspace, built once
// per call by whichever workers reach it first, working together (parallel by instrument, then
// by date), and read by all of them.
struct SharedCrossSection {
  OnceFlag built;
  std::atomic<bool> done{false};                     // built, failures and results final
  std::vector<std::optional<FactorError>> failures;  // per instrument: its child's error
  std::optional<size_t> first_failure;               // the first failing instrument, if any
  // Per instrument, when none failed: slices of blocks shared by neighbouring instruments, so
  // that a block goes as soon as its instruments are done with it (see instrument_done).
  std::vector<FloatBuffer> results;
};

// The nested cross-section caches of one call; owned by the call, so nothing outlives it.
class CrossSectionCaches {
 public:
  // The calling thread's own table (instruments outside the workspace).
  CrossSectionCache& local() { return threads_.local(); }
  // The shared entry of a node, created empty on first request.
  SharedCrossSection& shared(const NodeArena* arena, NodeIndex node);
  // The workspace's rows numbered by date, workspace order: the workspace's own index.
  const DateIndex& date_index(const Workspace& workspace);

  // Lets each instrument's nested results go once the call is done with them (instrument_done):
  // `arenas` are the formulas the call evaluates per instrument, over a workspace of
  // `instruments`. Not when one of them reads other instruments' values (ChangeInstrument,
  // Mask): any instrument's results may be asked for at any time then.
  void release_when_done(std::span<const NodeArena* const> arenas, size_t instruments);
  // Workspace instrument w has evaluated every formula. Its results go once every nested
  // cross-section of those formulas is built (a build reads every instrument's results of the
  // cross-sections below it); with the last build, the mappings the builds left for reuse go.
  void instrument_done(size_t w);

 private:
  void let_go(size_t w);  // under mutex_

  tbb::enumerable_thread_specific<CrossSectionCache> threads_;
  std::mutex mutex_;
  std::unordered_map<NodeKey, std::unique_ptr<SharedCrossSection>, NodeKeyHash> shared_;
  // What instrument_done needs: the nested nodes every build must be done for, whether they
  // all are, and the instruments done meanwhile.
  bool release_ = false;
  bool all_built_ = false;
  std::vector<NodeKey> nested_;
  std::vector<const NodeArena*> arenas_;
  std::vector<uint8_t> finished_;
};

}  // namespace vorel
