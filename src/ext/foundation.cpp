// Operator family: foundation. Element-wise maths, returns, window statistics of one or two
// series and two smoothers. The rows and their argument checks; kernels in ext/foundation/.
#include <fmt/format.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/unicode.h"
#include "ext/common.h"
#include "ext/declare.h"
#include "ext/families.h"
#include "ext/foundation/kernels.h"

namespace vorel::ext {
namespace {

using namespace foundation;
using SeriesResult = Result<Series>;

// The range test is written negated so that a NaN q also fails, since every comparison with NaN is
// false. For example, q = 1.5 returns "q must be in [0, 1], got 1.5" before the kernel, which
// assumes q is in range, is reached.
SeriesResult quantile_diff_checked(const ReadArgs& a) {
  const double q = a.number(2);
  if (!(q >= 0.0 && q <= 1.0))
    return fail(FactorError::argument("TSQuantileDiff",
                                      fmt::format("q must be in [0, 1], got {}", format_number(q))));
  return quantile_diff(a.series(0), static_cast<size_t>(a.window(1)), q);
}

// The kernel takes n >= 1 as a precondition and does not check it itself, so n = 0 or a negative
// window is reported here as an argument error naming TSGaussianSmooth.
SeriesResult gaussian_smooth_checked(const ReadArgs& a) {
  const int32_t n = a.window(1);
  if (n < 1)
    return fail(FactorError::argument("TSGaussianSmooth", fmt::format("n must be >= 1, got {}", n)));
  return gaussian_smooth(a.series(0), n);
}

// Reads its field straight from the instrument's panel; the name comes from the string literal.
class CSExtFeature final : public CustomOperator {
 public:
  explicit CSExtFeature(std::string field) : field_(std::move(field)) {}

  // The name is cleaned on each call: white space is trimmed, then one "$$" or "$" prefix is
  // dropped (the longer one is tried first), then white space is trimmed again. For example, " $
  // close " becomes "$ close", then " close", then "close".
  Result<Value> compute(const OperatorContext& ctx, std::span<const Value>) const override {
    std::string_view name = unicode::trim_white_space(field_);
    if (name.starts_with("$$")) name.remove_prefix(2);
    else if (name.starts_with("$")) name.remove_prefix(1);
    name = unicode::trim_white_space(name);
    // A column missing from the panel is an error rather than an all-NaN result, and the error
    // carries the cleaned name, not the raw argument.
    auto column = ctx.data.field(name);
    if (!column) return fail(FactorError::field_not_found(std::string(name)));
    // Columns are immutable, so sharing the buffer is as good as a copy.
    return Value::array(std::move(*column));
  }

  void required_fields(std::set<std::string>& fields) const override { fields.insert(field_); }

  // Factory for the row's creator slot. The first argument must exist, have kind 1 and carry a
  // string; any further arguments are ignored. The failure messages name the operator as
  // registered.
  static Result<std::unique_ptr<CustomOperator>> create(std::string_view name,
                                                        std::span<const OperatorArg> args) {
    if (args.empty())
      return fail(FactorError::argument(std::string(name), "missing argument at position 0"));
    if (args[0].kind != 1 || !args[0].string)
      return fail(FactorError::argument(std::string(name), "argument at position 0 is not a string"));
    return std::unique_ptr<CustomOperator>(std::make_unique<CSExtFeature>(*args[0].string));
  }

