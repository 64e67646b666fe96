// Operator family: compat. The usual rolling statistics, extrema positions, regressions and
// element-wise functions under a second naming, so that formulas written for it run unchanged.
// Most rows name a shared window kernel with the family's defaults; the kernels with their own
// arithmetic live in ext/compat/.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "core/rolling_ops.h"
#include "ext/common.h"
#include "ext/compat/elementwise.h"
#include "ext/compat/window_stats.h"
#include "ext/declare.h"
#include "ext/families.h"

namespace vorel::ext {
namespace {

using Series = std::vector<double>;
using SeriesResult = Result<Series>;

// Truncation toward zero into int32, saturating, NaN to 0.
int32_t truncate_i32(double v) {
  // NaN is tested first and out-of-range values are clamped before the cast, because converting
  // NaN or a double outside int32 range to int32 is undefined. Examples: 7.9 gives 7, -7.9 gives
  // -7, 3e9 gives 2147483647.
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t >= 2147483647.0) return 2147483647;
  // The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit in int.
  if (t <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(t);
}

// Shared by TSQuantile and TSPercentile, so the message names the fraction q for both operators.
FactorError q_range_error(const char* op, double q) {
  return FactorError::argument(op, fmt::format("q must be in [0, 1], got {}", format_number(q)));
}

// Fixes the quantile at 0.5 so the rolling median fits the (series, window) shape that call_xw
// expects.
Series median_kernel(std::span<const double> x, int32_t w) { return window_quantile(x, w, 0.5); }

template <bool Max>
SeriesResult extreme_n(const ReadArgs& a) {
  // The third argument counts only when the call wrote it, so CSMaxN($x, $y) compares two series
  // and CSMaxN($x, $y, $z) three.
  return compat::extreme_n<Max>(a.series(0), a.series(1), a.series(2), a.has(2));
}

template <bool Max, int Offset>
SeriesResult extreme_age(const ReadArgs& a) {
  // Max and Offset are fixed per row: TSHighDay and TSLowDay use offset 1 and count the extreme's
  // own row, while TSArgMax and TSArgMin use 0, so on the same input each pair differs by exactly
  // one on every non-NaN row.
  return compat::extreme_age(a.series(0), a.window(1), Max, Offset);
}

// Position 1 is either q (below 1) followed by the window (default 5), or the window itself
// (1 or more, or NaN, taken as written) followed by q (default 0.5, the declared one: the
// catalogue's form puts the window first). Position 2 is read again here, as a window when it
// is one; the declared read has already refused what neither reading takes.
SeriesResult ts_quantile(const ReadArgs& a) {
  const double v = a.number(1);
  double q;
  int32_t w;
  // Any value below 1, negatives included, is taken as q. Traces: TSQuantile($x, 0.25, 10) gives q
  // 0.25 and window 10; TSQuantile($x, 0.9) gives q 0.9 and window 5; TSQuantile($x, 10) gives
  // window 10 and q 0.5; TSQuantile($x, -0.5) fails the range check below.
  if (v < 1.0) {
    q = v;
    if (a.has(2)) {
      // Position 2 was declared as a number, so it is read again with the window rules, and their
      // error is returned when it is not a valid window.
      auto wr = read_window(a.values()[2]);
      if (!wr) return fail(std::move(wr.error()));
      w = *wr;
    } else {
      w = 5;
    }
  } else {
    // NaN compares false with 1.0 and lands here, where truncation turns it into window 0; 7.8
    // becomes window 7.
    w = truncate_i32(v);
    if (a.has(2)) {
      auto qr = param_at(a.values()[2]);
      if (!qr) return fail(std::move(qr.error()));
      q = *qr;
    } else {
      q = 0.5;
    }
  }
  // Written as a negated range test so that a NaN q, possible from position 2, is refused too.
  if (!(q >= 0.0 && q <= 1.0)) return fail(q_range_error("TSQuantile", q));
  return window_quantile(a.series(0), w, q);
}

SeriesResult ts_percentile(const ReadArgs& a) {
  const double p = a.number(1);
  // The negated test rejects a NaN p as well as values outside [0, 1]; the window comes from
  // position 2, 0 when the call leaves it out.
  if (!(p >= 0.0 && p <= 1.0)) return fail(q_range_error("TSPercentile", p));
  return window_quantile(a.series(0), a.window(2), p);
}

// Each row gives name, kind, category, catalogue description, parameter list and kernel. When a
// call is checked, the description's leading signature is counted, and when it lists more entries
// than the parameter list, its count sets the most arguments a call may write. The table has
// static storage, which registration relies on, since it keeps pointers to the rows.
const OperatorDecl kRows[] = {
    {"TSFilter", "ts", "transform", "TSFilter($x, $cond): 不满足条件时置 NaN",
     {series("x"), series("cond")},
     [](const ReadArgs& a) -> SeriesResult { return compat::filter(a.series(0), a.series(1)); }},
    {"TSCorr", "pair", "statistic", "TSCorr($x, $y, window): 滚动相关系数(Kahan 补偿)",
     {series("x"), series("y"), window("window", 5)}, call_xyw<window_corr>},
    {"TSVar", "ts", "volatility", "TSVar($x, window, ddof): 滚动方差",
     {series("x"), window("window", 20), number("ddof", 1.0)},
     [](const ReadArgs& a) -> SeriesResult {
       // ddof is declared as a number and truncated here: 1.0 and 1.7 both give 1, NaN gives 0.
       return window_var_ddof(a.series(0), a.window(1), truncate_i32(a.number(2)));
     }},
    {"TSSequence", "ts", "transform", "TSSequence(n): 生成序号序列 0,1,...,n-1",
     {window("n")},
     [](const ReadArgs& a) -> SeriesResult { return compat::sequence(a.context().data.rows(), a.window(0)); }},
    {"TSSumIf", "ts", "transform", "TSSumIf($x, window, $cond): 窗口内满足条件的值求和",
     {series("x"), window("window"), series("cond")},
     [](const ReadArgs& a) -> SeriesResult { return compat::sum_if(a.series(0), a.series(2), a.window(1)); }},
    {"TSDecayLinear", "ts", "overlap", "TSDecayLinear($x, window): 线性衰减加权平均",
     {series("x"), window("window")}, call_xw<compat::decay_linear>},
    {"CSMaxN", "cs", "cross_section", "CSMaxN($x, $y): 取二者之大",
     {series("x"), series("y"), optional_series("z")}, extreme_n<true>},
    {"TSPctChange", "ts", "momentum", "TSPctChange($x, n): 百分比变化率 (x[i]-x[i-n])/x[i-n]",
     {series("x"), window("n")}, call_xw<compat::pct_change>},
    {"CSSqrt", "cs", "cross_section", "CSSqrt($x): 平方根", {series("x")}, map_x<compat::sqrt_of>},
    {"CSMinN", "cs", "cross_section", "CSMinN($x, $y): 取二者之小",
     {series("x"), series("y"), optional_series("z")}, extreme_n<false>},
    {"TSHighDay", "ts", "transform", "TSHighDay($x, window): 距窗口内最高点的天数",
     {series("x"), window("window")}, extreme_age<true, 1>},
    {"TSCovariance", "pair", "statistic", "TSCovariance($x, $y, window): 协方差(Kahan 补偿)",
     {series("x"), series("y"), window("window")}, call_xyw<compat::compensated_cov>},
    {"TSArgMin", "ts", "transform", "TSArgMin($x, window): 窗口内最小值位置索引",
     {series("x"), window("window")}, extreme_age<false, 0>},
    {"TSMad", "ts", "statistic", "TSMad($x, window): 中位数绝对偏差",
     {series("x"), window("window", 5)}, call_xw<compat::median_abs_dev>},
    {"TSCount", "ts", "transform", "TSCount($cond, window): 窗口内条件为真的个数",
     {series("cond"), window("window", 20)}, call_xw<window_sum>},
    {"TSSkew", "ts", "statistic", "TSSkew($x, window): 滚动偏度(Kahan 补偿)",
     {series("x"), window("window", 5)}, call_xw<compat::population_skew>},
    {"TSMedian", "ts", "statistic", "TSMedian($x, window): 滚动中位数",
     {series("x"), window("window", 5)}, call_xw<median_kernel>},
    {"TSSum", "ts", "transform", "TSSum($x, window): 滚动求和(Kahan 补偿)",
     {series("x"), window("window", 5)}, call_xw<window_sum>},
    {"TSRegResi", "pair", "statistic", "TSRegResi($x, $y, window): 回归残差 x-(α+β·y)",
     {series("x"), series("y"), window("window")}, call_xyw<compat::regression_resi>},
    {"TSMean", "ts", "overlap", "TSMean($x, window): 滚动均值(Kahan 补偿)",
     {series("x"), window("window", 5)}, call_xw<window_mean>},
    {"TSRegBeta", "pair", "statistic", "TSRegBeta($x, $y, window): 回归斜率 β=cov(x,y)/var(y)",
     {series("x"), series("y"), window("window")}, call_xyw<compat::regression_beta>},
    {"TSMin", "ts", "transform", "TSMin($x, window): 滚动最小值",
     {series("x"), window("window", 5)}, call_xw<window_min>},
    {"TSLowDay", "ts", "transform", "TSLowDay($x, window): 距窗口内最低点的天数",
     {series("x"), window("window")}, extreme_age<false, 1>},
    {"CSPow", "cs", "cross_section", "CSPow($x, n): 幂运算 x^n",
     {series("x"), number("n")},
     [](const ReadArgs& a) -> SeriesResult { return compat::power(a.series(0), a.number(1)); }},
    {"TSKurt", "ts", "statistic", "TSKurt($x, window): 滚动峰度(Kahan 补偿)",
     {series("x"), window("window", 5)}, call_xw<compat::population_kurt>},
    {"CSFloor", "cs", "cross_section", "CSFloor($x): 向下取整", {series("x")}, map_x<compat::floor_of>},
    {"TSMax", "ts", "transform", "TSMax($x, window): 滚动最大值",
     {series("x"), window("window", 5)}, call_xw<window_max>},
    {"TSProd", "ts", "transform", "TSProd($x, window): 滚动乘积",
     {series("x"), window("window")}, call_xw<compat::window_prod>},
    {"TSQuantile", "ts", "statistic", "TSQuantile($x, window, q): 滚动分位数 q∈[0,1]",
     {series("x"), number("window_or_q"), number("q_or_window", 0.5)}, ts_quantile},
    {"TSArgMax", "ts", "transform", "TSArgMax($x, window): 窗口内最大值位置索引",
     {series("x"), window("window")}, extreme_age<true, 0>},
    {"TSStd", "ts", "volatility", "TSStd($x, window): 滚动标准差(Kahan 补偿)",
     {series("x"), window("window", 20)}, call_xw<compat::std_dev>},
    {"TSPercentile", "ts", "statistic", "TSPercentile($x, p, window): p-th 百分位数",
     {series("x"), number("p"), window("window", 0)}, ts_percentile},
    {"TSRank", "ts", "statistic", "TSRank($x, window): 滚动归一化排名 [0,1]",
     {series("x"), window("window", 5)}, call_xw<window_rank>},
    {"CSLog1P", "cs", "cross_section", "CSLog1P($x): ln(1+x)", {series("x")}, map_x<compat::log1p_of>},
};

}  // namespace

// Hands all rows to register_family, which indexes each declaration by lookup key and pushes one
// registration per row.
void register_compat() { register_family(kRows); }

}  // namespace vorel::ext
