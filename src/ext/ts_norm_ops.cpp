// Operator family: TSNorm. One normalisation method of ts_norm per call, on the instrument's
// series, with the method's output as is (no averaging, no timing).
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/error.h"
#include "ext/declare.h"
#include "ext/families.h"
#include "utils/ts_norm/catalogue.h"
#include "utils/ts_norm/methods.h"

namespace vorel::ext {
namespace {

using utils::MethodError;
using utils::TsNormMethod;
using M = TsNormMethod;

// Parameters sit at positions 1.. in the method's catalogue order; their declared kinds
// (norm_int / norm_float) follow the catalogue, so each one is read back the same way here.
template <TsNormMethod Method>
Result<std::vector<double>> ts_norm_kernel(const ReadArgs& a) {
  // The catalogue entry gives the parameter count and, per parameter, whether it is an integer.
  // Argument 0 is the series, so parameter i is read from argument i + 1.
  const utils::MethodInfo& info = utils::method_info(Method);
  // The spec starts from Method with braced-empty parameters, and only the first info.param_count
  // of them are filled below.
  utils::MethodSpec setup{Method, {}};
  for (size_t i = 0; i < info.param_count; ++i) {
    // An integer parameter is read with count and stored in .integer, any other with number into
    // .real. For example, TSNormT3($x, 5, 0.7) gives params[0].integer = 5 and params[1].real =
    // 0.7.
    if (info.params[i].integer) setup.params[i].integer = a.count(i + 1);
    else setup.params[i].real = a.number(i + 1);
  }
  // The declared operator name (for example TSNormSma) heads every error below, not the method's
  // catalogue name.
  const char* op = a.decl().name;
  // Validation comes first. Any message it returns becomes an argument error, and compute_method
  // is never reached.
  if (auto msg = utils::validation_message(setup)) return fail(FactorError::argument(op, std::move(*msg)));
  // The method runs on argument 0 only. The result holds either the output vector or a
  // MethodError.
  auto out = utils::compute_method(setup, a.series(0));
  // On success the method's output is returned unchanged, moved out of the result.
  if (out) return std::move(*out);
  const MethodError& e = out.error();
  // A TooShort error carries the series length and m3, which are rewritten into one message. For
  // example, length 15 against m3 20 reads "series length 15 must be greater than m3 20", matching
  // TSNormTripleSma's len > m3 rule.
  if (e.kind == MethodError::Kind::TooShort)
    return fail(FactorError::argument(op, fmt::format("series length {} must be greater than m3 {}", e.length, e.m3)));
  // Every other error kind keeps the method's own message, still reported as an argument error
  // under the operator's name.
  return fail(FactorError::argument(op, e.message));
}

// Registered in this order; the catalogue lists the family's rows in reverse.
const OperatorDecl kRows[] = {
    {"TSNormMama", "ts", "overlap", "TSNormMama($x, fastlimit=0.5, slowlimit=0.05): sign(x - MAMA)",
     {series("x"), norm_float("fastlimit", 0.5), norm_float("slowlimit", 0.05)}, ts_norm_kernel<M::Mama>},
    {"TSNormDoubleSma", "ts", "overlap", "TSNormDoubleSma($x, n=5, m=20): sign(SMA(x, n) - SMA(x, m)),要求 n < m",
     {series("x"), norm_int("n", 5), norm_int("m", 20)}, ts_norm_kernel<M::DoubleSma>},
    {"TSNormSingleEma", "ts", "overlap", "TSNormSingleEma($x, n=5): sign(x - EMA(SMA(x, n), n))",
     {series("x"), norm_int("n", 5)}, ts_norm_kernel<M::SingleEmaNorm>},
    {"TSNormSingleSma", "ts", "overlap", "TSNormSingleSma($x, n=5): sign(x - SMA(SMA(x, n), n)),双层 SMA",
     {series("x"), norm_int("n", 5)}, ts_norm_kernel<M::SingleSmaNorm>},
    {"TSNormTripleSma", "ts", "overlap",
     "TSNormTripleSma($x, m1=5, m2=10, m3=20): 三层 SMA 趋势信号,需 m1<m2<m3 且 len>m3",
     {series("x"), norm_int("m1", 5), norm_int("m2", 10), norm_int("m3", 20)}, ts_norm_kernel<M::TripleSma>},
    {"TSNormDema", "ts", "overlap", "TSNormDema($x, n=5): sign(x - DEMA(x, n))",
     {series("x"), norm_int("n", 5)}, ts_norm_kernel<M::Dema>},
    {"TSNormWma", "ts", "overlap", "TSNormWma($x, n=5): sign(x - WMA(x, n))",
     {series("x"), norm_int("n", 5)}, ts_norm_kernel<M::Wma>},
    {"TSNormSingleWma", "ts", "overlap", "TSNormSingleWma($x, n=5): sign(x - WMA(SMA(x, n), n))",
     {series("x"), norm_int("n", 5)}, ts_norm_kernel<M::SingleWmaNorm>},
    {"TSNormTrima", "ts", "overlap", "TSNormTrima($x, n=5): sign(x - TRIMA(x, n))",
     {series("x"), norm_int("n", 5)}, ts_norm_kernel<M::Trima>},
    {"TSNormTema", "ts", "overlap", "TSNormTema($x, n=5): sign(x - TEMA(x, n))",
     {series("x"), norm_int("n", 5)}, ts_norm_kernel<M::Tema>},
    {"TSNormMid", "ts", "overlap", "TSNormMid($x, n=13): sign(MA - (max+min)/2),窗口中轴多空",
     {series("x"), norm_int("n", 13)}, ts_norm_kernel<M::MidNorm>},
    {"TSNormT3", "ts", "overlap", "TSNormT3($x, n=5, vfactor=0.7): sign(x - T3)",
     {series("x"), norm_int("n", 5), norm_float("vfactor", 0.7)}, ts_norm_kernel<M::T3>},
    {"TSNormBollReverse", "ts", "volatility", "TSNormBollReverse($x, n=20, k=2.0): 布林反转有状态策略,TA-Lib BBANDS",
     {series("x"), norm_int("n", 20), norm_float("k", 2.0)}, ts_norm_kernel<M::BollReverseNorm>},
    {"TSNormBoll", "ts", "volatility", "TSNormBoll($x, n=5, k=0.1): 布林通道穿越多空,pandas 样本 std (ddof=1)",
     {series("x"), norm_int("n", 5), norm_float("k", 0.1)}, ts_norm_kernel<M::BollNorm>},
    {"TSNormLinearSlope", "ts", "statistic", "TSNormLinearSlope($x, n=5): sign(LINEARREG_SLOPE(x, n))",
     {series("x"), norm_int("n", 5)}, ts_norm_kernel<M::LinearSlope>},
    {"TSNormLinearR2", "ts", "statistic", "TSNormLinearR2($x, n=5): sign(slope) * corr^2,R² 加权的回归方向",
     {series("x"), norm_int("n", 5)}, ts_norm_kernel<M::LinearR2Norm>},
    {"TSNormTanh", "ts", "transform", "TSNormTanh($x, n=5): tanh((ms-mean)/std),保留 2 位小数",
     {series("x"), norm_int("n", 5)}, ts_norm_kernel<M::TanhNorm>},
    {"TSNormRank", "ts", "transform", "TSNormRank($x, n=5): 滚动百分位 (method=\"min\"),归一化到 [-1, 1]",
     {series("x"), norm_int("n", 5)}, ts_norm_kernel<M::RankNorm>},
    {"TSNormKama", "ts", "overlap", "TSNormKama($x, n=10): sign(x - KAMA(x, n)),Kaufman 自适应均线",
     {series("x"), norm_int("n", 10)}, ts_norm_kernel<M::Kama>},
    {"TSNormSma", "ts", "overlap", "TSNormSma($x, n=5): sign(x - SMA(x, n)),归一化到 {-1, 0, 1}",
     {series("x"), norm_int("n", 5)}, ts_norm_kernel<M::Sma>},
    {"TSNormEma", "ts", "overlap", "TSNormEma($x, n=5): sign(x - EMA(x, n))",
     {series("x"), norm_int("n", 5)}, ts_norm_kernel<M::Ema>},
    {"TSNormMms", "ts", "transform", "TSNormMms($x, timeperiod=5, window=5): 均线 min-max 归一化到 [-1, 1]",
     {series("x"), norm_int("timeperiod", 5), norm_int("window", 5)}, ts_norm_kernel<M::MmsNorm>},
    {"TSNormRsiReverse", "ts", "momentum",
     "TSNormRsiReverse($x, n=14, upper=70, lower=30, exit=50): RSI 反转有状态策略",
     {series("x"), norm_int("n", 14), norm_float("rsi_upper", 70.0), norm_float("rsi_lower", 30.0),
      norm_float("rsi_exit", 50.0)},
     ts_norm_kernel<M::RsiReverseNorm>},
};

}  // namespace

// The whole array is handed over at once. Its order is the reverse of the catalogue's listing of
// this family.
void register_ts_norm() { register_family(kRows); }

}  // namespace vorel::ext
