// TA-Lib-compatible technical indicators, computed with TA-Lib's published
// algorithms (unstable period 0, default compatibility) so that results,
// including how NaN travels through running sums, match it.
//
// Every function takes its input series as contiguous spans and returns its
// output series at the input length, with NaN in the first `lookback`
// positions. Errors are values: invalid parameters are checked first, then
// missing inputs, unequal lengths, and finally too little data (an input not
// longer than the lookback, an empty input included).
//
// An input span with a null data pointer is "missing" when another input of
// the same call holds data; when every input is empty the call is simply too
// short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorel::ta {

namespace detail {
// Raw storage for output buffers (operator new; huge pages when long).
void* allocate_output_bytes(std::size_t bytes);
}  // namespace detail

// Allocates without initialising the elements: every output row is written
// by its indicator, so zero-filling first would only cost a second pass over
// memory. Long buffers are backed by transparent huge pages.
template <class T>
struct OutputAllocator {
    using value_type = T;
    OutputAllocator() noexcept = default;
    template <class U>
    OutputAllocator(const OutputAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(detail::allocate_output_bytes(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { ::operator delete(p, n * sizeof(T)); }
    // Value-initialisation (resize, the size constructor) is left undone.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const OutputAllocator<U>&) const noexcept { return true; }
};

// An indicator's output: a vector whose new elements start uninitialised.
using Series = std::vector<double, OutputAllocator<double>>;
using Input = std::span<const double>;

enum class TaErrorKind {
    InsufficientData,  // the series is shorter than the indicator needs
    InvalidParameter,
    MissingInput,
    LengthMismatch,
};

class TaError {
public:
    static TaError insufficient_data(std::size_t need, std::size_t got);
    static TaError invalid_parameter(std::string_view name, std::string_view value,
                                     std::string_view reason);
    static TaError missing_input(std::string_view name);
    static TaError length_mismatch(std::size_t expected, std::size_t got);

    TaErrorKind kind() const { return kind_; }
    // The display text, e.g. "input data too short: need at least 15 elements, got 10".
    const std::string& message() const { return message_; }
    bool is_insufficient_data() const { return kind_ == TaErrorKind::InsufficientData; }

private:
    TaError(TaErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    TaErrorKind kind_;
    std::string message_;
};

template <class T>
using TaResult = std::expected<T, TaError>;

// Moving-average type codes, as TA-Lib numbers them.
enum class MaType : int { Sma = 0, Ema = 1, Wma = 2, Dema = 3, Tema = 4, Trima = 5, Kama = 6, Mama = 7, T3 = 8 };

struct MamaOutput { Series mama, fama; };
struct MacdOutput { Series macd, signal, hist; };
struct BbandsOutput { Series upper, middle, lower; };
struct AroonOutput { Series up, down; };
struct StochOutput { Series slowk, slowd; };

struct SarExtParams {
    double startvalue = 0.0;
    double offsetonreverse = 0.0;
    double accelerationinitlong = 0.02;
    double accelerationlong = 0.02;
    double accelerationmaxlong = 0.2;
    double accelerationinitshort = 0.02;
    double accelerationshort = 0.02;
    double accelerationmaxshort = 0.2;
};

// ---- Moving averages ------------------------------------------------------
// SMA, EMA, WMA and TRIMA also accept period 1 and then return the input unchanged.
TaResult<Series> sma(Input real, std::int64_t timeperiod = 30);
TaResult<Series> ema(Input real, std::int64_t timeperiod = 30);
// EMA with an explicit smoothing factor k (0 < k <= 1), seeded like EMA by the
// simple average of the first `timeperiod` values.
TaResult<Series> ema(Input real, std::int64_t timeperiod, double k);
TaResult<Series> wma(Input real, std::int64_t timeperiod = 30);
TaResult<Series> dema(Input real, std::int64_t timeperiod = 30);
TaResult<Series> tema(Input real, std::int64_t timeperiod = 30);
TaResult<Series> trima(Input real, std::int64_t timeperiod = 30);
TaResult<Series> kama(Input real, std::int64_t timeperiod = 30);
TaResult<MamaOutput> mama(Input real, double fastlimit = 0.5, double slowlimit = 0.05);
TaResult<Series> t3(Input real, std::int64_t timeperiod = 5, double vfactor = 0.7);
// Dispatcher by type code 0..8 (MAMA with limits 0.5/0.05, T3 with vfactor 0.7).
// Period 1 returns the input for every type, as TA-Lib's MA does.
TaResult<Series> ma(Input real, std::int64_t timeperiod = 30, int matype = 0);

TaResult<BbandsOutput> bbands(Input real, std::int64_t timeperiod = 5, double nbdevup = 2.0,
                              double nbdevdn = 2.0, int matype = 0);

// ---- Momentum ---------------------------------------------------------------
TaResult<Series> rsi(Input real, std::int64_t timeperiod = 14);
TaResult<Series> cmo(Input real, std::int64_t timeperiod = 14);
TaResult<Series> trix(Input real, std::int64_t timeperiod = 30);
TaResult<Series> mom(Input real, std::int64_t timeperiod = 10);
TaResult<Series> roc(Input real, std::int64_t timeperiod = 10);
TaResult<Series> rocp(Input real, std::int64_t timeperiod = 10);
TaResult<Series> rocr(Input real, std::int64_t timeperiod = 10);
TaResult<Series> apo(Input real, std::int64_t fastperiod = 12, std::int64_t slowperiod = 26, int matype = 0);
TaResult<Series> ppo(Input real, std::int64_t fastperiod = 12, std::int64_t slowperiod = 26, int matype = 0);
TaResult<MacdOutput> macd(Input real, std::int64_t fastperiod = 12, std::int64_t slowperiod = 26,
                          std::int64_t signalperiod = 9);

// ---- Statistics and ranges ------------------------------------------------------
TaResult<Series> midpoint(Input real, std::int64_t timeperiod = 14);
TaResult<Series> midprice(Input high, Input low, std::int64_t timeperiod = 14);
TaResult<Series> linearreg(Input real, std::int64_t timeperiod = 14);
TaResult<Series> linearreg_intercept(Input real, std::int64_t timeperiod = 14);
TaResult<Series> linearreg_slope(Input real, std::int64_t timeperiod = 14);
TaResult<Series> linearreg_angle(Input real, std::int64_t timeperiod = 14);  // degrees
TaResult<Series> tsf(Input real, std::int64_t timeperiod = 14);
TaResult<Series> correl(Input real0, Input real1, std::int64_t timeperiod = 30);

// ---- Directional movement and volatility -----------------------------------------
TaResult<Series> minus_dm(Input high, Input low, std::int64_t timeperiod = 14);
TaResult<Series> plus_dm(Input high, Input low, std::int64_t timeperiod = 14);
TaResult<Series> minus_di(Input high, Input low, Input close, std::int64_t timeperiod = 14);
TaResult<Series> plus_di(Input high, Input low, Input close, std::int64_t timeperiod = 14);
TaResult<Series> dx(Input high, Input low, Input close, std::int64_t timeperiod = 14);
TaResult<Series> adx(Input high, Input low, Input close, std::int64_t timeperiod = 14);
TaResult<Series> atr(Input high, Input low, Input close, std::int64_t timeperiod = 14);
TaResult<Series> trange(Input high, Input low, Input close);
TaResult<Series> cci(Input high, Input low, Input close, std::int64_t timeperiod = 14);
TaResult<AroonOutput> aroon(Input high, Input low, std::int64_t timeperiod = 14);
TaResult<Series> aroonosc(Input high, Input low, std::int64_t timeperiod = 14);
TaResult<Series> sar(Input high, Input low, double acceleration = 0.02, double maximum = 0.2);
// Short positions are reported as negative values, as in TA-Lib.
TaResult<Series> sarext(Input high, Input low, const SarExtParams& params = {});
TaResult<StochOutput> stoch(Input high, Input low, Input close, std::int64_t fastk_period = 5,
                            std::int64_t slowk_period = 3, int slowk_matype = 0,
                            std::int64_t slowd_period = 3, int slowd_matype = 0);

// ---- Volume and price ------------------------------------------------------
TaResult<Series> mfi(Input high, Input low, Input close, Input volume, std::int64_t timeperiod = 14);
TaResult<Series> ad(Input high, Input low, Input close, Input volume);
TaResult<Series> adosc(Input high, Input low, Input close, Input volume, std::int64_t fastperiod = 3,
                       std::int64_t slowperiod = 10);
TaResult<Series> obv(Input real, Input volume);
TaResult<Series> bop(Input open, Input high, Input low, Input close);

// ---- Lookbacks: positions before the first defined output (NaN in the result).
TaResult<std::size_t> sma_lookback(std::int64_t timeperiod = 30);
TaResult<std::size_t> ema_lookback(std::int64_t timeperiod = 30);
TaResult<std::size_t> wma_lookback(std::int64_t timeperiod = 30);
TaResult<std::size_t> dema_lookback(std::int64_t timeperiod = 30);
TaResult<std::size_t> tema_lookback(std::int64_t timeperiod = 30);
TaResult<std::size_t> trima_lookback(std::int64_t timeperiod = 30);
TaResult<std::size_t> kama_lookback(std::int64_t timeperiod = 30);
TaResult<std::size_t> mama_lookback(double fastlimit = 0.5, double slowlimit = 0.05);
TaResult<std::size_t> t3_lookback(std::int64_t timeperiod = 5, double vfactor = 0.7);
TaResult<std::size_t> ma_lookback(std::int64_t timeperiod = 30, int matype = 0);
TaResult<std::size_t> bbands_lookback(std::int64_t timeperiod = 5, double nbdevup = 2.0,
                                      double nbdevdn = 2.0, int matype = 0);
TaResult<std::size_t> rsi_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> cmo_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> trix_lookback(std::int64_t timeperiod = 30);
TaResult<std::size_t> mom_lookback(std::int64_t timeperiod = 10);
TaResult<std::size_t> roc_lookback(std::int64_t timeperiod = 10);
TaResult<std::size_t> rocp_lookback(std::int64_t timeperiod = 10);
TaResult<std::size_t> rocr_lookback(std::int64_t timeperiod = 10);
TaResult<std::size_t> apo_lookback(std::int64_t fastperiod = 12, std::int64_t slowperiod = 26, int matype = 0);
TaResult<std::size_t> ppo_lookback(std::int64_t fastperiod = 12, std::int64_t slowperiod = 26, int matype = 0);
TaResult<std::size_t> macd_lookback(std::int64_t fastperiod = 12, std::int64_t slowperiod = 26,
                                    std::int64_t signalperiod = 9);
TaResult<std::size_t> midpoint_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> midprice_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> linearreg_lookback(std::int64_t timeperiod = 14);  // all LINEARREG_* and TSF
TaResult<std::size_t> correl_lookback(std::int64_t timeperiod = 30);
TaResult<std::size_t> minus_dm_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> plus_dm_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> minus_di_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> plus_di_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> dx_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> adx_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> atr_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> trange_lookback();
TaResult<std::size_t> cci_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> aroon_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> aroonosc_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> sar_lookback(double acceleration = 0.02, double maximum = 0.2);
TaResult<std::size_t> sarext_lookback(const SarExtParams& params = {});
TaResult<std::size_t> stoch_lookback(std::int64_t fastk_period = 5, std::int64_t slowk_period = 3,
                                     int slowk_matype = 0, std::int64_t slowd_period = 3,
                                     int slowd_matype = 0);
TaResult<std::size_t> mfi_lookback(std::int64_t timeperiod = 14);
TaResult<std::size_t> ad_lookback();
TaResult<std::size_t> adosc_lookback(std::int64_t fastperiod = 3, std::int64_t slowperiod = 10);
TaResult<std::size_t> obv_lookback();
TaResult<std::size_t> bop_lookback();

}  // namespace vorel::ta
