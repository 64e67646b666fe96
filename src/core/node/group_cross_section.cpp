// Custom calls that compare instruments date by date over several arguments (group
// neutralisation, group ranks, residuals): every argument is evaluated for every instrument of
// the workspace once per call, the rows are gathered by date, and the operator's rule is applied
// to each date, its instruments in symbol order (as the session's root step visits them), so
// that sums do not depend on the order of the input rows and the formula's root and any depth
// below it give the same numbers.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/column.h"
#include "core/node/date_matrix.h"
#include "core/node/group_by_date.h"
#include "core/node/node_ops.h"
#include "core/operator/custom_operator.h"
#include "core/parallel.h"

namespace vorel::node {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint32_t kNone = UINT32_MAX;

// One instrument's arguments, each materialised at the instrument's row count.
Result<std::vector<FloatBuffer>> arguments_of(const CustomCallSpec& call, const FactorData& data,
                                              EvalContext& ctx) {
  EvalContext sub(*ctx.expr, data, ctx.workspace, ctx.single_precision, ctx.cs_caches);
  std::vector<FloatBuffer> out;
  out.reserve(call.args.size());
  for (NodeIndex child : call.args) {
    auto v = evaluate(child, sub);
    if (!v) return fail(std::move(v.error()));
    FloatBuffer column = v->kind() == Value::Kind::Array
                             ? v->float_buffer()
                             : make_float_buffer(v->to_float_vector());
    if (column->size() != data.rows())
      return fail(FactorError::eval(fmt::format(
          "cross-section input has {} rows but the instrument has {}", column->size(), data.rows())));
    out.push_back(std::move(column));
  }
  return out;
}

// Applies the rule to one date whose contributions sit at [b, e) of `values` (one column per
// argument), writing into out[b, e).
template <class Columns>
void apply_date(const DateCrossSection& rule, const Columns& values, size_t b, size_t e,
                double* out) {
  thread_local std::vector<std::span<const double>> spans;
  spans.clear();
  for (const auto& column : values) spans.emplace_back(column.data() + b, e - b);
  std::fill(out + b, out + e, kNaN);
  rule.apply(spans, {out + b, e - b});
}

// The workspace's instruments in symbol order: the order each date's contributions take.
std::vector<uint32_t> symbol_order(const Workspace& workspace) {
  const auto& instruments = workspace.entries();
  std::vector<uint32_t> order(instruments.size());
  for (size_t j = 0; j < order.size(); ++j) order[j] = static_cast<uint32_t>(j);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return instruments[a].first < instruments[b].first;
  });
  return order;
}

