// The window-rescanning foundation and technical operators (and the sorted-buffer ones that
// replace a rescan) over 10 million rows at windows 20 and 250.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_data.h"
#include "core/operator/custom_operator.h"
#include "core/panel.h"
#include "core/value.h"
#include "ext/registration.h"

namespace vorel {
namespace {

using bench::kRows;

const std::vector<double>& series(uint64_t seed) { return bench::tick_walk(seed); }

using bench::make;
using bench::panel;

// args: "x" (one series + window) or "xy" (two series + window); extra scalar appended if set.
void run(benchmark::State& state, const char* name, bool pair, double extra = std::nan("")) {
  auto op = make(name);
  if (!op) {
    state.SkipWithError("operator not registered");
    return;
  }
  const FactorData& data = panel();
  std::vector<Value> args{Value::array(series(1))};
  if (pair) args.push_back(Value::array(series(2)));
  args.push_back(Value::scalar(static_cast<double>(state.range(0)), kRows));
  if (!std::isnan(extra)) args.push_back(Value::scalar(extra, kRows));
  OperatorContext ctx{data, nullptr, false};
  for (auto _ : state) {
    auto out = op->compute(ctx, args);
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->float_buffer()->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}

#define VOREL_WINDOW_BENCH(name, ...)                                                         \
  void BM_##name(benchmark::State& s) { run(s, #name, __VA_ARGS__); }                        \
  BENCHMARK(BM_##name)->Arg(20)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()

// Rescanned per row (O(n)).
VOREL_WINDOW_BENCH(TSIv, false);
VOREL_WINDOW_BENCH(TSXyRsquare, true);
VOREL_WINDOW_BENCH(TSAutoCorr, false);
VOREL_WINDOW_BENCH(TSSnr, false);
VOREL_WINDOW_BENCH(TSGaussianSmooth, false);
VOREL_WINDOW_BENCH(TSDeriv2, false);
// Running state: sorted buffers, hash counts with a tournament tree, running sums.
VOREL_WINDOW_BENCH(TSRankDiv, true);
VOREL_WINDOW_BENCH(TSRankSub, true);
VOREL_WINDOW_BENCH(TSQuantileDiff, false, 0.5);
VOREL_WINDOW_BENCH(TSMode, false);
VOREL_WINDOW_BENCH(TSMar, false);
VOREL_WINDOW_BENCH(TSKdjJ, false, 3.0);

}  // namespace
}  // namespace vorel
