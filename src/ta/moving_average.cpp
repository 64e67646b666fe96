// The moving averages: argument checks and lookbacks around the kernels of ma_kernels.cpp.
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

using namespace detail;

namespace {

// Period 1 leaves the series as it is (the first four averages only).
TaResult<Series> identity(Input real) {
    auto n = check_inputs({{"real", real}}, 0);
    if (!n) return std::unexpected(n.error());
    Series out = make_buffer(real.size());
    std::copy(real.begin(), real.end(), out.begin());
    return out;
}

}  // namespace

// The lookback is p - 1, the row where a window of p values first completes. For example, p = 5
// gives 4, and p = 1 gives 0, which suits the identity copy.
TaResult<std::size_t> sma_lookback(std::int64_t p) {
    VOREL_TA_TRY(check_period("timeperiod", p, 1));
    return static_cast<std::size_t>(p - 1);
}
// EMA, WMA and TRIMA share SMA's period check and its p - 1 lookback.
TaResult<std::size_t> ema_lookback(std::int64_t p) { return sma_lookback(p); }
TaResult<std::size_t> wma_lookback(std::int64_t p) { return sma_lookback(p); }
TaResult<std::size_t> trima_lookback(std::int64_t p) { return sma_lookback(p); }
// DEMA needs a period of at least 2, and its lookback is twice SMA's. For example, p = 10 gives
// 18.
TaResult<std::size_t> dema_lookback(std::int64_t p) {
    VOREL_TA_TRY(check_period("timeperiod", p, 2));
    return static_cast<std::size_t>(2 * (p - 1));
}
// TEMA's lookback is three times p - 1, so p = 10 gives 27.
TaResult<std::size_t> tema_lookback(std::int64_t p) {
    VOREL_TA_TRY(check_period("timeperiod", p, 2));
    return static_cast<std::size_t>(3 * (p - 1));
}
// KAMA's lookback is p itself, one row more than SMA's. For example, p = 10 gives 10.
TaResult<std::size_t> kama_lookback(std::int64_t p) {
    VOREL_TA_TRY(check_period("timeperiod", p, 2));
    return static_cast<std::size_t>(p);
}
// The two limits are only checked against 0.01 and 0.99. The lookback is the constant
// kMamaLookback, whatever the limits are.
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
// The period and matype are checked here first. Only then is the lookback taken from
// ma_kernel_lookback, which depends on the chosen type.
TaResult<std::size_t> ma_lookback(std::int64_t p, int matype) {
    VOREL_TA_TRY(check_period("timeperiod", p, 1));
    VOREL_TA_TRY(check_matype("matype", matype));
    return ma_kernel_lookback(static_cast<int>(p), static_cast<MaType>(matype));
}

// Each average follows the same order. The lookback call checks p before anything else, so a bad
// period is reported before the inputs are looked at. Period 1 then goes to the copy. Everything
// else goes to run_single, which gets the lookback and a lambda that runs the kernel over x's n
// values into out.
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

// k must lie in (0, 1]. Written as a negation, the test also rejects NaN, because every comparison
// with NaN is false. Period 1 still returns the copy and ignores k.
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

// DEMA, TEMA, KAMA and T3 have no period-1 branch, since their checks require p >= 2.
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

// MA allows p = 1 but has no copy branch. Every period, 1 included, goes to ma_kernel with the
// given type.
TaResult<Series> ma(Input real, std::int64_t p, int matype) {
    auto lb = ma_lookback(p, matype);
    if (!lb) return std::unexpected(lb.error());
    return run_single(real, *lb, [&](const double* x, std::size_t n, double* out) {
        ma_kernel(x, n, static_cast<int>(p), static_cast<MaType>(matype), out);
    });
}

// prologue joins the lookback check and the input check into one frame carrying lb and n. The
// kernel reads the input from row 0 but writes both outputs from row lb onward.
TaResult<MamaOutput> mama(Input real, double fast, double slow) {
    auto frame = prologue(mama_lookback(fast, slow), {{"real", real}});
    if (!frame) return std::unexpected(frame.error());
    const std::size_t lb = frame->lb, n = frame->n;
    MamaOutput out{make_output(n, lb), make_output(n, lb)};
    mama_kernel(real.data(), n, fast, slow, out.mama.data() + lb, out.fama.data() + lb);
    return out;
}

}  // namespace vorel::ta
