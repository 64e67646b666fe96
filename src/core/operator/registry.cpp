#include "core/operator/registry.h"

#include <fmt/format.h>

#include <iterator>
#include <unordered_set>

#include "core/operator/user_operators.h"
#include "core/unicode.h"

namespace vorel {

namespace {
struct BuiltinRow {
  const char* name;
  const char* type;
  const char* category;
  const char* desc;
};

// The built-in operators, in catalogue order. The resolver compiles them into plan nodes of
// their own; these rows only describe them.
constexpr BuiltinRow kBuiltinRows[] = {
    {"Add", "arithmetic", "transform", "Add($x, $y): 逐元素加法 x+y"},
    {"Sub", "arithmetic", "transform", "Sub($x, $y): 逐元素减法 x-y"},
    {"Mul", "arithmetic", "transform", "Mul($x, $y): 逐元素乘法 x*y"},
    {"Div", "arithmetic", "transform", "Div($x, $y): 逐元素除法 x/y, y=0 返回 NaN"},
    {"Power", "arithmetic", "transform", "Power($x, $n): 幂运算 x^n"},
    {"Mod", "arithmetic", "transform", "Mod($x, $y): 取模运算 x mod y"},
    {"Abs", "arithmetic", "transform", "Abs($x): 绝对值 |x|"},
    {"Log", "arithmetic", "transform", "Log($x): 自然对数 ln(x), x<=0 返回 NaN"},
    {"Log1p", "arithmetic", "transform", "Log1p($x): ln(1+x), 接近 0 时更精确"},
    {"Exp", "arithmetic", "transform", "Exp($x): 指数函数 e^x"},
    {"Sign", "arithmetic", "transform", "Sign($x): 符号函数, 返回 +1/0/-1"},
    {"Sqrt", "arithmetic", "transform", "Sqrt($x): 平方根, x<0 返回 NaN"},
    {"Negate", "arithmetic", "transform", "Negate($x) 或 -$x: 取反"},
    {"Gt", "logical", "transform", "Gt($x, $y) 或 $x > $y: 大于, 返回 1.0/0.0"},
    {"Ge", "logical", "transform", "Ge($x, $y) 或 $x >= $y: 大于等于"},
    {"Lt", "logical", "transform", "Lt($x, $y) 或 $x < $y: 小于"},
    {"Le", "logical", "transform", "Le($x, $y) 或 $x <= $y: 小于等于"},
    {"Eq", "logical", "transform", "Eq($x, $y) 或 $x == $y: 等于"},
    {"Ne", "logical", "transform", "Ne($x, $y) 或 $x != $y: 不等于"},
    {"Greater", "arithmetic", "transform", "Greater($x, $y): 取二者之大 max(x,y)"},
    {"Less", "arithmetic", "transform", "Less($x, $y): 取二者之小 min(x,y)"},
    {"And", "logical", "transform", "And($x, $y): 逻辑与"},
    {"Or", "logical", "transform", "Or($x, $y): 逻辑或"},
    {"Not", "logical", "transform", "Not($x): 逻辑非"},
    {"If", "logical", "transform", "If($cond, $then, $else): 条件选择"},
    {"Mean", "ts", "overlap", "Mean($x, window): 滚动均值"},
    {"Sum", "ts", "transform", "Sum($x, window): 滚动求和"},
    {"Std", "ts", "volatility", "Std($x, window): 滚动标准差(ddof=1)"},
    {"Var", "ts", "volatility", "Var($x, window): 滚动方差(ddof=1)"},
    {"Max", "ts", "transform", "Max($x, window): 滚动最大值"},
    {"Min", "ts", "transform", "Min($x, window): 滚动最小值"},
    {"Count", "ts", "transform", "Count($x, window): 窗口内非 NaN 个数"},
    {"Rank", "ts", "statistic", "Rank($x, window): 滚动排名 [0,1]"},
    {"Med", "ts", "statistic", "Med($x, window): 滚动中位数"},
    {"Quantile", "ts", "statistic", "Quantile($x, window, q): 滚动分位数"},
    {"Skew", "ts", "statistic", "Skew($x, window): 滚动偏度"},
    {"Kurt", "ts", "statistic", "Kurt($x, window): 滚动超额峰度"},
    {"Mad", "ts", "statistic", "Mad($x, window): 滚动中位数绝对偏差"},
    {"IdxMax", "ts", "transform", "IdxMax($x, window): 窗口内最大值位置"},
    {"IdxMin", "ts", "transform", "IdxMin($x, window): 窗口内最小值位置"},
    {"Slope", "ts", "statistic", "Slope($x, window): 线性回归斜率"},
    {"Rsquare", "ts", "statistic", "Rsquare($x, window): R² 拟合优度"},
    {"Resi", "ts", "statistic", "Resi($x, window): 回归残差"},
    {"EMA", "ts", "overlap", "EMA($x, n): 指数移动平均, α=2/(n+1)"},
    {"WMA", "ts", "overlap", "WMA($x, window): 加权移动平均"},
    {"Corr", "pair", "statistic", "Corr($x, $y, window): 滚动相关系数"},
    {"Cov", "pair", "statistic", "Cov($x, $y, window): 滚动协方差"},
    {"Ref", "shift", "transform", "Ref($x, n): 滞后 n 期"},
    {"Delta", "shift", "transform", "Delta($x, n): n 期变化量"},
    {"CSRank", "cs", "cross_section", "CSRank($x): 截面排名 [0,1]"},
    {"CSZscore", "cs", "cross_section", "CSZscore($x): 截面 Z-score"},
    {"CSMean", "cs", "cross_section", "CSMean($x): 截面均值"},
    {"CSStd", "cs", "cross_section", "CSStd($x): 截面标准差"},
    {"CSMedian", "cs", "cross_section", "CSMedian($x): 截面中位数"},
    {"CSSkew", "cs", "cross_section", "CSSkew($x): 截面偏度"},
    {"CSKurt", "cs", "cross_section", "CSKurt($x): 截面峰度"},
    {"CSScale", "cs", "cross_section", "CSScale($x, target_sum): 截面归一化"},
    {"Feature", "special", "transform", "Feature('field'): 引用字段值"},
    {"PFeature", "special", "transform", "PFeature('field'): 引用字段值(兼容别名)"},
    {"Rolling", "ts", "transform", "Rolling($x, window, 'func'): 通用滚动函数"},
    {"TResample", "ts", "transform", "TResample($x, 'freq', 'func'): 时间重采样"},
    {"ChangeInstrument", "special", "transform", "ChangeInstrument('symbol', $x): 引用另一标的的值"},
    {"Mask", "special", "transform", "Mask($x, 'symbol'): 用指定标的的日期掩码过滤"},
};
}  // namespace

std::string operator_lookup_key(std::string_view name) {
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  return unicode::to_lower(name);
}

Result<OperatorRegistry> OperatorRegistry::try_build(
    std::span<const OperatorRegistration* const> registrations,
    std::span<const OperatorRegistration* const> appended) {
  auto twice = [](const char* name) {
    return FactorError::argument("registry", fmt::format("operator '{}' is registered twice", name));
  };
  std::unordered_set<std::string> builtin_keys;
  for (const BuiltinRow& row : kBuiltinRows) builtin_keys.insert(operator_lookup_key(row.name));
  OperatorRegistry registry;
  registry.catalogue_.reserve(registrations.size() + std::size(kBuiltinRows) + appended.size());
  auto add = [&](const OperatorRegistration* r) -> Result<void> {
    std::string key = operator_lookup_key(r->name);
    if (builtin_keys.contains(key)) return fail(twice(r->name));
    if (!registry.factories_.emplace(std::move(key), r->factory).second) return fail(twice(r->name));
    registry.catalogue_.push_back({r->name, r->kind, r->category, r->description});
    return {};
  };
  for (const OperatorRegistration* r : registrations)
    if (auto ok = add(r); !ok) return fail(std::move(ok.error()));
  for (const BuiltinRow& row : kBuiltinRows)
    registry.catalogue_.push_back({row.name, row.type, row.category, row.desc});
  for (const OperatorRegistration* r : appended)
    if (auto ok = add(r); !ok) return fail(std::move(ok.error()));
  return registry;
}

OperatorRegistry OperatorRegistry::build(bool register_operators) {
  if (!register_operators) return {};
  auto registry = try_build(registrations(), appended_registrations());
  if (!registry) panic(registry.error().message);
  return std::move(*registry);
}

OperatorFactory OperatorRegistry::lookup_factory(std::string_view name) const {
  auto it = factories_.find(operator_lookup_key(name));
  if (it != factories_.end()) return it->second;
  // Operators registered at run time, only where extension operators resolve at all.
  if (factories_.empty()) return nullptr;
  auto user = find_user_operator(name);
  return user ? user->factory : nullptr;
}

}  // namespace vorel
