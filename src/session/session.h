// A compute session: one call's instruments, row layout, date groups, registry and compile
// cache, and the parallel computation of a list of formulas into the result batch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/expr.h"
#include "core/operator/registry.h"
#include "core/panel.h"
#include "core/parser/compiler.h"

namespace vorel {

struct SessionConfig {
  std::string date_column = "dt";
  std::string symbol_column = "symbol";
  bool register_operators = true;
  bool single_precision = false;
};

// The output of compute(): `dt` (ns since the epoch, naive), `symbol` as dictionary keys into
// the sorted symbol list, and one Float64 column per named formula.
struct ResultBatch {
  std::vector<int64_t> dt;
  std::vector<std::string> symbols;  // dictionary, ascending byte order
  std::vector<int32_t> symbol_keys;  // one per row
  std::vector<std::string> names;
  std::vector<std::vector<double>> columns;  // columns[k].size() == dt.size()
};

struct Instrument {
  std::string symbol;
  std::shared_ptr<const FactorData> data;
};

class Session {
 public:
  explicit Session(Workspace workspace, SessionConfig config = {});

  Result<ResultBatch> compute(std::span<const std::string> formulas,
                              const std::vector<std::string>* names,
                              std::optional<double> fill_na);

  Result<std::shared_ptr<const CompiledExpr>> compile_cached(const std::string& formula);

  const OperatorRegistry& registry() const { return registry_; }
  const Workspace& workspace() const { return workspace_; }
  const std::vector<Instrument>& instruments() const { return instruments_; }
  const std::vector<size_t>& offsets() const { return offsets_; }
  const std::vector<int64_t>& dt_values() const { return dt_values_; }
  const std::vector<int32_t>& symbol_keys() const { return symbol_keys_; }
  // Output row indices sharing one timestamp: groups in ascending time, rows ascending.
  size_t date_group_count() const { return group_offsets_.size() - 1; }
  std::span<const size_t> date_group(size_t g) const {
    return {group_rows_.data() + group_offsets_[g], group_offsets_[g + 1] - group_offsets_[g]};
  }
  size_t total_rows() const { return offsets_.back(); }

 private:
  SessionConfig config_;
  OperatorRegistry registry_;
  CompileCache cache_;
  Workspace workspace_;
  std::vector<Instrument> instruments_;
  std::vector<size_t> offsets_;
  std::vector<int64_t> dt_values_;
  std::vector<int32_t> symbol_keys_;
  std::vector<size_t> group_rows_;
  std::vector<size_t> group_offsets_{0};
};

}  // namespace vorel
