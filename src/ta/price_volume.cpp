// Accumulation/distribution, on-balance volume and the parabolic SAR.
#include <cmath>

#include "ta/detail.h"

namespace vorel::ta {

using namespace detail;

namespace {

// One bar's accumulation/distribution increment; a bar without range adds nothing.
inline void add_ad(double& ad, double h, double l, double c, double v) {
    // The range is tested rather than divided by blindly, so a flat bar, a bar with high below
    // low, or a NaN range contributes nothing. For example, h = 12, l = 10, c = 11.5 and v = 100
    // give ((1.5 - 0.5) / 2) * 100 = 50.
    const double range = h - l;
    if (range > 0.0) ad += (((c - l) - (h - c)) / range) * v;
}

}  // namespace

// Neither line has warm-up rows, so every row gets a value.
TaResult<std::size_t> ad_lookback() { return std::size_t{0}; }
TaResult<std::size_t> obv_lookback() { return std::size_t{0}; }

TaResult<Series> ad(Input high, Input low, Input close, Input volume) {
    auto nr = check_inputs({{"high", high}, {"low", low}, {"close", close}, {"volume", volume}}, 0);
    if (!nr) return std::unexpected(nr.error());
    const std::size_t n = *nr;
    Series out = make_buffer(n);
    // The running total starts at zero. Each row's output already includes that row's own bar.
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        add_ad(acc, high[i], low[i], close[i], volume[i]);
        out[i] = acc;
    }
    return out;
}

TaResult<std::size_t> adosc_lookback(std::int64_t fast, std::int64_t slow) {
    VOREL_TA_TRY(check_period_named("periods", "fastperiod", fast, 2));
    VOREL_TA_TRY(check_period_named("periods", "slowperiod", slow, 2));
    // Either period may be the longer one. For example, fast 3 and slow 10 give 9, as do fast 10
    // and slow 3.
    return static_cast<std::size_t>(std::max(fast, slow) - 1);
}

namespace {

// The oscillator's two EMAs of the A/D line as TA-Lib rounds them:
// fma(1 - k, ema, k * ad), one fused multiply-add on each loop-carried path.
__attribute__((always_inline)) inline void adosc_body(const double* h, const double* l, const double* c,
                                                     const double* v, std::size_t n, std::size_t lb, double fk,
                                                     double sk, double* out) {
    // The complements are computed once. The first bar's A/D value seeds both EMAs directly, with
    // no averaging warm-up.
    const double fk1 = 1.0 - fk, sk1 = 1.0 - sk;
    double acc = 0.0;
    add_ad(acc, h[0], l[0], c[0], v[0]);
    double fast_ema = acc, slow_ema = acc;
    std::size_t i = 1;
    // Rows before the lookback only advance the averages.
    for (; i < lb; ++i) {
        add_ad(acc, h[i], l[i], c[i], v[i]);
        fast_ema = std::fma(fk1, fast_ema, fk * acc);
        slow_ema = std::fma(sk1, slow_ema, sk * acc);
    }
    for (; i < n; ++i) {
        prefetch_ahead(i, h, l, c, v);
        add_ad(acc, h[i], l[i], c[i], v[i]);
        fast_ema = std::fma(fk1, fast_ema, fk * acc);
        slow_ema = std::fma(sk1, slow_ema, sk * acc);
        out[i] = fast_ema - slow_ema;
    }
}


}  // namespace