// Every instrument's arguments, then the rule date by date: on the date matrix where each
// instrument has at most one row a date, else each date's contributions (each instrument's last
// row at that date, in symbol order) gathered by a counting sort over dates, the rule applied
// date by date in parallel, and every row's value read back from its contribution.
void build_shared(const CustomCallSpec& call, const DateCrossSection& rule, EvalContext& ctx,
                  SharedCrossSection& out) {
  const auto& instruments = ctx.workspace->entries();
  const size_t count = instruments.size();
  const size_t n_args = call.args.size();
  std::vector<std::vector<FloatBuffer>> series(count);
  out.failures.assign(count, std::nullopt);
  const DateIndex& index = ctx.cs_caches->date_index(*ctx.workspace);
  const bool on_matrix = DateMatrix::fits(index);
  // On the date matrix the results share one block, a slice per instrument, where the first
  // argument waits for them.
  std::shared_ptr<DoubleColumn> block;
  if (on_matrix) block = std::make_shared<DoubleColumn>(index.offsets.back());
  // Over numbered groups: whether each instrument's keys are all one value, while in cache,
  // and that value.
  std::vector<uint8_t> one_key(rule.numbered() && n_args == 2 ? count : 0);
  std::vector<double> first_key(one_key.size());
  parallel_for_each_index(count, [&](size_t j) {
    auto s = arguments_of(call, *instruments[j].second, ctx);
    if (!s) {
      out.failures[j] = std::move(s.error());
      return;
    }
    std::vector<FloatBuffer>& args = *s;
    if (!one_key.empty()) one_key[j] = keys_are_one(args[1]->data(), args[1]->size());
    if (on_matrix) {
      // The first argument waits in its slice of the block; only what is left is held.
      std::copy(args[0]->begin(), args[0]->end(), block->data() + index.offsets[j]);
      args[0] = FloatBuffer();
      for (size_t a = 1; a < n_args; ++a)
        args[a] = held_argument(
            args[a], a == 1 && !one_key.empty() && one_key[j] ? &first_key[j] : nullptr);
    }
    series[j] = std::move(args);
  });
  for (size_t j = 0; j < count; ++j)
    if (out.failures[j]) {
      out.first_failure = j;
      return;
    }

  const std::vector<uint32_t> order = symbol_order(*ctx.workspace);
  if (on_matrix) {
    std::vector<std::vector<const double*>> args(n_args, std::vector<const double*>(count));
    std::vector<double*> to(count);
    for (size_t j = 0; j < count; ++j) {
      to[j] = block->data() + index.offsets[j];
      args[0][j] = to[j];
      for (size_t a = 1; a < n_args; ++a)
        args[a][j] = series[j][a] ? series[j][a]->data() : &first_key[j];
    }
    // Instruments already in symbol order (the usual case) are visited as they stand.
    const bool sorted = std::is_sorted(order.begin(), order.end());
    group_cross_section_on_matrix(rule, index, sorted ? std::span<const uint32_t>() : order, args,
                                  to, one_key);
    out.results.resize(count);
    for (size_t j = 0; j < count; ++j)
      out.results[j] = FloatBuffer(block, block->data() + index.offsets[j],
                                   index.offsets[j + 1] - index.offsets[j]);
    return;
  }
  // rank[j]: instrument j's place in symbol order.
  std::vector<uint32_t> rank(count);
  for (size_t q = 0; q < count; ++q) rank[order[q]] = static_cast<uint32_t>(q);
  const size_t n_dates = index.dates.size();
  const size_t rows = index.offsets.back();
  // Per row: whether it is its instrument's last row at its date (every row of an instrument
  // whose timestamps ascend).
  std::vector<std::vector<uint8_t>> last(count);
  parallel_for_each_index(count, [&](size_t j) {
    if (index.ascending[j]) return;
    const auto ids = index.ids_of(j);
    std::vector<std::pair<uint32_t, uint32_t>> by_date(ids.size());
    for (size_t r = 0; r < ids.size(); ++r) by_date[r] = {ids[r], static_cast<uint32_t>(r)};
    std::sort(by_date.begin(), by_date.end());
    last[j].assign(ids.size(), 0);
    for (size_t i = 0; i < by_date.size(); ++i)
      if (i + 1 == by_date.size() || by_date[i + 1].first != by_date[i].first)
        last[j][by_date[i].second] = 1;
  }, 16);

  // Counting sort of the contributions by date, in pieces of instruments with cursors of their
  // own; pieces only where the counters stay small next to the rows.
  const size_t pieces = std::clamp<size_t>(rows / (4 * std::max<size_t>(n_dates, 1)), 1,
                                           std::min<size_t>(std::max<size_t>(count, 1), 16));
  auto piece_begin = [&](size_t p) { return count * p / pieces; };
  std::vector<std::vector<uint32_t>> cursor(pieces);
  parallel_for_each_index(pieces, [&](size_t p) {
    cursor[p].assign(n_dates, 0);
    for (size_t q = piece_begin(p); q < piece_begin(p + 1); ++q) {
      const size_t j = order[q];
      const auto ids = index.ids_of(j);
      if (index.ascending[j]) {
        for (uint32_t d : ids) ++cursor[p][d];
      } else {
        for (size_t r = 0; r < ids.size(); ++r) cursor[p][ids[r]] += last[j][r];
      }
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
  // Written in full below: every contribution's place is taken by exactly one row.
  std::vector<DoubleColumn> values(n_args);
  for (DoubleColumn& column : values) column.resize(total);
  // Per contribution: its instrument's place in symbol order.
  std::vector<int32_t> owner(index.all_ascending() ? 0 : total);
  BulkVector<uint32_t> position(rows);  // per row: its contribution, or kNone
  parallel_for_each_index(pieces, [&](size_t p) {
    uint32_t* next = cursor[p].data();
    for (size_t q = piece_begin(p); q < piece_begin(p + 1); ++q) {
      const size_t j = order[q];
      const auto ids = index.ids_of(j);
      const size_t n = ids.size();
      uint32_t* pos = position.data() + index.offsets[j];
      if (index.ascending[j]) {
        for (size_t r = 0; r < n; ++r) pos[r] = next[ids[r]]++;
      } else {
        const uint8_t* is_last = last[j].data();
        for (size_t r = 0; r < n; ++r) pos[r] = is_last[r] ? next[ids[r]]++ : kNone;
      }
      // One argument at a time: one stream of scattered stores each.
      for (size_t a = 0; a < n_args; ++a) {
        const double* from = series[j][a]->data();
        double* to = values[a].data();
        if (index.ascending[j]) {
          for (size_t r = 0; r < n; ++r) to[pos[r]] = from[r];
        } else {
          for (size_t r = 0; r < n; ++r)
            if (pos[r] != kNone) to[pos[r]] = from[r];
        }
      }
      if (!owner.empty())
        for (size_t r = 0; r < n; ++r)
          if (pos[r] != kNone) owner[pos[r]] = static_cast<int32_t>(q);
    }
  });

  DoubleColumn stats(total);
  parallel_for_each_index(n_dates, [&](size_t d) {
    if (date_start[d] < date_start[d + 1])
      apply_date(rule, values, date_start[d], date_start[d + 1], stats.data());
  }, 16);

  out.results.resize(count);
  parallel_for_each_index(count, [&](size_t j) {
    const size_t n = index.offsets[j + 1] - index.offsets[j];
    const uint32_t* pos = position.data() + index.offsets[j];
    const auto ids = index.ids_of(j);
    std::vector<double> result;
    result.reserve(n);
    for (size_t r = 0; r < n; ++r) {
      if (pos[r] != kNone) {
        result.push_back(stats[pos[r]]);
        continue;
      }
      // An earlier row at a repeated timestamp: its date again with this row in the place of
      // the instrument's last one.
      const size_t b = date_start[ids[r]], e = date_start[ids[r] + 1];
      const auto first = owner.begin() + static_cast<std::ptrdiff_t>(b);
      const auto mine = std::lower_bound(first, owner.begin() + static_cast<std::ptrdiff_t>(e),
                                         static_cast<int32_t>(rank[j]));
      const size_t at = static_cast<size_t>(mine - first);
      std::vector<std::vector<double>> date(n_args);
      for (size_t a = 0; a < n_args; ++a) {
        date[a].assign(values[a].data() + b, values[a].data() + e);
        date[a][at] = (*series[j][a])[r];
      }
      std::vector<double> date_out(e - b);
      apply_date(rule, date, 0, e - b, date_out.data());
      result.push_back(date_out[at]);
    }
    out.results[j] = make_float_buffer(std::move(result));
  });
}

// A lone instrument (no workspace to compare with): each row is a cross-section of its own.
Result<Value> lone(const CustomCallSpec& call, const DateCrossSection& rule, EvalContext& ctx) {
  std::vector<FloatBuffer> args;
  for (NodeIndex child : call.args) {
    auto v = evaluate(child, ctx);
    if (!v) return fail(std::move(v.error()));
    args.push_back(make_float_buffer(v->to_float_vector()));
    if (args.back()->size() != ctx.rows())
      return fail(FactorError::eval(fmt::format(
          "cross-section input has {} rows but the instrument has {}", args.back()->size(),
          ctx.rows())));
  }
  std::vector<double> out(ctx.rows(), kNaN);
  std::vector<std::span<const double>> spans(args.size());
  for (size_t r = 0; r < out.size(); ++r) {
    for (size_t a = 0; a < args.size(); ++a) spans[a] = {args[a]->data() + r, 1};
    rule.apply(spans, {out.data() + r, 1});
  }
  return Value::array(std::move(out));
}

}  // namespace

Result<Value> eval_group_cross_section(NodeIndex k, const CustomCallSpec& call,
                                       const DateCrossSection& rule, EvalContext& ctx) {
  const int32_t current = ctx.workspace ? ctx.workspace->index_of(ctx.data) : -1;
  if (current < 0) return lone(call, rule, ctx);
  auto read = [&](SharedCrossSection& shared) -> Result<Value> {
    if (!shared.first_failure) return Value::array(shared.results[static_cast<size_t>(current)]);
    // Our own arguments' error first, then the first other instrument's in workspace order.
    const auto& failure = shared.failures[static_cast<size_t>(current)];
    return fail(failure ? *failure : *shared.failures[*shared.first_failure]);
  };
  if (ctx.cs_caches) {
    SharedCrossSection& shared = ctx.cs_caches->shared(&ctx.nodes(), k);
    build_once(shared.built, [&] { build_shared(call, rule, ctx, shared); });
    return read(shared);
  }
  // No call-wide cache (a single evaluation): a cache of our own for this one node.
  CrossSectionCaches caches;
  EvalContext with_caches(*ctx.expr, *ctx.data, ctx.workspace, ctx.single_precision, &caches);
  SharedCrossSection shared;
  build_shared(call, rule, with_caches, shared);
  return read(shared);
}

}  // namespace vorel::node
