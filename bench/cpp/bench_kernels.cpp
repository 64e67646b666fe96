// Window kernels over one 10-million-row series, windows 20 and 250, one core.
// Throughput is reported as items (rows) per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "core/rolling_ops.h"

namespace {

constexpr size_t kRows = 10'000'000;

// A price-like random walk with an occasional missing row.
const std::vector<double>& series(uint64_t seed) {
  // Two cache slots chosen by the seed's low bit: seed 1 fills slot 1 and seed 2 fills slot 0,
  // while seeds of equal parity would share one slot and get whichever series was built first.
  static std::vector<double> cache[2];
  auto& x = cache[seed & 1];
  // The series is generated only on the first call. Later calls return the cached vector, so
  // generation cost never lands inside a timed loop.
  if (x.empty()) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    x.resize(kRows);
    double level = 100.0;
    for (double& v : x) {
      level += step(rng) * 0.5;
      // About one row in a thousand (u < 0.001) is NaN, so the kernels' missing-value handling
      // runs. The walk's level still advances on those rows.
      v = u(rng) < 0.001 ? std::nan("") : level;
    }
  }
  return x;
}

template <class F>
void run(benchmark::State& state, F kernel) {
  const auto& x = series(1);
  series(2);  // the second series of the pair kernels is built before timing, not inside it
  // The benchmark argument is the window, 20 or 250 as registered by the macro below.
  const auto w = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    auto out = kernel(std::span<const double>(x), w);
    benchmark::DoNotOptimize(out.data());
    // DoNotOptimize on the output pointer, together with ClobberMemory, keeps the compiler from
    // dropping the kernel call or its writes.
    benchmark::ClobberMemory();
  }
  // Items are input rows: iterations times 10,000,000. Rows per second is therefore comparable
  // across windows and kernels.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(x.size()));
}

// Expands to a benchmark whose lambda gets series 1 as x and the window as w. The benchmark is
// registered at windows 20 and 250 and reported in milliseconds.
#define VOREL_WINDOW_BENCH(name, expr)                                                  \
  void BM_##name(benchmark::State& state) {                                             \
    run(state, [](std::span<const double> x, int32_t w) { return expr; });              \
  }                                                                                     \
  BENCHMARK(BM_##name)->Arg(20)->Arg(250)->Unit(benchmark::kMillisecond)

VOREL_WINDOW_BENCH(window_sum, vorel::window_sum(x, w));
VOREL_WINDOW_BENCH(window_mean, vorel::window_mean(x, w));
VOREL_WINDOW_BENCH(window_count, vorel::window_count(x, w));
VOREL_WINDOW_BENCH(window_var, vorel::window_var(x, w));
VOREL_WINDOW_BENCH(window_std, vorel::window_std(x, w));
VOREL_WINDOW_BENCH(window_var_ddof, vorel::window_var_ddof(x, w, 1));
VOREL_WINDOW_BENCH(window_skew, vorel::window_skew(x, w));
VOREL_WINDOW_BENCH(window_kurt, vorel::window_kurt(x, w));
VOREL_WINDOW_BENCH(window_max, vorel::window_max(x, w));
VOREL_WINDOW_BENCH(window_min, vorel::window_min(x, w));
VOREL_WINDOW_BENCH(window_argmax, vorel::window_argmax(x, w));
VOREL_WINDOW_BENCH(window_argmin, vorel::window_argmin(x, w));
VOREL_WINDOW_BENCH(window_rank, vorel::window_rank(x, w));
VOREL_WINDOW_BENCH(window_quantile, vorel::window_quantile(x, w, 0.5));
VOREL_WINDOW_BENCH(window_mad, vorel::window_mad(x, w));
VOREL_WINDOW_BENCH(window_wma, vorel::window_wma(x, w));
// ewm_mean takes the window converted to double instead of an int32 window.
VOREL_WINDOW_BENCH(ewm_mean, vorel::ewm_mean(x, static_cast<double>(w)));
VOREL_WINDOW_BENCH(window_slope, vorel::window_slope(x, w));
VOREL_WINDOW_BENCH(window_resi, vorel::window_resi(x, w));
VOREL_WINDOW_BENCH(window_rsquare, vorel::window_rsquare(x, w));
// Pair kernels call series(2) inside the timed lambda. That call is only a cache lookup, because
// run has already built the series before timing starts.
VOREL_WINDOW_BENCH(window_corr, vorel::window_corr(x, series(2), w));
VOREL_WINDOW_BENCH(window_cov, vorel::window_cov(x, series(2), w));

}  // namespace
