/*
 * Holds the built-in operator table as one constexpr array, filled through small row builders that
 * set each BuiltinOperator field by the call's form, and a second table that gives every other
 * node kind its name and lookback rule in NodeKind order. A Window node refers to its kRows entry
 * by index: window_op turns a row into that index, and window_row reads it back, panicking on an
 * index that has no kernel row. Call names are found through a lower-cased map built on first use,
 * and Rolling function names through a linear scan of rolling_func. Two static_asserts keep the
 * byte-sized index and the enum-ordered kind table consistent.
 */
#include "core/operator/builtins.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "core/rolling_ops.h"
#include "core/unicode.h"

namespace vorel {

namespace {

// Kernel glue: what a window node passes to each kernel shape.
template <std::vector<double> (*F)(std::span<const double>, int32_t)>
std::vector<double> over_window(std::span<const double> x, std::span<const double>,
                                const ExprNode& n) {
  // Adapts a one-series kernel to the window-node shape: the second series is ignored and the
  // node's window is the only parameter.
  return F(x, n.window);
}
// For two-series kernels (Corr, Cov); eval_rolling has already panicked if x and y differ in
// length.
template <std::vector<double> (*F)(std::span<const double>, std::span<const double>, int32_t)>
std::vector<double> over_pair(std::span<const double> x, std::span<const double> y,
                              const ExprNode& n) {
  return F(x, y, n.window);
}
// Difference is false for the Ref row and true for the Delta row; the node's window carries the
// period n.
template <bool Difference>
std::vector<double> shifted(std::span<const double> x, std::span<const double>, const ExprNode& n) {
  return window_shift(x, n.window, Difference);
}
// Med is the window quantile fixed at 0.5, so it shares Quantile's kernel.
std::vector<double> median(std::span<const double> x, std::span<const double>, const ExprNode& n) {
  return window_quantile(x, n.window, 0.5);
}
// q travels in the node's number, not its window.
std::vector<double> quantile(std::span<const double> x, std::span<const double>,
                             const ExprNode& n) {
  return window_quantile(x, n.window, n.number);
}
// EMA reads only the span from the node's number; the node's window is not used.
std::vector<double> ewm(std::span<const double> x, std::span<const double>, const ExprNode& n) {
  return ewm_mean(x, n.number);
}

// Declared parameters.
constexpr DeclaredParam x(const char* name = "x") { return {ParamRole::Series, name}; }
constexpr DeclaredParam text(const char* name) { return {ParamRole::Text, name}; }
constexpr DeclaredParam whole(const char* name) { return {ParamRole::Integer, name}; }
constexpr DeclaredParam real(const char* name) { return {ParamRole::Real, name}; }
// The only builder that sets a default; CSScale uses it for target_sum = 1.0.
constexpr DeclaredParam real(const char* name, double def) {
  return {ParamRole::Real, name, true, def};
}
// Parameter lists shared by several rows; rows with unusual arguments spell theirs inline.
constexpr DeclaredParams kX = {x()};
constexpr DeclaredParams kXY = {x(), x("y")};
constexpr DeclaredParams kXW = {x(), whole("window")};
constexpr DeclaredParams kXN = {x(), whole("n")};
constexpr DeclaredParams kXYW = {x(), x("y"), whole("window")};
constexpr DeclaredParams kField = {text("field")};

using enum Form;
using K = NodeKind;
using L = Lookback;

// A window statistic: Name(x, window).
// `rolling`: the function name Rolling(x, window, 'func') calls it by.
constexpr BuiltinOperator windowed(const char* name, const char* category, const char* desc,
                                   WindowNodeKernel kernel, const char* rolling = nullptr,
                                   int32_t least_window = 0) {
  // The row's own op stays 0, because a Window node takes its index from window_op rather than
  // from this field. least_window is set above 0 only by Skew (3) and Kurt (4).
  return {name,     "ts",      category,     desc, Windowed, K::Window, 0,
          L::Window, kernel, least_window, kXW,  rolling};
}
// op is taken as auto so that one builder accepts ArithOp, CompareOp or LogicOp; `kind` says which
// enum the stored byte belongs to.
constexpr BuiltinOperator binary(const char* name, const char* type, const char* desc, K kind,
                                 auto op) {
  return {name, type, "transform", desc, Binary, kind, static_cast<uint8_t>(op), L::Children,
          nullptr, 0, kXY};
}
// For unary rows the node kind alone names the operation, so op stays 0.
constexpr BuiltinOperator unary(const char* name, const char* type, const char* desc, K kind) {
  return {name, type, "transform", desc, Unary, kind, 0, L::Children, nullptr, 0, kX};
}
// Every cross-section row becomes a CS node and differs only in the CsOp byte.
constexpr BuiltinOperator cross_section(const char* name, const char* desc, CsOp op) {
  return {name, "cs", "cross_section", desc, CrossSection, K::CS, static_cast<uint8_t>(op),
          L::Children, nullptr, 0, kX};
}

// In catalogue order.
constexpr BuiltinOperator kRows[] = {
    binary("Add", "arithmetic", "Add($x, $y): 逐元素加法 x+y", K::Arith, ArithOp::Add),
    binary("Sub", "arithmetic", "Sub($x, $y): 逐元素减法 x-y", K::Arith, ArithOp::Sub),
    binary("Mul", "arithmetic", "Mul($x, $y): 逐元素乘法 x*y", K::Arith, ArithOp::Mul),
    binary("Div", "arithmetic", "Div($x, $y): 逐元素除法 x/y, y=0 返回 NaN", K::Arith, ArithOp::Div),
    {"Power", "arithmetic", "transform", "Power($x, $n): 幂运算 x^n", Binary, K::Arith,
     static_cast<uint8_t>(ArithOp::Power), L::Children, nullptr, 0, {x(), x("n")}},
    {"Mod", "arithmetic", "transform", "Mod($x, $y): 取模运算 x mod y", Uncallable, K::Arith, 0,
     L::Children, nullptr, 0, kXY},
    unary("Abs", "arithmetic", "Abs($x): 绝对值 |x|", K::Abs),
    unary("Log", "arithmetic", "Log($x): 自然对数 ln(x), x<=0 返回 NaN", K::Log),
    unary("Log1p", "arithmetic", "Log1p($x): ln(1+x), 接近 0 时更精确", K::Log1p),
    unary("Exp", "arithmetic", "Exp($x): 指数函数 e^x", K::Exp),
    unary("Sign", "arithmetic", "Sign($x): 符号函数, 返回 +1/0/-1", K::Sign),
    unary("Sqrt", "arithmetic", "Sqrt($x): 平方根, x<0 返回 NaN", K::Sqrt),
    {"Negate", "arithmetic", "transform", "Negate($x) 或 -$x: 取反", Uncallable, K::Neg, 0,
     L::Children, nullptr, 0, kX},
    binary("Gt", "logical", "Gt($x, $y) 或 $x > $y: 大于, 返回 1.0/0.0", K::Compare, CompareOp::Gt),
    binary("Ge", "logical", "Ge($x, $y) 或 $x >= $y: 大于等于", K::Compare, CompareOp::Ge),
    binary("Lt", "logical", "Lt($x, $y) 或 $x < $y: 小于", K::Compare, CompareOp::Lt),
    binary("Le", "logical", "Le($x, $y) 或 $x <= $y: 小于等于", K::Compare, CompareOp::Le),
    binary("Eq", "logical", "Eq($x, $y) 或 $x == $y: 等于", K::Compare, CompareOp::Eq),
    binary("Ne", "logical", "Ne($x, $y) 或 $x != $y: 不等于", K::Compare, CompareOp::Ne),
    binary("Greater", "arithmetic", "Greater($x, $y): 取二者之大 max(x,y)", K::Arith,
           ArithOp::Greater),
    binary("Less", "arithmetic", "Less($x, $y): 取二者之小 min(x,y)", K::Arith, ArithOp::Less),
    binary("And", "logical", "And($x, $y): 逻辑与", K::Logic, LogicOp::And),
    binary("Or", "logical", "Or($x, $y): 逻辑或", K::Logic, LogicOp::Or),
    unary("Not", "logical", "Not($x): 逻辑非", K::Not),
    {"If", "logical", "transform", "If($cond, $then, $else): 条件选择", If, K::If, 0, L::Children,
     nullptr, 0, {x("cond"), x("then"), x("else")}},
    windowed("Mean", "overlap", "Mean($x, window): 滚动均值", over_window<window_mean>, "mean"),
    windowed("Sum", "transform", "Sum($x, window): 滚动求和", over_window<window_sum>, "sum"),
    windowed("Std", "volatility", "Std($x, window): 滚动标准差(ddof=1)", over_window<window_std>, "std"),
    windowed("Var", "volatility", "Var($x, window): 滚动方差(ddof=1)", over_window<window_var>, "var"),
    windowed("Max", "transform", "Max($x, window): 滚动最大值", over_window<window_max>, "max"),
    windowed("Min", "transform", "Min($x, window): 滚动最小值", over_window<window_min>, "min"),
    windowed("Count", "transform", "Count($x, window): 窗口内非 NaN 个数",
             over_window<window_count>, "count"),
    windowed("Rank", "statistic", "Rank($x, window): 滚动排名 [0,1]", over_window<window_rank>),
    windowed("Med", "statistic", "Med($x, window): 滚动中位数", median, "median"),
    {"Quantile", "ts", "statistic", "Quantile($x, window, q): 滚动分位数", Form::Quantile,
     K::Window, 0, L::Window, quantile, 0, {x(), whole("window"), real("q")}},
    windowed("Skew", "statistic", "Skew($x, window): 滚动偏度", over_window<window_skew>, "skew", 3),
    windowed("Kurt", "statistic", "Kurt($x, window): 滚动超额峰度", over_window<window_kurt>, "kurt", 4),
    windowed("Mad", "statistic", "Mad($x, window): 滚动中位数绝对偏差", over_window<window_mad>),
    windowed("IdxMax", "transform", "IdxMax($x, window): 窗口内最大值位置",
             over_window<window_argmax>),
    windowed("IdxMin", "transform", "IdxMin($x, window): 窗口内最小值位置",
             over_window<window_argmin>),
    windowed("Slope", "statistic", "Slope($x, window): 线性回归斜率", over_window<window_slope>),
    windowed("Rsquare", "statistic", "Rsquare($x, window): R² 拟合优度",
             over_window<window_rsquare>),
    windowed("Resi", "statistic", "Resi($x, window): 回归残差", over_window<window_resi>),
    {"EMA", "ts", "overlap", "EMA($x, n): 指数移动平均, α=2/(n+1)", Ema, K::Window, 0,
     L::EmaSpan, ewm, 0, {x(), real("n")}},
    windowed("WMA", "overlap", "WMA($x, window): 加权移动平均", over_window<window_wma>),
    {"Corr", "pair", "statistic", "Corr($x, $y, window): 滚动相关系数", Pair, K::Window, 0,
     L::Window, over_pair<window_corr>, 0, kXYW},
    {"Cov", "pair", "statistic", "Cov($x, $y, window): 滚动协方差", Pair, K::Window, 0, L::Window,
     over_pair<window_cov>, 0, kXYW},
    {"Ref", "shift", "transform", "Ref($x, n): 滞后 n 期", Shift, K::Window, 0, L::Shift,
     shifted<false>, 0, kXN},
    {"Delta", "shift", "transform", "Delta($x, n): n 期变化量", Shift, K::Window, 0, L::Shift,
     shifted<true>, 0, kXN},
    cross_section("CSRank", "CSRank($x): 截面排名 [0,1]", CsOp::Rank),
    cross_section("CSZscore", "CSZscore($x): 截面 Z-score", CsOp::Zscore),
    cross_section("CSMean", "CSMean($x): 截面均值", CsOp::Mean),
    cross_section("CSStd", "CSStd($x): 截面标准差", CsOp::Std),
    cross_section("CSMedian", "CSMedian($x): 截面中位数", CsOp::Median),
    cross_section("CSSkew", "CSSkew($x): 截面偏度", CsOp::Skew),
    cross_section("CSKurt", "CSKurt($x): 截面峰度", CsOp::Kurt),
    {"CSScale", "cs", "cross_section", "CSScale($x, target_sum): 截面归一化", CsScale, K::CSScale,
     0, L::Children, nullptr, 0, {x(), real("target_sum", 1.0)}},
    {"Feature", "special", "transform", "Feature('field'): 引用字段值", Feature, K::Field, 0,
     L::Children, nullptr, 0, kField},
    {"PFeature", "special", "transform", "PFeature('field'): 引用字段值(兼容别名)", Feature, K::Field,
     0, L::Children, nullptr, 0, kField},
    {"Rolling", "ts", "transform", "Rolling($x, window, 'func'): 通用滚动函数", Rolling, K::Window,
     0, L::Window, nullptr, 0, {x(), real("window"), text("func")}},
    {"TResample", "ts", "transform", "TResample($x, 'freq', 'func'): 时间重采样", TResample,
     K::TResample, 0, L::Children, nullptr, 0, {x(), text("freq"), text("func")}},
    {"ChangeInstrument", "special", "transform",
     "ChangeInstrument('symbol', $x): 引用另一标的的值", ChangeInstrument, K::ChangeInstrument, 0,
     L::Children, nullptr, 0, {text("symbol"), x()}},
    {"Mask", "special", "transform", "Mask($x, 'symbol'): 用指定标的的日期掩码过滤", Mask, K::Mask,
     0, L::Children, nullptr, 0, {x(), text("symbol")}},
};
// window_op narrows the row index to uint8_t, so a 256th row would wrap onto row 0's index.
static_assert(std::size(kRows) < 256, "a Window node stores its row index in a byte");

// What the other node kinds need: a name and a lookback rule, one row per kind in enum order.
struct KindRow {
  NodeKind kind;
  const char* name;
  Lookback lookback;
};
// Indexed directly by the NodeKind value. The Window entry is never read by lookback_rule or
// node_kind_name, which take a Window node's rule and name from its kRows entry instead.
constexpr KindRow kKinds[] = {
    {K::Number, "Number", L::Children},   {K::Bool, "Bool", L::Children},
    {K::Field, "Field", L::Children},     {K::Arith, "Arith", L::Children},
    {K::Compare, "Compare", L::Children}, {K::Logic, "Logic", L::Children},
    {K::Neg, "Neg", L::Children},         {K::Not, "Not", L::Children},
    {K::Abs, "Abs", L::Children},         {K::Log, "Log", L::Children},
    {K::Log1p, "Log1p", L::Children},     {K::Exp, "Exp", L::Children},
    {K::Sqrt, "Sqrt", L::Children},       {K::Sign, "Sign", L::Children},
    {K::If, "If", L::Children},           {K::Window, "Window", L::Window},
    {K::CS, "CS", L::Children},           {K::CSScale, "CSScale", L::Children},
    {K::TResample, "TResample", L::Children},
    {K::ChangeInstrument, "ChangeInstrument", L::Children},
    {K::Mask, "Mask", L::Children},       {K::CustomCall, "CustomCall", L::Operator},
};
// Fails the build if a NodeKind is added without a row, or if rows are out of enum order; both
// break the direct indexing in lookback_rule.
constexpr bool every_kind_has_its_row() {
  if (std::size(kKinds) != static_cast<size_t>(NodeKind::End)) return false;
  for (size_t i = 0; i < std::size(kKinds); ++i)
    if (static_cast<size_t>(kKinds[i].kind) != i) return false;
  return true;
}
static_assert(every_kind_has_its_row(), "every node kind needs its row in kKinds, in enum order");

const std::unordered_map<std::string, const BuiltinOperator*>& by_key() {
  // Built once, on the first lookup, through a function-local static. Keys are the lower-cased
  // names, and emplace keeps the first row if two names lower-case to the same key.
  static const auto table = [] {
    std::unordered_map<std::string, const BuiltinOperator*> out;
    for (const BuiltinOperator& row : kRows) out.emplace(unicode::to_lower(row.name), &row);
    return out;
  }();
  return table;
}

}  // namespace

// Includes the Uncallable rows (Mod, Negate), which the catalogue lists but no call resolves to.
std::span<const BuiltinOperator> builtin_operators() { return kRows; }

const BuiltinOperator* find_builtin(std::string_view key) {
  // The key is not lower-cased here, so the caller must pass it already lower-cased: "Mean" misses
  // while "mean" finds the Mean row.
  auto it = by_key().find(std::string(key));
  return it == by_key().end() ? nullptr : it->second;
}

const BuiltinOperator* find_rolling_function(std::string_view func) {
  // An exact, case-sensitive comparison. Rows without a rolling_func, such as Rank, Mad, Quantile
  // and WMA, can never be reached through Rolling.
  for (const BuiltinOperator& row : kRows)
    if (row.rolling_func && func == row.rolling_func) return &row;
  return nullptr;
}

// Pointer arithmetic on kRows, so the row must be an element of kRows itself; a copy of a row
// gives a meaningless index.
uint8_t window_op(const BuiltinOperator& row) { return static_cast<uint8_t>(&row - kRows); }

const BuiltinOperator& window_row(const ExprNode& n) {
  // Besides a wrong kind or an out-of-range index, it panics on a row without a kernel, such as
  // Rolling, TResample or any non-window row.
  if (n.kind != NodeKind::Window || n.op >= std::size(kRows) || !kRows[n.op].kernel)
    panic(fmt::format("bad window node (kind {}, op {})", static_cast<int>(n.kind), n.op));
  return kRows[n.op];
}

Lookback lookback_rule(const ExprNode& n) {
  // Window rows carry Window, EmaSpan or Shift; every other kind reads its rule from kKinds.
  if (n.kind == NodeKind::Window) return window_row(n).lookback;
  // An out-of-range kind panics here, whereas node_kind_name falls back to the name "node"
  // instead.
  if (n.kind >= NodeKind::End) panic(fmt::format("bad node kind {}", static_cast<int>(n.kind)));
  return kKinds[static_cast<size_t>(n.kind)].lookback;
}

const char* node_kind_name(const ExprNode& n) {
  if (n.kind == NodeKind::Window) return window_row(n).name;
  if (n.kind >= NodeKind::End) return "node";
  return kKinds[static_cast<size_t>(n.kind)].name;
}

}  // namespace vorel
