// Operator family: TA-Lib indicators. Each operator reads its series and parameters, runs one
// indicator from the first row at which every input holds a number, and NaN-pads the result in
// front to the input length. The five multi-output families (STOCH, MACD, AROON, BBANDS, MAMA)
// go through the per-thread indicator cache so that their sibling operators share one run.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/operator/custom_operator.h"
#include "core/value.h"
#include "ext/common.h"
#include "ext/families.h"
#include "ext/talib/kernels.h"
#include "ext/talib_cache.h"
#include "ta/ta.h"

namespace vorel::ext {
namespace {

using talib::Input;

// How a parameter position is read. Fixed takes no position: the indicator gets the default.
enum class ParamKind : uint8_t { None, Period, Real, MaType, Ignored, Fixed };

struct ParamDecl {
  ParamKind kind = ParamKind::None;
  double def = 0.0;
};

constexpr ParamDecl P(double def) { return {ParamKind::Period, def}; }
constexpr ParamDecl F(double def) { return {ParamKind::Real, def}; }
constexpr ParamDecl M() { return {ParamKind::MaType, 0.0}; }
constexpr ParamDecl Ignored() { return {ParamKind::Ignored, 0.0}; }
constexpr ParamDecl FixedMa(int code) { return {ParamKind::Fixed, static_cast<double>(code)}; }

// A parameter as the indicators take it, in each of the three forms.
struct ParamValue {
  uint64_t period = 0;  // truncated toward zero; negative and NaN give 0, +inf the largest
  double real = 0.0;
  int matype = 0;
  // The library's periods are signed: anything beyond reaches it as the largest one, which its
  // range check refuses, instead of wrapping around to a small accepted period.
  int64_t signed_period() const {
    return static_cast<int64_t>(std::min<uint64_t>(period, std::numeric_limits<int64_t>::max()));
  }
};

uint64_t to_period(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Codes outside 1..8 mean SMA.
int to_matype(double v) { return v >= 1.0 && v < 9.0 ? static_cast<int>(v) : 0; }

ParamValue from_number(ParamKind kind, double v) {
  ParamValue p;
  switch (kind) {
    case ParamKind::Period: p.period = to_period(v); break;
    case ParamKind::Real: p.real = v; break;
    case ParamKind::MaType:
    case ParamKind::Fixed: p.matype = to_matype(v); break;
    default: break;
  }
  return p;
}

constexpr size_t kMaxInputs = 4;
constexpr size_t kMaxParams = 8;

using Params = std::span<const ParamValue>;
using Inputs = std::span<const Input>;
using LibraryFn = ta::TaResult<ta::Series> (*)(Inputs, Params);
using OwnFn = std::vector<double> (*)(Inputs, Params);
using FamilyFn = ta::TaResult<std::vector<ta::Series>> (*)(Inputs, Params);

// ---- Calling the library with the declared parameters -------------------------------------

template <class T>
T convert(const ParamValue& p) {
  if constexpr (std::is_same_v<T, std::int64_t>) return p.signed_period();
  else if constexpr (std::is_same_v<T, double>) return p.real;
  else {
    static_assert(std::is_same_v<T, int>);
    return p.matype;
  }
}

template <auto Fn>
struct Call;

template <class R, class... A, R (*Fn)(A...)>
struct Call<Fn> {
  static constexpr size_t kInputs = (size_t{std::is_same_v<A, Input>} + ... + 0);

  template <size_t I, class T>
  static T pick(Inputs in, Params p) {
    if constexpr (I < kInputs) return in[I];
    else return convert<T>(p[I - kInputs]);
  }
  template <size_t... I>
  static R invoke(Inputs in, Params p, std::index_sequence<I...>) {
    return Fn(pick<I, A>(in, p)...);
  }
  static R run(Inputs in, Params p) { return invoke(in, p, std::index_sequence_for<A...>{}); }
};

template <auto Fn>
ta::TaResult<ta::Series> library(Inputs in, Params p) {
  return Call<Fn>::run(in, p);
}

ta::TaResult<ta::Series> sarext(Inputs in, Params p) {
  const ta::SarExtParams s{p[0].real, p[1].real, p[2].real, p[3].real,
                           p[4].real, p[5].real, p[6].real, p[7].real};
  return ta::sarext(in[0], in[1], s);
}

// ---- Multi-output families, their outputs in the order the operators index them ------------

std::vector<ta::Series> outputs_of(ta::StochOutput&& o) { return {std::move(o.slowk), std::move(o.slowd)}; }
std::vector<ta::Series> outputs_of(ta::MacdOutput&& o) {
  return {std::move(o.macd), std::move(o.signal), std::move(o.hist)};
}
std::vector<ta::Series> outputs_of(ta::AroonOutput&& o) { return {std::move(o.up), std::move(o.down)}; }
std::vector<ta::Series> outputs_of(ta::BbandsOutput&& o) {
  return {std::move(o.upper), std::move(o.middle), std::move(o.lower)};
}
std::vector<ta::Series> outputs_of(ta::MamaOutput&& o) { return {std::move(o.mama), std::move(o.fama)}; }

template <auto Fn>
ta::TaResult<std::vector<ta::Series>> family(Inputs in, Params p) {
  auto r = Call<Fn>::run(in, p);
  if (!r) return std::unexpected(std::move(r.error()));
  return outputs_of(std::move(*r));
}

// ---- Indicators computed here --------------------------------------------------------------

std::vector<double> own_var(Inputs in, Params p) { return talib::ta_var(in[0], p[0].period); }
std::vector<double> own_stddev(Inputs in, Params p) {
  return talib::ta_stddev(in[0], p[0].period, p[1].real);
}
std::vector<double> own_beta(Inputs in, Params p) { return talib::ta_beta(in[0], in[1], p[0].period); }

// ---- The declarations ----------------------------------------------------------------------

enum class Form : uint8_t { Library, Own, Family };

struct TaDef {
  const char* name;
  const char* kind;
  const char* category;
  const char* description;
  const char* indicator;  // the function name in error texts, or the family's cache tag
  uint8_t inputs;
  std::array<ParamDecl, kMaxParams> params;
  Form form;
  LibraryFn library = nullptr;
  OwnFn own = nullptr;
  FamilyFn family = nullptr;
  uint8_t family_outputs = 0;
  uint8_t output = 0;  // which of the family's outputs
};

constexpr TaDef lib(const char* name, const char* kind, const char* category, const char* desc,
                    const char* indicator, uint8_t inputs, std::array<ParamDecl, kMaxParams> params,
                    LibraryFn fn) {
  return {name, kind, category, desc, indicator, inputs, params, Form::Library, fn};
}
constexpr TaDef own(const char* name, const char* kind, const char* category, const char* desc,
                    const char* indicator, uint8_t inputs, std::array<ParamDecl, kMaxParams> params,
                    OwnFn fn) {
  return {name, kind, category, desc, indicator, inputs, params, Form::Own, nullptr, fn};
}
constexpr TaDef fam(const char* name, const char* kind, const char* category, const char* desc,
                    const char* tag, uint8_t inputs, std::array<ParamDecl, kMaxParams> params,
                    FamilyFn fn, uint8_t outputs, uint8_t output) {
  return {name, kind, category, desc, tag, inputs, params, Form::Family, nullptr, nullptr, fn, outputs, output};
}

constexpr std::array<ParamDecl, kMaxParams> kStochParams{P(5), P(3), M(), P(3), M()};
constexpr std::array<ParamDecl, kMaxParams> kMacdParams{P(12), P(26), P(9)};
constexpr std::array<ParamDecl, kMaxParams> kBbandsParams{P(5), F(2.0), F(2.0), FixedMa(0)};
constexpr std::array<ParamDecl, kMaxParams> kMamaParams{F(0.5), F(0.05)};

// Registered in this order; the catalogue lists the family's rows in reverse.
constexpr TaDef kDefs[] = {
    lib("TSApo", "talib", "momentum", "TSApo($x, fast=12, slow=26): 绝对价格振荡器", "APO", 1, {P(12), P(26), FixedMa(0)}, library<&ta::apo>),
    lib("TSKama", "talib", "overlap", "TsKama($x, period=30): KAMA 自适应移动平均", "KAMA", 1, {P(30)}, library<&ta::kama>),
    lib("TSLinRegInt", "talib", "statistic", "TSLinRegInt($x, period=14): 回归截距", "LINEARREG_INTERCEPT", 1, {P(14)}, library<&ta::linearreg_intercept>),
    fam("TSStochD", "talib", "momentum", "TSStochD($high, $low, $close, period, k, k_ma, d, d_ma): 随机指标 %D", "stoch", 3, kStochParams, family<&ta::stoch>, 2, 1),
    lib("TSTema", "talib", "overlap", "TsTema($x, period=30): TEMA 三重指数移动平均", "TEMA", 1, {P(30)}, library<&ta::tema>),
    lib("TSCorrel", "pair", "statistic", "TSCorrel($x, $y, period=30): TA-Lib 相关系数", "CORREL", 2, {P(30)}, library<&ta::correl>),
    lib("TSSarExt", "talib", "overlap", "TSSarExt($high, $low, ...): 扩展 SAR", "SAR_EXT", 2, {F(0), F(0), F(0), F(0), F(0), F(0), F(0), F(0)}, sarext),
    fam("TSMacdHist", "talib", "momentum", "TSMacdHist($x, fast=12, slow=26, signal=9): MACD 柱状图", "macd", 1, kMacdParams, family<&ta::macd>, 3, 2),
    fam("TSStochK", "talib", "momentum", "TSStochK($high, $low, $close, period, k, k_ma, d, d_ma): 随机指标 %K", "stoch", 3, kStochParams, family<&ta::stoch>, 2, 0),
    lib("TSLinReg", "talib", "statistic", "TSLinReg($x, period=14): 线性回归拟合值", "LINEARREG", 1, {P(14)}, library<&ta::linearreg>),
    lib("TSMinusDi", "talib", "momentum", "TSMinusDi($high, $low, $close, period=14): -DI 下降方向指标", "MINUS_DI", 3, {P(14)}, library<&ta::minus_di>),
    lib("TSObv", "talib", "volume", "TSObv($close, $vol): OBV 能量潮", "OBV", 2, {}, library<&ta::obv>),
    lib("TSMidPrice", "talib", "overlap", "TSMidPrice($high, $low, period=14): (最高+最低)/2", "MIDPRICE", 2, {P(14)}, library<&ta::midprice>),
    fam("TSMacd", "talib", "momentum", "TSMacd($x, fast=12, slow=26, signal=9): MACD 线", "macd", 1, kMacdParams, family<&ta::macd>, 3, 0),
    fam("TSAroonDown", "talib", "momentum", "TSAroonDown($high, $low, period=14): Aroon Down", "aroon", 2, {P(14)}, family<&ta::aroon>, 2, 1),
    lib("TSCmo", "talib", "momentum", "TSCmo($x, period=14): Chande 动量振荡器", "CMO", 1, {P(14)}, library<&ta::cmo>),
    lib("TSRocR", "talib", "momentum", "TSRocR($x, period): ROC 比率 x/x[n]", "ROCR", 1, {P(10)}, library<&ta::rocr>),
    own("TSStdDev", "talib", "volatility", "TSStdDev($x, period=14, nbdev): TA-Lib 标准差", "STDDEV", 1, {P(5), F(1.0)}, own_stddev),
    lib("TSLinRegSlope", "talib", "statistic", "TSLinRegSlope($x, period=14): 回归斜率", "LINEARREG_SLOPE", 1, {P(14)}, library<&ta::linearreg_slope>),
    lib("TSTrix", "talib", "momentum", "TSTrix($x, period=30): 三重 EMA 变化率", "TRIX", 1, {P(30)}, library<&ta::trix>),
    lib("TSPpo", "talib", "momentum", "TSPpo($x, fast=12, slow=26): 百分比价格振荡器", "PPO", 1, {P(12), P(26), FixedMa(0)}, library<&ta::ppo>),
    lib("TSDx", "talib", "momentum", "TSDx($high, $low, $close, period=14): 方向指数", "DX", 3, {P(14)}, library<&ta::dx>),
    fam("TSMacdSig", "talib", "momentum", "TSMacdSig($x, fast=12, slow=26, signal=9): MACD 信号线", "macd", 1, kMacdParams, family<&ta::macd>, 3, 1),
    lib("TSMfi", "talib", "volume", "TSMfi($high, $low, $close, $vol, period=14): 资金流量指数", "MFI", 4, {P(14)}, library<&ta::mfi>),
    lib("TSLinRegAngle", "talib", "statistic", "TSLinRegAngle($x, period=14): 回归角度(度)", "LINEARREG_ANGLE", 1, {P(14)}, library<&ta::linearreg_angle>),
    lib("TSAtr", "talib", "volatility", "TSAtr($high, $low, $close, period=14): ATR 平均真实波幅", "ATR", 3, {P(14)}, library<&ta::atr>),
    lib("TSRoc", "talib", "momentum", "TSRoc($x, period): 变化率 (x-x[n])/x[n]*100", "ROC", 1, {P(10)}, library<&ta::roc>),
    lib("TSAdx", "talib", "momentum", "TSAdx($high, $low, $close, period=14): ADX 平均方向指数", "ADX", 3, {P(14)}, library<&ta::adx>),
    lib("TSAdOsc", "talib", "volume", "TSAdOsc($high, $low, $close, $vol, fast=3, slow=10): A/D 振荡器", "ADOSC", 4, {P(3), P(10)}, library<&ta::adosc>),
    fam("TSAroonUp", "talib", "momentum", "TSAroonUp($high, $low, period=14): Aroon Up", "aroon", 2, {P(14)}, family<&ta::aroon>, 2, 0),
    fam("TSBbLow", "talib", "overlap", "TSBbLow($x, period, nbdevup, nbdevdn, matype): 布林带下轨", "bbands", 1, kBbandsParams, family<&ta::bbands>, 3, 2),
    own("TSBeta", "pair", "statistic", "TSBeta($x, $y, period=5): Beta 系数", "BETA", 2, {P(5)}, own_beta),
    lib("TSAroonOsc", "talib", "momentum", "TSAroonOsc($high, $low, period=14): Aroon 振荡器", "AROONOSC", 2, {P(14)}, library<&ta::aroonosc>),
    lib("TSDema", "talib", "overlap", "TsDema($x, period=30): DEMA 双重指数移动平均", "DEMA", 1, {P(30)}, library<&ta::dema>),
    lib("TSRsi", "talib", "momentum", "TSRsi($x, period=14): RSI 相对强弱指数", "RSI", 1, {P(14)}, library<&ta::rsi>),
    lib("TSTrange", "talib", "volatility", "TSTrange($high, $low, $close): 真实波幅(单期)", "TRANGE", 3, {}, library<&ta::trange>),
    fam("TSBbMid", "talib", "overlap", "TSBbMid($x, period, nbdevup, nbdevdn, matype): 布林带中轨", "bbands", 1, kBbandsParams, family<&ta::bbands>, 3, 1),
    lib("TSCci", "talib", "momentum", "TSCci($high, $low, $close, period=14): 商品通道指数", "CCI", 3, {P(14)}, library<&ta::cci>),
    own("TSTaVar", "talib", "volatility", "TSTaVar($x, period=14): TA-Lib 方差", "VAR", 1, {P(5), Ignored()}, own_var),
    fam("TSBbUp", "talib", "overlap", "TSBbUp($x, period, nbdevup, nbdevdn, matype): 布林带上轨", "bbands", 1, kBbandsParams, family<&ta::bbands>, 3, 0),
    lib("TSTsf", "talib", "statistic", "TsTsf($x, period=14): 时间序列预测", "TSF", 1, {P(14)}, library<&ta::tsf>),
    lib("TSMinusDm", "talib", "momentum", "TSMinusDm($high, $low, period=14): -DM 下降方向移动", "MINUS_DM", 2, {P(14)}, library<&ta::minus_dm>),
    lib("TSSar", "talib", "overlap", "TSSar($high, $low, accel=0.02, max=0.2): 抛物线 SAR", "SAR", 2, {F(0.02), F(0.2)}, library<&ta::sar>),
    fam("TSMama", "talib", "overlap", "TSMama($x, fast=0.5, slow=0.05): MESA 自适应均线", "mama", 1, kMamaParams, family<&ta::mama>, 2, 0),
    lib("TSAd", "talib", "volume", "TSAd($high, $low, $close, $vol): A/D 累积分配线", "AD", 4, {}, library<&ta::ad>),
    lib("TSPlusDi", "talib", "momentum", "TSPlusDi($high, $low, $close, period=14): +DI 上升方向指标", "PLUS_DI", 3, {P(14)}, library<&ta::plus_di>),
    lib("TSRocP", "talib", "momentum", "TSRocP($x, period): ROC 百分比", "ROCP", 1, {P(10)}, library<&ta::rocp>),
    lib("TSPlusDm", "talib", "momentum", "TSPlusDm($high, $low, period=14): +DM 上升方向移动", "PLUS_DM", 2, {P(14)}, library<&ta::plus_dm>),
    fam("TSFama", "talib", "overlap", "TSFama($x, fast=0.5, slow=0.05): MAMA 跟随线", "mama", 1, kMamaParams, family<&ta::mama>, 2, 1),
    lib("TSBop", "talib", "momentum", "TSBop($open, $high, $low, $close): 力量平衡", "BOP", 4, {}, library<&ta::bop>),
    lib("TSTrima", "talib", "overlap", "TsTrima($x, period=30): 三角移动平均", "TRIMA", 1, {P(30)}, library<&ta::trima>),
    lib("TSMom", "talib", "momentum", "TSMom($x, period=10): 动量 x[i]-x[i-period]", "MOM", 1, {P(10)}, library<&ta::mom>),
    lib("TSMidPoint", "talib", "overlap", "TsMidPoint($x, period=14): (Max+Min)/2", "MIDPOINT", 1, {P(14)}, library<&ta::midpoint>),
    lib("TSTaWma", "talib", "overlap", "TsTaWma($x, period=14): TA-Lib 加权移动平均", "WMA", 1, {P(30)}, library<&ta::wma>),
};

// ---- Reading the arguments -----------------------------------------------------------------

// One call's inputs (series read in place, others materialised) and parameter values.
struct Read {
  std::array<std::vector<double>, kMaxInputs> scratch;
  std::array<Input, kMaxInputs> inputs{};
  std::array<ParamValue, kMaxParams> params{};
  size_t param_count = 0;

  Inputs series(const TaDef& d) const { return {inputs.data(), d.inputs}; }
  Params values() const { return {params.data(), param_count}; }
};

void read_arguments(const TaDef& d, std::span<const Value> args, Read& r) {
  for (size_t i = 0; i < d.inputs; ++i) r.inputs[i] = as_series(arg(args, i), r.scratch[i]);
  size_t position = d.inputs;
  for (const ParamDecl& decl : d.params) {
    if (decl.kind == ParamKind::None) break;
    ParamValue value = from_number(decl.kind, decl.def);
    if (decl.kind != ParamKind::Fixed) {
      // An absent parameter, or one that cannot be read (an empty value), takes its default.
      if (has_arg(args, position)) {
        if (auto v = param_at(args[position]))
          if (decl.kind != ParamKind::Ignored) value = from_number(decl.kind, *v);
      }
      ++position;
    }
    if (decl.kind != ParamKind::Ignored) r.params[r.param_count++] = value;
  }
}

bool equal_lengths(Inputs in) {
  return std::all_of(in.begin(), in.end(), [&](const Input& x) { return x.size() == in[0].size(); });
}

// The inputs from the first row at which all of them hold a number.
std::array<Input, kMaxInputs> from_row(Inputs in, size_t begin) {
  std::array<Input, kMaxInputs> out{};
  for (size_t i = 0; i < in.size(); ++i) out[i] = in[i].subspan(begin);
  return out;
}

FactorError indicator_error(const TaDef& d, const ta::TaError& e) {
  return FactorError::eval(fmt::format("TALib {} error: {}", d.indicator, e.message()));
}

Result<std::vector<double>> run_library(const TaDef& d, Inputs in, Params p) {
  const size_t rows = in[0].size();
  if (!equal_lengths(in)) {
    auto r = d.library(in, p);
    if (!r) return fail(indicator_error(d, r.error()));
    return talib::pad_front(*r, rows);
  }
  const size_t begin = talib::first_complete_row(in);
  const auto tail = from_row(in, begin);
  auto r = d.library({tail.data(), in.size()}, p);
  if (!r) {
    // Too few rows for the indicator is a result (no value yet), not a failure: an instrument
    // that is still young must not fail the cross-sections it takes part in.
    if (r.error().is_insufficient_data()) return nan_output(rows);
    return fail(indicator_error(d, r.error()));
  }
  return talib::pad_front(*r, rows);
}

Result<std::vector<double>> run_own(const TaDef& d, Inputs in, Params p) {
  const size_t rows = in[0].size();
  for (const Input& x : in)
    if (x.size() != rows) return fail(indicator_error(d, ta::TaError::length_mismatch(rows, x.size())));
  const size_t begin = talib::first_complete_row(in);
  const auto tail = from_row(in, begin);
  return talib::pad_front(d.own({tail.data(), in.size()}, p), rows);
}

// The family's outputs at full length; all NaN when the indicator cannot run.
IndicatorOutputs run_family(const TaDef& d, Inputs in, Params p) {
  const size_t rows = in[0].size();
  IndicatorOutputs out;
  out.reserve(d.family_outputs);
  if (equal_lengths(in)) {
    const size_t begin = talib::first_complete_row(in);
    const auto tail = from_row(in, begin);
    if (auto r = d.family({tail.data(), in.size()}, p)) {
      for (const ta::Series& s : *r) out.push_back(make_float_buffer(talib::pad_front(s, rows)));
      return out;
    }
  }
  const FloatBuffer nan = make_float_buffer(nan_output(rows));
  out.assign(d.family_outputs, nan);
  return out;
}

class TaOperator final : public CustomOperator {
 public:
  explicit TaOperator(const TaDef& d) : def_(d) {}

  Result<Value> compute(const OperatorContext&, std::span<const Value> args) const override {
    Read r;
    read_arguments(def_, args, r);
    const Inputs in = r.series(def_);
    const Params p = r.values();
    switch (def_.form) {
      case Form::Library: {
        auto out = run_library(def_, in, p);
        if (!out) return fail(std::move(out.error()));
        return Value::array(std::move(*out));
      }
      case Form::Own: {
        auto out = run_own(def_, in, p);
        if (!out) return fail(std::move(out.error()));
        return Value::array(std::move(*out));
      }
      case Form::Family: break;
    }
    IndicatorKey key;
    key.family = def_.indicator;
    for (size_t i = 0; i < def_.inputs; ++i) key.add_input(args[i]);
    // Periods and type codes as the indicator takes them, reals by their exact bits.
    size_t i = 0;
    for (const ParamDecl& decl : def_.params) {
      if (decl.kind == ParamKind::None) break;
      if (decl.kind == ParamKind::Ignored) continue;
      const ParamValue& v = r.params[i++];
      if (decl.kind == ParamKind::Period) key.add_param(v.period);
      else if (decl.kind == ParamKind::Real) key.add_real(v.real);
      else key.add_param(static_cast<uint64_t>(v.matype));
    }
    return Value::array(IndicatorCache::local().get_or_compute(
        std::move(key), def_.output, [&] { return run_family(def_, in, p); }));
  }

 private:
  const TaDef& def_;
};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

Result<std::unique_ptr<CustomOperator>> make_ta_operator(std::string_view name,
                                                        std::span<const OperatorArg>) {
  for (const TaDef& d : kDefs)
    if (same_name(d.name, name)) return std::unique_ptr<CustomOperator>(std::make_unique<TaOperator>(d));
  return fail(FactorError::eval(fmt::format("no TA-Lib operator named {}", name)));
}

constexpr size_t kRowCount = std::size(kDefs);

constexpr std::array<OperatorRegistration, kRowCount> make_rows() {
  std::array<OperatorRegistration, kRowCount> rows{};
  for (size_t i = 0; i < kRowCount; ++i)
    rows[i] = {kDefs[i].name, make_ta_operator, kDefs[i].kind, kDefs[i].category, kDefs[i].description};
  return rows;
}

constexpr std::array<OperatorRegistration, kRowCount> kRows = make_rows();

}  // namespace

void register_talib() {
  for (const OperatorRegistration& row : kRows) push_registration(&row);
}

}  // namespace vorel::ext
