// Window extremes, linear regression and correlation.
#include <cmath>
#include <vector>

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

// Index queue of a sliding window's extreme (max when Greater, else min).
// NaN values never enter: they lose every comparison, as in a rescan seeded
// by the window's oldest value. A NaN oldest value is handled by the caller.
template <bool Greater>
class WindowExtreme {
public:
    explicit WindowExtreme(std::size_t window) : ring_(window + 1) {}
    void push(const double* x, std::size_t i) {
        const double v = x[i];
        if (std::isnan(v)) return;
        while (size_ > 0) {
            const double back = x[ring_[(head_ + size_ - 1) % ring_.size()]];
            if (Greater ? back <= v : back >= v)
                --size_;
            else
                break;
        }
        ring_[(head_ + size_) % ring_.size()] = i;
        ++size_;
    }
    void drop_before(std::size_t first) {
        while (size_ > 0 && ring_[head_] < first) {
            head_ = (head_ + 1) % ring_.size();
            --size_;
        }
    }
    double value(const double* x) const { return x[ring_[head_]]; }

private:
    std::vector<std::size_t> ring_;
    std::size_t head_ = 0, size_ = 0;
};

}  // namespace

// Same values as rescanning each window from its oldest value: that value
// seeds both extremes, so a NaN there gives NaN while later NaN values are
// ignored.
TaResult<Series> midpoint(Input real, std::int64_t p) {
    auto lb = midpoint_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    auto nr = check_inputs({{"real", real}}, *lb);
    if (!nr) return std::unexpected(nr.error());
    const std::size_t n = *nr;
    Series out = make_output(n, *lb);
    const double* x = real.data();
    WindowExtreme<true> hi(static_cast<std::size_t>(p));
    WindowExtreme<false> lo(static_cast<std::size_t>(p));
    for (std::size_t i = 0; i < *lb; ++i) {
        hi.push(x, i);
        lo.push(x, i);
    }
    for (std::size_t today = *lb, trailing = 0; today < n; ++today, ++trailing) {
        hi.push(x, today);
        lo.push(x, today);
        hi.drop_before(trailing);
        lo.drop_before(trailing);
        out[today] = std::isnan(x[trailing]) ? x[trailing] : (hi.value(x) + lo.value(x)) / 2.0;
    }
    return out;
}

TaResult<Series> midprice(Input high, Input low, std::int64_t p) {
    auto lb = midprice_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    auto nr = check_inputs({{"high", high}, {"low", low}}, *lb);
    if (!nr) return std::unexpected(nr.error());
    const std::size_t n = *nr;
    Series out = make_output(n, *lb);
    const double* h = high.data();
    const double* l = low.data();
    WindowExtreme<true> hi(static_cast<std::size_t>(p));
    WindowExtreme<false> lo(static_cast<std::size_t>(p));
    for (std::size_t i = 0; i < *lb; ++i) {
        hi.push(h, i);
        lo.push(l, i);
    }
    for (std::size_t today = *lb, trailing = 0; today < n; ++today, ++trailing) {
        hi.push(h, today);
        lo.push(l, today);
        hi.drop_before(trailing);
        lo.drop_before(trailing);
        const double highest = std::isnan(h[trailing]) ? h[trailing] : hi.value(h);
        const double lowest = std::isnan(l[trailing]) ? l[trailing] : lo.value(l);
        out[today] = (highest + lowest) / 2.0;
    }
    return out;
}

namespace {

enum class RegOut { Value, Intercept, Slope, Angle, Forecast };

// Least squares over each window, the window's sums recomputed every time
// with x counted backwards from today (as TA-Lib does).
TaResult<Series> regression(Input real, std::int64_t p, RegOut what) {
    auto lb = linearreg_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    auto nr = check_inputs({{"real", real}}, *lb);
    if (!nr) return std::unexpected(nr.error());
    const std::size_t n = *nr;
    Series out = make_output(n, *lb);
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
        const double v = x[*lb - i];
        sum_y += v;
        sum_xy += static_cast<double>(i) * v;
    }
    for (std::size_t today = *lb; today < n; ++today) {
        if (today > *lb) {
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
    auto lb = correl_lookback(p);
    if (!lb) return std::unexpected(lb.error());
    auto nr = check_inputs({{"real0", real0}, {"real1", real1}}, *lb);
    if (!nr) return std::unexpected(nr.error());
    const std::size_t n = *nr;
    Series out = make_output(n, *lb);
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
    std::size_t today = 0;
    for (; today <= *lb; ++today) add(today);
    out[*lb] = emit();
    for (std::size_t trailing = 0; today < n; ++today, ++trailing) {
        const double tx = xs[trailing], ty = ys[trailing];
        sx -= tx;
        sx2 -= tx * tx;
        sxy -= tx * ty;
        sy -= ty;
        sy2 -= ty * ty;
        add(today);
        out[today] = emit();
    }
    return out;
}

}  // namespace vorel::ta
