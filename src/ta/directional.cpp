// Directional movement (+DM, -DM, +DI, -DI, DX, ADX), true range and ATR, CCI and AROON. Each
// keeps TA-Lib's update order so Wilder sums round the same way.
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

// True range of today's bar against yesterday's close; a NaN candidate never wins.
inline double true_range(double high, double low, double prev_close) {
    double tr = high - low;
    double d = std::fabs(high - prev_close);
    if (d > tr) tr = d;
    d = std::fabs(low - prev_close);
    if (d > tr) tr = d;
    return tr;
}

inline bool plus_move(double dp, double dm) { return dp > 0 && dp > dm; }
inline bool minus_move(double dp, double dm) { return dm > 0 && dp < dm; }

// Whether bar t moved in the wanted direction (+DM when `plus`), and by how much into v.
inline bool directional_move(const double* h, const double* l, std::size_t t, bool plus, double& v) {
    const double dp = h[t] - h[t - 1], dm = l[t - 1] - l[t];
    if (plus ? plus_move(dp, dm) : minus_move(dp, dm)) {
        v = plus ? dp : dm;
        return true;
    }
    return false;
}

// v when `keep`, else +0.0, computed on the bits: which way a bar moves is
// close to a coin toss, and a branch on it would often be mispredicted.
// Callers add the result to sums that are never -0.0, where adding +0.0
// changes nothing.
inline double keep_if(bool keep, double v) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & (std::uint64_t{0} - std::uint64_t{keep}));
}
// The same tests without short-circuit jumps.
inline bool plus_move_nb(double dp, double dm) { return (dp > 0) & (dp > dm); }
inline bool minus_move_nb(double dp, double dm) { return (dm > 0) & (dp < dm); }

}  // namespace

// ---- Directional movement ----

TaResult<std::size_t> minus_dm_lookback(std::int64_t p) {
    VOREL_TA_TRY(check_period("timeperiod", p, 1));
    return static_cast<std::size_t>(p > 1 ? p - 1 : 1);
}
TaResult<std::size_t> plus_dm_lookback(std::int64_t p) { return minus_dm_lookback(p); }
TaResult<std::size_t> minus_di_lookback(std::int64_t p) {
    VOREL_TA_TRY(check_period("timeperiod", p, 1));
    return static_cast<std::size_t>(p);
}
TaResult<std::size_t> plus_di_lookback(std::int64_t p) { return minus_di_lookback(p); }
TaResult<std::size_t> dx_lookback(std::int64_t p) { return period_lookback(p, 2, 0); }
TaResult<std::size_t> adx_lookback(std::int64_t p) {
    VOREL_TA_TRY(check_period("timeperiod", p, 2));
    return static_cast<std::size_t>(2 * p - 1);
}
TaResult<std::size_t> atr_lookback(std::int64_t p) { return minus_di_lookback(p); }
TaResult<std::size_t> trange_lookback() { return std::size_t{1}; }

