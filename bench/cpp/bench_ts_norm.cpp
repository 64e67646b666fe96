// Normalisation methods on one instrument of 2,500 rows: each whole method next to the indicator
// calls it makes, so that their ratio is the share of the method's time spent in the indicator
// library.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "ta/ta.h"
#include "utils/ts_norm/catalogue.h"
#include "utils/ts_norm/methods.h"

namespace {

using namespace vorel;
using utils::TsNormMethod;
using M = TsNormMethod;

constexpr size_t kLength = 2500;

const std::vector<double>& series() {
  static const std::vector<double> x = [] {
    std::mt19937_64 rng(17);
    std::normal_distribution<double> step(0.0, 1.0);
    std::vector<double> v(kLength);
    double level = 100.0;
    for (double& e : v) e = (level += step(rng));
    return v;
  }();
  return x;
}

const std::vector<double>& mean_of(size_t n) {
  static std::vector<double> cache[64];
  if (cache[n].empty()) cache[n] = utils::rolling_mean(series(), n);
  return cache[n];
}

void method(benchmark::State& state, M m) {
  const utils::MethodSpec setup = utils::default_spec(m);
  for (auto _ : state) benchmark::DoNotOptimize(utils::compute_method(setup, series()));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kLength));
}

// The library calls of each method at its defaults, on the inputs the method hands them.
void indicators(benchmark::State& state, M m) {
  const auto& x = series();
  for (auto _ : state) {
    switch (m) {
      case M::Sma: benchmark::DoNotOptimize(ta::sma(x, 5)); break;
      case M::Ema: benchmark::DoNotOptimize(ta::ema(x, 5)); break;
      case M::Kama: benchmark::DoNotOptimize(ta::kama(x, 10)); break;
      case M::BollReverseNorm: {
        const auto& ma = mean_of(20);
        benchmark::DoNotOptimize(ta::bbands(std::span(ma).subspan(19), 20, 2.0, 2.0, 0));
        break;
      }
      case M::RsiReverseNorm: {
        const auto& ma = mean_of(14);
        benchmark::DoNotOptimize(ta::rsi(std::span(ma).subspan(13), 14));
        break;
      }
      default: break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kLength));
}

#define METHOD(M_)                                                              \
  BENCHMARK_CAPTURE(method, M_, M::M_);                                          \
  BENCHMARK_CAPTURE(indicators, M_, M::M_)

METHOD(Sma);
METHOD(Ema);
METHOD(Kama);
METHOD(BollReverseNorm);
METHOD(RsiReverseNorm);

}  // namespace
