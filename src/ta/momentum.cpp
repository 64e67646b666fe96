// Momentum indicators: RSI, CMO, the MOM / ROC family, STOCH, MFI and BOP. Each keeps
// TA-Lib's update order so smoothed values (RSI averages) round the same way.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ta/detail.h"

namespace vorel::ta {

using namespace detail;

namespace {

// (d, +0.0) when d < 0, else (+0.0, d); NaN counts as a gain, as `d < 0` fails.
inline std::pair<double, double> split_move(double d) {
#if defined(__SSE2__)
    const __m128d v = _mm_set_sd(d);
    const __m128d neg = _mm_cmplt_sd(v, _mm_setzero_pd());
    return {_mm_cvtsd_f64(_mm_and_pd(neg, v)), _mm_cvtsd_f64(_mm_andnot_pd(neg, v))};
#else
    return d < 0 ? std::pair{d, 0.0} : std::pair{0.0, d};
#endif
}

// RSI and CMO share Wilder's averaging of gains and losses, each rounded the
// way TA-Lib rounds it: RSI multiplies by the reciprocal of the period (for
// the first average too), CMO divides.
template <bool Cmo>
struct GainLoss {
    double period, decay, recip;
    double gain = 0.0, loss = 0.0;

    explicit GainLoss(int p) : period(p), decay(p - 1), recip(1.0 / static_cast<double>(p)) {}

    // The first averages: the moves into rows [from, from + p).
    void seed(const double* x, std::size_t from, int p) {
        gain = loss = 0.0;
        for (std::size_t t = from; t < from + static_cast<std::size_t>(p); ++t) {
            const double d = x[t] - x[t - 1];
            if (d < 0)
                loss -= d;
            else
                gain += d;
        }
        if constexpr (Cmo) {
            loss /= period;
            gain /= period;
        } else {
            loss *= recip;
            gain *= recip;
        }
    }
    void step(double d) {
        // The sign of a move is a coin toss: split it without a branch. The side
        // not moved takes +0.0, which leaves it as it is (gain is never -0.0).
        const auto [down, up] = split_move(d);
        if constexpr (Cmo) {
            loss = (loss * decay - down) / period;
            gain = (gain * decay + up) / period;
        } else {
            loss = (loss * decay - down) * recip;
            gain = (gain * decay + up) * recip;
        }
    }
    double value() const {
        const double total = gain + loss;
        if (is_zero(total)) return 0.0;
        return Cmo ? 100.0 * ((gain - loss) / total) : 100.0 * (gain / total);
    }
    bool same_bits(const GainLoss& o) const {
        return detail::same_bits(gain, o.gain) && detail::same_bits(loss, o.loss);
    }
};

// out[i] is row p + i. Each row waits on the one before (mul, add, then the
// multiply or divide); long series run in two halves. Wilder's averages
// forget their start by (p-1)/p a row: ~40p rows take any start to the same
// bits, and the second half starts from the plain averages of its first rows.
template <bool Cmo>
void gain_loss_kernel(const double* x, std::size_t n, int p, double* out) {
    const auto q = static_cast<std::size_t>(p);
    GainLoss<Cmo> first(p);
    first.seed(x, 1, p);
    out[0] = first.value();
    run_in_two_halves(
        first, q + 1, n, 64 * q + 64,
        [&](GainLoss<Cmo>& s, std::size_t t, bool emit) {
            s.step(x[t] - x[t - 1]);
            if (emit) out[t - q] = s.value();
        },
        [&](std::size_t t) {
            GainLoss<Cmo> s(p);
            s.seed(x, t - q, p);
            return s;
        });
}

}  // namespace

TaResult<std::size_t> rsi_lookback(std::int64_t p) { return period_lookback(p, 2, 0); }
TaResult<std::size_t> cmo_lookback(std::int64_t p) { return period_lookback(p, 2, 0); }

TaResult<Series> rsi(Input real, std::int64_t p) {
    auto lb = rsi_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) {
        gain_loss_kernel<false>(x, n, static_cast<int>(p), out);
    });
}

TaResult<Series> cmo(Input real, std::int64_t p) {
    auto lb = cmo_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) {
        gain_loss_kernel<true>(x, n, static_cast<int>(p), out);
    });
}

// ---- MOM / ROC family ----

namespace {

// f(now, then) over the rows; vf is the same on two rows at once (packed
// operations round lane by lane as the scalar ones do).
template <class F, class VF>
TaResult<Series> lagged(Input real, std::int64_t p, F&& f, [[maybe_unused]] VF&& vf) {
    auto lb = period_lookback(p, 1, 0);
    if (!lb) return std::unexpected(lb.error());
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) {
        const std::size_t q = *lb;
        std::size_t i = q;
#if defined(__SSE2__)
        for (; i + 1 < n; i += 2, out += 2) _mm_storeu_pd(out, vf(_mm_loadu_pd(x + i), _mm_loadu_pd(x + i - q)));
#endif
        for (; i < n; ++i) *out++ = f(x[i], x[i - q]);
    });
}

