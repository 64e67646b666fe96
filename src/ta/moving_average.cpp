// Moving averages and the indicators built directly on them. The kernels keep
// TA-Lib's order of operations and roundings (running sums updated
// add-then-subtract, EMAs seeded with a simple average and stepped with one
// fused multiply-add) so results agree bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "ta/detail.h"

namespace vorel::ta {
namespace detail {

void sma_kernel(const double* x, std::size_t n, int p, double* out) {
    const double period = p;
    double total = 0.0;
    std::size_t i = 0;
    for (; i + 1 < static_cast<std::size_t>(p); ++i) total += x[i];
    const double* trail = x;
    for (; i < n; ++i) {
        total += x[i];
        const double value = total;
        total -= *trail++;
        *out++ = value / period;
    }
}

namespace {

// A single EMA's state, for run_in_two_halves.
struct EmaState {
    double v;
    bool same_bits(const EmaState& o) const { return detail::same_bits(v, o.v); }
};

}  // namespace

// Seeded with the plain average of the first p values. The recurrence waits
// on a subtraction and a multiply-add a row: long series run in two halves,
// the second one starting from the price.
void ema_kernel(const double* x, std::size_t n, int p, double k, double* out) {
    double seed = 0.0;
    for (int i = 0; i < p; ++i) seed += x[i];
    const EmaState first{seed / static_cast<double>(p)};
    out[0] = first.v;
    const std::size_t lb = static_cast<std::size_t>(p - 1);
    with_fma([&]() __attribute__((always_inline)) {
        run_in_two_halves(
            first, lb + 1, n, ema_warm_rows(k),
            [&](EmaState& s, std::size_t t, bool emit) __attribute__((always_inline)) {
                s.v = ema_step(s.v, x[t], k);
                if (emit) out[t - lb] = s.v;
            },
            [&](std::size_t t) { return EmaState{x[t - 1]}; });
    });
}

void wma_kernel(const double* x, std::size_t n, int p, double* out) {
    const double divider = static_cast<double>((static_cast<std::int64_t>(p) * (p + 1)) >> 1);
    const double weight = p;
    double sum = 0.0, sub = 0.0;
    std::size_t i = 0;
    for (int w = 1; w < p; ++w, ++i) {
        sub += x[i];
        sum += x[i] * static_cast<double>(w);
    }
    double trailing = 0.0;
    const double* trail = x;
    for (; i < n; ++i) {
        const double v = x[i];
        sub += v;
        sub -= trailing;
        sum += v * weight;
        trailing = *trail++;
        *out++ = sum / divider;
        sum -= sub;
    }
}

namespace {

// One EMA of a cascade, fed one value at a time. It is seeded, like
// ema_kernel, by the plain average of its first `p` inputs summed in order,
// so a cascade run in one pass rounds exactly as separate passes would.
struct EmaStage {
    double k, value = 0.0;
    void seed_add(double v) { value += v; }
    void seed_done(int p) { value = value / static_cast<double>(p); }
    double step(double v) { return value = ema_step(value, v, k); }
};

// Seeds `Levels` EMAs of period p chained over x (level l averages level
// l-1), as separate ema_kernel passes would: stage values in e[], returns the
// index of the first input not consumed. The caller runs the recurrences on
// from there.
template <int Levels>
std::size_t seed_ema_cascade(const double* x, int p, double (&e)[Levels]) {
    EmaStage stage[Levels];
    for (auto& st : stage) st.k = ema_factor(p);
    std::size_t i = 0;
    for (int c = 0; c < p; ++c) stage[0].seed_add(x[i++]);
    stage[0].seed_done(p);
    for (int level = 1; level < Levels; ++level) {
        // Level `level` is seeded by the first p values of the level above.
        stage[level].seed_add(stage[level - 1].value);
        for (int c = 1; c < p; ++c) {
            double up = stage[0].step(x[i++]);
            for (int l = 1; l < level; ++l) up = stage[l].step(up);
            stage[level].seed_add(up);
        }
        stage[level].seed_done(p);
    }
    for (int l = 0; l < Levels; ++l) e[l] = stage[l].value;
    return i;
}

// The states of a cascade of EMAs (level l averages level l - 1), for
// run_in_two_halves.
template <int Levels>
struct EmaCascade {
    double e[Levels];
    __attribute__((always_inline)) void step(double v, double k) {
        e[0] = ema_step(e[0], v, k);
        for (int l = 1; l < Levels; ++l) e[l] = ema_step(e[l], e[l - 1], k);
    }
    bool same_bits(const EmaCascade& o) const {
        for (int l = 0; l < Levels; ++l)
            if (!detail::same_bits(e[l], o.e[l])) return false;
        return true;
    }
};

// Steps a seeded cascade over rows [from, n) of x, calling emit(t, last, s)
// with the last level's value before row t and the state after it. Each
// level waits on the one before only within a row, so a row costs one EMA
// step's latency; long series run in two halves, the second one starting
// with every level at the price.
template <int Levels, class Emit>
__attribute__((always_inline)) inline void run_ema_cascade(const double* x, std::size_t from, std::size_t n, double k,
                                                           const EmaCascade<Levels>& first, Emit&& emit) {
    with_fma([&]() __attribute__((always_inline)) {
        run_in_two_halves(
            first, from, n, ema_warm_rows(k, Levels),
            [&](EmaCascade<Levels>& s, std::size_t t, bool out) __attribute__((always_inline)) {
                const double last = s.e[Levels - 1];
                s.step(x[t], k);
                if (out) emit(t, last, s);
            },
            [&](std::size_t t) {
                EmaCascade<Levels> s;
                for (auto& v : s.e) v = x[t - 1];
                return s;
            });
    });
}

}  // namespace

void dema_kernel(const double* x, std::size_t n, int p, double* out) {
    EmaCascade<2> first;
    const std::size_t i = seed_ema_cascade(x, p, first.e);
    const std::size_t lb = i - 1;
    out[0] = (2.0 * first.e[0]) - first.e[1];
    run_ema_cascade(x, i, n, ema_factor(p), first,
                    [&](std::size_t t, double, const EmaCascade<2>& s) __attribute__((always_inline)) {
                        out[t - lb] = (2.0 * s.e[0]) - s.e[1];
                    });
}

void tema_kernel(const double* x, std::size_t n, int p, double* out) {
    EmaCascade<3> first;
    const std::size_t i = seed_ema_cascade(x, p, first.e);
    const std::size_t lb = i - 1;
    auto value = [](const EmaCascade<3>& s) __attribute__((always_inline)) {
        return s.e[2] + ((3.0 * s.e[0]) - (3.0 * s.e[1]));
    };
    out[0] = value(first);
    run_ema_cascade(x, i, n, ema_factor(p), first,
                    [&](std::size_t t, double, const EmaCascade<3>& s) __attribute__((always_inline)) {
                        out[t - lb] = value(s);
                    });
}

// Triangular average as a running numerator over two half-windows, the way
// TA-Lib updates it; odd and even periods differ in one step order.
void trima_kernel(const double* x, std::size_t n, int p, double* out) {
    const std::size_t half = static_cast<std::size_t>(p) >> 1;
    const bool odd = (p % 2) == 1;
    const double factor = odd ? 1.0 / static_cast<double>((half + 1) * (half + 1))
                              : 1.0 / static_cast<double>(half * (half + 1));
    std::size_t trailing = 0;
    std::size_t middle = odd ? half : half - 1;
    std::size_t today = middle + half;
    double numerator = 0.0, sub = 0.0, add = 0.0;
    for (std::size_t i = middle + 1; i-- > 0;) {
        sub += x[i];
        numerator += sub;
    }
    ++middle;
    for (std::size_t i = middle; i <= today; ++i) {
        add += x[i];
        numerator += add;
    }
    double value = x[trailing++];
    *out++ = numerator * factor;
    ++today;
    for (; today < n; ++today) {
        numerator -= sub;
        sub -= value;
        value = x[middle++];
        sub += value;
        if (odd) {
            numerator += add;
            add -= value;
        } else {
            add -= value;
            numerator += add;
        }
        value = x[today];
        add += value;
        numerator += value;
        value = x[trailing++];
        *out++ = numerator * factor;
    }
}

void kama_kernel(const double* x, std::size_t n, int p, double* out) {
    const double const_max = 2.0 / (30.0 + 1.0);
    const double const_diff = 2.0 / (2.0 + 1.0) - const_max;
    double sum_roc = 0.0;
    std::size_t today = 0;
    for (int i = 0; i < p; ++i, ++today) sum_roc += std::fabs(x[today] - x[today + 1]);
    std::size_t trailing = 0;
    double prev = x[today - 1];
    double trailing_value = 0.0;
    auto step = [&](bool first) __attribute__((always_inline)) {
        const double now = x[today];
        const double old = x[trailing++];
        const double period_roc = now - old;
        if (!first) {
            sum_roc -= std::fabs(trailing_value - old);
            sum_roc += std::fabs(now - x[today - 1]);
        }
        trailing_value = old;
        const double er = (sum_roc <= period_roc || is_zero(sum_roc)) ? 1.0 : std::fabs(period_roc / sum_roc);
        // Both the smoothing constant and the step take one rounding, as TA-Lib's library has them.
        double sc = std::fma(er, const_diff, const_max);
        sc *= sc;
        prev = ema_step(prev, x[today++], sc);
    };
    with_fma([&]() __attribute__((always_inline)) {
        step(true);
        *out++ = prev;
        while (today < n) {
            step(false);
            *out++ = prev;
        }
    });
}

namespace {

// One Hilbert-transform stage of the MESA algorithm; the odd and even bars
// keep separate histories.
struct HilbertStage {
    double hist_odd[3] = {0, 0, 0}, hist_even[3] = {0, 0, 0};
    double prev_odd = 0, prev_even = 0, prev_in_odd = 0, prev_in_even = 0;

