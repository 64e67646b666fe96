// Window extremes, linear regression and correlation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ta/detail.h"

namespace vorel::ta {

using namespace detail;

namespace {

TaResult<std::size_t> window_lookback(std::int64_t p, std::int64_t lo) {
    VOREL_TA_TRY(check_period("timeperiod", p, lo));
    return static_cast<std::size_t>(p - 1);
}

}  // namespace

TaResult<std::size_t> midpoint_lookback(std::int64_t p) { return window_lookback(p, 2); }
TaResult<std::size_t> midprice_lookback(std::int64_t p) { return window_lookback(p, 2); }
TaResult<std::size_t> linearreg_lookback(std::int64_t p) { return window_lookback(p, 2); }
TaResult<std::size_t> correl_lookback(std::int64_t p) { return window_lookback(p, 1); }

namespace {

// Sliding-window maximum of `a` and minimum of `b` together, by blocks of the
// window's length (van Herk / Gil-Werman): a window is the suffix of one block
// joined with the prefix of the next, so each row costs three comparisons
// without branches, whatever the data. The minimum runs as a maximum of the
// negated values (negation is exact and reverses the order, ties included),
// so one packed operation serves both. Of equal values the later one wins and
// NaN never does (it enters as -inf, which only another -inf can equal, with
// the same bits): the result is the latest greatest non-NaN value of the
// window, -inf when there is none.
#if defined(__SSE2__)
using Pair = __m128d;
template <bool MayHaveNan>
inline Pair load_pair(double hi_side, double lo_side) {
    const Pair v = _mm_set_pd(-lo_side, hi_side);
    if constexpr (!MayHaveNan) return v;
    const Pair number = _mm_cmpord_pd(v, v);
    return _mm_or_pd(_mm_and_pd(number, v), _mm_andnot_pd(number, _mm_set1_pd(-HUGE_VAL)));
}
inline Pair empty_pair() { return _mm_set1_pd(-HUGE_VAL); }
// maxpd returns its first operand only when strictly greater: r wins ties.
inline Pair pick_later(Pair l, Pair r) { return _mm_max_pd(l, r); }
inline double pair_hi(Pair v) { return _mm_cvtsd_f64(v); }
inline double pair_lo(Pair v) { return -_mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
inline bool any_nan(const double* x, std::size_t from, std::size_t to) {
    __m128d acc = _mm_setzero_pd();
    std::size_t i = from;
    for (; i + 2 <= to; i += 2) {
        const __m128d v = _mm_loadu_pd(x + i);
        acc = _mm_or_pd(acc, _mm_cmpunord_pd(v, v));
    }
    bool nan = _mm_movemask_pd(acc) != 0;
    for (; i < to; ++i) nan = nan || std::isnan(x[i]);
    return nan;
}
#else
struct Pair {
    double hi, neg_lo;
};
inline double no_nan(double v) { return std::isnan(v) ? -HUGE_VAL : v; }
template <bool MayHaveNan>
inline Pair load_pair(double hi_side, double lo_side) { return {no_nan(hi_side), no_nan(-lo_side)}; }
inline Pair empty_pair() { return {-HUGE_VAL, -HUGE_VAL}; }
inline double pick_later(double l, double r) { return l > r ? l : r; }
inline Pair pick_later(Pair l, Pair r) { return {pick_later(l.hi, r.hi), pick_later(l.neg_lo, r.neg_lo)}; }
inline double pair_hi(Pair v) { return v.hi; }
inline double pair_lo(Pair v) { return -v.neg_lo; }
inline bool any_nan(const double*, std::size_t, std::size_t) { return true; }
#endif

struct ExtremeSlot {
    Pair v;
};

// One block [start, end) of window_extremes: the windows ending in it, then
// (when more rows follow) its suffixes for the next block.
// `window_clean` tells emit that the windows ending here hold no NaN (this
// block and the one before are free of it).
template <bool MayHaveNan, class Emit>
void extremes_block(const double* a, const double* b, std::size_t n, std::size_t p, std::size_t start,
                    std::size_t end, ExtremeSlot* suffix, bool window_clean, Emit& emit) {
    Pair prefix = empty_pair();
    std::size_t t = start;
    for (; t < end && t + 1 < p; ++t) prefix = pick_later(prefix, load_pair<MayHaveNan>(a[t], b[t]));
    for (; t < end; ++t) {
        prefix = pick_later(prefix, load_pair<MayHaveNan>(a[t], b[t]));
        const Pair w = pick_later(suffix[t + 1 - start].v, prefix);
        emit(t, pair_hi(w), pair_lo(w), window_clean);
    }
    if (end < n) {
        Pair acc = empty_pair();
        for (std::size_t i = end; i-- > start;)
            suffix[i - start].v = acc = pick_later(load_pair<MayHaveNan>(a[i], b[i]), acc);
    }
}

// Calls emit(t, max of a, min of b, no NaN in the window) over each window
// [t-p+1, t], t >= p-1.
template <class Emit>
void window_extremes(const double* a, const double* b, std::size_t n, std::size_t p, Emit&& emit) {
    // suffix[i]: extreme from row i of the previous block to its end; the
    // extra slot stands for an empty suffix (window aligned with a block).
    std::vector<ExtremeSlot> suffix(p + 1, ExtremeSlot{empty_pair()});
    bool previous_clean = true;
    for (std::size_t start = 0; start < n; start += p) {
        const std::size_t end = std::min(start + p, n);
        // Blocks without NaN (nearly all) skip the NaN-to--inf step.
        const bool clean = !(any_nan(a, start, end) || (b != a && any_nan(b, start, end)));
        if (clean)
            extremes_block<false>(a, b, n, p, start, end, suffix.data(), previous_clean, emit);
        else
            extremes_block<true>(a, b, n, p, start, end, suffix.data(), false, emit);
        previous_clean = clean;
    }
}

}  // namespace

// Same values as rescanning each window from its oldest value: that value
// seeds both extremes, so a NaN there gives NaN while later NaN values are
// ignored.
TaResult<Series> midpoint(Input real, std::int64_t p) {
    auto frame = prologue(midpoint_lookback(p), {{"real", real}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    Series out = make_output(n, lb);
    const double* x = real.data();
    double* o = out.data();
    const std::size_t w = static_cast<std::size_t>(p);
    window_extremes(x, x, n, w, [&](std::size_t today, double highest, double lowest, bool clean) {
        const double oldest = x[today + 1 - w];
        o[today] = (!clean && std::isnan(oldest)) ? oldest : (highest + lowest) / 2.0;
    });
    return out;
}

TaResult<Series> midprice(Input high, Input low, std::int64_t p) {
    auto frame = prologue(midprice_lookback(p), {{"high", high}, {"low", low}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    Series out = make_output(n, lb);
    const double* h = high.data();
    const double* l = low.data();
    double* o = out.data();
    const std::size_t w = static_cast<std::size_t>(p);
    window_extremes(h, l, n, w, [&](std::size_t today, double highest, double lowest, bool clean) {
        if (!clean) {
            const std::size_t trailing = today + 1 - w;
            if (std::isnan(h[trailing])) highest = h[trailing];
            if (std::isnan(l[trailing])) lowest = l[trailing];
        }
        o[today] = (highest + lowest) / 2.0;
    });
    return out;
}

namespace {

enum class RegOut { Value, Intercept, Slope, Angle, Forecast };

// Least squares over each window, the window's sums recomputed every time
// with x counted backwards from today (as TA-Lib does).
TaResult<Series> regression(Input real, std::int64_t p, RegOut what) {
    auto frame = prologue(linearreg_lookback(p), {{"real", real}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    Series out = make_output(n, lb);
    const double* x = real.data();
    const double period = static_cast<double>(p);
    const double sum_x = static_cast<double>(p) * static_cast<double>(p - 1) * 0.5;
    const double sum_x_sqr = static_cast<double>(p) * static_cast<double>(p - 1) * static_cast<double>(2 * p - 1) / 6.0;
    const double divisor = sum_x * sum_x - period * sum_x_sqr;
    const double deg = 180.0 / 3.14159265358979323846;
    const std::size_t w = static_cast<std::size_t>(p);
    // The first window is summed in full; later ones slide both sums: every
    // kept value gains one unit of weight and the leaving one goes at full weight.
    double sum_xy = 0.0, sum_y = 0.0;
    for (std::size_t i = w; i-- != 0;) {
        const double v = x[lb - i];
        sum_y += v;
        sum_xy += static_cast<double>(i) * v;
    }
    for (std::size_t today = lb; today < n; ++today) {
        if (today > lb) {
            const double leaving = x[today - w];
            sum_xy = sum_xy + sum_y - period * leaving;
            sum_y = sum_y - leaving + x[today];
        }
        const double m = (period * sum_xy - sum_x * sum_y) / divisor;
        double r;
        switch (what) {
            case RegOut::Slope: r = m; break;
            case RegOut::Angle: r = std::atan(m) * deg; break;
            default: {
                const double b = (sum_y - m * sum_x) / period;
                r = what == RegOut::Intercept ? b
                    : what == RegOut::Value   ? std::fma(m, static_cast<double>(p - 1), b)
                                              : std::fma(m, period, b);
            }
        }
        out[today] = r;
    }
    return out;
}

}  // namespace

TaResult<Series> linearreg(Input real, std::int64_t p) { return regression(real, p, RegOut::Value); }
TaResult<Series> linearreg_intercept(Input real, std::int64_t p) { return regression(real, p, RegOut::Intercept); }
TaResult<Series> linearreg_slope(Input real, std::int64_t p) { return regression(real, p, RegOut::Slope); }
TaResult<Series> linearreg_angle(Input real, std::int64_t p) { return regression(real, p, RegOut::Angle); }
TaResult<Series> tsf(Input real, std::int64_t p) { return regression(real, p, RegOut::Forecast); }

TaResult<Series> correl(Input real0, Input real1, std::int64_t p) {
    auto frame = prologue(correl_lookback(p), {{"real0", real0}, {"real1", real1}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    Series out = make_output(n, lb);
    const double* xs = real0.data();
    const double* ys = real1.data();
    const double period = static_cast<double>(p);
    double sx = 0.0, sy = 0.0, sxy = 0.0, sx2 = 0.0, sy2 = 0.0;
    auto add = [&](std::size_t i) {
        const double x = xs[i], y = ys[i];
        sx += x;
        sx2 += x * x;
        sxy += x * y;
        sy += y;
        sy2 += y * y;
    };
    auto emit = [&]() {
        const double den = (sx2 - ((sx * sx) / period)) * (sy2 - ((sy * sy) / period));
        return !is_zero_or_neg(den) ? (sxy - ((sx * sy) / period)) / std::sqrt(den) : 0.0;
    };
    auto slide = [&](std::size_t today) {
        const std::size_t trailing = today - lb - 1;
        const double tx = xs[trailing], ty = ys[trailing];
        sx -= tx;
        sx2 -= tx * tx;
        sxy -= tx * ty;
        sy -= ty;
        sy2 -= ty * ty;
        add(today);
    };
    std::size_t today = 0;
    for (; today <= lb; ++today) add(today);
    out[lb] = emit();
#if defined(__SSE2__)
    // The sums run row by row; the divisions and square roots of two rows go
    // through one packed instruction each, the divider being the bottleneck.
    // Lane by lane the operations are emit()'s.
    const __m128d vp = _mm_set1_pd(period), tiny = _mm_set1_pd(0.00000001);
    for (; today + 1 < n; today += 2) {
        slide(today);
        const __m128d lo_x = _mm_set_sd(sx), lo_y = _mm_set_sd(sy), lo_xy = _mm_set_sd(sxy),
                      lo_x2 = _mm_set_sd(sx2), lo_y2 = _mm_set_sd(sy2);
        slide(today + 1);
        const __m128d vx = _mm_unpacklo_pd(lo_x, _mm_set_sd(sx));
        const __m128d vy = _mm_unpacklo_pd(lo_y, _mm_set_sd(sy));
        const __m128d vxy = _mm_unpacklo_pd(lo_xy, _mm_set_sd(sxy));
        const __m128d vx2 = _mm_unpacklo_pd(lo_x2, _mm_set_sd(sx2));
        const __m128d vy2 = _mm_unpacklo_pd(lo_y2, _mm_set_sd(sy2));
        const __m128d den = _mm_mul_pd(_mm_sub_pd(vx2, _mm_div_pd(_mm_mul_pd(vx, vx), vp)),
                                       _mm_sub_pd(vy2, _mm_div_pd(_mm_mul_pd(vy, vy), vp)));
        const __m128d num = _mm_sub_pd(vxy, _mm_div_pd(_mm_mul_pd(vx, vy), vp));
        const __m128d r = _mm_div_pd(num, _mm_sqrt_pd(den));
        // is_zero_or_neg(den) is den < 1e-8; "not less than" keeps NaN.
        _mm_storeu_pd(out.data() + today, _mm_and_pd(_mm_cmpnlt_pd(den, tiny), r));
    }
#endif
    for (; today < n; ++today) {
        slide(today);
        out[today] = emit();
    }
    return out;
}

}  // namespace vorel::ta
