// Shared internals of the indicator library: argument checks and the
// moving-average kernels that composite indicators run on sub-ranges.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "platform/fma_dispatch.h"
#include "ta/ta.h"

// Returns the error of a check from the enclosing function.
#define VOREL_TA_TRY(expr) \
    if (auto vorel_ta_err = (expr)) return std::unexpected(*vorel_ta_err)

namespace vorel::ta::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr std::int64_t kMaxPeriod = 100000;
inline constexpr double kMaxReal = 3.0e37;

// TA-Lib's tolerance tests, kept as written there so results stay identical.
inline bool is_zero(double v) { return -0.00000001 < v && v < 0.00000001; }
inline bool is_zero_or_neg(double v) { return v < 0.00000001; }

std::optional<TaError> check_period(std::string_view name, std::int64_t value, std::int64_t lo,
                                    std::int64_t hi = kMaxPeriod);
// `label` (when set) names the offending parameter inside the reason text,
// for calls that report several periods under one name.
std::optional<TaError> check_period_named(std::string_view name, std::string_view label,
                                          std::int64_t value, std::int64_t lo);
// NaN is refused: it lies in no range.
std::optional<TaError> check_real(std::string_view name, double value, double lo, double hi);
std::optional<TaError> check_matype(std::string_view name, int value);

struct NamedInput {
    std::string_view name;
    Input data;
};

// Checks presence and equal lengths, then that the length exceeds `lookback`.
// Returns the common length.
TaResult<std::size_t> check_inputs(std::initializer_list<NamedInput> inputs, std::size_t lookback);

// The lookback of a one-period indicator: the period checked against [lo, max], plus an offset.
inline TaResult<std::size_t> period_lookback(std::int64_t p, std::int64_t lo, std::int64_t lb_offset) {
    VOREL_TA_TRY(check_period("timeperiod", p, lo));
    return static_cast<std::size_t>(p + lb_offset);
}

// The checks every indicator opens with, in order: its parameters (through its lookback
// function), then its inputs (present, of one length, longer than the lookback).
struct Frame {
    std::size_t lb;  // rows before the first output
    std::size_t n;   // the inputs' common length
};
TaResult<Frame> prologue(TaResult<std::size_t> lookback, std::initializer_list<NamedInput> inputs);

// A buffer of n doubles, not initialised (huge pages when long).
Series make_buffer(std::size_t n);
// Output buffer of length n with NaN over the lookback.
Series make_output(std::size_t n, std::size_t lookback);

// A one-input indicator whose lookback is known: checks the input, then runs
// kernel(x, n, out + lb) over an output with NaN over the lookback.
template <class Kernel>
TaResult<Series> run_single(Input real, std::size_t lb, Kernel&& kernel) {
    auto n = check_inputs({{"real", real}}, lb);
    if (!n) return std::unexpected(n.error());
    Series out = make_output(*n, lb);
    kernel(real.data(), *n, out.data() + lb);
    return out;
}

// The one FMA dispatch (platform/fma_dispatch.h).
using platform::with_fma;

// One EMA step as TA-Lib's library rounds it: prev + (v - prev) * k with a
// single rounding (one fused multiply-add) after the subtraction.
__attribute__((always_inline)) inline double ema_step(double prev, double v, double k) {
    return std::fma(v - prev, k, prev);
}

// Rows an EMA of factor k needs to forget its start to the last bit (its
// weight shrinks by 1 - k a row), with margin; run_in_two_halves checks it.
inline std::size_t ema_warm_rows(double k, std::size_t levels = 1) {
    const double rows = static_cast<double>(levels) * 64.0 / k + 64.0;
    return rows < 1e15 ? static_cast<std::size_t>(rows) : static_cast<std::size_t>(1e15);
}

// Loops reading three or more long series at once stall on memory: the
// hardware prefetcher does not run far enough ahead of that many streams.
// Called on every row, this asks for each stream's line kPrefetchRows ahead
// once per cache line. Prefetching past the end is harmless (never faults).
inline constexpr std::size_t kPrefetchRows = 256;
template <class... P>
inline void prefetch_ahead(std::size_t t, const P*... streams) {
    if ((t & 7) == 0) (__builtin_prefetch(streams + t + kPrefetchRows), ...);
}

// Recurrences that forget where they started (Wilder's averages, EMAs: the
// start's weight shrinks by a constant factor a row) run, in one pass, at the
// latency of one row's dependency chain. Over long series this cuts rows
// [from, n) in two and steps both halves in the same loop. The second half
// starts `warm` rows before the cut from `rough(row)`; if its state then has
// exactly the bits the first half reaches at the cut, every later row is what
// one pass gives (a row depends only on the state and the data). If the bits
// differ (NaN, a start too far off) the rows after the cut are redone from the
// first half's state. `step(state, row, emit)` advances over `row` and, when
// `emit`, writes its outputs; State has same_bits(other).
template <class State, class Step, class Rough>
__attribute__((always_inline)) inline void run_in_two_halves(State a, std::size_t from, std::size_t n,
                                                             std::size_t warm, Step&& step, Rough&& rough) {
    auto finish = [&](State& s, std::size_t t) __attribute__((always_inline)) {
        for (; t < n; ++t) step(s, t, true);
    };
    if (n - from < 8 * warm) return finish(a, from);
    const std::size_t cut = (n + from + warm) / 2;
    const std::size_t from_b = cut - warm;
    State b = rough(from_b);
    std::size_t i = 0;
    for (; i < warm; ++i) {
        step(a, from + i, true);
        step(b, from_b + i, false);
    }
    const State b_at_cut = b;
    for (; from + i < cut; ++i) {
        step(a, from + i, true);
        step(b, from_b + i, true);
    }
    if (a.same_bits(b_at_cut))
        finish(b, from_b + i);
    else
        finish(a, cut);
}

inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// ---- Moving-average kernels ----
// Each computes the outputs for positions lb..n-1 of x (lb its lookback)
// into out[0..n-lb-1], starting its recursion at x[0]. Preconditions: periods
// already validated, n > lb.
std::size_t ma_kernel_lookback(int period, MaType type);
void sma_kernel(const double* x, std::size_t n, int p, double* out);
void ema_kernel(const double* x, std::size_t n, int p, double k, double* out);
inline double ema_factor(int p) { return 2.0 / static_cast<double>(p + 1); }
void wma_kernel(const double* x, std::size_t n, int p, double* out);
void dema_kernel(const double* x, std::size_t n, int p, double* out);
void tema_kernel(const double* x, std::size_t n, int p, double* out);
void trima_kernel(const double* x, std::size_t n, int p, double* out);
void kama_kernel(const double* x, std::size_t n, int p, double* out);
void mama_kernel(const double* x, std::size_t n, double fast, double slow, double* mama, double* fama);
void t3_kernel(const double* x, std::size_t n, int p, double vfactor, double* out);
// TA-Lib's MA: period 1 copies the input for every type.
void ma_kernel(const double* x, std::size_t n, int p, MaType type, double* out);

inline constexpr std::size_t kMamaLookback = 32;

}  // namespace vorel::ta::detail
