// Indicators built on moving averages: BBANDS, APO, PPO, MACD and TRIX.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "ta/detail.h"
#include "ta/ema_cascade.h"

namespace vorel::ta {

using namespace detail;

// ---- BBANDS ----

TaResult<std::size_t> bbands_lookback(std::int64_t p, double up, double dn, int matype) {
    VOREL_TA_TRY(check_period("timeperiod", p, 2));
    VOREL_TA_TRY(check_real("nbdevup", up, -kMaxReal, kMaxReal));
    VOREL_TA_TRY(check_real("nbdevdn", dn, -kMaxReal, kMaxReal));
    VOREL_TA_TRY(check_matype("matype", matype));
    // The deviation needs a full window even when the average (MAMA) needs less.
    return std::max(ma_kernel_lookback(static_cast<int>(p), static_cast<MaType>(matype)),
                    static_cast<std::size_t>(p - 1));
}

namespace {

// The bands over output rows [0, m); row r's window is base[r, r + period).
// The deviation comes from running sums of the values and of their squares
// (each updated add-then-subtract, as TA-Lib keeps them); with the simple
// average (`OwnMean`) the middle band is the first sum's mean, otherwise it
// is read from mid. Only the two sums are carried from row to row: rows go
// in pairs so that the divisions and roots of both take one instruction each
// (the divider limits this loop), with the same roundings as one by one.
template <bool OwnMean>
void bbands_rows(const double* base, std::size_t m, int period, double up, double dn, double* upper, double* mid,
                 double* lower) {
    const double dp = period;
    const std::size_t q = static_cast<std::size_t>(period - 1);
    const double* now = base + q;
    double total = 0.0, total2 = 0.0;
    for (std::size_t i = 0; i < q; ++i) total += base[i];
    for (std::size_t i = 0; i < q; ++i) total2 += base[i] * base[i];
    std::size_t r = 0;
#if defined(__SSE2__)
    const __m128d dpv = _mm_set1_pd(dp), upv = _mm_set1_pd(up), dnv = _mm_set1_pd(dn);
    const __m128d tiny = _mm_set1_pd(0.00000001);
    for (; r + 2 <= m; r += 2) {
        total += now[r];
        const double sum0 = total;
        total -= base[r];
        total2 += now[r] * now[r];
        const double sq0 = total2;
        total2 -= base[r] * base[r];
        total += now[r + 1];
        const double sum1 = total;
        total -= base[r + 1];
        total2 += now[r + 1] * now[r + 1];
        const double sq1 = total2;
        total2 -= base[r + 1] * base[r + 1];
        const __m128d mean1 = _mm_div_pd(_mm_set_pd(sum1, sum0), dpv);
        const __m128d mean2 = _mm_div_pd(_mm_set_pd(sq1, sq0), dpv);
        const __m128d var = _mm_sub_pd(mean2, _mm_mul_pd(mean1, mean1));
        // A variance not below the threshold (NaN included) keeps its root; the others give 0.
        const __m128d dev = _mm_and_pd(_mm_cmpnlt_pd(var, tiny), _mm_sqrt_pd(var));
        __m128d center;
        if constexpr (OwnMean) {
            center = mean1;
            _mm_storeu_pd(mid + r, center);
        } else {
            center = _mm_loadu_pd(mid + r);
        }
        _mm_storeu_pd(upper + r, _mm_add_pd(center, _mm_mul_pd(dev, upv)));
        _mm_storeu_pd(lower + r, _mm_sub_pd(center, _mm_mul_pd(dev, dnv)));
    }
#endif
    for (; r < m; ++r) {
        total += now[r];
        const double mean1 = total / dp;
        total -= base[r];
        total2 += now[r] * now[r];
        const double mean2 = total2 / dp;
        total2 -= base[r] * base[r];
        const double var = mean2 - mean1 * mean1;
        const double dev = !is_zero_or_neg(var) ? std::sqrt(var) : 0.0;
        const double center = OwnMean ? mean1 : mid[r];
        if constexpr (OwnMean) mid[r] = center;
        upper[r] = center + dev * up;
        lower[r] = center - dev * dn;
    }
}

}  // namespace

TaResult<BbandsOutput> bbands(Input real, std::int64_t p, double up, double dn, int matype) {
    auto frame = prologue(bbands_lookback(p, up, dn, matype), {{"real", real}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    const int period = static_cast<int>(p);
    const auto type = static_cast<MaType>(matype);
    BbandsOutput out{make_output(n, lb), make_output(n, lb), make_output(n, lb)};
    const double* x = real.data();
    double* upper = out.upper.data() + lb;
    double* mid = out.middle.data() + lb;
    double* lower = out.lower.data() + lb;
    const std::size_t m = n - lb;
    // Output row r is input row lb + r; its deviation window starts period - 1 rows earlier.
    const double* base = x + (lb + 1 - static_cast<std::size_t>(period));
    if (type == MaType::Sma) {
        bbands_rows<true>(base, m, period, up, dn, upper, mid, lower);
        return out;
    }
    const std::size_t ma_lb = ma_kernel_lookback(period, type);
    if (ma_lb == lb) {
        ma_kernel(x, n, period, type, mid);
    } else {
        // The average is defined earlier than the deviation: run it over the
        // whole series and keep the rows where both exist.
        Series full = make_buffer(n - ma_lb);
        ma_kernel(x, n, period, type, full.data());
        std::copy(full.begin() + (lb - ma_lb), full.end(), mid);
    }
    bbands_rows<false>(base, m, period, up, dn, upper, mid, lower);
    return out;
}

// ---- APO / PPO ----

namespace {

std::optional<TaError> check_oscillator(std::int64_t fast, std::int64_t slow, int matype) {
    if (auto e = check_period_named("periods", "fastperiod", fast, 2)) return e;
    if (auto e = check_period_named("periods", "slowperiod", slow, 2)) return e;
    return check_matype("matype", matype);
}

TaResult<Series> price_oscillator(Input real, std::int64_t fast, std::int64_t slow, int matype, bool percent) {
    VOREL_TA_TRY(check_oscillator(fast, slow, matype));
    if (slow < fast) std::swap(slow, fast);
    const auto type = static_cast<MaType>(matype);
    const std::size_t lb = ma_kernel_lookback(static_cast<int>(slow), type);
    auto nr = check_inputs({{"real", real}}, lb);
    if (!nr) return std::unexpected(nr.error());
    const std::size_t n = *nr;
    Series out = make_output(n, lb);
    double* o = out.data() + lb;
    // Both averages run over the whole series; the fast one is then aligned.
    const std::size_t fast_lb = ma_kernel_lookback(static_cast<int>(fast), type);
    Series fast_ma = make_buffer(n - fast_lb);
    ma_kernel(real.data(), n, static_cast<int>(fast), type, fast_ma.data());
    ma_kernel(real.data(), n, static_cast<int>(slow), type, o);
    const std::size_t m = n - lb;
    const double* f = fast_ma.data() + (lb - fast_lb);
    if (percent) {
        for (std::size_t j = 0; j < m; ++j) {
            const double s = o[j];
            o[j] = !is_zero(s) ? ((f[j] - s) / s) * 100.0 : 0.0;
        }
    } else {
        for (std::size_t j = 0; j < m; ++j) o[j] = f[j] - o[j];
    }
    return out;
}

}  // namespace

TaResult<std::size_t> apo_lookback(std::int64_t fast, std::int64_t slow, int matype) {
    VOREL_TA_TRY(check_oscillator(fast, slow, matype));
    return ma_kernel_lookback(static_cast<int>(std::max(fast, slow)), static_cast<MaType>(matype));
}
TaResult<std::size_t> ppo_lookback(std::int64_t fast, std::int64_t slow, int matype) {
    return apo_lookback(fast, slow, matype);
}
TaResult<Series> apo(Input real, std::int64_t fast, std::int64_t slow, int matype) {
    return price_oscillator(real, fast, slow, matype, false);
}
TaResult<Series> ppo(Input real, std::int64_t fast, std::int64_t slow, int matype) {
    return price_oscillator(real, fast, slow, matype, true);
}

// ---- MACD ----

namespace {

struct MacdState {
    double fast, slow, signal;
    bool same_bits(const MacdState& o) const {
        return detail::same_bits(fast, o.fast) && detail::same_bits(slow, o.slow) &&
               detail::same_bits(signal, o.signal);
    }
};
struct MacdRates {
    double fast, slow, signal;
};
struct MacdOut {
    double *line, *signal, *hist;
};

// One row; returns the MACD line. Its EMAs step as every other EMA does.
__attribute__((always_inline)) inline double macd_step(MacdState& s, const MacdRates& k, double v) {
    s.fast = ema_step(s.fast, v, k.fast);
    s.slow = ema_step(s.slow, v, k.slow);
    const double line = s.fast - s.slow;
    s.signal = ema_step(s.signal, line, k.signal);
    return line;
}

// Rows [from, n), in two halves on long series (see run_in_two_halves); the
// second half starts from the price as both averages and a zero signal.
__attribute__((always_inline)) inline void macd_run(const double* x, std::size_t from, std::size_t n, MacdState a,
                                                    const MacdRates& k, std::size_t warm, MacdOut o) {
    run_in_two_halves(
        a, from, n, warm,
        [&](MacdState& s, std::size_t t, bool emit) {
            const double line = macd_step(s, k, x[t]);
            if (emit) {
                o.line[t] = line;
                o.signal[t] = s.signal;
                o.hist[t] = line - s.signal;
            }
        },
        [&](std::size_t t) { return MacdState{x[t - 1], x[t - 1], 0.0}; });
}


}  // namespace

TaResult<std::size_t> macd_lookback(std::int64_t fast, std::int64_t slow, std::int64_t signal) {
    VOREL_TA_TRY(check_period_named("periods", "fastperiod", fast, 2));
    VOREL_TA_TRY(check_period_named("periods", "slowperiod", slow, 2));
    VOREL_TA_TRY(check_period_named("periods", "signalperiod", signal, 1));
    return static_cast<std::size_t>(std::max(fast, slow) - 1 + signal - 1);
}

TaResult<MacdOutput> macd(Input real, std::int64_t fast, std::int64_t slow, std::int64_t signal) {
    auto frame = prologue(macd_lookback(fast, slow, signal), {{"real", real}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    if (slow < fast) std::swap(slow, fast);
    const int fp = static_cast<int>(fast), sp = static_cast<int>(slow), gp = static_cast<int>(signal);
    const double* x = real.data();
    // Allocated first: no call then separates the recurrences from their loop
    // (values live across a call are kept on the stack).
    MacdOutput out{make_output(n, lb), make_output(n, lb), make_output(n, lb)};
    double* om = out.macd.data();
    double* os = out.signal.data();
    double* oh = out.hist.data();
    // One pass: both averages yield their first value at slow-1 (the fast one
    // is seeded later), the signal EMA is seeded by the first gp lines.
    EmaStage slow_ema{ema_factor(sp)}, fast_ema{ema_factor(fp)}, sig{ema_factor(gp)};
    for (int i = 0; i < sp; ++i) slow_ema.seed_add(x[i]);
    for (int i = sp - fp; i < sp; ++i) fast_ema.seed_add(x[i]);
    slow_ema.seed_done(sp);
    fast_ema.seed_done(fp);
    std::size_t i = static_cast<std::size_t>(sp - 1);
    double line = fast_ema.value - slow_ema.value;
    sig.seed_add(line);
    for (int c = 1; c < gp; ++c) {
        const double v = x[++i];
        fast_ema.value = ema_step(fast_ema.value, v, fast_ema.k);
        slow_ema.value = ema_step(slow_ema.value, v, slow_ema.k);
        line = fast_ema.value - slow_ema.value;
        sig.seed_add(line);
    }
    sig.seed_done(gp);
    om[i] = line;
    os[i] = sig.value;
    oh[i] = line - sig.value;
    const MacdRates rates{fast_ema.k, slow_ema.k, sig.k};
    const MacdState state{fast_ema.value, slow_ema.value, sig.value};
    // The averages forget their start by (1 - k) a row: ~21 (p + 1) rows take
    // any start to the same bits, the signal's after the line's.
    const std::size_t warm = 32 * static_cast<std::size_t>(sp + 1) + 32 * static_cast<std::size_t>(gp + 1) + 64;
    MacdOut o{om, os, oh};
    with_fma([&]() __attribute__((always_inline)) { macd_run(x, i + 1, n, state, rates, warm, o); });
    return out;
}

// ---- TRIX ----

TaResult<std::size_t> trix_lookback(std::int64_t p) {
    VOREL_TA_TRY(check_period("timeperiod", p, 1));
    return static_cast<std::size_t>(3 * (p - 1) + 1);
}

TaResult<Series> trix(Input real, std::int64_t p) {
    auto lb = trix_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) {
        // The rate of change of the triple EMA, from its second value on.
        EmaCascade<3> first;
        const std::size_t i = seed_ema_cascade(x, static_cast<int>(p), first.e);
        run_ema_cascade(x, i, n, ema_factor(static_cast<int>(p)), first,
                        [&](std::size_t t, double prev, const EmaCascade<3>& s) __attribute__((always_inline)) {
                            out[t - i] = prev != 0.0 ? ((s.e[2] / prev) - 1.0) * 100.0 : 0.0;
                        });
    });
}

}  // namespace vorel::ta
