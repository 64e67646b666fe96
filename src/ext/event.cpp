// Operator family: event. Turns series into discrete signals (1 / 0 / -1), conditions over
// recent rows (1 / 0) and one carried value. The rows and their argument checks; kernels in
// ext/event/.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "ext/common.h"
#include "ext/declare.h"
#include "ext/event/kernels.h"
#include "ext/families.h"

namespace vorel::ext {
namespace {

using event::Series;
using SeriesResult = Result<Series>;

// The run cap read at position i: finite, truncated toward zero, saturating to int64.
Result<int64_t> max_overlap(const ReadArgs& a, size_t i, const char* qualified) {
  // Every declared max_overlap is a number() without a default, so the value is read here as
  // given; NaN and both infinities fail, with the qualified name as both the operator text and the
  // subject of the message.
  const double m = a.number(i);
  if (!std::isfinite(m))
    return fail(FactorError::argument(
        qualified, fmt::format("{} must be a finite integer, got {}", qualified, format_number(m))));
  // Truncation goes toward zero, so 3.9 gives 3 and -2.5 gives -2; the kernels treat 0 or less as
  // no cap.
  const double t = std::trunc(m);
  // The literal rounds to 2^63 as a double, the first value whose cast would overflow, so 1e20
  // saturates to the int64 maximum here instead of reaching the cast.
  if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  // -2^63 is exact as a double, so only values at or below it are clamped to the minimum.
  if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

// Converts the window read at position i to the size_t count the kernels take.
size_t win(const ReadArgs& a, size_t i) { return static_cast<size_t>(a.window(i)); }

// The qualified name is a template argument, so one adapter serves both EVCrossMA and EVCrossPair
// with their own error text; a char array with linkage is needed for that, hence the two constants
// below.
template <const char* Qualified>
SeriesResult cross_signed(const ReadArgs& a) {
  // Position 2 is the third declared parameter in both rows that use this adapter.
  auto m = max_overlap(a, 2, Qualified);
  if (!m) return fail(std::move(m.error()));
  return event::cross_signed(a.series(0), a.series(1), *m);
}
constexpr char kCrossMaOverlap[] = "EVCrossMA.max_overlap";
constexpr char kCrossPairOverlap[] = "EVCrossPair.max_overlap";

SeriesResult last(const ReadArgs& a) {
  // n1 is the far end of the range and n2 the near end: with n1=5 and n2=2 the kernel checks rows
  // i-5 through i-2.
  const int32_t n1 = a.window(1), n2 = a.window(2);
  // The kernel needs far >= near so that the range i-far..i-near is not reversed.
  if (n1 < n2)
    return fail(FactorError::argument("EVLast",
                                      fmt::format("require n1 >= n2, got n1={}, n2={}", n1, n2)));
  return event::last(a.series(0), static_cast<size_t>(n1), static_cast<size_t>(n2));
}

SeriesResult vol_filter(const ReadArgs& a) {
  // The cap is read and checked before the threshold, so a bad max_overlap is reported even when
  // vol_threshold is also bad.
  auto m = max_overlap(a, 3, "EVVolFilter.max_overlap");
  if (!m) return fail(std::move(m.error()));
  const double t = a.number(2);
  // A threshold of 0 keeps every signal whose vol is at least 0; the kernel keeps the signal when
  // threshold <= vol.
  if (!std::isfinite(t) || t < 0.0)
    return fail(FactorError::argument(
        "EVVolFilter",
        fmt::format("vol_threshold must be finite and >= 0, got {}", format_number(t))));
  return event::vol_filter(a.series(0), a.series(1), t, *m);
}

SeriesResult turning_point(const ReadArgs& a) {
  auto m = max_overlap(a, 1, "EVTurningPoint.max_overlap");
  if (!m) return fail(std::move(m.error()));
  return event::turning_point(a.series(0), *m);
}

SeriesResult trend(const ReadArgs& a) {
  auto m = max_overlap(a, 2, "EVTrend.max_overlap");
  if (!m) return fail(std::move(m.error()));
  return event::trend(a.series(0), win(a, 1), *m);
}

SeriesResult change_rate(const ReadArgs& a) {
  auto m = max_overlap(a, 3, "EVChangeRate.max_overlap");
  if (!m) return fail(std::move(m.error()));
  const double t = a.number(2);
  // The negated comparison rejects 0, negatives and NaN alike; isfinite also rejects +inf.
  if (!std::isfinite(t) || !(t > 0.0))
    return fail(FactorError::argument(
        "EVChangeRate", fmt::format("threshold must be a positive number, got {}", format_number(t))));
  return event::change_rate(a.series(0), win(a, 1), t, *m);
}

SeriesResult quantile_break(const ReadArgs& a) {
  auto m = max_overlap(a, 3, "EVQuantileBreak.max_overlap");
  if (!m) return fail(std::move(m.error()));
  const double q = a.number(2);
  // Written as a negated range so that NaN, for which both comparisons are false, fails too; q >=
  // 0.5 keeps the upper quantile position q*(w-1) at or above the lower (1-q)*(w-1), e.g. w=5,
  // q=0.8 gives 3.2 and 0.8.
  if (!(q >= 0.5 && q <= 1.0))
    return fail(FactorError::argument(
        "EVQuantileBreak", fmt::format("q must be in [0.5, 1.0], got {}", format_number(q))));
  return event::quantile_break(a.series(0), win(a, 1), q, *m);
}

// Registered in this order. Capture-free lambdas convert to the DeclKernel pointer, and each
// kernel reads by the same positions its row declares.
const OperatorDecl kRows[] = {
    {"EVCross", "ts", "event", "EVCross($x, $y): x 上穿 y 返回 1, 否则返回 0",
     {series("x"), series("y")},
     [](const ReadArgs& a) -> SeriesResult { return event::cross(a.series(0), a.series(1)); }},
    {"EVLast", "ts", "event", "EVLast($cond, n1, n2): 从过去第 n1 期到第 n2 期 cond 一直为真 (n1>=n2)",
     {series("cond"), window("n1"), window("n2")}, last},
    {"EVEvery", "ts", "event", "EVEvery($cond, n): 最近 n 周期每一期 cond 都为真",
     {series("cond"), window("n")},
     [](const ReadArgs& a) -> SeriesResult { return event::every(a.series(0), win(a, 1)); }},
    {"EVBetween", "cs", "event", "EVBetween($x, lower, upper): x∈[lower,upper] 返回 1, 否则返回 0",
     {series("x"), series("lower"), series("upper")},
     [](const ReadArgs& a) -> SeriesResult {
       // The bounds are series, so each row is compared with its own lower and upper; a NaN in any
       // of the three gives NaN.
       return event::between(a.series(0), a.series(1), a.series(2));
     }},
    {"EVVolFilter", "ts", "event", "EVVolFilter($signal, $vol, vol_threshold, max_overlap): vol < threshold 时屏蔽信号",
     {series("signal"), series("vol"), number("vol_threshold"), number("max_overlap")}, vol_filter},
    {"EVLongCross", "ts", "event", "EVLongCross($x, $y, n): x 在前 n 周期持续 < y, 本周期上穿 y 返回 1",
     {series("x"), series("y"), window("n")},
     [](const ReadArgs& a) -> SeriesResult {
       // n sits at position 2, after the two series.
       return event::long_cross(a.series(0), a.series(1), win(a, 2));
     }},
    {"EVTurningPoint", "ts", "event", "EVTurningPoint($x, max_overlap): 由跌转涨 → 1, 由涨转跌 → -1",
     {series("x"), number("max_overlap")}, turning_point},
    {"EVValueWhen", "ts", "event", "EVValueWhen($cond, $data): cond 触发时取 data, 否则沿用上一次值",
     {series("cond"), series("data")},
     [](const ReadArgs& a) -> SeriesResult { return event::value_when(a.series(0), a.series(1)); }},
    {"EVTrend", "ts", "event", "EVTrend($x, n, max_overlap): 连续 n 期上涨 → 1, 连续 n 期下跌 → -1",
     {series("x"), window("n"), number("max_overlap")}, trend},
    {"EVChangeRate", "ts", "event", "EVChangeRate($x, n, threshold, max_overlap): n 期涨幅 > threshold → 1, 跌幅 > threshold → -1",
     {series("x"), window("n"), number("threshold"), number("max_overlap")}, change_rate},
    {"EVQuantileBreak", "ts", "event", "EVQuantileBreak($x, window, q, max_overlap): x > q 分位 → 1, x < (1-q) 分位 → -1",
     {series("x"), window("window"), number("q"), number("max_overlap")}, quantile_break},
    {"EVExist", "ts", "event", "EVExist($cond, n): 最近 n 周期内 cond 至少为真 1 次",
     {series("cond"), window("n")},
     [](const ReadArgs& a) -> SeriesResult { return event::exist(a.series(0), win(a, 1)); }},
    {"EVCrossMA", "ts", "event", "EVCrossMA($x, $ma, max_overlap): x 上穿 ma → 1, 下穿 → -1, 受 max_overlap 限制",
     {series("x"), series("ma"), number("max_overlap")}, cross_signed<kCrossMaOverlap>},
    {"EVFilter", "ts", "event", "EVFilter($cond, n): cond 触发后, 其后 n 个周期内重复信号置 0",
     {series("cond"), window("n")},
     [](const ReadArgs& a) -> SeriesResult { return event::filter(a.series(0), win(a, 1)); }},
    {"EVCrossPair", "ts", "event", "EVCrossPair($fast, $slow, max_overlap): 金叉 → 1, 死叉 → -1, 受 max_overlap 限制",
     {series("fast"), series("slow"), number("max_overlap")}, cross_signed<kCrossPairOverlap>},
};

}  // namespace

// Registers the whole table once.
void register_event() { register_family(kRows); }

}  // namespace vorel::ext
