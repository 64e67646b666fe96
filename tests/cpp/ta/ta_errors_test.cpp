/*
 * Tests the error results of the ta functions: the kind and exact display text of each failure,
 * and the order of the checks (parameter first, then missing input, length mismatch, too short).
 * They also check that empty input counts as too short and that out-of-range parameters come back
 * as errors. Further tests cover period-one averages returning their input, outputs front-padded
 * with NaN to the input length, and a NaN that stays in a running sum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "ta/ta.h"

namespace {

using namespace vorel::ta;

// Values 1, 2, ..., n, so any window's mean is its middle value: rows 0 to 4 give 3.
std::vector<double> ramp(std::size_t n) {
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), 1.0);
    return v;
}

template <class T>
void expect_error(const TaResult<T>& r, TaErrorKind kind, const std::string& text) {
    // Asserted first so that error() is only read from a failed result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().message(), text);
}

TEST(TaErrors, DisplayTextsOfEachKind) {
    const auto x = ramp(10);
    const auto y = ramp(9);
    // For a period of 14 the message asks for 15 elements, one more than the period.
    expect_error(rsi(x, 14), TaErrorKind::InsufficientData,
                 "input data too short: need at least 15 elements, got 10");
    expect_error(rsi(x, 1), TaErrorKind::InvalidParameter,
                 "invalid parameter: timeperiod = 1 (must be between 2 and 100000)");
    expect_error(atr(x, Input{}, x, 3), TaErrorKind::MissingInput, "missing required input: low");
    expect_error(correl(x, y, 3), TaErrorKind::LengthMismatch, "input length mismatch: expected 10, got 9");
    expect_error(mama(x, 0.5, 0.0), TaErrorKind::InvalidParameter,
                 "invalid parameter: slowlimit = 0 (must be a number between 0.01 and 0.99)");
    expect_error(macd(x, 1, 26, 9), TaErrorKind::InvalidParameter,
                 "invalid parameter: periods = 1 (fastperiod must be between 2 and 100000)");
}

TEST(TaErrors, ParametersAreCheckedBeforeData) {
    // A bad parameter wins over every input problem; then missing, mismatch, too short.
    const auto x = ramp(3);
    // Period 0 is reported even though low is missing and close is shorter than high.
    expect_error(adx(x, Input{}, ramp(2), 0), TaErrorKind::InvalidParameter,
                 "invalid parameter: timeperiod = 0 (must be between 2 and 100000)");
    expect_error(adx(x, Input{}, ramp(2), 14), TaErrorKind::MissingInput, "missing required input: low");
    expect_error(adx(x, x, ramp(2), 14), TaErrorKind::LengthMismatch, "input length mismatch: expected 3, got 2");
    // With every input present and of equal length, the message asks for 28 elements, twice the
    // period of 14.
    expect_error(adx(x, x, x, 14), TaErrorKind::InsufficientData,
                 "input data too short: need at least 28 elements, got 3");
}

TEST(TaErrors, EmptyInputIsTooShortNotMissing) {
    const std::vector<double> empty;
    // Empty input is reported as too short, asking for 1 element, not as a missing input.
    expect_error(obv(empty, empty), TaErrorKind::InsufficientData,
                 "input data too short: need at least 1 elements, got 0");
    expect_error(sma(empty, 1), TaErrorKind::InsufficientData,
                 "input data too short: need at least 1 elements, got 0");
}

TEST(TaErrors, OutOfRangeParametersNeverCrash) {
    const auto x = ramp(50);
    struct Case {
        TaResult<Series> result;
        const char* text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Every call is made while the array is built, so each must return an error rather than crash
    // before any check runs.
    Case cases[] = {
        {sma(x, std::numeric_limits<std::int64_t>::max()),
         "invalid parameter: timeperiod = 9223372036854775807 (must be between 1 and 100000)"},
        {ema(x, -5), "invalid parameter: timeperiod = -5 (must be between 1 and 100000)"},
        {t3(x, 5, nan), "invalid parameter: vfactor = nan (must be a number between 0 and 1)"},
        {ma(x, 5, -1), "invalid parameter: matype = -1 (must be a moving-average type 0 to 8)"},
        {sar(x, x, 0.02, -1.0), "invalid parameter: maximum = -1 (must be a number between 0 and 3e+37)"},
        {ema(x, 5, 1.5), "invalid parameter: k = 1.5 (must be a number in (0, 1])"},
    };
    for (const auto& c : cases) expect_error(c.result, TaErrorKind::InvalidParameter, c.text);
    expect_error(stoch(x, x, x, 5, 3, 9, 3, 0), TaErrorKind::InvalidParameter,
                 "invalid parameter: slowk_matype = 9 (must be a moving-average type 0 to 8)");
}

TEST(TaPeriodOne, FirstFourAveragesReturnTheInput) {
    std::vector<double> x = {3.0, 1e-20, std::nan(""), -7.5, 1e300};
    for (auto r : {sma(x, 1), ema(x, 1), wma(x, 1), trima(x, 1), ma(x, 1, 4)}) {
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->size(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            // NaN never compares equal to itself, so NaN rows are checked with isnan.
            if (std::isnan(x[i])) {
                EXPECT_TRUE(std::isnan((*r)[i]));
            } else {
                EXPECT_EQ((*r)[i], x[i]);
            }
        }
    }
    // A period of 1 has no warm-up rows, matching the full-length outputs above.
    EXPECT_EQ(sma_lookback(1).value(), 0u);
    EXPECT_EQ(ma_lookback(1, 7).value(), 0u);
    // The others keep TA-Lib's published lower bound.
    EXPECT_FALSE(dema(x, 1).has_value());
    EXPECT_FALSE(kama(x, 1).has_value());
}

TEST(TaOutput, FrontPaddedToInputLength) {
    const auto x = ramp(20);
    auto r = sma(x, 5);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 20u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan((*r)[i]));
    // Row 4 is the mean of 1 to 5 and row 19 the mean of 16 to 20; rows 0 to 3 are the NaN
    // padding.
    EXPECT_EQ((*r)[4], 3.0);
    EXPECT_EQ((*r)[19], 18.0);
    auto b = bbands(x, 5, 2.0, 2.0, 0);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->middle[4], 3.0);
    // The values 1 to 5 have population variance (4+1+0+1+4)/5 = 2, so two deviations above the
    // middle is 2·√2.
    EXPECT_NEAR(b->upper[4] - b->middle[4], 2.0 * std::sqrt(2.0), 1e-12);
}

TEST(TaNan, RunningSumsStayPoisoned) {
    auto x = ramp(30);
    x[10] = std::nan("");
    auto r = sma(x, 3);
    ASSERT_TRUE(r.has_value());
    // Row 9 is the mean of 8, 9 and 10, the last window before the NaN at row 10.
    EXPECT_EQ((*r)[9], 9.0);
    // From row 10 on every row is NaN, even after the NaN has left the three-row window.
    for (std::size_t i = 10; i < 30; ++i) EXPECT_TRUE(std::isnan((*r)[i])) << i;
    // MOM looks at two values only: the NaN passes by.
    auto m = mom(x, 2);
    ASSERT_TRUE(m.has_value());
    // Row 12 subtracts the NaN at row 10, while row 13 is 14 − 12 = 2.
    EXPECT_TRUE(std::isnan((*m)[12]));
    EXPECT_EQ((*m)[13], 2.0);
}

}  // namespace
