// ts_norm: every listed normalisation method over every instrument's factor series, averaged
// per row, with the time spent in each listed method.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "utils/common/error.h"
#include "utils/common/gather_scatter.h"
#include "utils/common/symbol_index.h"
#include "utils/ts_norm/catalogue.h"
#include "utils/ts_norm/methods.h"

namespace vorel::utils {

struct TsNormOutput {
  std::vector<double> signal;                            // one value per row, no NaN
  std::vector<std::pair<std::string, double>> timings;  // (method name, seconds), list order
};

// InvalidParameter with the first failed check's message.
UtilsResult<void> validate_method(const MethodSpec& setup);

// Checks (empty list, each method in order, then nulls in the factor column) before computing
// anything; then runs every method on every group on the worker pool. When groups fail, the
// first failing group in index order gives the error.
UtilsResult<TsNormOutput> run_ts_norm(const ValueColumn& factor, const SymbolIndex& index,
                                      std::span<const MethodSpec> methods);

}  // namespace vorel::utils