TaResult<Series> adosc(Input high, Input low, Input close, Input volume, std::int64_t fast, std::int64_t slow) {
    auto frame = prologue(adosc_lookback(fast, slow), {{"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    Series out = make_output(n, lb);
    // The smoothing factors are 2 / (period + 1). For example, fast = 3 gives 0.5 and slow = 10
    // gives 2/11.
    const double fk = 2.0 / static_cast<double>(fast + 1), sk = 2.0 / static_cast<double>(slow + 1);
    const double *h = high.data(), *l = low.data(), *c = close.data(), *v = volume.data();
    with_fma([&]() __attribute__((always_inline)) { adosc_body(h, l, c, v, n, lb, fk, sk, out.data()); });
    return out;
}

TaResult<Series> obv(Input real, Input volume) {
    auto nr = check_inputs({{"real", real}, {"volume", volume}}, 0);
    if (!nr) return std::unexpected(nr.error());
    const std::size_t n = *nr;
    Series out = make_buffer(n);
    // The total is seeded with the first volume. At i = 0, x equals prev, so out[0] is volume[0].
    // Equal values leave the total unchanged. A NaN compares false both ways, and once prev is
    // NaN, the next row is unchanged as well.
    double acc = volume[0], prev = real[0];
    for (std::size_t i = 0; i < n; ++i) {
        const double x = real[i];
        if (x > prev)
            acc += volume[i];
        else if (x < prev)
            acc -= volume[i];
        out[i] = acc;
        prev = x;
    }
    return out;
}

// ---- Parabolic SAR ----

namespace {

// start chooses how the run begins: 0 infers the direction from the first two bars, a positive
// value starts long at that SAR, and a negative value starts short at its absolute value. offset
// moves each reversal SAR by that fraction of itself. The brace initializers in sar and sarext
// depend on this field order.
struct SarSettings {
    double start = 0.0, offset = 0.0;
    double init_long, step_long, max_long, init_short, step_short, max_short;
    bool signed_output = false;  // SAREXT reports short positions as negative values
};

// Rows 0 and 1 of h and l are read before the loop. One value is written per row from row 1 on, so
// out must point at the output's row 1.
void sar_kernel(const double* h, const double* l, std::size_t n, SarSettings s, double* out) {
    double af_long = s.init_long, af_short = s.init_short;
    // Initial and step accelerations above their maximum are lowered to it before the loop. The
    // lowered initial value is stored back into s, so every later reset uses it.
    if (af_long > s.max_long) af_long = s.init_long = s.max_long;
    if (s.step_long > s.max_long) s.step_long = s.max_long;
    if (af_short > s.max_short) af_short = s.init_short = s.max_short;
    if (s.step_short > s.max_short) s.step_short = s.max_short;

    std::size_t today = 1;
    bool is_long;
    double ep, sar;
    if (s.start == 0.0) {
        // The first direction follows the first bar-to-bar move, as -DM(1) does.
        const double dp = h[1] - h[0], dm = l[0] - l[1];
        // The first run is short only when the low fell and fell by more than the high rose. For
        // example, h0 = 10, h1 = 11, l0 = 9 and l1 = 8 give dp = dm = 1, which starts long.
        is_long = !(dm > 0 && dp < dm);
        if (is_long) {
            ep = h[1];
            sar = l[0];
        } else {
            ep = l[1];
            sar = h[0];
        }
    } else if (s.start > 0) {
        is_long = true;
        ep = h[1];
        sar = s.start;
    } else {
        is_long = false;
        ep = l[1];
        sar = std::fabs(s.start);
    }
    // Both trackers start at row 1. On the first pass, the "previous" bar is therefore row 1
    // itself.
    double new_low = l[today], new_high = h[today];
    const double sign_short = s.signed_output ? -1.0 : 1.0;
    while (today < n) {
        const double prev_low = new_low, prev_high = new_high;
        new_low = l[today];
        new_high = h[today];
        // The loop covers rows 1 to n - 1 and writes n - 1 values.
        ++today;
        if (is_long) {
            // A long run reverses when the low touches the SAR. The reversal SAR is the extreme
            // high, raised to at least both bars' highs. That value is written, then the
            // acceleration resets, the new low becomes the extreme, and the next SAR steps toward
            // it, held at or above the two highs.
            if (new_low <= sar) {
                is_long = false;
                sar = ep;
                if (sar < prev_high) sar = prev_high;
                if (sar < new_high) sar = new_high;
                // For example, a SAR of 100 with offset 0.01 becomes 101.
                if (s.offset != 0.0) sar += sar * s.offset;
                *out++ = sign_short * sar;
                af_short = s.init_short;
                ep = new_low;
                sar = sar + af_short * (ep - sar);
                if (sar < prev_high) sar = prev_high;
                if (sar < new_high) sar = new_high;
            } else {
                *out++ = sar;
                // Only a new extreme raises the acceleration. With 0.02, 0.02 and 0.2, nine new
                // highs reach the cap.
                if (new_high > ep) {
                    ep = new_high;
                    af_long += s.step_long;
                    if (af_long > s.max_long) af_long = s.max_long;
                }
                // The SAR moves the acceleration's fraction of the way to the extreme. It is then
                // capped at the two bars' lows, so it never rises into their range.
                sar = sar + af_long * (ep - sar);
                if (sar > prev_low) sar = prev_low;
                if (sar > new_low) sar = new_low;
            }
        } else {
            if (new_high >= sar) {
                is_long = true;
                sar = ep;
                if (sar > prev_low) sar = prev_low;
                if (sar > new_low) sar = new_low;
                if (s.offset != 0.0) sar -= sar * s.offset;
                *out++ = sar;
                af_long = s.init_long;
                ep = new_high;
                sar = sar + af_long * (ep - sar);
                if (sar > prev_low) sar = prev_low;
                if (sar > new_low) sar = new_low;
            } else {
                *out++ = sign_short * sar;
                if (new_low < ep) {
                    ep = new_low;
                    af_short += s.step_short;
                    if (af_short > s.max_short) af_short = s.max_short;
                }
                sar = sar + af_short * (ep - sar);
                if (sar < prev_high) sar = prev_high;
                if (sar < new_high) sar = new_high;
            }
        }
    }
}

// The inputs are checked with 1. The kernel fills rows 1 onward, and row 0 is left as make_output
// prepared it.
TaResult<Series> run_sar(Input high, Input low, const SarSettings& s) {
    auto nr = check_inputs({{"high", high}, {"low", low}}, 1);
    if (!nr) return std::unexpected(nr.error());
    Series out = make_output(*nr, 1);
    sar_kernel(high.data(), low.data(), *nr, s, out.data() + 1);
    return out;
}

}  // namespace

TaResult<std::size_t> sar_lookback(double acceleration, double maximum) {
    VOREL_TA_TRY(check_real("acceleration", acceleration, 0.0, kMaxReal));
    VOREL_TA_TRY(check_real("maximum", maximum, 0.0, kMaxReal));
    return std::size_t{1};
}

// If maximum is below acceleration, the kernel lowers both the initial and the step acceleration
// to maximum. The acceleration then stays constant.
TaResult<Series> sar(Input high, Input low, double acceleration, double maximum) {
    auto lb = sar_lookback(acceleration, maximum);
    if (!lb) return std::unexpected(lb.error());
    // Plain SAR: one acceleration for both sides, never offset, start from the data.
    SarSettings s{0.0, 0.0, acceleration, acceleration, maximum, acceleration, acceleration, maximum, false};
    return run_sar(high, low, s);
}

// startvalue is the only parameter allowed to be negative, because its sign selects a short start.
TaResult<std::size_t> sarext_lookback(const SarExtParams& p) {
    VOREL_TA_TRY(check_real("startvalue", p.startvalue, -kMaxReal, kMaxReal));
    VOREL_TA_TRY(check_real("offsetonreverse", p.offsetonreverse, 0.0, kMaxReal));
    VOREL_TA_TRY(check_real("accelerationinitlong", p.accelerationinitlong, 0.0, kMaxReal));
    VOREL_TA_TRY(check_real("accelerationlong", p.accelerationlong, 0.0, kMaxReal));
    VOREL_TA_TRY(check_real("accelerationmaxlong", p.accelerationmaxlong, 0.0, kMaxReal));
    VOREL_TA_TRY(check_real("accelerationinitshort", p.accelerationinitshort, 0.0, kMaxReal));
    VOREL_TA_TRY(check_real("accelerationshort", p.accelerationshort, 0.0, kMaxReal));
    VOREL_TA_TRY(check_real("accelerationmaxshort", p.accelerationmaxshort, 0.0, kMaxReal));
    return std::size_t{1};
}

TaResult<Series> sarext(Input high, Input low, const SarExtParams& p) {
    auto lb = sarext_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    // signed_output is true here, so SAREXT reports short rows negated.
    SarSettings s{p.startvalue,           p.offsetonreverse,  p.accelerationinitlong,
                  p.accelerationlong,     p.accelerationmaxlong, p.accelerationinitshort,
                  p.accelerationshort,    p.accelerationmaxshort, true};
    return run_sar(high, low, s);
}

}  // namespace vorel::ta
