// The TA-Lib operators through the session against calling the indicator library directly,
// once per indicator per instrument, on the same 2,000 x 2,500 daily panel. The formula list
// asks for the MACD triple and the three Bollinger bands (one computation each through the
// indicator cache), RSI, ATR, ADX, CCI, slow %K and %D (one STOCH) and MFI.
//
//   build/bench/bench_talib_ops --benchmark_min_time=3x
//
// Arg: worker threads (1 = serial, 0 = the pool's default).
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/column.h"
#include "core/parallel.h"
#include "ext/registration.h"
#include "session/session.h"
#include "ta/ta.h"

namespace {

using namespace vorel;

// 2,000 × 2,500 = 5,000,000 rows per formula. With 13 formulas that gives 65,000,000 items per
// iteration.
constexpr size_t kInstruments = 2000;
constexpr size_t kDays = 2500;

struct Ohlcv {
  std::vector<double> open, high, low, close, volume;
};

// Built once and read by both benchmarks, so the session and the direct library calls see the same
// numbers. One rng with seed 42 runs through the instruments in order.
const std::vector<Ohlcv>& series() {
  static const std::vector<Ohlcv> all = [] {
    std::vector<Ohlcv> out(kInstruments);
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 0.02);
    for (Ohlcv& s : out) {
      double price = 100.0;
      for (size_t d = 0; d < kDays; ++d) {
        s.open.push_back(price);
        price *= std::exp(step(rng));
        s.close.push_back(price);
        // high and low extend beyond the open/close range by |N(0, 0.02)| each, so high ≥
        // max(open, close) and low ≤ min(open, close) on every row.
        s.high.push_back(std::max(s.open.back(), price) * (1.0 + std::abs(step(rng))));
        s.low.push_back(std::min(s.open.back(), price) * (1.0 - std::abs(step(rng))));
        s.volume.push_back(1e6 * (1.0 + std::abs(step(rng))));
      }
    }
    return out;
  }();
  return all;
}

// Copies each instrument's series into a FactorData on a shared daily date axis. Keys run from
// S100000 to S101999, so every key has six digits.
Workspace make_workspace() {
  Workspace ws;
  for (size_t k = 0; k < kInstruments; ++k) {
    const Ohlcv& s = series()[k];
    std::vector<int64_t> dates(kDays);
    for (size_t d = 0; d < kDays; ++d) dates[d] = static_cast<int64_t>(d) * kNanosPerDay;
    auto data = FactorData::create(
        std::move(dates), std::vector<std::pair<std::string, std::vector<double>>>{
                              {"open", s.open}, {"high", s.high}, {"low", s.low}, {"close", s.close},
                              {"volume", s.volume}});
    ws.insert("S" + std::to_string(100000 + k), std::make_shared<const FactorData>(std::move(*data)));
  }
  return ws;
}

// The position of each formula in this list matches the column index it fills in BM_LibraryDirect,
// 0 through 12.
const std::vector<std::string> kFormulas{
    "TSMacd($close)", "TSMacdSig($close)", "TSMacdHist($close)",
    "TSBbUp($close)", "TSBbMid($close)", "TSBbLow($close)",
    "TSRsi($close)", "TSAtr($high, $low, $close)", "TSAdx($high, $low, $close)",
    "TSCci($high, $low, $close)", "TSStochK($high, $low, $close)", "TSStochD($high, $low, $close)",
    "TSMfi($high, $low, $close, $volume)",
};

// A positive count caps TBB's parallelism for as long as the returned object lives. Zero or a
// negative count returns an empty optional, which leaves the pool's default in place.
std::optional<tbb::global_control> limit_threads(int64_t threads) {
  if (threads <= 0) return std::nullopt;
  return std::optional<tbb::global_control>(std::in_place, tbb::global_control::max_allowed_parallelism,
                                            static_cast<size_t>(threads));
}

void BM_Session(benchmark::State& state) {
  ext::register_all_operators();
  // Held in a named local so the cap lasts through the timed loop. The same holds in
  // BM_LibraryDirect.
  const auto limit = limit_threads(state.range(0));
  // The workspace is built once per benchmark run, outside timing.
  Session session(make_workspace());
  for (auto _ : state) {
    auto batch = session.compute(kFormulas, nullptr, std::nullopt);
    if (!batch) state.SkipWithError(batch.error().display().c_str());
    benchmark::DoNotOptimize(batch);
  }
  // Same count as BM_LibraryDirect (iterations × 2,000 × 2,500 × 13), so the two items-per-second
  // figures compare directly.
  state.SetItemsProcessed(state.iterations() * kInstruments * kDays * kFormulas.size());
}
BENCHMARK(BM_Session)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Copies s into column k starting at row `at`. Slices of neighbouring instruments stay disjoint
// only while s holds no more than kDays values, which is what keeps the parallel writes apart.
void put(std::vector<DoubleColumn>& columns, size_t k, size_t at, const ta::Series& s) {
  std::copy(s.begin(), s.end(), columns[k].begin() + static_cast<std::ptrdiff_t>(at));
}

// Each indicator called once per instrument, its outputs copied into result columns laid out
// as the session lays them out.
void BM_LibraryDirect(benchmark::State& state) {
  const auto limit = limit_threads(state.range(0));
  const std::vector<Ohlcv>& all = series();
  for (auto _ : state) {
    // Allocating and sizing the 13 result columns, each 5,000,000 rows, is counted inside the
    // timing.
    std::vector<DoubleColumn> columns(kFormulas.size());
    for (DoubleColumn& c : columns) c.resize(kInstruments * kDays);
    // Instrument i writes rows [i × 2,500, (i + 1) × 2,500) of each column; for example, i = 3
    // starts at 7,500. No two tasks touch the same rows.
    parallel_for_each_index(kInstruments, [&](size_t i) {
      const Ohlcv& s = all[i];
      const size_t at = i * kDays;
      auto macd = ta::macd(s.close, 12, 26, 9);
      put(columns, 0, at, macd->macd);
      put(columns, 1, at, macd->signal);
      put(columns, 2, at, macd->hist);
      // Period 5 with 2.0 deviations for both the upper and lower band.
      auto bb = ta::bbands(s.close, 5, 2.0, 2.0, 0);
      put(columns, 3, at, bb->upper);
      put(columns, 4, at, bb->middle);
      put(columns, 5, at, bb->lower);
      put(columns, 6, at, *ta::rsi(s.close, 14));
      put(columns, 7, at, *ta::atr(s.high, s.low, s.close, 14));
      put(columns, 8, at, *ta::adx(s.high, s.low, s.close, 14));
      put(columns, 9, at, *ta::cci(s.high, s.low, s.close, 14));
      // Fast %K period 5, then slow %K and %D periods 3, with 0 passed for both type arguments.
      auto stoch = ta::stoch(s.high, s.low, s.close, 5, 3, 0, 3, 0);
      put(columns, 10, at, stoch->slowk);
      put(columns, 11, at, stoch->slowd);
      put(columns, 12, at, *ta::mfi(s.high, s.low, s.close, s.volume, 14));
    });
    benchmark::DoNotOptimize(columns);
  }
  state.SetItemsProcessed(state.iterations() * kInstruments * kDays * kFormulas.size());
}
// Arg 1 runs serial and arg 0 uses the pool's default thread count, matching BM_Session.
BENCHMARK(BM_LibraryDirect)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
