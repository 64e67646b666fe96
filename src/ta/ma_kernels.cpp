// The moving-average kernels (SMA, EMA, WMA, DEMA, TEMA, TRIMA, KAMA, MAMA, T3 and the MA
// dispatcher) that the indicators run on sub-ranges. They keep TA-Lib's order of operations
// and roundings (running sums updated add-then-subtract, EMAs seeded with a simple average and
// stepped with one fused multiply-add) so results agree bit for bit.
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
namespace detail {

// Simple moving average as one running sum. The output holds n - (p - 1) values, and out[j] is the
// mean of x[j] through x[j + p - 1].
void sma_kernel(const double* x, std::size_t n, int p, double* out) {
    const double period = p;
    double total = 0.0;
    std::size_t i = 0;
    // Warm-up: sums only the first p - 1 values, so the first pass of the main loop completes the
    // first full window.
    for (; i + 1 < static_cast<std::size_t>(p); ++i) total += x[i];
    const double* trail = x;
    for (; i < n; ++i) {
        total += x[i];
        // Captures the full-window sum before the oldest value leaves. For example, with p = 3 and
        // x = 1,2,3,4: total reaches 6, out is 2, total drops to 5; then 9, out 3, total 7.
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
    // The seed covers rows 0..p-1, so out[0] is row p - 1 and row t later lands at out[t - lb].
    const EmaState first{seed / static_cast<double>(p)};
    out[0] = first.v;
    const std::size_t lb = static_cast<std::size_t>(p - 1);
    with_fma([&]() __attribute__((always_inline)) {
        run_in_two_halves(
            first, lb + 1, n, ema_warm_rows(k),
            [&](EmaState& s, std::size_t t, bool emit) __attribute__((always_inline)) {
                // Each row from p on is one EMA step on the previous value; for p = 3, row 3
                // writes out[1].
                s.v = ema_step(s.v, x[t], k);
                if (emit) out[t - lb] = s.v;
            },
            [&](std::size_t t) { return EmaState{x[t - 1]}; });
    });
}

void wma_kernel(const double* x, std::size_t n, int p, double* out) {
    // Divider is p(p+1)/2, computed in 64 bits so a large p cannot overflow int before the
    // halving; p = 3 gives 6.
    const double divider = static_cast<double>((static_cast<std::int64_t>(p) * (p + 1)) >> 1);
    const double weight = p;
    double sum = 0.0, sub = 0.0;
    std::size_t i = 0;
    // Warm-up for p = 3 leaves sub = x0 + x1 and sum = x0 + 2·x1, which are the weights of the
    // first window minus its newest value.
    for (int w = 1; w < p; ++w, ++i) {
        sub += x[i];
        sum += x[i] * static_cast<double>(w);
    }
    double trailing = 0.0;
    const double* trail = x;
    for (; i < n; ++i) {
        const double v = x[i];
        sub += v;
        // The value that left the window is subtracted one row late, because sub must still
        // contain it when it is taken away from sum below.
        sub -= trailing;
        sum += v * weight;
        trailing = *trail++;
        *out++ = sum / divider;
        // Lowers every remaining weight by one; for p = 3, x0 + 2x1 + 3x2 becomes x1 + 2x2, ready
        // for 3·x3 next row.
        sum -= sub;
    }
}


void dema_kernel(const double* x, std::size_t n, int p, double* out) {
    EmaCascade<2> first;
    // seed_ema_cascade returns the first row still to step, so the seeded state belongs to row i -
    // 1, which is out[0].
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
        // DEMA-style weights 3, -3, 1 on the three EMA levels; the two products are rounded and
        // subtracted before e[2] is added.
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
    // For an odd p the weights rise 1..half+1 and fall back; p = 5 gives 1,2,3,2,1 with total 9,
    // which is the factor's denominator.
    const std::size_t half = static_cast<std::size_t>(p) >> 1;
    const bool odd = (p % 2) == 1;
    const double factor = odd ? 1.0 / static_cast<double>((half + 1) * (half + 1))
                              : 1.0 / static_cast<double>(half * (half + 1));
    std::size_t trailing = 0;
    // The even case peaks at two middle rows; p = 4 gives weights 1,2,2,1, total half·(half+1) =
    // 6.
    std::size_t middle = odd ? half : half - 1;
    std::size_t today = middle + half;
    double numerator = 0.0, sub = 0.0, add = 0.0;
    // Builds the left half from the middle row backwards, so each earlier row is counted fewer
    // times; p = 5 gives x0 + 2x1 + 3x2.
    for (std::size_t i = middle + 1; i-- > 0;) {
        sub += x[i];
        numerator += sub;
    }
    ++middle;
    // Adds the right half with falling weights; for p = 5 this adds 2x3 + x4.
    for (std::size_t i = middle; i <= today; ++i) {
        add += x[i];
        numerator += add;
    }
    // value always holds the row that leaves the window on the next step.
    double value = x[trailing++];
    *out++ = numerator * factor;
    ++today;
    for (; today < n; ++today) {
        // Lowers each left-half weight by one before the oldest row drops out of sub.
        numerator -= sub;
        sub -= value;
        value = x[middle++];
        sub += value;
        // For p = 5 moving to x1..x5, adding add before removing x3 lifts x3 to the peak weight 3.
        // The even order gives x2 and x3 the shared weight 2.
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
        // Loads the next row to leave, read after the window has shifted.
        value = x[trailing++];
        *out++ = numerator * factor;
    }
}

void kama_kernel(const double* x, std::size_t n, int p, double* out) {
    // The slowest constant is that of a 30-period EMA, 2/31; const_diff spans up to the fastest
    // one, 2/3.
    const double const_max = 2.0 / (30.0 + 1.0);
    const double const_diff = 2.0 / (2.0 + 1.0) - const_max;
    double sum_roc = 0.0;
    std::size_t today = 0;
    // Sums the p absolute moves x0→x1 … x(p-1)→xp. That is why the lookback is p rather than p -
    // 1.
    for (int i = 0; i < p; ++i, ++today) sum_roc += std::fabs(x[today] - x[today + 1]);
    std::size_t trailing = 0;
    // Seeds the average with the price one row before the first output row p.
    double prev = x[today - 1];
    double trailing_value = 0.0;
    auto step = [&](bool first) __attribute__((always_inline)) {
        const double now = x[today];
        const double old = x[trailing++];
        const double period_roc = now - old;
        // The first call keeps the warm-up sum. Later calls drop the move between the previous two
        // trailing rows and add the newest move.
        if (!first) {
            sum_roc -= std::fabs(trailing_value - old);
            sum_roc += std::fabs(now - x[today - 1]);
        }
        trailing_value = old;
        // Efficiency ratio in 0..1. It is taken as 1 when the signed net move reaches the path
        // length or the path is flat, which avoids the division.
        const double er = (sum_roc <= period_roc || is_zero(sum_roc)) ? 1.0 : std::fabs(period_roc / sum_roc);
        // Both the smoothing constant and the step take one rounding, as TA-Lib's library has them.
        double sc = std::fma(er, const_diff, const_max);
        // Squaring spans about 0.0042 (er = 0) to 0.444 (er = 1) as the smoothing factor.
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
    // Entry idx holds the scaled input from three same-parity calls ago, six bars back, because
    // idx advances only on even bars.
    double hist_odd[3] = {0, 0, 0}, hist_even[3] = {0, 0, 0};
    double prev_odd = 0, prev_even = 0, prev_in_odd = 0, prev_in_even = 0;

    template <bool Even>
    double apply(int idx, double input, double adj) {
        double* hist = Even ? hist_even : hist_odd;
        double& prev = Even ? prev_even : prev_odd;
        double& prev_in = Even ? prev_in_even : prev_in_odd;
        // The result is adj·(0.0962·in[t] + 0.5769·in[t-2] - 0.5769·in[t-4] - 0.0962·in[t-6]),
        // built from the stored history and prev terms.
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
    // Same lagged-trailing 4-weight WMA as wma_kernel. The weights 1..4 sum to 10, hence the 0.1.
    auto smooth = [&](double price) {
        wma_sub += price;
        wma_sub -= wma_trailing;
        wma_sum += price * 4.0;
        wma_trailing = x[trailing++];
        smoothed = wma_sum * 0.1;
        wma_sum -= wma_sub;
    };
    // Nine more smoothing rows fill the running sums before the Hilbert stages start at row 12.
    for (int i = 0; i < 9; ++i) smooth(x[today++]);

    HilbertStage detrender_h, q1_h, ji_h, jq_h;
    int hilbert_idx = 0;
    double period = 0.0, prev_i2 = 0.0, prev_q2 = 0.0, re = 0.0, im = 0.0, mama = 0.0, fama = 0.0;
    // The detrender from a bar on one parity is read three bars later by the other parity, through
    // these prev2 → prev3 slots.
    double i1_odd_prev3 = 0.0, i1_even_prev3 = 0.0, i1_odd_prev2 = 0.0, i1_even_prev2 = 0.0;
    double prev_phase = 0.0;
    for (; today < n; ++today) {
        // Bandwidth scale from the smoothed period; it is 0.54 on the first bar, when period is
        // still 0.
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
        // A phase that does not fall by at least one degree counts as one, which gives the fastest
        // alpha.
        if (delta < 1.0) delta = 1.0;
        double alpha;
        // With fast 0.5 and slow 0.05, delta 5 gives 0.1, and delta 20 gives 0.025, which is
        // raised to 0.05.
        if (delta > 1.0) {
            alpha = fast / delta;
            if (alpha < slow) alpha = slow;
        } else {
            alpha = fast;
        }
        mama = (alpha * price) + ((1 - alpha) * mama);
        // FAMA follows MAMA at half the rate.
        alpha *= 0.5;
        fama = (alpha * mama) + ((1 - alpha) * fama);
        re = (0.2 * ((i2 * prev_i2) + (q2 * prev_q2))) + (0.8 * re);
        im = (0.2 * ((i2 * prev_q2) - (q2 * prev_i2))) + (0.8 * im);
        prev_q2 = q2;
        prev_i2 = i2;
        const double last_period = period;
        // Keeps the last period when either homodyne part is zero, as on the first bar, where
        // prev_i2 and prev_q2 are 0.
        if (im != 0.0 && re != 0.0) period = 360.0 / (std::atan(im / re) * rad2deg);
        double bound = 1.5 * last_period;
        if (period > bound) period = bound;
        bound = 0.67 * last_period;
        if (period < bound) period = bound;
        if (period < 6)
            period = 6;
        else if (period > 50)
            period = 50;
        // On the first bar, period 0 is clamped to 6, then smoothed to 0.2·6 = 1.2.
        period = (0.2 * period) + (0.8 * last_period);
        // MAMA and FAMA run from row 12 so their state warms up, but rows before kMamaLookback are
        // not written.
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
    // With vfactor 0.7, c1..c4 are -0.343, 2.499, -6.069 and 4.913. They sum to 1, so a constant
    // series maps to itself.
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
        // Level 0 is seeded from rows 0..p-1; after all six levels today is 6p - 5, so the first
        // output is row 6(p - 1).
        for (int i = p; i > 0; --i) total += x[today++];
        double e[6];
        e[0] = total / period;
        // Each level's seed is the mean of p outputs from the level below. The first of these is
        // that level's own seed, and the rest come from p - 1 further warm-up rows.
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
            // Only levels 3 to 6 enter the result, combined as c4·e3 + c3·e4 + c1·e6 + c2·e5 in
            // nested fused steps.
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
    // A period of 1 or less loses no rows; ma_kernel copies the input when p is 1.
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
    // Reached only for a type value outside the listed cases.
    return q;
}

void ma_kernel(const double* x, std::size_t n, int p, MaType type, double* out) {
    // Applies to every type, MAMA and T3 included; lookback is 0 here, as ma_kernel_lookback
    // gives.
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
            // mama_kernel writes both lines, but only MAMA goes to out; FAMA is held in a scratch
            // buffer of the same length.
            Series fama = make_buffer(n - kMamaLookback);
            mama_kernel(x, n, 0.5, 0.05, out, fama.data());
            return;
        }
        case MaType::T3: t3_kernel(x, n, p, 0.7, out); return;
    }
}

}  // namespace detail

}  // namespace vorel::ta