 private:
  // The argument exactly as written; compute trims it and strips its prefix on every call.
  std::string field_;
};

// Registered in this order; the catalogue lists the family's rows in reverse.
const OperatorDecl kRows[] = {
    {"TSIv", "ts", "volatility", "TSIv($logret, window): 已实现波动率(年化)",
     {series("x"), window("window")}, call_xw<iv>},
    {"TSGaussianSmooth", "ts", "overlap", "TSGaussianSmooth($x, n): 因果高斯核加权移动平均（σ=n/6）",
     {series("x"), window("n")}, gaussian_smooth_checked},
    {"CSExtFeature", "cs", "cross_section", "CSExtFeature('field'): 引用扩展字段",
     {}, nullptr, CSExtFeature::create},
    {"CSCos", "cs", "cross_section", "CSCos($x): cos(x)", {series("x")}, map_x<cos_of>},
    {"CSSin", "cs", "cross_section", "CSSin($x): sin(x)", {series("x")}, map_x<sin_of>},
    {"TSQuantileDiff", "ts", "statistic", "TSQuantileDiff($x, window, q): 分位数与当前值之差",
     {series("x"), window("window"), number("q")}, quantile_diff_checked},
    {"TSUltimateSmooth", "ts", "overlap", "TSUltimateSmooth($x, fast, slow): 终极平滑器",
     {series("x"), number("period")},
     [](const ReadArgs& a) -> SeriesResult { return ultimate_smooth(a.series(0), a.number(1)); }},
    {"CSFillNa", "cs", "fill", "CSFillNa($x, fill_value): 将 NaN 替换为指定值",
     {series("x"), number("fill_value")},
     [](const ReadArgs& a) -> SeriesResult { return fill_na(a.series(0), a.number(1)); }},
    {"CSTanh", "cs", "cross_section", "CSTanh($x): tanh(x), 输出∈(-1,1) 天然归一化", {series("x")}, map_x<tanh_of>},
    {"TSBias", "ts", "momentum", "TSBias($x, window): 偏离度 (x-mean)/mean",
     {series("x"), window("window")}, call_xw<bias>},
    {"TSXyRsquare", "ts", "statistic", "TSXyRsquare($x, $y, window): 双变量 R²",
     {series("x"), series("y"), window("window")}, call_xyw<xy_rsquare>},
    {"CSInv", "cs", "cross_section", "CSInv($x): 倒数 1/x", {series("x")}, map_x<inv_of>},
    {"TSSnr", "ts", "volatility", "TSSnr($x, window): 信噪比 mean/std",
     {series("x"), window("window")}, call_xw<snr>},
    {"TSAutoCorr", "ts", "statistic", "TSAutoCorr($x, window): 自相关系数 corr(x[t],x[t-1])",
     {series("x"), window("window")}, call_xw<auto_corr>},
    {"TSRankDiv", "ts", "statistic", "TSRankDiv($x, $y, window): 值除以排名",
     {series("x"), series("y"), window("window")}, call_xyw<rank_div>},
    {"CSTan", "cs", "cross_section", "CSTan($x): tan(x)", {series("x")}, map_x<tan_of>},
    {"TSRankSub", "ts", "statistic", "TSRankSub($x, $y, window): 排名居中到 (-0.5, 0.5)",
     {series("x"), series("y"), window("window")}, call_xyw<rank_sub>},
    {"TSRollingGap", "ts", "volatility", "TSRollingGap($x, window): 滚动缺口",
     {series("x"), window("window")}, call_xw<rolling_gap>},
    {"TSVwap", "ts", "volume", "TSVwap($price, $vol, window): VWAP 成交量加权平均价",
     {series("price"), series("vol"), window("window")}, call_xyw<vwap>},
    {"CSClip", "cs", "cross_section", "CSClip($x, lower, upper): 截断到 [lower, upper] 区间",
     {series("x"), number("lower"), number("upper")},
     [](const ReadArgs& a) -> SeriesResult { return clip(a.series(0), a.number(1), a.number(2)); }},
    {"CSExp", "cs", "cross_section", "CSExp($x): e^x", {series("x")}, map_x<exp_of>},
    {"TSMar", "ts", "momentum", "TSMar($x, window): 市场调整收益",
     {series("x"), window("window")}, call_xw<mar>},
    {"TSPctSigmoid", "ts", "momentum", "TSPctSigmoid($x, a, b): 百分比变化经 sigmoid 压缩",
     {series("x")}, call_x<pct_sigmoid>},
    {"TSLogRet", "ts", "momentum", "TSLogRet($x): 对数收益率 ln(x[i]/x[i-1])",
     {series("x")}, call_x<log_ret>},
    {"TSZScore", "ts", "volatility", "TSZScore($x, window): 时序 Z-score (x-mean)/std",
     {series("x"), window("window")}, call_xw<zscore>},
};

}  // namespace

// kFamilies runs this as the first family. The rows go in in table order, so TSIv is registered
// first and appears last among this family in the reversed catalogue.
void register_foundation() { register_family(kRows); }

}  // namespace vorel::ext