namespace {

// Wilder-smoothed sums of a directional move and of the true range.
struct WilderSums {
    double dm, tr;
    bool same_bits(const WilderSums& o) const { return detail::same_bits(dm, o.dm) && detail::same_bits(tr, o.tr); }
};

TaResult<Series> directional_movement(Input high, Input low, std::int64_t p, bool plus) {
    auto frame = prologue(minus_dm_lookback(p), {{"high", high}, {"low", low}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    Series out = make_output(n, lb);
    double* o = out.data() + lb;
    const double* h = high.data();
    const double* l = low.data();
    auto move = [&](std::size_t t) {
        const double dp = h[t] - h[t - 1], dm = l[t - 1] - l[t];
        if (plus) return plus_move(dp, dm) ? dp : 0.0;
        return minus_move(dp, dm) ? dm : 0.0;
    };
    auto moved = [&](std::size_t t, double& v) { return directional_move(h, l, t, plus, v); };
    if (p <= 1) {
        for (std::size_t t = 1; t < n; ++t) *o++ = move(t);
        return out;
    }
    const double period = static_cast<double>(p);
    const auto q = static_cast<std::size_t>(p);
    double dm = 0.0, v = 0.0;
    std::size_t t = 1;
    for (; t < q; ++t)
        if (moved(t, v)) dm += v;
    *o = dm;
    double* r = out.data();
    // Wilder's sum forgets its start by (p-1)/p a row: long series run in two halves.
    run_in_two_halves(
        WilderSums{dm, 0.0}, q, n, 64 * q + 64,
        [&](WilderSums& s, std::size_t t, bool emit) {
            const double up = h[t] - h[t - 1], down = l[t - 1] - l[t];
            const double move = plus ? keep_if(plus_move_nb(up, down), up) : keep_if(minus_move_nb(up, down), down);
            s.dm = s.dm - (s.dm / period) + move;
            if (emit) r[t] = s.dm;
        },
        [](std::size_t) { return WilderSums{0.0, 0.0}; });
    return out;
}

TaResult<Series> directional_index(Input high, Input low, Input close, std::int64_t p, bool plus) {
    auto frame = prologue(minus_di_lookback(p), {{"high", high}, {"low", low}, {"close", close}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    Series out = make_output(n, lb);
    double* o = out.data() + lb;
    const double* h = high.data();
    const double* l = low.data();
    const double* c = close.data();
    auto moved = [&](std::size_t t, double& v) { return directional_move(h, l, t, plus, v); };
    double v = 0.0;
    if (p <= 1) {
        // Unsmoothed: a plain ratio, not a percentage.
        for (std::size_t t = 1; t < n; ++t) {
            if (moved(t, v)) {
                const double tr = true_range(h[t], l[t], c[t - 1]);
                *o++ = is_zero(tr) ? 0.0 : v / tr;
            } else {
                *o++ = 0.0;
            }
        }
        return out;
    }
    const double period = static_cast<double>(p);
    const auto q = static_cast<std::size_t>(p);
    double dm = 0.0, tr = 0.0;
    std::size_t t = 1;
    for (; t < q; ++t) {
        if (moved(t, v)) dm += v;
        tr += true_range(h[t], l[t], c[t - 1]);
    }
    double* r = out.data();
    run_in_two_halves(
        WilderSums{dm, tr}, q, n, 64 * q + 64,
        [&](WilderSums& s, std::size_t t, bool emit) {
            const double up = h[t] - h[t - 1], down = l[t - 1] - l[t];
            const double move = plus ? keep_if(plus_move_nb(up, down), up) : keep_if(minus_move_nb(up, down), down);
            s.dm = s.dm - (s.dm / period) + move;
            s.tr = s.tr - (s.tr / period) + true_range(h[t], l[t], c[t - 1]);
            if (emit) r[t] = !is_zero(s.tr) ? 100.0 * (s.dm / s.tr) : 0.0;
        },
        [](std::size_t) { return WilderSums{0.0, 0.0}; });
    return out;
}

// Wilder-smoothed +DM, -DM and true range, shared by DX and ADX.
struct DmState {
    const double *h, *l, *c;
    double period;
    double pdm = 0.0, mdm = 0.0, tr = 0.0;

    void accumulate(std::size_t t) {
        const double dp = h[t] - h[t - 1], dm = l[t - 1] - l[t];
        if (minus_move(dp, dm))
            mdm += dm;
        else if (plus_move(dp, dm))
            pdm += dp;
        tr += true_range(h[t], l[t], c[t - 1]);
    }
    void smooth(std::size_t t) {
        const double dp = h[t] - h[t - 1], dm = l[t - 1] - l[t];
        mdm -= mdm / period;
        pdm -= pdm / period;
        // The two moves exclude each other: at most one sum gains.
        mdm += keep_if(minus_move_nb(dp, dm), dm);
        pdm += keep_if(plus_move_nb(dp, dm), dp);
        tr = tr - (tr / period) + true_range(h[t], l[t], c[t - 1]);
    }
    // The current DX, or false when it is undefined (no range or no movement).
    bool current_dx(double& dx) const {
        if (is_zero(tr)) return false;
        const double minus_di = 100.0 * (mdm / tr);
        const double plus_di = 100.0 * (pdm / tr);
        const double sum = minus_di + plus_di;
        if (is_zero(sum)) return false;
        dx = 100.0 * (std::fabs(minus_di - plus_di) / sum);
        return true;
    }
};

}  // namespace

TaResult<Series> minus_dm(Input high, Input low, std::int64_t p) { return directional_movement(high, low, p, false); }
TaResult<Series> plus_dm(Input high, Input low, std::int64_t p) { return directional_movement(high, low, p, true); }
TaResult<Series> minus_di(Input high, Input low, Input close, std::int64_t p) {
    return directional_index(high, low, close, p, false);
}
TaResult<Series> plus_di(Input high, Input low, Input close, std::int64_t p) {
    return directional_index(high, low, close, p, true);
}

TaResult<Series> dx(Input high, Input low, Input close, std::int64_t p) {
    auto frame = prologue(dx_lookback(p), {{"high", high}, {"low", low}, {"close", close}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    Series out = make_output(n, lb);
    double* o = out.data() + lb;
    DmState s{high.data(), low.data(), close.data(), static_cast<double>(p)};
    std::size_t t = 1;
    for (; t < static_cast<std::size_t>(p); ++t) s.accumulate(t);
    double last = 0.0;  // an undefined DX repeats the previous one
    for (; t < n; ++t) {
        s.smooth(t);
        double v;
        if (s.current_dx(v)) last = v;
        *o++ = last;
    }
    return out;
}

TaResult<Series> adx(Input high, Input low, Input close, std::int64_t p) {
    auto frame = prologue(adx_lookback(p), {{"high", high}, {"low", low}, {"close", close}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    Series out = make_output(n, lb);
    double* o = out.data() + lb;
    const double period = static_cast<double>(p);
    const double decay = static_cast<double>(p - 1);
    DmState s{high.data(), low.data(), close.data(), period};
    std::size_t t = 1;
    for (; t < static_cast<std::size_t>(p); ++t) s.accumulate(t);
    double sum_dx = 0.0, v;
    for (std::int64_t i = 0; i < p; ++i, ++t) {
        s.smooth(t);
        if (s.current_dx(v)) sum_dx += v;
    }
    double adx_value = sum_dx / period;
    *o++ = adx_value;
    for (; t < n; ++t) {
        s.smooth(t);
        if (s.current_dx(v)) adx_value = ((adx_value * decay) + v) / period;
        *o++ = adx_value;
    }
    return out;
}

TaResult<Series> trange(Input high, Input low, Input close) {
    auto nr = check_inputs({{"high", high}, {"low", low}, {"close", close}}, 1);
    if (!nr) return std::unexpected(nr.error());
    const std::size_t n = *nr;
    Series out = make_output(n, 1);
    const double* h = high.data();
    const double* l = low.data();
    const double* c = close.data();
    for (std::size_t t = 1; t < n; ++t) out[t] = true_range(h[t], l[t], c[t - 1]);
    return out;
}

namespace {

// Wilder's smoothing of the true range as TA-Lib rounds it: the previous
// average times (p-1)/p plus the range times 1 - (p-1)/p, in one fused
// multiply-add. Only that FMA sits on the loop-carried path.
__attribute__((always_inline)) inline void atr_smooth_body(const double* h, const double* l, const double* c,
                                                          std::size_t t, std::size_t n, double period,
                                                          double value, double* o) {
    const double keep = (period - 1.0) / period, take = 1.0 - keep;
    for (; t < n; ++t) {
        prefetch_ahead(t, h, l, c);
        value = std::fma(value, keep, true_range(h[t], l[t], c[t - 1]) * take);
        *o++ = value;
    }
}

void atr_smooth(const double* h, const double* l, const double* c, std::size_t t, std::size_t n, double period,
                double value, double* o) {
    with_fma([&]() __attribute__((always_inline)) { atr_smooth_body(h, l, c, t, n, period, value, o); });
}

}  // namespace

TaResult<Series> atr(Input high, Input low, Input close, std::int64_t p) {
    auto lb = atr_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    if (p == 1) return trange(high, low, close);
    auto nr = check_inputs({{"high", high}, {"low", low}, {"close", close}}, *lb);
    if (!nr) return std::unexpected(nr.error());
    const std::size_t n = *nr;
    Series out = make_output(n, *lb);
    double* o = out.data() + *lb;
    const double* h = high.data();
    const double* l = low.data();
    const double* c = close.data();
    const double period = static_cast<double>(p);
    double total = 0.0;
    std::size_t t = 1;
    for (; t <= static_cast<std::size_t>(p); ++t) total += true_range(h[t], l[t], c[t - 1]);
    const double value = total / period;
    *o++ = value;
    atr_smooth(h, l, c, t, n, period, value, o);
    return out;
}

// ---- CCI ----

TaResult<std::size_t> cci_lookback(std::int64_t p) { return period_lookback(p, 2, -1); }

TaResult<Series> cci(Input high, Input low, Input close, std::int64_t p) {
    auto frame = prologue(cci_lookback(p), {{"high", high}, {"low", low}, {"close", close}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    const std::size_t w = static_cast<std::size_t>(p);
    const double period = static_cast<double>(p);
    Series out = make_output(n, lb);
    double* o = out.data() + lb;
    const double* h = high.data();
    const double* l = low.data();
    const double* c = close.data();
    // Typical prices in a ring; sums run over the ring's slots in slot order.
    std::vector<double> ring(w);
    std::size_t slot = 0, i = 0;
    for (; i + 1 < w; ++i) {
        ring[slot] = (h[i] + l[i] + c[i]) / 3;
        if (++slot == w) slot = 0;
    }
    for (; i < n; ++i) {
        const double last = (h[i] + l[i] + c[i]) / 3;
        ring[slot] = last;
        double avg = 0.0;
        for (std::size_t j = 0; j < w; ++j) avg += ring[j];
        avg /= period;
        double dev = 0.0;
        for (std::size_t j = 0; j < w; ++j) dev += std::fabs(ring[j] - avg);
        const double diff = last - avg;
        *o++ = (diff != 0.0 && dev != 0.0) ? diff / (0.015 * (dev / period)) : 0.0;
        if (++slot == w) slot = 0;
    }
    return out;
}

// ---- AROON ----

namespace {

// Tracks the index of the window's highest high and lowest low, rescanning
// only when the extreme leaves the window; ties favour the latest bar.
struct AroonTracker {
    const double *h, *l;
    std::ptrdiff_t lowest_idx = -1, highest_idx = -1;
    double lowest = 0.0, highest = 0.0;

    void update(std::ptrdiff_t today, std::ptrdiff_t trailing) {
        double v = l[today];
        if (lowest_idx < trailing) {
            lowest_idx = trailing;
            lowest = l[lowest_idx];
            for (std::ptrdiff_t i = lowest_idx + 1; i <= today; ++i) {
                v = l[i];
                if (v <= lowest) {
                    lowest_idx = i;
                    lowest = v;
                }
            }
        } else if (v <= lowest) {
            lowest_idx = today;
            lowest = v;
        }
        v = h[today];
        if (highest_idx < trailing) {
            highest_idx = trailing;
            highest = h[highest_idx];
            for (std::ptrdiff_t i = highest_idx + 1; i <= today; ++i) {
                v = h[i];
                if (v >= highest) {
                    highest_idx = i;
                    highest = v;
                }
            }
        } else if (v >= highest) {
            highest_idx = today;
            highest = v;
        }
    }
};

// The latest greatest high and latest lowest low of a stretch, with their
// rows. `join_later` joins an earlier stretch with the later one that follows
// it; ties go to the later. Which side wins is a coin toss on market data, so
// the selection is done on masks, without branches: the low is kept negated,
// which turns its test into the high's (negation is exact and keeps ties).
#if defined(__SSE2__)
struct AroonExtremes {
    __m128d v;  // high, -low
    __m128i i;  // their rows
};
inline AroonExtremes aroon_at(const double* h, const double* l, std::size_t t) {
    const auto r = static_cast<long long>(t);
    return {_mm_set_pd(-l[t], h[t]), _mm_set_epi64x(r, r)};
}
inline AroonExtremes join_later(const AroonExtremes& e, const AroonExtremes& l) {
    const __m128d later = _mm_cmpge_pd(l.v, e.v);
    const __m128i later_i = _mm_castpd_si128(later);
    return {_mm_or_pd(_mm_and_pd(later, l.v), _mm_andnot_pd(later, e.v)),
            _mm_or_si128(_mm_and_si128(later_i, l.i), _mm_andnot_si128(later_i, e.i))};
}
inline double high_of(const AroonExtremes& x) { return _mm_cvtsd_f64(x.v); }
inline double low_of(const AroonExtremes& x) { return -_mm_cvtsd_f64(_mm_unpackhi_pd(x.v, x.v)); }
inline std::ptrdiff_t high_idx_of(const AroonExtremes& x) { return _mm_cvtsi128_si64(x.i); }
inline std::ptrdiff_t low_idx_of(const AroonExtremes& x) { return _mm_cvtsi128_si64(_mm_unpackhi_epi64(x.i, x.i)); }
#else
struct AroonExtremes {
    double high, low;
    std::ptrdiff_t high_idx, low_idx;
};
inline AroonExtremes aroon_at(const double* h, const double* l, std::size_t t) {
    const auto r = static_cast<std::ptrdiff_t>(t);
    return {h[t], l[t], r, r};
}
inline AroonExtremes join_later(const AroonExtremes& e, const AroonExtremes& l) {
    const bool hi = l.high >= e.high, lo = l.low <= e.low;
    return {hi ? l.high : e.high, lo ? l.low : e.low, hi ? l.high_idx : e.high_idx, lo ? l.low_idx : e.low_idx};
}
inline double high_of(const AroonExtremes& x) { return x.high; }
inline double low_of(const AroonExtremes& x) { return x.low; }
inline std::ptrdiff_t high_idx_of(const AroonExtremes& x) { return x.high_idx; }
inline std::ptrdiff_t low_idx_of(const AroonExtremes& x) { return x.low_idx; }
#endif

inline bool any_nan(const double* x, std::size_t from, std::size_t to) {
    bool nan = false;
    for (std::size_t i = from; i < to; ++i) nan |= std::isnan(x[i]);
    return nan;
}

// Calls emit(today, row of the highest high, row of the lowest low) for each
// window [today - p, today], today >= p, with the tracker's results. The
// tracker rescans whenever an extreme leaves the window, which costs a
// mispredicted branch or more on most rows. Where a window holds no NaN its
// results are simply the latest extremes, found here by blocks of the
// window's length (van Herk / Gil-Werman: a window is a suffix of one block
// joined with a prefix of the next), without data-dependent branches. Blocks
// touching NaN run the tracker itself, which starts from the extremes of the
// clean window before (what its own state would be there).
template <class Emit>
void aroon_windows(const double* h, const double* l, std::size_t n, std::size_t p, Emit&& emit) {
    const std::size_t w = p + 1;
    auto at = [&](std::size_t t) { return aroon_at(h, l, t); };
    std::vector<AroonExtremes> suffix(w);  // of the previous block, by offset in it
    AroonTracker tr{h, l};
    bool tracker_live = false;  // tr holds the window ending on the row before
    bool previous_clean = false;
    AroonExtremes last{};       // the window ending on the row before, when tr does not hold it
    for (std::size_t start = 0; start < n; start += w) {
        const std::size_t end = std::min(start + w, n);
        const bool clean = !any_nan(h, start, end) && !any_nan(l, start, end);
        if (clean && (start == 0 || previous_clean)) {
            AroonExtremes prefix = at(start);
            for (std::size_t t = start; t < end; ++t) {
                if (t > start) prefix = join_later(prefix, at(t));
                if (t < p) continue;
                last = t - p == start ? prefix : join_later(suffix[t - p - (start - w)], prefix);
                emit(t, high_idx_of(last), low_idx_of(last));
            }
            tracker_live = false;
        } else {
            for (std::size_t t = std::max(start, p); t < end; ++t) {
                if (!tracker_live && t > p) {
                    tr.highest_idx = high_idx_of(last);
                    tr.highest = high_of(last);
                    tr.lowest_idx = low_idx_of(last);
                    tr.lowest = low_of(last);
                }
                tracker_live = true;
                const auto today = static_cast<std::ptrdiff_t>(t);
                tr.update(today, today - static_cast<std::ptrdiff_t>(p));
                emit(t, tr.highest_idx, tr.lowest_idx);
            }
        }
        if (clean && end - start == w && end < n) {
            AroonExtremes acc = at(end - 1);
            suffix[w - 1] = acc;
            for (std::size_t i = end - 1; i-- > start;) suffix[i - start] = acc = join_later(at(i), acc);
        }
        previous_clean = clean;
    }
}

}  // namespace

TaResult<std::size_t> aroon_lookback(std::int64_t p) { return period_lookback(p, 2, 0); }
TaResult<std::size_t> aroonosc_lookback(std::int64_t p) { return period_lookback(p, 2, 0); }

TaResult<AroonOutput> aroon(Input high, Input low, std::int64_t p) {
    auto frame = prologue(aroon_lookback(p), {{"high", high}, {"low", low}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    AroonOutput out{make_output(n, lb), make_output(n, lb)};
    const double factor = 100.0 / static_cast<double>(p);
    double *up = out.up.data(), *down = out.down.data();
    aroon_windows(high.data(), low.data(), n, static_cast<std::size_t>(p),
                  [&](std::size_t t, std::ptrdiff_t highest_idx, std::ptrdiff_t lowest_idx) {
                      const auto today = static_cast<std::ptrdiff_t>(t);
                      up[t] = factor * static_cast<double>(p - (today - highest_idx));
                      down[t] = factor * static_cast<double>(p - (today - lowest_idx));
                  });
    return out;
}

TaResult<Series> aroonosc(Input high, Input low, std::int64_t p) {
    auto frame = prologue(aroonosc_lookback(p), {{"high", high}, {"low", low}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    Series out = make_output(n, lb);
    const double factor = 100.0 / static_cast<double>(p);
    double* o = out.data();
    aroon_windows(high.data(), low.data(), n, static_cast<std::size_t>(p),
                  [&](std::size_t t, std::ptrdiff_t highest_idx, std::ptrdiff_t lowest_idx) {
                      o[t] = factor * static_cast<double>(highest_idx - lowest_idx);
                  });
    return out;
}

}  // namespace vorel::ta
