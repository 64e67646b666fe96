/*
 * run_ts_norm first validates every spec, then gathers each instrument group's factor values and
 * runs each listed method in list order. The methods' outputs are averaged per row. Groups run in
 * parallel but come back in group order, so the first failing group in index order supplies the
 * error. Time spent per method accumulates in atomic counters shared by all tasks and is converted
 * to seconds at the end, while the averaged values are scattered back to their row positions.
 */
#include "utils/ts_norm/engine.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "core/parallel.h"

namespace vorel::utils {
namespace {

using Clock = std::chrono::steady_clock;

// A TooShort error keeps its series length and required length. Every other kind becomes
// InvalidParameter carrying the method's message.
UtilsError to_utils_error(const MethodError& e) {
  if (e.kind == MethodError::Kind::TooShort) return UtilsError::series_too_short(e.length, e.m3);
  return UtilsError::invalid_parameter(e.message);
}

// One group's outcome: its signal, or the error of the first method that failed on it.
struct GroupOutcome {
  GroupResult result;
  std::optional<MethodError> error;
};

}  // namespace

UtilsResult<void> validate_method(const MethodSpec& setup) {
  if (auto msg = validation_message(setup)) return fail(UtilsError::invalid_parameter(std::move(*msg)));
  return {};
}

UtilsResult<TsNormOutput> run_ts_norm(const ValueColumn& factor, const SymbolIndex& index,
                                      std::span<const MethodSpec> methods) {
  if (methods.empty()) return fail(UtilsError::invalid_parameter("methods cannot be empty"));
  for (const MethodSpec& m : methods)
    if (auto ok = validate_method(m); !ok) return fail(std::move(ok.error()));
  if (factor.null_count > 0) return fail(UtilsError::schema("values must not contain nulls"));

  // Nanoseconds per listed method; each addition is one atomic step, so tasks finishing the
  // same method at once never wait on each other.
  const size_t count = methods.size();
  // Relaxed order is enough because only the totals matter, and they are read after
  // parallel_map_ordered has returned.
  auto spent = std::make_unique<std::atomic<uint64_t>[]>(count);
  for (size_t i = 0; i < count; ++i) spent[i].store(0, std::memory_order_relaxed);
  // The divisor is the number of listed methods, not the number of methods that gave a value at a
  // given row.
  const double divisor = static_cast<double>(count);

  auto outcomes = parallel_map_ordered<GroupOutcome>(index.num_groups(), [&](size_t g) {
    GroupOutcome out;
    out.result.rows = index.group(g);
    std::vector<double> x;
    gather(factor.values, out.result.rows, x);
    std::vector<double> acc(x.size(), 0.0);
    // The first failing method ends the group: later methods are not run and the partial sums are
    // dropped.
    for (size_t i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      auto y = compute_method(methods[i], x);
      if (!y) {
        out.error = std::move(y.error());
        return out;
      }
      const auto elapsed = Clock::now() - t0;
      // A zero or negative elapsed time is skipped, so the conversion to unsigned never sees a
      // negative count.
      if (elapsed.count() > 0)
        spent[i].fetch_add(static_cast<uint64_t>(std::chrono::nanoseconds(elapsed).count()),
                           std::memory_order_relaxed);
      // Only the overlapping prefix is added, so an output of a different length cannot write past
      // acc.
      const size_t n = std::min(acc.size(), y->size());
      for (size_t t = 0; t < n; ++t) acc[t] += (*y)[t];
    }
    // For example, two methods giving +1 and -1 at a row average to 0, and three giving 1, 1 and 0
    // average to about 0.67.
    for (double& v : acc) v /= divisor;
    out.result.values = std::move(acc);
    return out;
  });

  std::vector<GroupResult> results;
  results.reserve(outcomes.size());
  for (GroupOutcome& o : outcomes) {
    // Outcomes are in group order, so this returns the error of the first failing group in index
    // order.
    if (o.error) return fail(to_utils_error(*o.error));
    results.push_back(std::move(o.result));
  }
  TsNormOutput output;
  output.signal = scatter(factor.size(), std::move(results));
  output.timings.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t ns = spent[i].load(std::memory_order_relaxed);
    // Whole seconds and the remainder are converted separately so the integer part stays exact.
    // For example, 2,500,000,000 ns becomes 2 + 0.5 = 2.5 s.
    const double seconds = static_cast<double>(ns / 1'000'000'000) +
                           static_cast<double>(ns % 1'000'000'000) / 1e9;
    output.timings.emplace_back(method_info(methods[i].method).name, seconds);
  }
  return output;
}

}  // namespace vorel::utils