    template <bool Even>
    double apply(int idx, double input, double adj) {
        double* hist = Even ? hist_even : hist_odd;
        double& prev = Even ? prev_even : prev_odd;
        double& prev_in = Even ? prev_in_even : prev_in_odd;
        const double scaled = 0.0962 * input;
        double v = -hist[idx];
        hist[idx] = scaled;
        v += scaled;
        v -= prev;
        prev = 0.5769 * prev_in;
        v += prev;
        prev_in = input;
        v *= adj;
        return v;
    }
};

}  // namespace

void mama_kernel(const double* x, std::size_t n, double fast, double slow, double* out_mama, double* out_fama) {
    const double rad2deg = 180.0 / (4.0 * std::atan(1.0));
    std::size_t today = 0, trailing = 0;
    // Price smoother: a 4-bar weighted average kept as running sums.
    double wma_sub = x[today], wma_sum = x[today];
    ++today;
    wma_sub += x[today];
    wma_sum += x[today] * 2.0;
    ++today;
    wma_sub += x[today];
    wma_sum += x[today] * 3.0;
    ++today;
    double wma_trailing = 0.0;
    double smoothed = 0.0;
    auto smooth = [&](double price) {
        wma_sub += price;
        wma_sub -= wma_trailing;
        wma_sum += price * 4.0;
        wma_trailing = x[trailing++];
        smoothed = wma_sum * 0.1;
        wma_sum -= wma_sub;
    };
    for (int i = 0; i < 9; ++i) smooth(x[today++]);

    HilbertStage detrender_h, q1_h, ji_h, jq_h;
    int hilbert_idx = 0;
    double period = 0.0, prev_i2 = 0.0, prev_q2 = 0.0, re = 0.0, im = 0.0, mama = 0.0, fama = 0.0;
    double i1_odd_prev3 = 0.0, i1_even_prev3 = 0.0, i1_odd_prev2 = 0.0, i1_even_prev2 = 0.0;
    double prev_phase = 0.0;
    for (; today < n; ++today) {
        const double adj = (0.075 * period) + 0.54;
        const double price = x[today];
        smooth(price);
        double q2, i2, phase;
        if ((today % 2) == 0) {
            const double detrender = detrender_h.apply<true>(hilbert_idx, smoothed, adj);
            const double q1 = q1_h.apply<true>(hilbert_idx, detrender, adj);
            const double ji = ji_h.apply<true>(hilbert_idx, i1_even_prev3, adj);
            const double jq = jq_h.apply<true>(hilbert_idx, q1, adj);
            if (++hilbert_idx == 3) hilbert_idx = 0;
            q2 = (0.2 * (q1 + ji)) + (0.8 * prev_q2);
            i2 = (0.2 * (i1_even_prev3 - jq)) + (0.8 * prev_i2);
            i1_odd_prev3 = i1_odd_prev2;
            i1_odd_prev2 = detrender;
            phase = (i1_even_prev3 != 0.0) ? std::atan(q1 / i1_even_prev3) * rad2deg : 0.0;
        } else {
            const double detrender = detrender_h.apply<false>(hilbert_idx, smoothed, adj);
            const double q1 = q1_h.apply<false>(hilbert_idx, detrender, adj);
            const double ji = ji_h.apply<false>(hilbert_idx, i1_odd_prev3, adj);
            const double jq = jq_h.apply<false>(hilbert_idx, q1, adj);
            q2 = (0.2 * (q1 + ji)) + (0.8 * prev_q2);
            i2 = (0.2 * (i1_odd_prev3 - jq)) + (0.8 * prev_i2);
            i1_even_prev3 = i1_even_prev2;
            i1_even_prev2 = detrender;
            phase = (i1_odd_prev3 != 0.0) ? std::atan(q1 / i1_odd_prev3) * rad2deg : 0.0;
        }
        double delta = prev_phase - phase;
        prev_phase = phase;
        if (delta < 1.0) delta = 1.0;
        double alpha;
        if (delta > 1.0) {
            alpha = fast / delta;
            if (alpha < slow) alpha = slow;
        } else {
            alpha = fast;
        }
        mama = (alpha * price) + ((1 - alpha) * mama);
        alpha *= 0.5;
        fama = (alpha * mama) + ((1 - alpha) * fama);
        re = (0.2 * ((i2 * prev_i2) + (q2 * prev_q2))) + (0.8 * re);
        im = (0.2 * ((i2 * prev_q2) - (q2 * prev_i2))) + (0.8 * im);
        prev_q2 = q2;
        prev_i2 = i2;
        const double last_period = period;
        if (im != 0.0 && re != 0.0) period = 360.0 / (std::atan(im / re) * rad2deg);
        double bound = 1.5 * last_period;
        if (period > bound) period = bound;
        bound = 0.67 * last_period;
        if (period < bound) period = bound;
        if (period < 6)
            period = 6;
        else if (period > 50)
            period = 50;
        period = (0.2 * period) + (0.8 * last_period);
        if (today >= kMamaLookback) {
            *out_mama++ = mama;
            *out_fama++ = fama;
        }
    }
}

// Tillson's T3: six chained EMAs, each seeded with the plain average of its
// first p inputs. Steps and the final combination take TA-Lib's library's
// roundings: fma(1 - k, e, k * v) a step, and a chain of multiply-adds.
void t3_kernel(const double* x, std::size_t n, int p, double vfactor, double* out) {
    const double k = 2.0 / (p + 1.0);
    const double omk = 1.0 - k;
    const double period = p;
    const double v2 = vfactor * vfactor;
    const double c1 = -v2 * vfactor;
    const double c2 = 3.0 * (v2 - c1);
    const double c3 = -6.0 * v2 - 3.0 * (vfactor - c1);
    const double c4 = std::fma(3.0, v2, (1.0 + 3.0 * vfactor) - c1);
    with_fma([&]() __attribute__((always_inline)) {
        auto step = [&](double e, double v) __attribute__((always_inline)) { return std::fma(omk, e, k * v); };
        // Each level is seeded with the mean of its first p inputs, which the levels below
        // produce while warming up.
        std::size_t today = 0;
        double total = 0.0;
        for (int i = p; i > 0; --i) total += x[today++];
        double e[6];
        e[0] = total / period;
        for (int level = 1; level < 6; ++level) {
            total = e[level - 1];
            for (int i = p - 1; i > 0; --i) {
                e[0] = step(e[0], x[today++]);
                for (int j = 1; j < level; ++j) e[j] = step(e[j], e[j - 1]);
                total += e[level - 1];
            }
            e[level] = total / period;
        }
        double e1 = e[0], e2 = e[1], e3 = e[2], e4 = e[3], e5 = e[4], e6 = e[5];
        auto value = [&]() __attribute__((always_inline)) {
            return std::fma(c4, e3, std::fma(c3, e4, std::fma(c1, e6, c2 * e5)));
        };
        double* o = out;
        *o++ = value();
        for (; today < n; ++today) {
            e1 = step(e1, x[today]);
            e2 = step(e2, e1);
            e3 = step(e3, e2);
            e4 = step(e4, e3);
            e5 = step(e5, e4);
            e6 = step(e6, e5);
            *o++ = value();
        }
    });
}

std::size_t ma_kernel_lookback(int p, MaType type) {
    if (p <= 1) return 0;
    const std::size_t q = static_cast<std::size_t>(p - 1);
    switch (type) {
        case MaType::Sma: case MaType::Ema: case MaType::Wma: case MaType::Trima: return q;
        case MaType::Dema: return 2 * q;
        case MaType::Tema: return 3 * q;
        case MaType::Kama: return static_cast<std::size_t>(p);
        case MaType::Mama: return kMamaLookback;
        case MaType::T3: return 6 * q;
    }
    return q;
}

void ma_kernel(const double* x, std::size_t n, int p, MaType type, double* out) {
    if (p == 1) {
        std::copy(x, x + n, out);
        return;
    }
    switch (type) {
        case MaType::Sma: sma_kernel(x, n, p, out); return;
        case MaType::Ema: ema_kernel(x, n, p, ema_factor(p), out); return;
        case MaType::Wma: wma_kernel(x, n, p, out); return;
        case MaType::Dema: dema_kernel(x, n, p, out); return;
        case MaType::Tema: tema_kernel(x, n, p, out); return;
        case MaType::Trima: trima_kernel(x, n, p, out); return;
        case MaType::Kama: kama_kernel(x, n, p, out); return;
        case MaType::Mama: {
            Series fama = make_buffer(n - kMamaLookback);
            mama_kernel(x, n, 0.5, 0.05, out, fama.data());
            return;
        }
        case MaType::T3: t3_kernel(x, n, p, 0.7, out); return;
    }
}

}  // namespace detail

using namespace detail;

namespace {

template <class Kernel>
TaResult<Series> run_single(Input real, std::size_t lb, Kernel&& kernel) {
    auto n = check_inputs({{"real", real}}, lb);
    if (!n) return std::unexpected(n.error());
    Series out = make_output(*n, lb);
    kernel(real.data(), *n, out.data() + lb);
    return out;
}

// Period 1 leaves the series as it is (the first four averages only).
TaResult<Series> identity(Input real) {
    auto n = check_inputs({{"real", real}}, 0);
    if (!n) return std::unexpected(n.error());
    Series out = make_buffer(real.size());
    std::copy(real.begin(), real.end(), out.begin());
    return out;
}

}  // namespace

TaResult<std::size_t> sma_lookback(std::int64_t p) {
    VOREL_TA_TRY(check_period("timeperiod", p, 1));
    return static_cast<std::size_t>(p - 1);
}
TaResult<std::size_t> ema_lookback(std::int64_t p) { return sma_lookback(p); }
TaResult<std::size_t> wma_lookback(std::int64_t p) { return sma_lookback(p); }
TaResult<std::size_t> trima_lookback(std::int64_t p) { return sma_lookback(p); }
TaResult<std::size_t> dema_lookback(std::int64_t p) {
    VOREL_TA_TRY(check_period("timeperiod", p, 2));
    return static_cast<std::size_t>(2 * (p - 1));
}
TaResult<std::size_t> tema_lookback(std::int64_t p) {
    VOREL_TA_TRY(check_period("timeperiod", p, 2));
    return static_cast<std::size_t>(3 * (p - 1));
}
TaResult<std::size_t> kama_lookback(std::int64_t p) {
    VOREL_TA_TRY(check_period("timeperiod", p, 2));
    return static_cast<std::size_t>(p);
}
TaResult<std::size_t> mama_lookback(double fast, double slow) {
    VOREL_TA_TRY(check_real("fastlimit", fast, 0.01, 0.99));
    VOREL_TA_TRY(check_real("slowlimit", slow, 0.01, 0.99));
    return kMamaLookback;
}
TaResult<std::size_t> t3_lookback(std::int64_t p, double vfactor) {
    VOREL_TA_TRY(check_period("timeperiod", p, 2));
    VOREL_TA_TRY(check_real("vfactor", vfactor, 0.0, 1.0));
    return static_cast<std::size_t>(6 * (p - 1));
}
TaResult<std::size_t> ma_lookback(std::int64_t p, int matype) {
    VOREL_TA_TRY(check_period("timeperiod", p, 1));
    VOREL_TA_TRY(check_matype("matype", matype));
    return ma_kernel_lookback(static_cast<int>(p), static_cast<MaType>(matype));
}

TaResult<Series> sma(Input real, std::int64_t p) {
    auto lb = sma_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    if (p == 1) return identity(real);
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) { sma_kernel(x, n, static_cast<int>(p), out); });
}

