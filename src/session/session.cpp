#include "session/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>

#include "core/date_index.h"
#include "core/node/cross_section.h"
#include "core/node/date_matrix.h"
#include "core/node/eval.h"
#include "core/operator/custom_operator.h"
#include "core/parser/parser.h"
#include "core/parallel.h"
#include "ext/registration.h"
#include "session/group_roots.h"
#include "session/root_mode.h"

namespace vorel {

const OperatorRegistry& shared_registry(bool register_operators) {
  // Built once, after every family has registered; read-only afterwards.
  static const OperatorRegistry full = [] {
    ext::register_all_operators();
    return OperatorRegistry::build(true);
  }();
  static const OperatorRegistry empty = OperatorRegistry::build(false);
  return register_operators ? full : empty;
}

void add_field_uses(const CompiledExpr& expr, FieldUses& uses) {
  // Only the nodes the formula evaluates: a group argument's unmarked original stays in the
  // arena unreferenced. Children come before their parents.
  std::vector<bool> reached(expr.nodes.size(), false);
  if (expr.root < expr.nodes.size()) reached[expr.root] = true;
  for (size_t k = expr.nodes.size(); k-- > 0;) {
    if (!reached[k]) continue;
    const ExprNode& n = expr.nodes[k];
    if (n.kind == NodeKind::Field) (n.boolean ? uses.as_keys : uses.as_numbers).insert(n.text);
    if (n.kind == NodeKind::CustomCall && n.custom && n.custom->op)
      n.custom->op->required_fields(uses.as_numbers);
    for (NodeIndex c : node_children(n)) reached[c] = true;
  }
}

std::vector<std::string> keys_only(const FieldUses& uses) {
  std::set<std::string> numbers;
  for (const std::string& name : uses.as_numbers) numbers.insert(field_key(name));
  std::vector<std::string> out;
  for (const std::string& name : uses.as_keys)
    if (!numbers.contains(field_key(name))) out.push_back(name);
  return out;
}

std::optional<FieldsRead> fields_read(std::span<const std::string> formulas,
                                      SessionConfig& config) {
  if (!config.compiled) config.compiled = std::make_shared<CompileCache>();
  const OperatorRegistry& registry = shared_registry(config.register_operators);
  const AliasTable* aliases = config.aliases ? &*config.aliases : nullptr;
  FieldsRead out;
  FieldUses uses;
  for (const std::string& formula : formulas) {
    auto compiled = config.compiled->compile_cached(formula, registry, aliases);
    if (!compiled) return std::nullopt;
    const auto& read = (*compiled)->required_fields;
    out.fields.insert(out.fields.end(), read.begin(), read.end());
    add_field_uses(**compiled, uses);
  }
  out.keys_only = keys_only(uses);
  return out;
}

Session::Session(Workspace workspace, SessionConfig config)
    : config_(std::move(config)),
      registry_(&shared_registry(config_.register_operators)),
      cache_(config_.compiled ? config_.compiled : std::make_shared<CompileCache>()),
      workspace_(std::move(workspace)) {
  for (const auto& [symbol, data] : workspace_.entries()) instruments_.push_back({symbol, data});
  std::sort(instruments_.begin(), instruments_.end(),
            [](const Instrument& a, const Instrument& b) { return a.symbol < b.symbol; });

  offsets_.assign(1, 0);
  for (const auto& inst : instruments_) offsets_.push_back(offsets_.back() + inst.data->rows());
  ensure_worker_stack();  // before the pool's first use
}

void Session::make_keys() const {
  const size_t total = offsets_.back();
  // Panels taken in from a table hold their timestamps side by side in symbol order, in one
  // block: that block is the rows' `dt` as it stands. Otherwise they are copied together.
  const TimeBuffer* first = instruments_.empty() ? nullptr : &instruments_[0].data->date_buffer();
  bool adjacent = first != nullptr && *first;
  for (size_t k = 0; adjacent && k < instruments_.size(); ++k) {
    const TimeBuffer& dates = instruments_[k].data->date_buffer();
    adjacent = dates.owner() == first->owner() &&
               (dates->empty() || dates->data() == (*first)->data() + offsets_[k]);
  }
  auto copied = adjacent ? nullptr : std::make_shared<BulkVector<int64_t>>(total);
  auto symbol_keys = std::make_shared<BulkVector<int32_t>>(total);
  parallel_for_each_index(instruments_.size(), [&](size_t k) {
    const std::span<const int64_t> dates = instruments_[k].data->dates();
    if (copied) std::copy(dates.begin(), dates.end(), copied->data() + offsets_[k]);
    std::fill_n(symbol_keys->data() + offsets_[k], dates.size(), static_cast<int32_t>(k));
  }, 16);
  if (adjacent) dt_values_ = TimeBuffer(first->owner(), (*first)->data(), total);
  else dt_values_ = TimeBuffer(copied, copied->data(), total);
  symbol_keys_ = std::move(symbol_keys);
}

Session::~Session() {
  // The call's own panels, date index and groups go first, then the mappings kept for reuse:
  // memory the call no longer holds leaves the process before the result is handed on.
  instruments_.clear();
  workspace_ = Workspace();
  date_index_ = DateIndex();
  date_groups_ = DateGroups();
  release_cached_columns();
}

// The workspace's index with its instruments put in session order: nothing numbered again.
const DateIndex& Session::date_index() const {
  std::call_once(date_index_built_, [this] {
    const DateIndex& shared = workspace_.date_index();
    // Instruments taken in already in symbol order: the workspace's index is the session's.
    bool same_order = true;
    for (size_t k = 0; same_order && k < instruments_.size(); ++k)
      same_order = workspace_.entries()[k].second == instruments_[k].data;
    if (same_order) {
      date_index_in_use_ = &shared;
      return;
    }
    date_index_in_use_ = &date_index_;
    DateIndex& index = date_index_;
    index.dates = shared.dates;
    index.offsets = offsets_;
    index.ids.resize(offsets_.back());
    index.ascending.resize(instruments_.size());
    parallel_for_each_index(instruments_.size(), [&](size_t k) {
      const auto w = static_cast<size_t>(workspace_.index_of(instruments_[k].data.get()));
      const std::span<const uint32_t> ids = shared.ids_of(w);
      std::copy(ids.begin(), ids.end(), index.ids.data() + offsets_[k]);
      index.ascending[k] = shared.ascending[w];
    }, 16);
  });
  return *date_index_in_use_;
}

// Date groups by counting sort of the rows' date numbers.
const Session::DateGroups& Session::date_groups() const {
  std::call_once(date_groups_built_, [this] {
    const DateIndex& index = date_index();
    const size_t total = total_rows();
    DateGroups& groups = date_groups_;
    groups.offsets.assign(index.dates.size() + 1, 0);
    for (uint32_t g : index.ids) ++groups.offsets[g + 1];
    for (size_t g = 0; g < index.dates.size(); ++g) groups.offsets[g + 1] += groups.offsets[g];
    std::vector<size_t> next(groups.offsets.begin(), groups.offsets.end() - 1);
    groups.rows.resize(total);
    groups.position.resize(total);
    for (size_t row = 0; row < total; ++row) {
      const size_t at = next[index.ids[row]]++;
      groups.rows[at] = row;
      groups.position[row] = static_cast<uint32_t>(at);
    }
  });
  return date_groups_;
}

Result<std::shared_ptr<const CompiledExpr>> Session::compile_cached(const std::string& formula) {
  const AliasTable* aliases = config_.aliases ? &*config_.aliases : nullptr;
  return cache_->compile_cached(formula, *registry_, aliases);
}

Session::SharedPlanRun Session::shared_plan_run(
    std::span<const std::shared_ptr<const CompiledExpr>> compiled, size_t count) const {
  SharedPlanRun run;
  const SharedGraph* graph = config_.graph.get();
  if (graph == nullptr || count == 0) return run;
  std::vector<size_t> formula(count);
  for (size_t k = 0; k < count; ++k) {
    const int64_t f = graph->formula_of(compiled[k].get());
    if (f < 0) return run;  // formulas outside the plan: each evaluated on its own
    formula[k] = static_cast<size_t>(f);
  }
  // The formula after which each node is read no more.
  std::vector<int64_t> last(graph->merged->nodes.size(), -1);
  for (size_t k = 0; k < count; ++k)
    for (NodeIndex n : graph->evaluated[formula[k]]) last[n] = static_cast<int64_t>(k);
  run.release.resize(count);
  for (size_t n = 0; n < last.size(); ++n)
    if (last[n] >= 0) run.release[static_cast<size_t>(last[n])].push_back(static_cast<NodeIndex>(n));
  for (size_t k = 0; k < count; ++k) {
    NodeIndex node = graph->roots[formula[k]];
    const ExprNode& root = graph->merged->nodes[node];
    if (root.kind == NodeKind::CS || root.kind == NodeKind::CSScale) node = root.children[0];
    run.nodes.push_back(node);
  }
  run.graph = graph;
  return run;
}

// A parallel loop cut short by cancellation throws (see LoopCancelled); to callers the call ends
// with the cancelled error, as an evaluation that stops at its next node does.
Result<ResultBatch> Session::compute(std::span<const std::string> formulas,
                                     const std::vector<std::string>* names,
                                     std::optional<double> fill_na) try {
  if (names && names->size() > formulas.size())
    return fail(FactorError::argument(
        "factor_names", fmt::format("{} names given for {} factors", names->size(), formulas.size())));

  std::vector<std::shared_ptr<const CompiledExpr>> compiled;
  compiled.reserve(formulas.size());
  for (const std::string& f : formulas) {
    auto c = compile_cached(f);
    if (!c) return fail(std::move(c.error()));
    compiled.push_back(std::move(*c));
  }
  // A symbol that names several instruments (they differ only in letter case) would make the
  // formula NaN for every instrument without a word: refuse the call instead, naming them.
  for (const auto& expr : compiled)
    for (const ExprNode& n : expr->nodes)
      if (n.kind == NodeKind::ChangeInstrument || n.kind == NodeKind::Mask)
        if (auto ok = workspace_.check_unambiguous(n.text); !ok) return fail(std::move(ok.error()));
  // Only the named formulas become columns.
  const size_t out_count = names ? names->size() : formulas.size();
  std::vector<RootMode> modes(out_count);
  for (size_t k = 0; k < out_count; ++k) modes[k] = root_mode(*compiled[k]);

  const size_t total = total_rows();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each task writes its instrument's rows of every column (its values, or NaN where the
  // evaluation failed), so the columns need no filling beforehand.
  std::vector<DoubleColumn> columns(out_count);
  for (DoubleColumn& column : columns) column.resize(total);
  // The columns took the mappings a former call's result left for reuse, where their sizes
  // match: what else the cache keeps would only count as this call's memory.
  release_cached_columns();

  // Failures are rare and cheap to record: a lock is taken only when an evaluation fails.
  std::vector<FormulaFailures> failures(out_count);
  std::vector<size_t> first_failed(out_count, SIZE_MAX);
  std::mutex failures_mutex;

  // This call's nested cross-section caches, one per thread.
  std::optional<CrossSectionCaches> cs_caches(std::in_place);
  const SharedPlanRun shared = shared_plan_run(compiled, out_count);
  // Root group cross-sections: their arguments per instrument here, the rule by date below.
  GroupRoots group_roots(compiled, shared.graph, shared.nodes, out_count,
                         [this]() -> const DateIndex& { return workspace_.date_index(); });
  // Each instrument's nested results go as soon as the loop below is done with it.
  {
    std::vector<const NodeArena*> arenas;
    if (shared.graph) arenas.push_back(&shared.graph->merged->nodes);
    else
      for (size_t k = 0; k < out_count; ++k) arenas.push_back(&compiled[k]->nodes);
    cs_caches->release_when_done(arenas, workspace_.size());
  }
  parallel_for_each_index(instruments_.size(), [&](size_t i) {
    ext::clear_thread_caches();
    const FactorData& data = *instruments_[i].data;
    const size_t begin = offsets_[i], rows = offsets_[i + 1] - begin;
    std::optional<EvalContext> merged;
    if (shared.graph) {
      merged.emplace(*shared.graph->merged, data, &workspace_, config_.single_precision,
                     &*cs_caches);
      merged->inline_steps = shared.graph->inline_steps;
    }
    for (size_t k = 0; k < out_count; ++k) {
      const std::span<double> out(columns[k].data() + begin, rows);
      Result<void> written;
      if (group_roots.call(k)) {
        written = group_roots.evaluate_arguments(k, i, merged ? &*merged : nullptr, *compiled[k],
                                                 data, &workspace_, config_.single_precision,
                                                 &*cs_caches, out);
        if (merged)
          for (NodeIndex n : shared.release[k]) merged->memo.release(n);
      } else if (merged) {
        written = evaluate_into(shared.nodes[k], *merged, out);
        // Columns whose last reader this formula was are let go at once.
        for (NodeIndex n : shared.release[k]) merged->memo.release(n);
      } else {
        written = modes[k].kind == RootMode::None
                      ? evaluate_root(*compiled[k], data, &workspace_, config_.single_precision,
                                      &*cs_caches, out)
                      : evaluate_root_below_cross_section(*compiled[k], data, &workspace_,
                                                          config_.single_precision, &*cs_caches,
                                                          out);
      }
      // A failed evaluation leaves this instrument's rows NaN.
      if (!written) {
        std::fill(out.begin(), out.end(), nan);
        std::lock_guard lock(failures_mutex);
        ++failures[k].instruments;
        if (i < first_failed[k]) {
          first_failed[k] = i;
          failures[k].first_message = written.error().display();
        }
      }
    }
    // Cached indicator results hold this instrument's series: let them go with it.
    ext::clear_thread_caches();
    merged.reset();
    cs_caches->instrument_done(static_cast<size_t>(workspace_.index_of(&data)));
  });
  // Nested cross-sections hold a column for every instrument: let them go, with the mappings
  // they leave for reuse, before the root cross-sections take their memory.
  cs_caches.reset();
  release_cached_columns();
  if (cancellation_requested()) return fail(FactorError::eval("computation cancelled"));
  // Instrument i's number in the workspace's date index, which the root cross-sections take.
  std::vector<uint32_t> order(instruments_.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<uint32_t>(workspace_.index_of(instruments_[i].data.get()));
  group_roots.complete(offsets_, order, columns, failures);

  // Root cross-sections work on a copy of the column in date order: gathering each date's rows
  // from instrument-major rows would cost a cache miss per value. The copy is written, and read
  // back, in row order: date-major matrices a band of dates at a time where the panel allows.
  const bool any_root = std::any_of(modes.begin(), modes.end(),
                                    [](const RootMode& m) { return m.kind != RootMode::None; });
  auto apply = [](const RootMode& mode, std::span<double> values) {
    if (mode.kind == RootMode::Scale) cs::apply_root_scale(mode.target, values);
    else cs::apply_root(mode.op, values);
  };
  if (any_root && DateMatrix::fits(workspace_.date_index())) {
    for_each_date_band(workspace_.date_index(), order, [&](const DateIndex& band,
                                                           std::span<const size_t> first_row) {
      DateMatrix matrix(band);
      for (size_t k = 0; k < out_count; ++k) {
        if (modes[k].kind == RootMode::None) continue;
        auto rows_of = [&](size_t i) { return columns[k].data() + offsets_[i] + first_row[i]; };
        matrix.fill(rows_of);
        matrix.for_each_date([&](std::span<double> values) { apply(modes[k], values); });
        matrix.read(rows_of);
      }
    });
    // The result's keys come last, when the matrices have left: they would only add to them.
    release_cached_columns();
  } else if (any_root) {
    DoubleColumn by_date(total);
    constexpr size_t kBlockRows = size_t{1} << 16;
    const size_t blocks = (total + kBlockRows - 1) / kBlockRows;
    const DateGroups& groups = date_groups();
    for (size_t k = 0; k < out_count; ++k) {
      if (modes[k].kind == RootMode::None) continue;
      DoubleColumn& column = columns[k];
      parallel_for_each_index(blocks, [&](size_t b) {
        const size_t end = std::min(total, (b + 1) * kBlockRows);
        for (size_t row = b * kBlockRows; row < end; ++row)
          by_date[groups.position[row]] = column[row];
      });
      parallel_for_each_index(date_group_count(), [&](size_t g) {
        const std::span<double> date(by_date.data() + groups.offsets[g],
                                     groups.offsets[g + 1] - groups.offsets[g]);
        thread_local std::vector<double> values;
        thread_local std::vector<uint32_t> where;
        values.clear();
        where.clear();
        for (size_t i = 0; i < date.size(); ++i)
          if (!std::isnan(date[i])) {
            values.push_back(date[i]);
            where.push_back(static_cast<uint32_t>(i));
          }
        if (values.empty()) return;
        apply(modes[k], values);
        for (size_t j = 0; j < where.size(); ++j) date[where[j]] = values[j];
      }, 16);
      parallel_for_each_index(blocks, [&](size_t b) {
        const size_t end = std::min(total, (b + 1) * kBlockRows);
        for (size_t row = b * kBlockRows; row < end; ++row)
          column[row] = by_date[groups.position[row]];
      });
    }
    by_date = DoubleColumn();
    release_cached_columns();
  }

  if (fill_na) {
    const double fill = *fill_na;
    parallel_for_each_index(columns.size(), [&](size_t k) {
      for (double& v : columns[k])
        if (std::isnan(v)) v = fill;
    });
  }

  if (cancellation_requested()) return fail(FactorError::eval("computation cancelled"));
  ResultBatch batch;
  batch.dt = dt_buffer();
  batch.symbol_keys = symbol_keys_shared();
  batch.symbols.reserve(instruments_.size());
  for (const auto& inst : instruments_) batch.symbols.push_back(inst.symbol);
  for (size_t k = 0; k < out_count; ++k) batch.names.push_back(names ? (*names)[k] : formulas[k]);
  batch.columns = std::move(columns);
  batch.failures = std::move(failures);
  return batch;
} catch (const LoopCancelled&) {
  return fail(FactorError::eval("computation cancelled"));
}

Session::OrderCheck Session::check_order() const {
  // Per instrument: the first row not after the one before, then, only for such instruments,
  // which kind of problem it is. Sorted instruments cost one comparison per row.
  struct Found {
    std::optional<std::pair<int64_t, int64_t>> unordered;  // (timestamp, the one before)
    std::optional<int64_t> duplicate;
  };
  std::vector<Found> found(instruments_.size());
  const int64_t* dt = dt_values().data();
  parallel_for_each_index(instruments_.size(), [&](size_t k) {
    const int64_t* begin = dt + offsets_[k];
    const int64_t* end = dt + offsets_[k + 1];
    const int64_t* bad = std::adjacent_find(begin, end, std::greater_equal<int64_t>());
    if (bad == end) return;
    Found& f = found[k];
    const int64_t* back = std::adjacent_find(bad, end, std::greater<int64_t>());
    if (back != end) f.unordered = {back[1], back[0]};
    if (back == end) {  // non-decreasing: duplicates sit side by side
      f.duplicate = bad[1];
      return;
    }
    std::vector<int64_t> sorted(begin, end);
    std::sort(sorted.begin(), sorted.end());
    auto same = std::adjacent_find(sorted.begin(), sorted.end());
    if (same != sorted.end()) f.duplicate = *same;
  }, 16);
  OrderCheck check;
  for (size_t k = 0; k < found.size(); ++k) {
    if (!check.unordered && found[k].unordered)
      check.unordered =
          OrderProblem{instruments_[k].symbol, found[k].unordered->first, found[k].unordered->second};
    if (!check.duplicate && found[k].duplicate)
      check.duplicate = OrderProblem{instruments_[k].symbol, *found[k].duplicate};
  }
  return check;
}

}  // namespace vorel
