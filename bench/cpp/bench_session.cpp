// The engine end to end from C++: compiling, element-wise evaluation and a root cross-section
// over a 5,000 x 1,000 panel.
#include <benchmark/benchmark.h>

#include <random>

#include "core/datetime.h"
#include "core/operator/registry.h"
#include "core/parser/compiler.h"
#include "ext/registration.h"
#include "session/session.h"

namespace {

using namespace vorel;

// One rng with seed 42 is shared across instruments in order, so each instrument's walk depends on
// those before it, and every run builds the same panel.
Workspace make_panel(size_t instruments, size_t days) {
  Workspace ws;
  std::mt19937_64 rng(42);
  std::normal_distribution<double> step(0.0, 0.02);
  for (size_t k = 0; k < instruments; ++k) {
    std::vector<int64_t> dates(days);
    std::vector<double> open(days), high(days), low(days), close(days), volume(days);
    double price = 100.0;
    for (size_t d = 0; d < days; ++d) {
      // Every instrument gets the same dates, day index times kNanosPerDay, so all 5,000
      // instruments share one date axis.
      dates[d] = static_cast<int64_t>(d) * kNanosPerDay;
      open[d] = price;
      price *= std::exp(step(rng));
      close[d] = price;
      // high is 1% above and low 1% below the larger and smaller of open and close. high - low is
      // therefore positive on every row.
      high[d] = std::max(open[d], close[d]) * 1.01;
      low[d] = std::min(open[d], close[d]) * 0.99;
      volume[d] = 1e6 * (1.0 + std::abs(step(rng)));
    }
    auto data = FactorData::create(
        std::move(dates), std::vector<std::pair<std::string, std::vector<double>>>{
                              {"open", open}, {"high", high}, {"low", low}, {"close", close},
                              {"volume", volume}});
    // Instruments are keyed "S0" through "S4999". Each FactorData is moved into a shared const
    // pointer.
    ws.insert("S" + std::to_string(k), std::make_shared<const FactorData>(std::move(*data)));
  }
  return ws;
}

const Workspace& panel() {
  // Built on first call only; run_formula calls it before its timed loop.
  static Workspace ws = make_panel(5000, 1000);
  return ws;
}

void BM_Compile(benchmark::State& state) {
  ext::register_all_operators();
  // All extension operators are registered before the registry is built.
  OperatorRegistry registry = OperatorRegistry::build(true);
  for (auto _ : state) {
    auto c = compile_expression("Corr($close, Log($volume + 1), 20) + Mean($close, 20) / $close - 1",
                                registry);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Compile);

void run_formula(benchmark::State& state, const std::string& formula) {
  // Each benchmark makes its own Session over a Workspace constructed from the cached panel,
  // outside the timed loop.
  Session session{Workspace(panel())};
  std::vector<std::string> formulas{formula};
  for (auto _ : state) {
    auto r = session.compute(formulas, nullptr, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
  // Items are panel cells, 5,000 × 1,000 = 5,000,000 per iteration, whatever the formula.
  state.SetItemsProcessed(state.iterations() * 5000 * 1000);
}

void BM_Elementwise(benchmark::State& state) {
  run_formula(state, "($close - $open) / ($high - $low + 0.001)");
}
BENCHMARK(BM_Elementwise)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RootCSRank(benchmark::State& state) { run_formula(state, "CSRank($close)"); }
BENCHMARK(BM_RootCSRank)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeanRatio(benchmark::State& state) { run_formula(state, "Mean($close, 20) / $close - 1"); }
BENCHMARK(BM_MeanRatio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {
// Two cross-sectional ranks feed a 10-row correlation, so cross-sections sit inside a time-series
// operator rather than at the root.
void BM_NestedCSRank(benchmark::State& state) { run_formula(state, "Corr(CSRank($open), CSRank($volume), 10)"); }
BENCHMARK(BM_NestedCSRank)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
