// Operator family: compat. The usual rolling statistics, extrema positions, regressions and
// element-wise functions under a second naming, so that formulas written for it run unchanged.
// Most delegate to the shared window kernels and only add argument handling and defaults; the
// ones with their own arithmetic live in ext/compat/window_stats.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/operator/custom_operator.h"
#include "core/rolling_ops.h"
#include "ext/common.h"
#include "ext/compat/window_stats.h"
#include "ext/families.h"

namespace vorel::ext {
namespace {

using Args = std::span<const Value>;
using Handler = Result<Value> (*)(const OperatorContext&, Args);
using Kernel = std::vector<double> (*)(std::span<const double>, int32_t);
using PairKernel = std::vector<double> (*)(std::span<const double>, std::span<const double>,
                                           int32_t);

template <Handler Fn>
struct CompatOperator final : CustomOperator {
  Result<Value> compute(const OperatorContext& ctx, Args args) const override { return Fn(ctx, args); }
};

// Marks a window argument without a default: it is read by position, so a call without it
// fails inside the handler.
constexpr int32_t kRequired = -1;

Result<int32_t> window_arg(Args args, size_t i, int32_t fallback) {
  if (fallback != kRequired && !has_arg(args, i)) return fallback;
  return read_window(arg(args, i));
}

Result<double> param_or(Args args, size_t i, double fallback) {
  if (!has_arg(args, i)) return fallback;
  return param_at(args[i]);
}

// Truncation toward zero into int32, saturating, NaN to 0.
int32_t truncate_i32(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t >= 2147483647.0) return 2147483647;
  if (t <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(t);
}

void check_length(size_t want, size_t got) {
  if (want != got) panic(fmt::format("series lengths differ: {} and {}", want, got));
}

FactorError q_range_error(const char* op, double q) {
  return FactorError::argument(op, fmt::format("q must be in [0, 1], got {}", format_number(q)));
}

// ---- element-wise ----

template <double (*F)(double)>
Result<Value> unary(const OperatorContext&, Args args) {
  std::vector<double> sx;
  auto x = as_series(arg(args, 0), sx);
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = F(x[i]);
  return Value::array(std::move(out));
}

double sqrt_of(double v) { return std::sqrt(v); }
double floor_of(double v) { return std::floor(v); }
double log1p_of(double v) { return (std::isnan(v) || v <= -1.0) ? kNaN : std::log(v + 1.0); }

Result<Value> cs_pow(const OperatorContext&, Args args) {
  std::vector<double> sx;
  auto x = as_series(arg(args, 0), sx);
  auto p = param_at(arg(args, 1));
  if (!p) return fail(std::move(p.error()));
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = std::isnan(x[i]) ? kNaN : std::pow(x[i], *p);
  return Value::array(std::move(out));
}

template <bool Max>
Result<Value> cs_extreme_n(const OperatorContext&, Args args) {
  std::vector<double> sx, sy, sz;
  auto x = as_series(arg(args, 0), sx);
  auto y = as_series(arg(args, 1), sy);
  check_length(x.size(), y.size());
  std::span<const double> z;
  const bool three = has_arg(args, 2);
  if (three) {
    z = as_series(args[2], sz);
    check_length(x.size(), z.size());
  }
  auto pick = [](double a, double b) { return Max ? (b > a ? b : a) : (b < a ? b : a); };
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    double r = pick(x[i], y[i]);
    bool missing = std::isnan(x[i]) || std::isnan(y[i]);
    if (three) {
      r = pick(r, z[i]);
      missing = missing || std::isnan(z[i]);
    }
    out[i] = missing ? kNaN : r;
  }
  return Value::array(std::move(out));
}

Result<Value> ts_filter(const OperatorContext&, Args args) {
  std::vector<double> sx, sc;
  auto x = as_series(arg(args, 0), sx);
  auto c = as_series(arg(args, 1), sc);
  check_length(x.size(), c.size());
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * c[i];
  return Value::array(std::move(out));
}

// ---- rolling statistics ----

// x, then a window (with its default, or required), then the kernel.
template <Kernel K, int32_t Default>
Result<Value> rolling(const OperatorContext&, Args args) {
  std::vector<double> sx;
  auto x = as_series(arg(args, 0), sx);
  auto w = window_arg(args, 1, Default);
  if (!w) return fail(std::move(w.error()));
  return Value::array(K(x, *w));
}

template <PairKernel K, int32_t Default>
Result<Value> rolling_pair(const OperatorContext&, Args args) {
  std::vector<double> sx, sy;
  auto x = as_series(arg(args, 0), sx);
  auto y = as_series(arg(args, 1), sy);
  auto w = window_arg(args, 2, Default);
  if (!w) return fail(std::move(w.error()));
  return Value::array(K(x, y, *w));
}

std::vector<double> median_kernel(std::span<const double> x, int32_t w) {
  return window_quantile(x, w, 0.5);
}

Result<Value> ts_var(const OperatorContext&, Args args) {
  std::vector<double> sx;
  auto x = as_series(arg(args, 0), sx);
  auto w = window_arg(args, 1, 20);
  if (!w) return fail(std::move(w.error()));
  auto ddof = param_or(args, 2, 1.0);
  if (!ddof) return fail(std::move(ddof.error()));
  return Value::array(window_var_ddof(x, *w, truncate_i32(*ddof)));
}

Result<Value> ts_std(const OperatorContext&, Args args) {
  std::vector<double> sx;
  auto x = as_series(arg(args, 0), sx);
  auto w = window_arg(args, 1, 20);
  if (!w) return fail(std::move(w.error()));
  std::vector<double> out = window_var_ddof(x, *w, 1);
  for (double& v : out)
    if (!std::isnan(v)) v = v < 0.0 ? 0.0 : std::sqrt(v);
  return Value::array(std::move(out));
}

Result<Value> ts_sum_if(const OperatorContext&, Args args) {
  std::vector<double> sx, sc;
  auto x = as_series(arg(args, 0), sx);
  auto w = window_arg(args, 1, kRequired);
  if (!w) return fail(std::move(w.error()));
  auto c = as_series(arg(args, 2), sc);
  check_length(x.size(), c.size());
  std::vector<double> masked(x.size());
  for (size_t i = 0; i < x.size(); ++i) masked[i] = x[i] * c[i];
  return Value::array(window_sum(masked, *w));
}

// Rows since the window's extreme (ArgMax / ArgMin), plus `Offset` (HighDay / LowDay count the
// extreme's own row).
template <bool Max, int Offset>
Result<Value> extreme_age(const OperatorContext&, Args args) {
  std::vector<double> sx;
  auto x = as_series(arg(args, 0), sx);
  auto w = window_arg(args, 1, kRequired);
  if (!w) return fail(std::move(w.error()));
  std::vector<double> out = Max ? window_argmax(x, *w) : window_argmin(x, *w);
  const size_t n = static_cast<size_t>(*w);
  for (size_t i = 0; i < out.size(); ++i) {
    if (std::isnan(out[i])) continue;
    const size_t m = n == 0 ? i + 1 : std::min(n, i + 1);
    out[i] = static_cast<double>(m) - out[i] + Offset;
  }
  return Value::array(std::move(out));
}

Result<Value> ts_sequence(const OperatorContext& ctx, Args args) {
  auto w = read_window(arg(args, 0));
  if (!w) return fail(std::move(w.error()));
  const size_t rows = ctx.data.rows(), n = static_cast<size_t>(*w);
  std::vector<double> out = nan_output(rows);
  for (size_t i = 0; i < std::min(n, rows); ++i)
    out[i] = static_cast<double>(static_cast<float>(i + 1));
  return Value::array(std::move(out));
}

Result<Value> ts_quantile(const OperatorContext&, Args args) {
  std::vector<double> sx;
  auto x = as_series(arg(args, 0), sx);
  auto v = param_at(arg(args, 1));
  if (!v) return fail(std::move(v.error()));
  double q;
  int32_t w;
  if (*v < 1.0) {
    q = *v;
    auto wr = window_arg(args, 2, 5);
    if (!wr) return fail(std::move(wr.error()));
    w = *wr;
  } else {
    // A value of 1 or more (or NaN) is the window itself, taken as written.
    w = truncate_i32(*v);
    auto qr = param_or(args, 2, 0.5);
    if (!qr) return fail(std::move(qr.error()));
    q = *qr;
  }
  if (!(q >= 0.0 && q <= 1.0)) return fail(q_range_error("TSQuantile", q));
  return Value::array(window_quantile(x, w, q));
}

Result<Value> ts_percentile(const OperatorContext&, Args args) {
  std::vector<double> sx;
  auto x = as_series(arg(args, 0), sx);
  auto p = param_at(arg(args, 1));
  if (!p) return fail(std::move(p.error()));
  auto w = window_arg(args, 2, 0);
  if (!w) return fail(std::move(w.error()));
  if (!(*p >= 0.0 && *p <= 1.0)) return fail(q_range_error("TSPercentile", *p));
  return Value::array(window_quantile(x, *w, *p));
}

template <Handler Fn>
constexpr OperatorFactory factory = make_stateless<CompatOperator<Fn>>;

const OperatorRegistration kRows[] = {
    {"TSFilter", factory<ts_filter>, "ts", "transform", "TSFilter($x, $cond): 不满足条件时置 NaN"},
    {"TSCorr", factory<rolling_pair<window_corr, 5>>, "pair", "statistic", "TSCorr($x, $y, window): 滚动相关系数(Kahan 补偿)"},
    {"TSVar", factory<ts_var>, "ts", "volatility", "TSVar($x, window, ddof): 滚动方差"},
    {"TSSequence", factory<ts_sequence>, "ts", "transform", "TSSequence(n): 生成序号序列 0,1,...,n-1"},
    {"TSSumIf", factory<ts_sum_if>, "ts", "transform", "TSSumIf($x, window, $cond): 窗口内满足条件的值求和"},
    {"TSDecayLinear", factory<rolling<compat::decay_linear, kRequired>>, "ts", "overlap", "TSDecayLinear($x, window): 线性衰减加权平均"},
    {"CSMaxN", factory<cs_extreme_n<true>>, "cs", "cross_section", "CSMaxN($x, $y): 取二者之大"},
    {"TSPctChange", factory<rolling<compat::pct_change, kRequired>>, "ts", "momentum", "TSPctChange($x, n): 百分比变化率 (x[i]-x[i-n])/x[i-n]"},
    {"CSSqrt", factory<unary<sqrt_of>>, "cs", "cross_section", "CSSqrt($x): 平方根"},
    {"CSMinN", factory<cs_extreme_n<false>>, "cs", "cross_section", "CSMinN($x, $y): 取二者之小"},
    {"TSHighDay", factory<extreme_age<true, 1>>, "ts", "transform", "TSHighDay($x, window): 距窗口内最高点的天数"},
    {"TSCovariance", factory<rolling_pair<compat::compensated_cov, kRequired>>, "pair", "statistic", "TSCovariance($x, $y, window): 协方差(Kahan 补偿)"},
    {"TSArgMin", factory<extreme_age<false, 0>>, "ts", "transform", "TSArgMin($x, window): 窗口内最小值位置索引"},
    {"TSMad", factory<rolling<compat::median_abs_dev, 5>>, "ts", "statistic", "TSMad($x, window): 中位数绝对偏差"},
    {"TSCount", factory<rolling<window_sum, 20>>, "ts", "transform", "TSCount($cond, window): 窗口内条件为真的个数"},
    {"TSSkew", factory<rolling<compat::population_skew, 5>>, "ts", "statistic", "TSSkew($x, window): 滚动偏度(Kahan 补偿)"},
    {"TSMedian", factory<rolling<median_kernel, 5>>, "ts", "statistic", "TSMedian($x, window): 滚动中位数"},
    {"TSSum", factory<rolling<window_sum, 5>>, "ts", "transform", "TSSum($x, window): 滚动求和(Kahan 补偿)"},
    {"TSRegResi", factory<rolling_pair<compat::regression_resi, kRequired>>, "pair", "statistic", "TSRegResi($x, $y, window): 回归残差 x-(α+β·y)"},
    {"TSMean", factory<rolling<window_mean, 5>>, "ts", "overlap", "TSMean($x, window): 滚动均值(Kahan 补偿)"},
    {"TSRegBeta", factory<rolling_pair<compat::regression_beta, kRequired>>, "pair", "statistic", "TSRegBeta($x, $y, window): 回归斜率 β=cov(x,y)/var(y)"},
    {"TSMin", factory<rolling<window_min, 5>>, "ts", "transform", "TSMin($x, window): 滚动最小值"},
    {"TSLowDay", factory<extreme_age<false, 1>>, "ts", "transform", "TSLowDay($x, window): 距窗口内最低点的天数"},
    {"CSPow", factory<cs_pow>, "cs", "cross_section", "CSPow($x, n): 幂运算 x^n"},
    {"TSKurt", factory<rolling<compat::population_kurt, 5>>, "ts", "statistic", "TSKurt($x, window): 滚动峰度(Kahan 补偿)"},
    {"CSFloor", factory<unary<floor_of>>, "cs", "cross_section", "CSFloor($x): 向下取整"},
    {"TSMax", factory<rolling<window_max, 5>>, "ts", "transform", "TSMax($x, window): 滚动最大值"},
    {"TSProd", factory<rolling<compat::window_prod, kRequired>>, "ts", "transform", "TSProd($x, window): 滚动乘积"},
    {"TSQuantile", factory<ts_quantile>, "ts", "statistic", "TSQuantile($x, window, q): 滚动分位数 q∈[0,1]"},
    {"TSArgMax", factory<extreme_age<true, 0>>, "ts", "transform", "TSArgMax($x, window): 窗口内最大值位置索引"},
    {"TSStd", factory<ts_std>, "ts", "volatility", "TSStd($x, window): 滚动标准差(Kahan 补偿)"},
    {"TSPercentile", factory<ts_percentile>, "ts", "statistic", "TSPercentile($x, p, window): p-th 百分位数"},
    {"TSRank", factory<rolling<window_rank, 5>>, "ts", "statistic", "TSRank($x, window): 滚动归一化排名 [0,1]"},
    {"CSLog1P", factory<unary<log1p_of>>, "cs", "cross_section", "CSLog1P($x): ln(1+x)"},
};

}  // namespace

void register_compat() {
  for (const OperatorRegistration& row : kRows) push_registration(&row);
}

}  // namespace vorel::ext