#if defined(__SSE2__)
// then != 0 ? r : 0.0, lane by lane; NaN is not 0, as in the scalar test.
inline __m128d unless_zero(__m128d then, __m128d r) { return _mm_and_pd(_mm_cmpneq_pd(then, _mm_setzero_pd()), r); }
#endif

}  // namespace

TaResult<std::size_t> mom_lookback(std::int64_t p) { return period_lookback(p, 1, 0); }
TaResult<std::size_t> roc_lookback(std::int64_t p) { return period_lookback(p, 1, 0); }
TaResult<std::size_t> rocp_lookback(std::int64_t p) { return period_lookback(p, 1, 0); }
TaResult<std::size_t> rocr_lookback(std::int64_t p) { return period_lookback(p, 1, 0); }

// Each with its two-row form where SSE2 is there.
#if defined(__SSE2__)
#define VOREL_TA_TWO_ROWS(...) __VA_ARGS__
#else
#define VOREL_TA_TWO_ROWS(...) nullptr
#endif

TaResult<Series> mom(Input real, std::int64_t p) {
    return lagged(
        real, p, [](double now, double then) { return now - then; },
        VOREL_TA_TWO_ROWS([](__m128d now, __m128d then) { return _mm_sub_pd(now, then); }));
}
TaResult<Series> roc(Input real, std::int64_t p) {
    return lagged(
        real, p, [](double now, double then) { return then != 0.0 ? ((now / then) - 1.0) * 100.0 : 0.0; },
        VOREL_TA_TWO_ROWS([](__m128d now, __m128d then) {
            const __m128d r = _mm_mul_pd(_mm_sub_pd(_mm_div_pd(now, then), _mm_set1_pd(1.0)), _mm_set1_pd(100.0));
            return unless_zero(then, r);
        }));
}
TaResult<Series> rocp(Input real, std::int64_t p) {
    return lagged(
        real, p, [](double now, double then) { return then != 0.0 ? (now - then) / then : 0.0; },
        VOREL_TA_TWO_ROWS(
            [](__m128d now, __m128d then) { return unless_zero(then, _mm_div_pd(_mm_sub_pd(now, then), then)); }));
}
TaResult<Series> rocr(Input real, std::int64_t p) {
    return lagged(
        real, p, [](double now, double then) { return then != 0.0 ? now / then : 0.0; },
        VOREL_TA_TWO_ROWS([](__m128d now, __m128d then) { return unless_zero(then, _mm_div_pd(now, then)); }));
}

#undef VOREL_TA_TWO_ROWS

// ---- STOCH ----

namespace {

std::optional<TaError> check_stoch(std::int64_t fastk, std::int64_t slowk, int slowk_ma, std::int64_t slowd,
                                   int slowd_ma) {
    if (auto e = check_period_named("periods", "fastk_period", fastk, 1)) return e;
    if (auto e = check_period_named("periods", "slowk_period", slowk, 1)) return e;
    if (auto e = check_matype("slowk_matype", slowk_ma)) return e;
    if (auto e = check_period_named("periods", "slowd_period", slowd, 1)) return e;
    return check_matype("slowd_matype", slowd_ma);
}

}  // namespace

TaResult<std::size_t> stoch_lookback(std::int64_t fastk, std::int64_t slowk, int slowk_ma, std::int64_t slowd,
                                     int slowd_ma) {
    VOREL_TA_TRY(check_stoch(fastk, slowk, slowk_ma, slowd, slowd_ma));
    return static_cast<std::size_t>(fastk - 1) +
           ma_kernel_lookback(static_cast<int>(slowk), static_cast<MaType>(slowk_ma)) +
           ma_kernel_lookback(static_cast<int>(slowd), static_cast<MaType>(slowd_ma));
}

