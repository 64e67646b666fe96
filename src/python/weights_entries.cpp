// The `utils` weight builders: `cs_sorting_weights`, `event_driven_weights` and
// `direct_exposure_weights`. Each converts its arguments, imports the batch, checks its columns
// and runs its kernel without the interpreter lock.
#include "python/args.h"
#include "python/entries.h"
#include "python/entry_point.h"
#include "python/errors.h"
#include "python/utils_bridge.h"
#include "utils/cs_sorting/kernel.h"
#include "utils/direct_exposure/kernel.h"
#include "utils/event_driven/kernel.h"

namespace vorel::python {

namespace {

// The `dt` and factor columns, which the builders that walk dates read.
struct DatedValues {
  std::span<const int64_t> dt;
  utils::ValueColumn values;
};

// Looks up "dt" and the factor column in that order, then checks their types, dt first. A failure
// at any step has already raised its Python error and yields nullopt.
std::optional<DatedValues> dated_values(const arrow::RecordBatch& batch,
                                        const std::string& factor) {
  auto columns = find_columns(batch, {"dt", factor});
  if (!columns) return std::nullopt;
  auto dt = dt_column(batch, (*columns)[0]);
  if (!dt) return std::nullopt;
  auto values = float64_column(batch, (*columns)[1]);
  if (!values) return std::nullopt;
  // `dt` is a span over the batch's buffers, so the result is valid only while the caller's
  // `batch` is alive, which it is for the whole kernel call.
  return DatedValues{*dt, std::move(*values)};
}

// `bound` indices follow the parameter order in `kCsSortingWeights`. All arguments are converted
// before the batch is imported, so a bad argument is reported before any column problem.
PyObject* cs_sorting_weights(Bound bound) {
  std::string factor, method_text;
  double top_pct = 0, bottom_pct = 0;
  if (!to_string(bound[1], "factor", factor) || !to_double(bound[2], "top_pct", top_pct) ||
      !to_double(bound[3], "bottom_pct", bottom_pct) ||
      !to_string(bound[4], "weighting_method", method_text))
    return nullptr;

  auto batch = import_record_batch(bound[0]);
  if (!batch) return nullptr;
  auto dated = dated_values(*batch, factor);
  if (!dated) return nullptr;
  // The method text is parsed only after the columns are checked, so a missing or mistyped column
  // is reported first.
  auto method = utils::parse_weighting_method(method_text);
  if (!method) return raise_utils_error(method.error());

  // The lambda captures by reference and reads only spans and columns, never Python objects, as
  // the lock release requires. `return_column` runs after the lock is taken back.
  return return_column(without_gil([&] {
    return utils::cs_sorting_weights_kernel(dated->dt, dated->values, top_pct, bottom_pct, *method);
  }));
}

PyObject* event_driven_weights(Bound bound) {
  std::string factor, price_name;
  uint64_t timeout_bars = 0;
  double stoploss_bp = 0;
  if (!to_string(bound[1], "factor", factor) ||
      !to_string(bound[2], "price_column", price_name) ||
      !to_u64(bound[3], "timeout_bars", timeout_bars) ||
      !to_double(bound[4], "stoploss_bp", stoploss_bp))
    return nullptr;

  auto batch = import_record_batch(bound[0]);
  if (!batch) return nullptr;
  // Missing columns are reported in this order, but types are checked factor, price, then symbol.
  auto columns = find_columns(*batch, {"symbol", factor, price_name});
  if (!columns) return nullptr;
  auto values = float64_column(*batch, (*columns)[1]);
  if (!values) return nullptr;
  auto prices = float64_column(*batch, (*columns)[2]);
  if (!prices) return nullptr;
  auto symbols = symbol_column(*batch, (*columns)[0]);
  if (!symbols) return nullptr;
  // The kernel walks the rows in order: no row lists.
  auto index = utils::build_symbol_index(*symbols, utils::IndexContent::group_numbers);
  // Building the symbol index can fail; its error is raised as a ValueError.
  if (!index) return raise_utils_error(index.error());

  return return_column(without_gil([&] {
    return utils::event_driven_weights_kernel(*values, *prices, *index, timeout_bars,
                                              stoploss_bp);
  }));
}

PyObject* direct_exposure_weights(Bound bound) {
  std::string factor, method_text;
  utils::ExposureParams params;
  if (!to_string(bound[1], "factor", factor) ||
      !to_string(bound[2], "normalize_method", method_text) ||
      !to_double(bound[3], "leverage", params.leverage) ||
      !to_bool(bound[4], "risk_neutral", params.risk_neutral) ||
      !to_double(bound[5], "max_weight", params.max_weight) ||
      !to_double(bound[6], "min_weight", params.min_weight))
    return nullptr;

  auto batch = import_record_batch(bound[0]);
  if (!batch) return nullptr;
  auto dated = dated_values(*batch, factor);
  if (!dated) return nullptr;
  auto method = utils::parse_normalize_method(method_text);
  if (!method) return raise_utils_error(method.error());
  params.normalization = *method;

  return return_column(without_gil([&] {
    return utils::direct_exposure_weights_kernel(dated->dt, dated->values, params);
  }));
}

}  // namespace

// The parameter list's order is the order the entry reads `bound[...]` in; the two must change
// together.
const EntryPoint kCsSortingWeights{
    "cs_sorting_weights",
    {{"batch"}, {"factor"}, {"top_pct"}, {"bottom_pct"}, {"weighting_method"}},
    "",
    cs_sorting_weights};
const EntryPoint kEventDrivenWeights{
    "event_driven_weights",
    {{"batch"}, {"factor"}, {"price_column"}, {"timeout_bars"}, {"stoploss_bp"}},
    "",
    event_driven_weights};
const EntryPoint kDirectExposureWeights{
    "direct_exposure_weights",
    {{"batch"}, {"factor"}, {"normalize_method"}, {"leverage"}, {"risk_neutral"}, {"max_weight"},
     {"min_weight"}},
    "",
    direct_exposure_weights};

}  // namespace vorel::python
