// The window-rescanning event and compatibility operators (and, for comparison, the ones whose
// rescans were replaced by a running state) over 10 million rows at windows 20 and 250.
#include <benchmark/benchmark.h>

#include <algorithm>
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

const std::vector<double>& walk(uint64_t seed) { return bench::tick_walk(seed); }

// Values near 1 keep long products finite.
const std::vector<double>& near_one() {
  static const std::vector<double> x = [] {
    std::vector<double> v(walk(1));
    for (double& e : v) e = 1.0 + (e - 100.0) * 1e-4;
    return v;
  }();
  return x;
}

// A condition that is true on long runs, so the all-true scans run as far as they can.
const std::vector<double>& mostly_true() {
  static const std::vector<double> x = [] {
    std::vector<double> v(kRows, 1.0);
    for (size_t i = 0; i < kRows; i += 997) v[i] = 0.0;
    return v;
  }();
  return x;
}

using bench::make;
using bench::panel;

enum class Input { Walk, Pair, NearOne, Condition };

// Series argument(s), then the window (the benchmark argument), then `extra` parameters.
void run(benchmark::State& state, const char* name, Input input, std::vector<double> extra = {}) {
  auto op = make(name);
  if (!op) {
    state.SkipWithError("operator not registered");
    return;
  }
  std::vector<Value> args;
  switch (input) {
    case Input::Walk: args.push_back(Value::array(walk(1))); break;
    case Input::Pair:
      args.push_back(Value::array(walk(1)));
      args.push_back(Value::array(walk(2)));
      break;
    case Input::NearOne: args.push_back(Value::array(near_one())); break;
    case Input::Condition: args.push_back(Value::array(mostly_true())); break;
  }
  args.push_back(Value::scalar(static_cast<double>(state.range(0)), kRows));
  for (double e : extra) args.push_back(Value::scalar(e, kRows));
  OperatorContext ctx{panel(), nullptr, false};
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

#define VOREL_WINDOW_BENCH(name, ...)                                                  \
  void BM_##name(benchmark::State& s) { run(s, #name, __VA_ARGS__); }                 \
  BENCHMARK(BM_##name)->Arg(20)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()

// Rescans that must stay O(n) per row to keep their arithmetic.
VOREL_WINDOW_BENCH(TSSkew, Input::Walk);
VOREL_WINDOW_BENCH(TSKurt, Input::Walk);
VOREL_WINDOW_BENCH(TSProd, Input::NearOne);
VOREL_WINDOW_BENCH(TSDecayLinear, Input::Walk);
VOREL_WINDOW_BENCH(TSRegBeta, Input::Pair);
VOREL_WINDOW_BENCH(TSRegResi, Input::Pair);
// Sorted buffers instead of a per-row sort or deviation list.
VOREL_WINDOW_BENCH(EVQuantileBreak, Input::Walk, {0.9, 0.0});
VOREL_WINDOW_BENCH(TSMad, Input::Walk);
// Running state instead of per-row rescans.
VOREL_WINDOW_BENCH(TSCovariance, Input::Pair);
VOREL_WINDOW_BENCH(EVEvery, Input::Condition);
VOREL_WINDOW_BENCH(EVExist, Input::Condition);
VOREL_WINDOW_BENCH(EVTrend, Input::Walk, {0.0});

}  // namespace
}  // namespace vorel