TaResult<Series> ema(Input real, std::int64_t p) {
    auto lb = ema_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    if (p == 1) return identity(real);
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) {
        ema_kernel(x, n, static_cast<int>(p), ema_factor(static_cast<int>(p)), out);
    });
}

TaResult<Series> ema(Input real, std::int64_t p, double k) {
    auto lb = ema_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    if (!(k > 0.0 && k <= 1.0))
        return std::unexpected(TaError::invalid_parameter("k", fmt::format("{}", k), "must be a number in (0, 1]"));
    if (p == 1) return identity(real);
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) {
        ema_kernel(x, n, static_cast<int>(p), k, out);
    });
}

TaResult<Series> wma(Input real, std::int64_t p) {
    auto lb = wma_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    if (p == 1) return identity(real);
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) { wma_kernel(x, n, static_cast<int>(p), out); });
}

TaResult<Series> trima(Input real, std::int64_t p) {
    auto lb = trima_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    if (p == 1) return identity(real);
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) { trima_kernel(x, n, static_cast<int>(p), out); });
}

TaResult<Series> dema(Input real, std::int64_t p) {
    auto lb = dema_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) { dema_kernel(x, n, static_cast<int>(p), out); });
}

TaResult<Series> tema(Input real, std::int64_t p) {
    auto lb = tema_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) { tema_kernel(x, n, static_cast<int>(p), out); });
}

