// Nested cross-sections: the per-thread cache of each date's gathered values and the node
// evaluation; the statistics themselves are in cs_stats.cpp.
#include "core/node/cross_section.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "core/interrupt_hook.h"
#include "core/node/date_matrix.h"
#include "core/node/eval.h"
#include "core/node/node_ops.h"
#include "core/parser/parser.h"
#include "core/parallel.h"

namespace vorel {

namespace {

constexpr double kTieTolerance = 2.220446049250313e-16;  // 2^-52
constexpr double kZscoreFloor = 1e-14;

// The non-NaN values of one date, one per instrument (its last row at that date), in workspace
// order, with statistics filled in on first use.
struct DateSlot {
  std::vector<double> values;
  std::vector<int32_t> instruments;
  bool ready = false;
  double mean = 0, std = 0, skew = 0, kurt = 0, median = 0, abs_sum = 0;
  std::vector<double> sorted;
  std::vector<double> ranks;  // CSRank: each contributor's rank, in slot order
};

}  // namespace

struct CrossSectionEntry {
  std::unordered_map<int64_t, int32_t> date_ids;  // by timestamp (ns)
  std::vector<std::vector<int32_t>> row_dates;  // per workspace instrument: row -> date id
  std::vector<DateSlot> dates;
  // The node's value for every row of every workspace instrument, computed once per entry.
  std::vector<FloatBuffer> results;
};

std::shared_ptr<CrossSectionEntry>& CrossSectionCache::slot(const NodeArena* arena, NodeIndex node) {
  return entries_[{arena, node}];
}

SharedCrossSection& CrossSectionCaches::shared(const NodeArena* arena, NodeIndex node) {
  std::lock_guard lock(mutex_);
  auto& entry = shared_[{arena, node}];
  if (!entry) entry = std::make_unique<SharedCrossSection>();
  return *entry;
}

const DateIndex& CrossSectionCaches::date_index(const Workspace& workspace) {
  return workspace.date_index();
}

void CrossSectionCaches::release_when_done(std::span<const NodeArena* const> arenas,
                                           size_t instruments) {
  std::lock_guard lock(mutex_);
  std::vector<NodeKey> nested;
  for (const NodeArena* arena : arenas) {
    std::vector<uint8_t> read(arena->size(), 0);
    for (const ExprNode& n : *arena) {
      if (n.kind == NodeKind::ChangeInstrument || n.kind == NodeKind::Mask) return;
      for (NodeIndex c : node_children(n))
        if (c < read.size()) read[c] = 1;
    }
    // A cross-section no node reads is a formula's outermost one, applied by date instead.
    for (NodeIndex k = 0; k < arena->size(); ++k)
      if (read[k] && ((*arena)[k].kind == NodeKind::CS || (*arena)[k].kind == NodeKind::CSScale))
        nested.push_back({arena, k});
  }
  nested_ = std::move(nested);
  arenas_.assign(arenas.begin(), arenas.end());
  finished_.assign(instruments, 0);
  release_ = true;
}

void CrossSectionCaches::instrument_done(size_t w) {
  std::lock_guard lock(mutex_);
  if (!release_ || w >= finished_.size()) return;
  finished_[w] = 1;
  if (all_built_) return let_go(w);
  for (const NodeKey& key : nested_) {
    const auto it = shared_.find(key);
    if (it == shared_.end() || !it->second->done.load(std::memory_order_acquire)) return;
  }
  all_built_ = true;
  // The builds are over: the matrices they left for reuse would only add to what comes next.
  release_cached_columns();
  for (size_t j = 0; j < finished_.size(); ++j)
    if (finished_[j]) let_go(j);
}

void CrossSectionCaches::let_go(size_t w) {
  for (auto& [key, entry] : shared_) {
    if (std::find(arenas_.begin(), arenas_.end(), key.first) == arenas_.end()) continue;
    if (entry->done.load(std::memory_order_acquire) && w < entry->results.size())
      entry->results[w] = FloatBuffer();
  }
}

namespace node {

namespace {

// Every contributor's rank: values within 2^-52 of x tie with it.
void fill_ranks(DateSlot& s) {
  s.ranks.assign(s.values.begin(), s.values.end());
  cs::tolerant_ranks(s.ranks, kTieTolerance);
}

// Fills in the one statistic the node needs for this date (once).
void fill_stats(const ExprNode& n, DateSlot& s) {
  if (s.ready) return;
  std::span<const double> v = s.values;
  if (n.kind == NodeKind::CSScale) {
    for (double x : v) s.abs_sum += std::fabs(x);
  } else {
    switch (static_cast<CsOp>(n.op)) {
      case CsOp::Mean: s.mean = cs::mean(v); break;
      case CsOp::Std: s.std = cs::sample_std(v); break;
      case CsOp::Skew: s.skew = cs::skew(v); break;
      case CsOp::Kurt: s.kurt = cs::kurt(v); break;
      case CsOp::Zscore:
        s.mean = cs::mean(v);
        s.std = cs::sample_std(v);
        break;
      case CsOp::Median:
        s.sorted.assign(v.begin(), v.end());
        std::stable_sort(s.sorted.begin(), s.sorted.end());
        s.median = cs::median_of_sorted(s.sorted);
        break;
      case CsOp::Rank: fill_ranks(s); break;
    }
  }
  s.ready = true;
}

// The statistic of one row: x is the current instrument's value, s the date's gathered values
// with x among them at position `at`.
double row_stat(const ExprNode& n, double x, DateSlot& s, size_t at) {
  fill_stats(n, s);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  size_t count = s.values.size();
  if (n.kind == NodeKind::CSScale) return s.abs_sum == 0.0 ? nan : x / s.abs_sum * n.number;
  switch (static_cast<CsOp>(n.op)) {
    case CsOp::Mean: return s.mean;
    case CsOp::Std: return s.std;
    case CsOp::Skew: return s.skew;
    case CsOp::Kurt: return s.kurt;
    case CsOp::Median: return s.median;
    case CsOp::Zscore:
      if (count < 2 || s.std < kZscoreFloor) return nan;
      return (x - s.mean) / s.std;
    case CsOp::Rank: return s.ranks[at];
  }
  return nan;
}

// Every value of one date replaced by its statistic, the values in instrument order: what
// row_stat gives each of them, with the statistic's choice made once per date.
void date_stats(const ExprNode& n, std::span<double> values) {
  if (n.kind != NodeKind::CSScale && static_cast<CsOp>(n.op) == CsOp::Rank)
    return cs::tolerant_ranks(values, kTieTolerance);
  thread_local DateSlot slot;
  slot.ready = false;
  slot.abs_sum = 0;
  slot.values.assign(values.begin(), values.end());
  fill_stats(n, slot);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto fill = [&](double v) { std::fill(values.begin(), values.end(), v); };
  if (n.kind == NodeKind::CSScale) {
    if (slot.abs_sum == 0.0) return fill(nan);
    for (double& x : values) x = x / slot.abs_sum * n.number;
    return;
  }
  switch (static_cast<CsOp>(n.op)) {
    case CsOp::Mean: return fill(slot.mean);
    case CsOp::Std: return fill(slot.std);
    case CsOp::Skew: return fill(slot.skew);
    case CsOp::Kurt: return fill(slot.kurt);
    case CsOp::Median: return fill(slot.median);
    case CsOp::Zscore:
      if (values.size() < 2 || slot.std < kZscoreFloor) return fill(nan);
      for (double& x : values) x = (x - slot.mean) / slot.std;
      return;
    case CsOp::Rank: std::copy(slot.ranks.begin(), slot.ranks.end(), values.begin()); return;
  }
  for (size_t k = 0; k < values.size(); ++k) values[k] = row_stat(n, slot.values[k], slot, k);
}

Result<Value> instrument_value(NodeIndex child, const FactorData& data, EvalContext& ctx) {
  EvalContext sub(*ctx.expr, data, ctx.workspace, ctx.single_precision, ctx.cs_caches);
  sub.inline_steps = ctx.inline_steps;
  auto v = evaluate(child, sub);
  if (!v) return v;
  if (v->len() != data.rows())
    return fail(FactorError::eval(fmt::format(
        "cross-section input has {} rows but the instrument has {}", v->len(), data.rows())));
  return v;
}

Result<std::vector<double>> instrument_series(NodeIndex child, const FactorData& data,
                                              EvalContext& ctx) {
  auto v = instrument_value(child, data, ctx);
  if (!v) return fail(std::move(v.error()));
  return v->to_float_vector();
}

// The row's statistic: x is the instrument's value at the slot's date, `at` where it sits (or
// would sit) among the date's contributors. When the slot holds a different value for us (a
// repeated timestamp), the date is gathered afresh with x in our place.
double gathered_stat(const ExprNode& n, double x, DateSlot& slot, size_t at, bool present) {
  if (present && std::bit_cast<uint64_t>(slot.values[at]) == std::bit_cast<uint64_t>(x))
    return row_stat(n, x, slot, at);
  DateSlot own_slot;
  own_slot.values = slot.values;
  if (present) own_slot.values[at] = x;
  else own_slot.values.insert(own_slot.values.begin() + static_cast<std::ptrdiff_t>(at), x);
  return row_stat(n, x, own_slot, at);
}

Result<std::shared_ptr<CrossSectionEntry>> build_entry(const ExprNode& n, EvalContext& ctx,
                                                       int32_t current,
                                                       const std::vector<double>& own) {
  const NodeIndex child = n.children[0];
  const auto& instruments = ctx.workspace->entries();
  auto entry = std::make_shared<CrossSectionEntry>();
  std::vector<std::vector<double>> series(instruments.size());
  entry->row_dates.resize(instruments.size());
  for (size_t j = 0; j < instruments.size(); ++j) {
    const FactorData& data = *instruments[j].second;
    if (static_cast<int32_t>(j) == current) {
      series[j] = own;
    } else {
      auto s = instrument_series(child, data, ctx);
      if (!s) return fail(std::move(s.error()));
      series[j] = std::move(*s);
    }
    auto& row_dates = entry->row_dates[j];
    row_dates.resize(data.rows());
    for (size_t r = 0; r < data.rows(); ++r) {
      auto [it, inserted] = entry->date_ids.try_emplace(data.dates()[r],
                                                        static_cast<int32_t>(entry->date_ids.size()));
      row_dates[r] = it->second;
    }
  }
  entry->dates.resize(entry->date_ids.size());
  // Each instrument contributes the value of its last row at a date, when that is not NaN.
  // Instruments are visited in workspace order, so each slot lists them in that order, and
  // each row remembers where its instrument sits in its date's slot: p >= 0 present at p,
  // else -(p + 1) for where it would be inserted.
  std::vector<int32_t> last_row(entry->dates.size(), -1);
  std::vector<int32_t> pos_of_date(entry->dates.size(), 0);
  std::vector<int32_t> touched;
  std::vector<std::vector<int32_t>> row_pos(instruments.size());
  for (size_t j = 0; j < instruments.size(); ++j) {
    const auto& row_dates = entry->row_dates[j];
    touched.clear();
    for (size_t r = 0; r < row_dates.size(); ++r) {
      int32_t d = row_dates[r];
      if (last_row[d] < 0) touched.push_back(d);
      last_row[d] = static_cast<int32_t>(r);
    }
    for (int32_t d : touched) {
      DateSlot& slot = entry->dates[d];
      double v = series[j][last_row[d]];
      const auto at = static_cast<int32_t>(slot.values.size());
      if (!std::isnan(v)) {
        slot.values.push_back(v);
        slot.instruments.push_back(static_cast<int32_t>(j));
        pos_of_date[d] = at;
      } else {
        pos_of_date[d] = -(at + 1);
      }
      last_row[d] = -1;
    }
    row_pos[j].resize(row_dates.size());
    for (size_t r = 0; r < row_dates.size(); ++r) row_pos[j][r] = pos_of_date[row_dates[r]];
  }
  entry->results.resize(instruments.size());
  for (size_t j = 0; j < instruments.size(); ++j) {
    std::vector<double> out(series[j].size(), std::numeric_limits<double>::quiet_NaN());
    for (size_t r = 0; r < out.size(); ++r) {
      double x = series[j][r];
      if (std::isnan(x)) continue;
      int32_t p = row_pos[j][r];
      bool present = p >= 0;
      size_t at = static_cast<size_t>(present ? p : -(p + 1));
      out[r] = gathered_stat(n, x, entry->dates[entry->row_dates[j][r]], at, present);
    }
    entry->results[j] = make_float_buffer(std::move(out));
  }
  return entry;
}

// Every instrument's result rows (offsets[j] .. offsets[j + 1]) as slices of blocks of
// neighbouring instruments, each block given back to the system once its last slice goes: a
// call lets an instrument's results go when it is done with them, and a block of a few dozen
// instruments leaves as its instruments finish. Results under a large column's size stay in
// one block from the heap, whose memory the next node or call takes again without a page fault.
// Where they are written: `rows_of`.
std::vector<FloatBuffer> result_blocks(std::span<const size_t> offsets,
                                       std::vector<double*>& rows_of) {
  const size_t count = offsets.size() - 1, total = offsets.back();
  const bool one_block = total * sizeof(double) < detail::kLargeColumnBytes;
  // Else about 32 blocks, none under 1 MiB.
  const size_t block_rows =
      one_block ? total : std::max<size_t>(total / 32, (size_t{1} << 20) / sizeof(double));
  std::vector<FloatBuffer> results(count);
  rows_of.resize(count);
  for (size_t first = 0; first < count;) {
    size_t last = first + 1;
    while (last < count && offsets[last + 1] - offsets[first] <= block_rows) ++last;
    const size_t rows = offsets[last] - offsets[first];
    std::shared_ptr<double> block;
    if (one_block) {
      auto column = std::make_shared<DoubleColumn>(rows);
      double* data = column->data();
      block = std::shared_ptr<double>(std::move(column), data);
    } else {
      block = make_returned_block(rows);
    }
    for (size_t j = first; j < last; ++j) {
      rows_of[j] = block.get() + (offsets[j] - offsets[first]);
      results[j] = FloatBuffer(block, rows_of[j], offsets[j + 1] - offsets[j]);
    }
    first = last;
  }
  return results;
}

// Builds the shared entry of a node: the child for every instrument, then each date's
// contributors gathered in one pass over the instruments (workspace order, as the statistics'
// sums require), the statistic of every contributor date by date, and every row's value read
// back from its contribution. The same numbers as build_entry, which stays for instruments
// outside the workspace.
void build_shared(const ExprNode& n, EvalContext& ctx, SharedCrossSection& out) {
  interrupt_hook(InterruptPhase::CrossSection);
  const NodeIndex child = n.children[0];
  const auto& instruments = ctx.workspace->entries();
  const size_t count = instruments.size();
  std::vector<std::optional<Value>> inputs(count);
  out.failures.assign(count, std::nullopt);
  parallel_for_each_index(count, [&](size_t j) {
    auto v = instrument_value(child, *instruments[j].second, ctx);
    if (v) inputs[j] = std::move(*v);
    else out.failures[j] = std::move(v.error());
  });
  for (size_t j = 0; j < count; ++j)
    if (out.failures[j]) {
      out.first_failure = j;
      return;
    }

  const DateIndex& index = ctx.cs_caches->date_index(*ctx.workspace);
  if (DateMatrix::fits(index)) {
    // Each row is its instrument's only one at its date: the contributions are the date
    // matrix's non-NaN cells, and every row reads its result back from its own cell. Inputs
    // are read where they lie; the results are slices of blocks of neighbours (result_blocks).
    std::vector<std::vector<double>> made(count);
    DateMatrix matrix(index);
    matrix.fill([&](size_t j) {
      const Value& v = *inputs[j];
      if (v.kind() == Value::Kind::Array) return v.float_buffer()->data();
      made[j] = v.to_float_vector();
      return static_cast<const double*>(made[j].data());
    });
    inputs.clear();
    made.clear();
    if (n.kind == NodeKind::CSScale)
      matrix.for_each_row([&](std::span<double> row) { cs::scale_row(row, n.number); });
    else if (static_cast<CsOp>(n.op) == CsOp::Rank)
      matrix.for_each_row([](std::span<double> row) { cs::tolerant_row_ranks(row, kTieTolerance); });
    else
      matrix.for_each_date([&](std::span<double> values) { date_stats(n, values); });
    std::vector<double*> rows_of;
    out.results = result_blocks(index.offsets, rows_of);
    matrix.read([&](size_t j) { return rows_of[j]; });
    return;
  }
  std::vector<std::vector<double>> series(count);
  parallel_for_each_index(count, [&](size_t j) {
    series[j] = inputs[j]->to_float_vector();
    inputs[j].reset();
  });
  const size_t n_dates = index.dates.size();
  constexpr uint32_t kNone = UINT32_MAX;
  // Rows that contribute: not NaN and the instrument's last row at its date.
  auto contributes = [&](size_t j, std::span<const uint32_t> ids, std::vector<uint8_t>& last) {
    const auto& x = series[j];
    if (index.ascending[j]) {
      last.resize(x.size());
      for (size_t r = 0; r < x.size(); ++r) last[r] = !std::isnan(x[r]);
      return;
    }
    std::vector<std::pair<uint32_t, uint32_t>> by_date(x.size());
    for (size_t r = 0; r < x.size(); ++r) by_date[r] = {ids[r], static_cast<uint32_t>(r)};
    std::sort(by_date.begin(), by_date.end());
    last.assign(x.size(), 0);
    for (size_t i = 0; i < by_date.size(); ++i)
      if (i + 1 == by_date.size() || by_date[i + 1].first != by_date[i].first)
        last[by_date[i].second] = !std::isnan(x[by_date[i].second]);
  };

  // Counting sort of the contributions by date, in pieces of instruments with cursors of their
  // own; pieces only where the counters stay small next to the rows.
  const size_t rows = index.offsets.back();
  const size_t pieces = std::clamp<size_t>(rows / (4 * std::max<size_t>(n_dates, 1)), 1,
                                           std::min<size_t>(count, 16));
  auto piece_begin = [&](size_t p) { return count * p / pieces; };
  std::vector<std::vector<uint32_t>> cursor(pieces);
  parallel_for_each_index(pieces, [&](size_t p) {
    cursor[p].assign(n_dates, 0);
    std::vector<uint8_t> last;
    for (size_t j = piece_begin(p); j < piece_begin(p + 1); ++j) {
      const auto ids = index.ids_of(j);
      contributes(j, ids, last);
      for (size_t r = 0; r < ids.size(); ++r) cursor[p][ids[r]] += last[r];
    }
  });
  std::vector<size_t> date_start(n_dates + 1, 0);
  for (size_t d = 0; d < n_dates; ++d) {
    size_t at = date_start[d];
    for (size_t p = 0; p < pieces; ++p) {
      const uint32_t c = cursor[p][d];
      cursor[p][d] = static_cast<uint32_t>(at);
      at += c;
    }
    date_start[d + 1] = at;
  }
  const size_t total = date_start[n_dates];
  std::vector<double> values(total);
  std::vector<int32_t> owner(index.all_ascending() ? 0 : total);  // instrument per contribution
  BulkVector<uint32_t> position(rows);  // per row: its contribution, or kNone
  parallel_for_each_index(pieces, [&](size_t p) {
    std::vector<uint8_t> last;
    for (size_t j = piece_begin(p); j < piece_begin(p + 1); ++j) {
      const auto ids = index.ids_of(j);
      contributes(j, ids, last);
      uint32_t* pos = position.data() + index.offsets[j];
      for (size_t r = 0; r < ids.size(); ++r) {
        if (!last[r]) {
          pos[r] = kNone;
          continue;
        }
        const uint32_t g = cursor[p][ids[r]]++;
        values[g] = series[j][r];
        if (!owner.empty()) owner[g] = static_cast<int32_t>(j);
        pos[r] = g;
      }
    }
  });

  // Every contribution's statistic, date by date.
  std::vector<double> stats(total);
  parallel_for_each_index(n_dates, [&](size_t d) {
    thread_local DateSlot slot;
    const size_t b = date_start[d], e = date_start[d + 1];
    if (b == e) return;
    slot.ready = false;
    slot.abs_sum = 0;
    slot.values.assign(values.begin() + static_cast<std::ptrdiff_t>(b),
                       values.begin() + static_cast<std::ptrdiff_t>(e));
    for (size_t i = b; i < e; ++i) stats[i] = row_stat(n, values[i], slot, i - b);
  }, 16);

  out.results.resize(count);
  parallel_for_each_index(count, [&](size_t j) {
    const auto& x = series[j];
    const uint32_t* pos = position.data() + index.offsets[j];
    const auto ids = index.ids_of(j);
    std::vector<double> result(x.size(), std::numeric_limits<double>::quiet_NaN());
    for (size_t r = 0; r < x.size(); ++r) {
      if (std::isnan(x[r])) continue;
      if (pos[r] != kNone) {
        result[r] = stats[pos[r]];
        continue;
      }
      // An earlier row at a repeated timestamp: its date gathered afresh with x in our place.
      const size_t b = date_start[ids[r]], e = date_start[ids[r] + 1];
      const auto first = owner.begin() + static_cast<std::ptrdiff_t>(b);
      const auto mine = std::lower_bound(first, owner.begin() + static_cast<std::ptrdiff_t>(e),
                                         static_cast<int32_t>(j));
      const size_t at = static_cast<size_t>(mine - first);
      const bool present = b + at < e && *mine == static_cast<int32_t>(j);
      DateSlot date;
      date.values.assign(values.begin() + static_cast<std::ptrdiff_t>(b),
                         values.begin() + static_cast<std::ptrdiff_t>(e));
      result[r] = gathered_stat(n, x[r], date, at, present);
    }
    out.results[j] = make_float_buffer(std::move(result));
  });
}

}  // namespace

Result<Value> eval_cross_section(NodeIndex k, const ExprNode& n, EvalContext& ctx) {
  if (ctx.cs_caches && ctx.workspace && ctx.workspace->size() > 1) {
    const int32_t current = ctx.workspace->index_of(ctx.data);
    if (current >= 0) {
      SharedCrossSection& shared = ctx.cs_caches->shared(&ctx.nodes(), k);
      build_once(shared.built, [&] {
        build_shared(n, ctx, shared);
        shared.done.store(true, std::memory_order_release);
      });
      if (!shared.first_failure) return Value::array(shared.results[static_cast<size_t>(current)]);
      // Our own child's error first, then the first other instrument's in workspace order.
      const auto& failure = shared.failures[static_cast<size_t>(current)];
      return fail(failure ? *failure : *shared.failures[*shared.first_failure]);
    }
  }
  auto cv = evaluate(n.children[0], ctx);
  if (!cv) return cv;
  std::vector<double> own = cv->to_float_vector();
  size_t rows = ctx.rows();
  if (own.size() != rows)
    return fail(FactorError::eval(fmt::format(
        "cross-section input has {} rows but the instrument has {}", own.size(), rows)));
  std::vector<double> out(rows, std::numeric_limits<double>::quiet_NaN());

  const Workspace* ws = ctx.workspace;
  if (!ws || ws->size() <= 1) {
    // A lone instrument: each row's cross-section is its own value.
    for (size_t i = 0; i < rows; ++i) {
      if (std::isnan(own[i])) continue;
      DateSlot lone;
      lone.values = {own[i]};
      out[i] = row_stat(n, own[i], lone, 0);
    }
    return Value::array(std::move(out));
  }

  const int32_t current = ws->index_of(ctx.data);
  std::shared_ptr<CrossSectionEntry> entry;
  if (ctx.cs_caches) {
    std::shared_ptr<CrossSectionEntry>& cached = ctx.cs_caches->local().slot(&ctx.nodes(), k);
    if (!cached) {
      auto built = build_entry(n, ctx, current, own);
      if (!built) return fail(std::move(built.error()));
      // Re-fetch: building may have cached other nodes of this thread's table.
      ctx.cs_caches->local().slot(&ctx.nodes(), k) = *built;
    }
    entry = ctx.cs_caches->local().slot(&ctx.nodes(), k);
  } else {
    auto built = build_entry(n, ctx, current, own);
    if (!built) return fail(std::move(built.error()));
    entry = *built;
  }
  // Our rows were computed with the rest when the entry was built.
  if (current >= 0) return Value::array(entry->results[current]);

  // An instrument outside the workspace: gather each row against the cached dates.
  for (size_t i = 0; i < rows; ++i) {
    double x = own[i];
    if (std::isnan(x)) continue;
    auto it = entry->date_ids.find(ctx.data->dates()[i]);
    if (it == entry->date_ids.end()) {
      DateSlot lone;
      lone.values = {x};
      out[i] = row_stat(n, x, lone, 0);
      continue;
    }
    DateSlot& slot = entry->dates[it->second];
    out[i] = gathered_stat(n, x, slot, slot.values.size(), false);
  }
  return Value::array(std::move(out));
}

}  // namespace node

namespace cs {

void apply_nested(const ExprNode& node, std::span<const int64_t> instrument,
                  std::span<double> values) {
  // As build_entry does for one date: contributors in instrument order, each row placed where
  // its instrument sits (or would sit) among them.
  DateSlot slot;
  std::vector<int32_t> pos(values.size());
  for (size_t start = 0; start < values.size();) {
    size_t end = start + 1;
    while (end < values.size() && instrument[end] == instrument[start]) ++end;
    const double last = values[end - 1];
    const auto at = static_cast<int32_t>(slot.values.size());
    int32_t p = -(at + 1);
    if (!std::isnan(last)) {
      slot.values.push_back(last);
      p = at;
    }
    std::fill(pos.begin() + static_cast<std::ptrdiff_t>(start),
              pos.begin() + static_cast<std::ptrdiff_t>(end), p);
    start = end;
  }
  for (size_t r = 0; r < values.size(); ++r) {
    const double x = values[r];
    if (std::isnan(x)) continue;
    const bool present = pos[r] >= 0;
    const size_t at = static_cast<size_t>(present ? pos[r] : -(pos[r] + 1));
    values[r] = node::gathered_stat(node, x, slot, at, present);
  }
}

}  // namespace cs

}  // namespace vorel