TaResult<StochOutput> stoch(Input high, Input low, Input close, std::int64_t fastk, std::int64_t slowk,
                            int slowk_ma, std::int64_t slowd, int slowd_ma) {
    auto frame = prologue(stoch_lookback(fastk, slowk, slowk_ma, slowd, slowd_ma), {{"high", high}, {"low", low}, {"close", close}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    const double* h = high.data();
    const double* l = low.data();
    const double* c = close.data();
    const std::size_t kfirst = static_cast<std::size_t>(fastk - 1);
    // Fast %K; the extremes are rescanned only when they leave the window.
    Series fast_k = make_buffer(n - kfirst);
    std::ptrdiff_t lowest_idx = -1, highest_idx = -1;
    double lowest = 0.0, highest = 0.0, diff = 0.0;
    std::size_t k = 0;
    for (std::ptrdiff_t today = static_cast<std::ptrdiff_t>(kfirst), trailing = 0;
         today < static_cast<std::ptrdiff_t>(n); ++today, ++trailing) {
        double v = l[today];
        if (lowest_idx < trailing) {
            lowest_idx = trailing;
            lowest = l[lowest_idx];
            for (std::ptrdiff_t i = lowest_idx + 1; i <= today; ++i) {
                v = l[i];
                if (v < lowest) {
                    lowest_idx = i;
                    lowest = v;
                }
            }
            diff = (highest - lowest) / 100.0;
        } else if (v <= lowest) {
            lowest_idx = today;
            lowest = v;
            diff = (highest - lowest) / 100.0;
        }
        v = h[today];
        if (highest_idx < trailing) {
            highest_idx = trailing;
            highest = h[highest_idx];
            for (std::ptrdiff_t i = highest_idx + 1; i <= today; ++i) {
                v = h[i];
                if (v > highest) {
                    highest_idx = i;
                    highest = v;
                }
            }
            diff = (highest - lowest) / 100.0;
        } else if (v >= highest) {
            highest_idx = today;
            highest = v;
            diff = (highest - lowest) / 100.0;
        }
        fast_k[k++] = diff != 0.0 ? (c[today] - lowest) / diff : 0.0;
    }
    const auto kt = static_cast<MaType>(slowk_ma);
    const auto dt = static_cast<MaType>(slowd_ma);
    const std::size_t klb = ma_kernel_lookback(static_cast<int>(slowk), kt);
    const std::size_t dlb = ma_kernel_lookback(static_cast<int>(slowd), dt);
    Series slow_k = make_buffer(fast_k.size() - klb);
    ma_kernel(fast_k.data(), fast_k.size(), static_cast<int>(slowk), kt, slow_k.data());
    StochOutput out{make_output(n, lb), make_output(n, lb)};
    ma_kernel(slow_k.data(), slow_k.size(), static_cast<int>(slowd), dt, out.slowd.data() + lb);
    std::copy(slow_k.begin() + dlb, slow_k.end(), out.slowk.begin() + lb);
    return out;
}

// ---- MFI ----

TaResult<std::size_t> mfi_lookback(std::int64_t p) { return period_lookback(p, 2, 0); }

TaResult<Series> mfi(Input high, Input low, Input close, Input volume, std::int64_t p) {
    auto frame = prologue(mfi_lookback(p), {{"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    const std::size_t w = static_cast<std::size_t>(p);
    Series out = make_output(n, lb);
    double* o = out.data() + lb;
    const double* h = high.data();
    const double* l = low.data();
    const double* c = close.data();
    const double* vol = volume.data();
    std::vector<double> pos_ring(w), neg_ring(w);
    std::size_t slot = 0;
    double pos_sum = 0.0, neg_sum = 0.0;
    double prev = (h[0] + l[0] + c[0]) / 3.0;
    auto push = [&](std::size_t t) {
        double tp = (h[t] + l[t] + c[t]) / 3.0;
        const double d = tp - prev;
        prev = tp;
        tp *= vol[t];
        // A NaN move counts as no move: nothing enters the sums.
        if (d < 0) {
            neg_ring[slot] = tp;
            neg_sum += tp;
            pos_ring[slot] = 0.0;
        } else if (d > 0) {
            pos_ring[slot] = tp;
            pos_sum += tp;
            neg_ring[slot] = 0.0;
        } else {
            pos_ring[slot] = 0.0;
            neg_ring[slot] = 0.0;
        }
    };
    auto emit = [&]() {
        const double total = pos_sum + neg_sum;
        return total < 1.0 ? 0.0 : 100.0 * (pos_sum / total);
    };
    std::size_t t = 1;
    for (; t <= w; ++t) {
        push(t);
        if (++slot == w) slot = 0;
    }
    *o++ = emit();
    for (; t < n; ++t) {
        pos_sum -= pos_ring[slot];
        neg_sum -= neg_ring[slot];
        push(t);
        *o++ = emit();
        if (++slot == w) slot = 0;
    }
    return out;
}

// ---- BOP ----

TaResult<std::size_t> bop_lookback() { return std::size_t{0}; }

TaResult<Series> bop(Input open, Input high, Input low, Input close) {
    auto nr = check_inputs({{"open", open}, {"high", high}, {"low", low}, {"close", close}}, 0);
    if (!nr) return std::unexpected(nr.error());
    const std::size_t n = *nr;
    Series out = make_buffer(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double range = high[i] - low[i];
        out[i] = is_zero_or_neg(range) ? 0.0 : (close[i] - open[i]) / range;
    }
    return out;
}

}  // namespace vorel::ta