TaResult<Series> kama(Input real, std::int64_t p) {
    auto lb = kama_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) { kama_kernel(x, n, static_cast<int>(p), out); });
}

TaResult<Series> t3(Input real, std::int64_t p, double vfactor) {
    auto lb = t3_lookback(p, vfactor);
    if (!lb) return std::unexpected(lb.error());
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) { t3_kernel(x, n, static_cast<int>(p), vfactor, out); });
}

TaResult<Series> ma(Input real, std::int64_t p, int matype) {
    auto lb = ma_lookback(p, matype);
    if (!lb) return std::unexpected(lb.error());
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) {
        ma_kernel(x, n, static_cast<int>(p), static_cast<MaType>(matype), out);
    });
}

TaResult<MamaOutput> mama(Input real, double fast, double slow) {
    auto lb = mama_lookback(fast, slow);
    if (!lb) return std::unexpected(lb.error());
    auto n = check_inputs({{"real", real}}, *lb);
    if (!n) return std::unexpected(n.error());
    MamaOutput out{make_output(*n, *lb), make_output(*n, *lb)};
    mama_kernel(real.data(), *n, fast, slow, out.mama.data() + *lb, out.fama.data() + *lb);
    return out;
}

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
    auto lb = bbands_lookback(p, up, dn, matype);
    if (!lb) return std::unexpected(lb.error());
    auto nr = check_inputs({{"real", real}}, *lb);
    if (!nr) return std::unexpected(nr.error());
    const std::size_t n = *nr;
    const int period = static_cast<int>(p);
    const auto type = static_cast<MaType>(matype);
    BbandsOutput out{make_output(n, *lb), make_output(n, *lb), make_output(n, *lb)};
    const double* x = real.data();
    double* upper = out.upper.data() + *lb;
    double* mid = out.middle.data() + *lb;
    double* lower = out.lower.data() + *lb;
    const std::size_t m = n - *lb;
    // Output row r is input row lb + r; its deviation window starts period - 1 rows earlier.
    const double* base = x + (*lb + 1 - static_cast<std::size_t>(period));
    if (type == MaType::Sma) {
        bbands_rows<true>(base, m, period, up, dn, upper, mid, lower);
        return out;
    }
    const std::size_t ma_lb = ma_kernel_lookback(period, type);
    if (ma_lb == *lb) {
        ma_kernel(x, n, period, type, mid);
    } else {
        // The average is defined earlier than the deviation: run it over the
        // whole series and keep the rows where both exist.
        Series full = make_buffer(n - ma_lb);
        ma_kernel(x, n, period, type, full.data());
        std::copy(full.begin() + (*lb - ma_lb), full.end(), mid);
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

#if defined(VOREL_TA_FMA_DISPATCH)
__attribute__((target("fma"))) void macd_run_fma(const double* x, std::size_t from, std::size_t n, MacdState a,
                                                 const MacdRates& k, std::size_t warm, MacdOut o) {
    macd_run(x, from, n, a, k, warm, o);
}
#endif

}  // namespace

TaResult<std::size_t> macd_lookback(std::int64_t fast, std::int64_t slow, std::int64_t signal) {
    VOREL_TA_TRY(check_period_named("periods", "fastperiod", fast, 2));
    VOREL_TA_TRY(check_period_named("periods", "slowperiod", slow, 2));
    VOREL_TA_TRY(check_period_named("periods", "signalperiod", signal, 1));
    return static_cast<std::size_t>(std::max(fast, slow) - 1 + signal - 1);
}

TaResult<MacdOutput> macd(Input real, std::int64_t fast, std::int64_t slow, std::int64_t signal) {
    auto lbr = macd_lookback(fast, slow, signal);
    if (!lbr) return std::unexpected(lbr.error());
    if (slow < fast) std::swap(slow, fast);
    const std::size_t lb = *lbr;
    auto nr = check_inputs({{"real", real}}, lb);
    if (!nr) return std::unexpected(nr.error());
    const std::size_t n = *nr;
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
#if defined(VOREL_TA_FMA_DISPATCH)
    if (cpu_has_fma()) {
        macd_run_fma(x, i + 1, n, state, rates, warm, o);
        return out;
    }
#endif
    macd_run(x, i + 1, n, state, rates, warm, o);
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
