/*
 * Evaluates many compiled formulas over a session's rows with sub-expressions shared across them
 * computed once per instrument, completes their outermost cross-sections, and screens each
 * candidate against a label. evaluate_members does the per-instrument evaluation for a set of
 * formulas; evaluate_below_roots and compute_shared run it for all formulas at once, while
 * Screener runs it one batch at a time. Screener::plan compiles the candidates, orders them so
 * that those reading the same sub-expressions sit together, and cuts the order into batches.
 * run_batch then evaluates one batch, keeping cached sub-expression columns for the batches that
 * read them soonest, and analyses the batch by date. plan must run before run_batch, and run does
 * both for a single batch.
 */
#include "analytics/screen.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt_hook.h"
#include "core/node/cross_section.h"
#include "core/node/eval.h"
#include "core/parallel.h"
#include "ext/registration.h"
#include "session/root_mode.h"
#include "session/shared_graph.h"

namespace vorel::analytics {

namespace {

// Fill value for members that fail to evaluate, for coverage over zero rows and for dates without
// a rank IC.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Dates are cut into bands of layout.band_dates, and the bands run in parallel. Each band gathers
// its rows into per-date slots, applies the cross-section to each date and scatters the results
// back to the same rows.
void complete_cross_section_by_bands(const Session& session, const DateLayout& layout,
                                     const RootMode& mode, DoubleColumn& column) {
  const size_t dates = layout.date_count();
  const size_t band = std::max<size_t>(layout.band_dates, 1);
  // Ceiling division: for example, 10 dates in bands of 4 give 3 bands, [0,4), [4,8) and [8,10).
  const size_t bands = (dates + band - 1) / band;
  const size_t instruments = session.instruments().size();
  const auto& offsets = session.offsets();
  const int64_t* ns = session.dt_values().data();
  parallel_for_each_index(bands, [&](size_t b) {
    const size_t g0 = b * band, g1 = std::min(dates, g0 + band);
    const int64_t* band_ns = layout.dates.data() + g0;
    // The band's first and last timestamps bound the rows each instrument contributes.
    const int64_t first = band_ns[0], last = band_ns[g1 - g0 - 1];
    // Date d of the band at d * instruments, its instruments ascending.
    thread_local std::vector<double> values, present;
    // These buffers are thread_local, so a worker reuses them from band to band. fill[d] counts
    // the values placed on date d so far, and begin[k] is instrument k's first row in the band.
    thread_local std::vector<size_t> fill, begin;
    values.resize((g1 - g0) * instruments);
    fill.assign(g1 - g0, 0);
    begin.resize(instruments);
    // Walks each instrument's rows of the band: visit(row, slot of its value).
    auto walk = [&](auto visit) {
      // The gather and the scatter each run walk, and both must assign every row the same slot, so
      // the counters restart from zero.
      std::fill(fill.begin(), fill.end(), 0);
      for (size_t k = 0; k < instruments; ++k) {
        size_t d = 0;
        // Because an instrument's timestamps ascend, the walk stops at the first row after the
        // band's last date.
        for (size_t row = begin[k]; row < offsets[k + 1] && ns[row] <= last; ++row) {
          while (band_ns[d] < ns[row]) ++d;
          // Instruments are visited in ascending order, so each date's values lie in instrument
          // order, the same order a date-major pass gives.
          visit(row, d * instruments + fill[d]++);
        }
      }
    };
    for (size_t k = 0; k < instruments; ++k)
      begin[k] = static_cast<size_t>(
          std::lower_bound(ns + offsets[k], ns + offsets[k + 1], first) - ns);
    walk([&](size_t row, size_t at) { values[at] = column[row]; });
    for (size_t d = 0; d < g1 - g0; ++d)
      apply_cross_section_present(mode, std::span(values.data() + d * instruments, fill[d]),
                                  present);
    walk([&](size_t row, size_t at) { column[row] = values[at]; });
  });
}

namespace {

// Nodes whose columns a batch is given or keeps: (node, its cache entry).
using CacheLinks = std::vector<std::pair<NodeIndex, CachedNode*>>;

// Evaluates formulas `members` of the graph, below their outermost cross-sections, into
// `columns` (one per member). Nodes in `given` are read from their cached columns where an
// instrument has them; nodes in `keep` are copied into their entries' columns where they came
// out as numbers per row.
std::vector<RootMode> evaluate_members(Session& session, const SharedGraph& graph,
                                       std::span<const size_t> members,
                                       std::vector<DoubleColumn>& columns,
                                       const CacheLinks& given, const CacheLinks& keep) {
  const size_t count = members.size();
  columns.resize(count);
  std::vector<RootMode> modes(count);
  if (count == 0) return modes;
  // What each member writes and the nodes nobody reads after it (kept nodes wait for their
  // copy).
  std::vector<NodeIndex> nodes(count);
  std::unordered_map<NodeIndex, size_t> last;
  for (size_t k = 0; k < count; ++k) {
    const size_t f = members[k];
    modes[k] = root_mode(*graph.sources[f]);
    NodeIndex node = graph.roots[f];
    // For a root cross-section only its single child is evaluated here, and the cross-section is
    // left to the caller.
    if (modes[k].kind != RootMode::None) node = graph.merged->nodes[node].children[0];
    nodes[k] = node;
    // k ascends, so last[n] ends as the last member that evaluates n.
    for (NodeIndex n : graph.evaluated[f]) last[n] = k;
  }
  // Kept nodes are never released early: they must stay in the memo until they are copied into
  // their cache entries below.
  for (const auto& [n, entry] : keep) last.erase(n);
  std::vector<std::vector<NodeIndex>> release(count);
  for (const auto& [n, k] : last) release[k].push_back(n);

  const size_t total = session.total_rows();
  // Each instrument writes only its own slice [offsets[i], offsets[i+1]) of every column, so the
  // parallel writes do not overlap.
  for (DoubleColumn& column : columns) column.resize(total);
  const auto& instruments = session.instruments();
  const auto& offsets = session.offsets();
  CrossSectionCaches cs_caches;  // this batch's nested cross-sections
  parallel_for_each_index(instruments.size(), [&](size_t i) {
    // The caches are cleared at the start and at the end of each instrument, so nothing cached on
    // a worker thread carries over from one instrument to the next.
    ext::clear_thread_caches();
    const FactorData& data = *instruments[i].data;
    const size_t begin = offsets[i], rows = offsets[i + 1] - begin;
    EvalContext context(*graph.merged, data, &session.workspace(), false, &cs_caches);
    // Cached nodes are seeded as views into their column's slice, but only for instruments whose
    // values were stored. Other instruments evaluate the node afresh.
    for (const auto& [n, entry] : given)
      if (entry->have[i])
        context.memo.put(n, Value::array(FloatBuffer(entry->column,
                                                     entry->column->data() + begin, rows)));
    for (size_t k = 0; k < count; ++k) {
      const std::span<double> out(columns[k].data() + begin, rows);
      // On failure the member's slice becomes NaN rather than keeping values left from an earlier
      // use of the buffer.
      if (!evaluate_into(nodes[k], context, out)) std::fill(out.begin(), out.end(), kNaN);
      // These nodes have no reader after member k, so their memory is freed before the next member
      // runs.
      for (NodeIndex n : release[k]) context.memo.release(n);
    }
    for (const auto& [n, entry] : keep) {
      const Value* value = context.memo.find(n);
      // Values are stored only when they form an array of exactly one value per row. Otherwise
      // have[i] stays 0 and later batches recompute the node for this instrument.
      entry->have[i] = value != nullptr && value->kind() == Value::Kind::Array &&
                       value->len() == rows;
      if (entry->have[i]) {
        const FloatSpan& from = *value->float_buffer();
        std::copy(from.begin(), from.end(), entry->column->data() + begin);
      }
      context.memo.release(n);
    }
    ext::clear_thread_caches();
  });
  return modes;
}

}  // namespace

std::vector<RootMode> evaluate_below_roots(
    Session& session, std::span<const std::shared_ptr<const CompiledExpr>> compiled,
    std::vector<DoubleColumn>& columns) {
  if (compiled.empty()) {
    columns.clear();
    return {};
  }
  const auto graph = build_shared_graph(compiled);
  std::vector<size_t> members(compiled.size());
  for (size_t k = 0; k < members.size(); ++k) members[k] = k;
  // All formulas form one set in their given order, with nothing read from a cache and nothing
  // kept.
  return evaluate_members(session, *graph, members, columns, {}, {});
}

std::vector<DoubleColumn> compute_shared(
    Session& session, std::span<const std::shared_ptr<const CompiledExpr>> compiled,
    const DateLayout* layout) {
  std::vector<DoubleColumn> columns;
  const std::vector<RootMode> modes = evaluate_below_roots(session, compiled, columns);
  for (size_t k = 0; k < columns.size(); ++k) {
    // Columns without a root cross-section are returned exactly as evaluated.
    if (modes[k].kind == RootMode::None) continue;
    if (layout != nullptr && layout->by_instrument)
      complete_cross_section_by_bands(session, *layout, modes[k], columns[k]);
    else
      complete_cross_section(session, modes[k], columns[k]);
  }
  return columns;
}

Result<Screener> Screener::make(Session& session, const std::string& label,
                                const AnalysisSettings& settings, bool keep_rank_ic) {
  if (session.instruments().empty()) return fail(FactorError::eval("no data in ComputeResult"));
  const std::string texts[] = {label};
  // The label is evaluated by instrument as a one-formula list, so its column is the only one.
  auto computed = compute_by_instrument(session, texts);
  if (!computed) return fail(std::move(computed.error()));
  Screener screener(session, settings, keep_rank_ic);
  screener.label_ = std::move(computed->columns.front());
  screener.layout_ = DateLayout::build(session, true);
  return screener;
}

ScreenOutcome Screener::outcome(const IcAnalysis& analysis, uint64_t present) const {
  ScreenOutcome outcome;
  const size_t total = session_->total_rows();
  // Coverage is the share of the session's rows that hold a value: 750 present out of 1000 rows
  // gives 0.75.
  outcome.coverage = total == 0 ? kNaN : static_cast<double>(present) / static_cast<double>(total);
  outcome.summary =
      summarise(analysis, "total_summary", std::nullopt, std::nullopt, settings_.ann_factor);
  if (keep_rank_ic_) {
    // The analysis's dates are a subset of the layout's, both ascending.
    const PerDateTable& table = analysis.table;
    outcome.rank_ic.assign(layout_.date_count(), kNaN);
    // Two-pointer merge: g only moves forward. This relies on every analysis date also appearing
    // among the layout's dates.
    for (size_t g = 0, d = 0; d < table.size(); ++d) {
      while (layout_.dates[g] < table.dates[d]) ++g;
      outcome.rank_ic[g] = table.rank_ic[d];
    }
  }
  return outcome;
}

namespace {

// Nodes worth keeping between batches: anything computed, not a constant or a field read.
bool worth_keeping(const ExprNode& n) {
  return n.kind != NodeKind::Number && n.kind != NodeKind::Bool && n.kind != NodeKind::Field;
}

}  // namespace

std::vector<std::optional<std::string>> Screener::plan(std::span<const std::string> candidates,
                                                       size_t batch, uint64_t cache_bytes) {
  std::vector<std::optional<std::string>> errors(candidates.size());
  compiled_.clear();
  owner_.clear();
  batches_.clear();
  readers_by_batch_.clear();
  cache_.clear();
  spare_columns_.clear();
  // owner_ maps each compiled index to its candidate index. Candidates that fail to compile get
  // their error and nothing else.
  for (size_t k = 0; k < candidates.size(); ++k) {
    auto expr = session_->compile_cached(normalise_formula(candidates[k]));
    if (!expr) {
      errors[k] = expr.error().display();
      continue;
    }
    compiled_.push_back(std::move(*expr));
    owner_.push_back(k);
  }
  // When nothing compiles there are no batches, and batch_count() is 0.
  if (compiled_.empty()) return errors;
  graph_ = build_shared_graph(compiled_);
  const SharedGraph& graph = *graph_;
  const NodeArena& nodes = graph.merged->nodes;

  // Candidates ordered by the shared sub-expressions they read, the most read first: those
  // reading the same ones end up side by side.
  std::vector<std::vector<std::pair<uint32_t, NodeIndex>>> keys(compiled_.size());
  for (size_t f = 0; f < compiled_.size(); ++f) {
    for (NodeIndex n : graph.evaluated[f])
      if (graph.readers[n] > 1 && worth_keeping(nodes[n]))
        keys[f].emplace_back(UINT32_MAX - graph.readers[n], n);
    std::sort(keys[f].begin(), keys[f].end());
  }
  std::vector<size_t> order(compiled_.size());
  for (size_t f = 0; f < order.size(); ++f) order[f] = f;
  // Key lists compare lexicographically, and the stable sort keeps compile order for equal keys. A
  // formula with no shared node has an empty key, which sorts first.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keys[a] < keys[b]; });

  // A batch size of 0 is treated as 1.
  batch = std::max<size_t>(batch, 1);
  readers_by_batch_.assign(nodes.size(), {});
  for (size_t start = 0; start < order.size(); start += batch) {
    const size_t b = batches_.size();
    batches_.emplace_back(order.begin() + static_cast<ptrdiff_t>(start),
                          order.begin() + static_cast<ptrdiff_t>(std::min(order.size(), start + batch)));
    for (size_t f : batches_.back())
      for (NodeIndex n : graph.evaluated[f]) {
        auto& list = readers_by_batch_[n];
        // Batches are made in ascending b, so each list ascends without duplicates; next_use's
        // upper_bound relies on this.
        if (list.empty() || list.back() != b) list.push_back(static_cast<uint32_t>(b));
      }
  }
  // Each column holds one 8-byte double per row, and the max with 1 keeps the division defined.
  // For example, 80,000,000 bytes over 1,000,000 rows gives room for 10 columns.
  const uint64_t column_bytes = std::max<uint64_t>(8 * session_->total_rows(), 1);
  cache_columns_ = static_cast<size_t>(cache_bytes / column_bytes);
  return errors;
}

std::unordered_map<NodeIndex, CachedNode>::iterator Screener::evict(
    std::unordered_map<NodeIndex, CachedNode>::iterator entry) {
  // Its buffer serves the next entry: columns of one size made and freed batch after batch
  // would leave the allocator holding ever more of them.
  if (entry->second.column.use_count() == 1 && spare_columns_.size() < cache_columns_)
    spare_columns_.push_back(std::move(entry->second.column));
  return cache_.erase(entry);
}

size_t Screener::next_use(NodeIndex n, size_t b) const {
  const auto& list = readers_by_batch_[n];
  // upper_bound finds the first batch strictly after b: with list {0,2,5}, b = 2 gives 5, and b =
  // 5 gives batches_.size().
  const auto at = std::upper_bound(list.begin(), list.end(), static_cast<uint32_t>(b));
  return at == list.end() ? batches_.size() : *at;
}

std::vector<std::pair<size_t, ScreenOutcome>> Screener::run_batch(size_t b) {
  const std::vector<size_t>& members = batches_.at(b);
  const SharedGraph& graph = *graph_;
  const NodeArena& nodes = graph.merged->nodes;
  const size_t instruments = session_->instruments().size();

  // The batch reads the cached nodes it needs; the cache then holds the nodes read again
  // soonest, within its columns, counting those this batch reads from it until it is done.
  std::vector<NodeIndex> read;
  for (size_t f : members)
    for (NodeIndex n : graph.evaluated[f]) read.push_back(n);
  std::sort(read.begin(), read.end());
  // The list is made sorted and unique so that the binary searches below can test membership.
  read.erase(std::unique(read.begin(), read.end()), read.end());
  CacheLinks given, keep;
  std::vector<std::pair<size_t, NodeIndex>> wanted;  // (next use, node)
  for (auto& [n, entry] : cache_) {
    // Every entry's next use is refreshed; entries this batch reads are handed to the evaluation
    // as given.
    entry.next_use = next_use(n, b);
    if (std::binary_search(read.begin(), read.end(), n)) given.emplace_back(n, &entry);
    if (entry.next_use < batches_.size()) wanted.emplace_back(entry.next_use, n);
  }
  // The only new candidates for the cache are computed nodes read now that are not yet cached and
  // that some later batch reads.
  if (cache_columns_ > 0)
    for (NodeIndex n : read)
      if (!cache_.contains(n) && worth_keeping(nodes[n]))
        if (const size_t use = next_use(n, b); use < batches_.size()) wanted.emplace_back(use, n);
  // Sorting puts the soonest next use first, so the columns go to the nodes needed earliest.
  std::sort(wanted.begin(), wanted.end());
  std::unordered_map<NodeIndex, bool> chosen;  // node: already cached
  // Entries read now occupy a column until the batch is done, so they count against capacity from
  // the start.
  size_t held = given.size();
  for (const auto& [use, n] : wanted) {
    const bool cached = cache_.contains(n);
    const bool counted = cached && std::binary_search(read.begin(), read.end(), n);
    // An entry that is cached and read now is already counted and is chosen whatever the room. Any
    // other node is skipped once the columns are full.
    if (!counted && held >= cache_columns_) continue;
    if (!counted) ++held;
    chosen.emplace(n, cached);
  }
  // Entries not chosen and not read now go at once; those read now, after the batch.
  for (auto it = cache_.begin(); it != cache_.end();) {
    // Entries read now cannot go yet, because `given` points at them.
    if (!chosen.contains(it->first) && !std::binary_search(read.begin(), read.end(), it->first))
      it = evict(it);
    else
      ++it;
  }
  for (const auto& [n, cached] : chosen) {
    if (cached) continue;
    CachedNode& entry = cache_[n];
    if (spare_columns_.empty()) {
      // An evicted entry's buffer is reused when one is spare; otherwise a new column the size of
      // the session is made.
      entry.column = std::make_shared<DoubleColumn>(session_->total_rows());
    } else {
      entry.column = std::move(spare_columns_.back());
      spare_columns_.pop_back();
    }
    // have starts all 0 and is filled per instrument through `keep`.
    entry.have.assign(instruments, 0);
    keep.emplace_back(n, &entry);
  }
  // Entries of the map stay where they are while others come and go: the links hold.
  const std::vector<RootMode> modes =
      evaluate_members(*session_, graph, members, columns_, given, keep);
  for (auto it = cache_.begin(); it != cache_.end();) {
    // Entries read now but not chosen have served this batch and go now.
    if (!chosen.contains(it->first)) it = evict(it);
    else ++it;
  }

  std::vector<std::pair<size_t, ScreenOutcome>> outcomes;
  interrupt_hook(InterruptPhase::Analysis);
  if (layout_.by_instrument) {
    // One walk of the dates for the whole batch, outermost cross-sections applied on the way.
    std::vector<BatchFactor> batch;
    for (size_t j = 0; j < members.size(); ++j)
      batch.push_back({columns_[j].data(), modes[j].kind == RootMode::None ? nullptr : &modes[j]});
    std::vector<uint64_t> present;
    const std::vector<IcAnalysis> analyses = analyse_batch_by_date(
        *session_, layout_, batch, label_.data(), settings_, &label_ranks_, &present);
    // After a cancellation no outcome of the batch is returned.
    if (cancellation_requested()) return outcomes;
    for (size_t j = 0; j < members.size(); ++j)
      outcomes.emplace_back(owner_[members[j]], outcome(analyses[j], present[j]));
    return outcomes;
  }
  // Laid out by date, each column is transposed whole: one at a time.
  for (size_t j = 0; j < members.size(); ++j) {
    if (cancellation_requested()) break;
    // Here each column's cross-section is completed in place before analysis, so the analysis
    // receives no mode.
    if (modes[j].kind != RootMode::None) complete_cross_section(*session_, modes[j], columns_[j]);
    const BatchFactor one[] = {{columns_[j].data(), nullptr}};
    std::vector<uint64_t> present;
    auto analyses = analyse_batch_by_date(*session_, layout_, one, label_.data(), settings_,
                                          &label_ranks_, &present);
    outcomes.emplace_back(owner_[members[j]], outcome(analyses.front(), present.front()));
  }
  return outcomes;
}

std::vector<ScreenOutcome> Screener::run(std::span<const std::string> candidates) {
  std::vector<ScreenOutcome> outcomes(candidates.size());
  // All candidates go into one batch (at least 1), with no cache bytes, so no columns are kept.
  const auto errors = plan(candidates, std::max<size_t>(candidates.size(), 1), 0);
  for (size_t k = 0; k < candidates.size(); ++k) outcomes[k].error = errors[k];
  for (size_t b = 0; b < batch_count(); ++b)
    for (auto& [k, outcome] : run_batch(b)) outcomes[k] = std::move(outcome);
  return outcomes;
}

}  // namespace vorel::analytics
