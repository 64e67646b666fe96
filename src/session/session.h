// A compute session: one call's instruments, row layout, date groups, registry and compile
// cache, and the parallel computation of a list of formulas into the result batch.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/column.h"
#include "core/date_index.h"
#include "core/error.h"
#include "core/expr.h"
#include "core/operator/registry.h"
#include "core/panel.h"
#include "core/parser/compiler.h"
#include "session/shared_graph.h"
#include "session/table_intake.h"

namespace vorel {

struct SessionConfig {
  std::string date_column = "dt";
  std::string symbol_column = "symbol";
  // Alias templates expanded in every formula; none unless the caller asks for them.
  std::optional<AliasTable> aliases;
  bool register_operators = true;
  bool single_precision = false;
  // A compiled plan's formulas: the session looks formulas up here instead of compiling them
  // again (the cache must have been filled with the same registry and aliases).
  std::shared_ptr<CompileCache> compiled;
  // The same plan's formulas merged: formulas it holds are evaluated over it, equal
  // sub-expressions once per instrument.
  std::shared_ptr<const SharedGraph> graph;
};

// The output of compute(): `dt` (ns since the epoch, naive), `symbol` as dictionary keys into
// the sorted symbol list, and one Float64 column per named formula. `dt` and `symbol_keys` are
// the session's own layout columns, shared rather than copied.
// Why a formula's column holds NaN where it does: the instruments whose evaluation failed and
// the error of the first of them (in symbol order). The result itself keeps the NaN.
struct FormulaFailures {
  size_t instruments = 0;
  std::string first_message;
};

// The first instrument (in symbol order) whose rows break the time order, and where.
struct OrderProblem {
  std::string symbol;
  int64_t dt = 0;        // ns since the epoch, naive
  int64_t previous = 0;  // the timestamp of the row before it (for rows out of order)
};

struct ResultBatch {
  TimeBuffer dt;
  std::vector<std::string> symbols;                     // dictionary, ascending byte order
  std::shared_ptr<const BulkVector<int32_t>> symbol_keys;  // one per row
  std::vector<std::string> names;
  std::vector<DoubleColumn> columns;  // columns[k].size() == dt->size()
  std::vector<FormulaFailures> failures;  // one per column
};

struct Instrument {
  std::string symbol;
  std::shared_ptr<const FactorData> data;
};

// The process-wide registry (extension families registered first), shared read-only by every
// session; with `register_operators` false, the empty one.
const OperatorRegistry& shared_registry(bool register_operators);

// The fields a compiled formula reads as numbers and those it names as group arguments (the
// resolver's marked nodes among those it evaluates), as written; a field may be in both.
struct FieldUses {
  std::set<std::string> as_numbers, as_keys;
};
void add_field_uses(const CompiledExpr& expr, FieldUses& uses);
// The fields of `uses.as_keys` read as nothing else (names compared as fields are found,
// ignoring case), as written.
std::vector<std::string> keys_only(const FieldUses& uses);

// The fields `formulas` read, as they write them, compiled through `config`'s cache (made when
// it has none, so that the session finds them compiled), and those they read only as group
// keys. Empty when one does not compile: the session reports the error, and every field is
// taken in meanwhile.
std::optional<FieldsRead> fields_read(std::span<const std::string> formulas,
                                      SessionConfig& config);

class Session {
 public:
  explicit Session(Workspace workspace, SessionConfig config = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result<ResultBatch> compute(std::span<const std::string> formulas,
                              const std::vector<std::string>* names,
                              std::optional<double> fill_na);

  Result<std::shared_ptr<const CompiledExpr>> compile_cached(const std::string& formula);

  // Rows of an instrument whose timestamp is earlier than the row before (`unordered`), and
  // two rows of an instrument at one timestamp (`duplicate`); empty when there are none.
  struct OrderCheck {
    std::optional<OrderProblem> unordered;
    std::optional<OrderProblem> duplicate;
  };
  OrderCheck check_order() const;

  const OperatorRegistry& registry() const { return *registry_; }
  const Workspace& workspace() const { return workspace_; }
  const std::vector<Instrument>& instruments() const { return instruments_; }
  const std::vector<size_t>& offsets() const { return offsets_; }
  // The rows' timestamps (ns since the epoch), session order.
  // Made on first use (compute makes them last, when the rest of its memory has gone).
  std::span<const int64_t> dt_values() const { return *dt_buffer(); }
  const TimeBuffer& dt_buffer() const {
    std::call_once(keys_built_, [this] { make_keys(); });
    return dt_values_;
  }
  const BulkVector<int32_t>& symbol_keys() const { return *symbol_keys_shared(); }
  // Output row indices sharing one timestamp: groups in ascending time, rows ascending. Built
  // on first use: only cross-sections over the result rows need them.
  size_t date_group_count() const { return date_groups().offsets.size() - 1; }
  std::span<const size_t> date_group(size_t g) const {
    const DateGroups& groups = date_groups();
    return {groups.rows.data() + groups.offsets[g], groups.offsets[g + 1] - groups.offsets[g]};
  }
  size_t total_rows() const { return offsets_.back(); }

  // The output rows by date: date g lists rows[offsets[g] .. offsets[g + 1]) ascending, dates
  // ascending as in the workspace's date index; position[row] is where `rows` lists a row.
  struct DateGroups {
    std::vector<size_t> rows;
    std::vector<size_t> offsets{0};
    BulkVector<uint32_t> position;
  };
  // Built on first use: only loops over the result rows by date need them.
  const DateGroups& date_groups() const;

 private:
  // How a call's formulas are evaluated over the plan's merged graph: the node each writes,
  // and the nodes to let go after it. No graph when the call holds a formula outside the plan.
  struct SharedPlanRun {
    const SharedGraph* graph = nullptr;
    std::vector<NodeIndex> nodes;
    std::vector<std::vector<NodeIndex>> release;
  };
  SharedPlanRun shared_plan_run(std::span<const std::shared_ptr<const CompiledExpr>> compiled,
                                size_t count) const;

  // The instruments' rows numbered by date, session order (the workspace's index, reordered).
  const DateIndex& date_index() const;

  SessionConfig config_;
  const OperatorRegistry* registry_;
  std::shared_ptr<CompileCache> cache_;
  Workspace workspace_;
  std::vector<Instrument> instruments_;
  std::vector<size_t> offsets_;
  // The result's `dt` and symbol keys, session order.
  void make_keys() const;
  const std::shared_ptr<const BulkVector<int32_t>>& symbol_keys_shared() const {
    std::call_once(keys_built_, [this] { make_keys(); });
    return symbol_keys_;
  }
  mutable std::once_flag keys_built_;
  mutable TimeBuffer dt_values_;
  mutable std::shared_ptr<const BulkVector<int32_t>> symbol_keys_;
  mutable std::once_flag date_index_built_;
  mutable DateIndex date_index_;
  mutable const DateIndex* date_index_in_use_ = nullptr;  // date_index_, or the workspace's
  mutable std::once_flag date_groups_built_;
  mutable DateGroups date_groups_;
};

}  // namespace vorel
