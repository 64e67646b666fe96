// Operator family: TA-Lib indicators. Each operator reads its series and parameters, runs one
// indicator from the first row at which every input holds a number, and NaN-pads the result in
// front to the input length. The five multi-output families (STOCH, MACD, AROON, BBANDS, MAMA)
// go through the per-thread indicator cache so that their sibling operators share one run.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/value.h"
#include "ext/common.h"
#include "ext/declare.h"
#include "ext/families.h"
#include "ext/talib/kernels.h"
#include "ext/talib_cache.h"
#include "ta/ta.h"

namespace vorel::ext {
namespace {

using talib::Input;

// Capacities of Read's arrays: the rows keep within them, the widest being TSSarExt with eight
// reals and TSMfi, TSAdOsc, TSAd and TSBop with four series each.
constexpr size_t kMaxInputs = 4;
constexpr size_t kMaxValues = 8;

// A parameter as the indicators take it.
struct ParamValue {
  // Kept unsigned as read; only signed_period narrows it for the library.
  uint64_t period = 0;
  double real = 0.0;
  int matype = 0;
  // The library's periods are signed: anything beyond reaches it as the largest one, which its
  // range check refuses, instead of wrapping around to a small accepted period.
  int64_t signed_period() const {
    // Example: a period of 2^64-1 clamps to INT64_MAX, which the library refuses, whereas a plain
    // cast would give -1.
    return static_cast<int64_t>(std::min<uint64_t>(period, std::numeric_limits<int64_t>::max()));
  }
};

using Params = std::span<const ParamValue>;
using Inputs = std::span<const Input>;

// One call's series and parameter values, in declaration order.
struct Read {
  // Series and the other arguments are counted apart: input_count covers series only, param_count
  // the rest, and kinds[i] records what params[i] holds so family_output can encode each value by
  // its kind.
  std::array<Input, kMaxInputs> inputs{};
  size_t input_count = 0;
  std::array<ParamValue, kMaxValues> params{};
  std::array<ParamKind, kMaxValues> kinds{};
  size_t param_count = 0;

  // Views over only the filled prefix of each array, in the span types the Call adapter takes.
  Inputs series() const { return {inputs.data(), input_count}; }
  Params values() const { return {params.data(), param_count}; }
};

// Walks the declaration in order until its end or the first None entry; i is the declaration
// position, so a.series(i) and a.period(i) read the argument at that same position even though
// series and other values land in separate arrays.
Read read(const ReadArgs& a) {
  Read r;
  const ParamList& decl = a.decl().params;
  for (size_t i = 0; i < decl.size() && decl[i].kind != ParamKind::None; ++i) {
    ParamValue v;
    switch (decl[i].kind) {
      // This continue leaves the loop iteration, not just the switch, so a series never takes a
      // params slot or a kinds entry.
      case ParamKind::Series: r.inputs[r.input_count++] = a.series(i); continue;
      case ParamKind::Period: v.period = a.period(i); break;
      case ParamKind::Real: v.real = a.real(i); break;
      case ParamKind::MaType: v.matype = a.ma_type(i); break;
      // Any other kind is dropped here and reaches neither the library call nor the cache key.
      default: continue;
    }
    r.kinds[r.param_count] = decl[i].kind;
    r.params[r.param_count++] = v;
  }
  return r;
}

// ---- Calling the library with the read parameters ----------------------------------------

template <class T>
T convert(const ParamValue& p) {
  // Chosen at compile time from the library function's declared parameter type: int64_t takes the
  // clamped period, double the real, int the moving-average code; any other type stops compilation
  // at the static_assert.
  if constexpr (std::is_same_v<T, std::int64_t>) return p.signed_period();
  else if constexpr (std::is_same_v<T, double>) return p.real;
  else {
    static_assert(std::is_same_v<T, int>);
    return p.matype;
  }
}

// Calls Fn with the inputs, then the parameters converted to its parameter types.
template <auto Fn>
struct Call;

// Pattern-matches the function pointer to recover its return type R and parameter types A..., so
// each row only has to name the function.
template <class R, class... A, R (*Fn)(A...)>
struct Call<Fn> {
  // Counts the parameters of type Input, which the adapter treats as the leading ones. For sarext
  // below, with two Input and eight double parameters, kInputs is 2.
  static constexpr size_t kInputs = (size_t{std::is_same_v<A, Input>} + ... + 0);

  template <size_t I, class T>
  static T pick(Inputs in, Params p) {
    if constexpr (I < kInputs) return in[I];
    else return convert<T>(p[I - kInputs]);
  }
  template <size_t... I>
  static R invoke(Inputs in, Params p, std::index_sequence<I...>) {
    // Expands once per parameter of Fn, so Read's params must line up one to one with Fn's
    // trailing parameters, which is declaration order.
    return Fn(pick<I, A>(in, p)...);
  }
  static R run(Inputs in, Params p) { return invoke(in, p, std::index_sequence_for<A...>{}); }
};

// The indicators whose moving average is fixed to SMA, and the extended SAR's parameter block.
ta::TaResult<ta::Series> apo_sma(Input x, int64_t fast, int64_t slow) { return ta::apo(x, fast, slow, 0); }
ta::TaResult<ta::Series> ppo_sma(Input x, int64_t fast, int64_t slow) { return ta::ppo(x, fast, slow, 0); }
// The rows using this wrapper declare matype as ignored, and the wrapper itself takes no type
// argument.
ta::TaResult<ta::BbandsOutput> bbands_sma(Input x, int64_t period, double up, double down) {
  return ta::bbands(x, period, up, down, 0);
}
ta::TaResult<ta::Series> sarext(Input high, Input low, double start, double offset, double init_long,
                                double long_step, double max_long, double init_short,
                                double short_step, double max_short) {
  // The eight reals go into the block in the order the TSSarExt row declares them.
  return ta::sarext(high, low, {start, offset, init_long, long_step, max_long, init_short, short_step, max_short});
}

// ---- Multi-output families, their outputs in the order the operators index them ------------

// Moved out one by one: a braced list would copy every series.
template <class... S>
std::vector<ta::Series> move_all(S&... s) {
  // Reserving the exact output count keeps push_back from reallocating.
  std::vector<ta::Series> out;
  out.reserve(sizeof...(S));
  (out.push_back(std::move(s)), ...);
  return out;
}

// These orders are what the last VOREL_TA_FAMILY argument indexes: stoch 0 is slow %K (TSStochK)
// and 1 slow %D (TSStochD); macd 0, 1 and 2 are line, signal and histogram (TSMacd, TSMacdSig,
// TSMacdHist).
std::vector<ta::Series> outputs_of(ta::StochOutput&& o) { return move_all(o.slowk, o.slowd); }
std::vector<ta::Series> outputs_of(ta::MacdOutput&& o) { return move_all(o.macd, o.signal, o.hist); }
std::vector<ta::Series> outputs_of(ta::AroonOutput&& o) { return move_all(o.up, o.down); }
// Upper, middle, lower match the indices 0, 1, 2 used by TSBbUp, TSBbMid and TSBbLow.
std::vector<ta::Series> outputs_of(ta::BbandsOutput&& o) { return move_all(o.upper, o.middle, o.lower); }
std::vector<ta::Series> outputs_of(ta::MamaOutput&& o) { return move_all(o.mama, o.fama); }

// ---- The kernels behind the rows ------------------------------------------------------------

// A name given as a template argument ("RSI", "macd").
template <size_t N>
struct Name {
  // A structural type, so a string literal can be a template argument; N counts the terminating
  // null, which copy_n copies too, leaving text usable as a C string.
  char text[N];
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// True for an empty span, or when every input has the length of the first.
bool equal_lengths(Inputs in) {
  return std::all_of(in.begin(), in.end(), [&](const Input& x) { return x.size() == in[0].size(); });
}

// The inputs from the first row at which all of them hold a number.
std::array<Input, kMaxInputs> from_first_complete_row(Inputs in) {
  // Every series is cut at the same offset so their rows stay aligned; slots past in.size() stay
  // empty spans.
  const size_t begin = talib::first_complete_row(in);
  std::array<Input, kMaxInputs> out{};
  for (size_t i = 0; i < in.size(); ++i) out[i] = in[i].subspan(begin);
  return out;
}

FactorError indicator_error(const char* indicator, const ta::TaError& e) {
  // Puts the indicator name before the library's message, for example "TALib RSI error: " followed
  // by its text.
  return FactorError::eval(fmt::format("TALib {} error: {}", indicator, e.message()));
}

// Single output from the library. A series too short for the indicator is a result (no value
// yet), not a failure: an instrument that is still young must not fail the cross-sections it
// takes part in. Other refusals (bad parameters, unequal lengths) fail with the library's text.
template <Name Indicator, auto Fn>
Result<std::vector<double>> single(const ReadArgs& a) {
  // Every row declares at least one series, so in[0] exists; rows is the length the result is
  // padded back to.
  const Read r = read(a);
  const Inputs in = r.series();
  const size_t rows = in[0].size();
  // With equal lengths the library sees only rows from the first complete one; with unequal
  // lengths the untrimmed inputs go through so the library reports the mismatch in its own words.
  auto out = equal_lengths(in) ? Call<Fn>::run({from_first_complete_row(in).data(), in.size()}, r.values())
                               : Call<Fn>::run(in, r.values());
  if (!out) {
    // Insufficient data becomes an all-NaN series only when the lengths agree; the same error on
    // unequal inputs still fails.
    if (out.error().is_insufficient_data() && equal_lengths(in)) return nan_output(rows);
    return fail(indicator_error(Indicator.text, out.error()));
  }
  // The library's output covers only the later rows; pad_front adds NaN in front up to rows, so
  // row i of the result lines up with row i of the input.
  return talib::pad_front(*out, rows);
}

// Indicators computed here; they have no error of their own.
template <Name Indicator, std::vector<double> (*Fn)(Inputs, Params)>
Result<std::vector<double>> computed(const ReadArgs& a) {
  const Read r = read(a);
  const Inputs in = r.series();
  const size_t rows = in[0].size();
  // Lengths are checked here because these kernels do not check them; the first mismatched series
  // is reported through the library's length_mismatch error so messages keep one form.
  for (const Input& x : in)
    if (x.size() != rows) return fail(indicator_error(Indicator.text, ta::TaError::length_mismatch(rows, x.size())));
  // The kernel gets the trimmed inputs, and its result is padded to rows as in single.
  return talib::pad_front(Fn({from_first_complete_row(in).data(), in.size()}, r.values()), rows);
}

// p follows Read's order, so the period is p[0] here and nbdev is p[1] in stddev.
std::vector<double> var(Inputs in, Params p) { return talib::ta_var(in[0], p[0].period); }
std::vector<double> stddev(Inputs in, Params p) { return talib::ta_stddev(in[0], p[0].period, p[1].real); }
// x and y arrive as in[0] and in[1], in the order the TSBeta row declares them.
std::vector<double> beta(Inputs in, Params p) { return talib::ta_beta(in[0], in[1], p[0].period); }

// Output `Out` of a multi-output family, through this thread's indicator cache. The family never
// fails: when it cannot run, every output is NaN.
template <Name Tag, auto Fn, size_t Outputs, size_t Out>
FloatBuffer family_output(const ReadArgs& a) {
  const Read r = read(a);
  const Inputs in = r.series();
  const size_t rows = in[0].size();
  // The key holds everything the outputs depend on, so sibling operators with the same inputs and
  // parameters, TSMacd and TSMacdSig for instance, meet on one entry.
  IndicatorKey key;
  // The family tag, not the operator name, is what siblings share; it points at the text of the
  // template argument object, which has static storage.
  key.family = Tag.text;
  // Keyed from the Value arguments rather than the Input spans so SeriesIdentity can hold each
  // buffer; the family rows declare their series first, so argument i is series i.
  for (size_t i = 0; i < in.size(); ++i) key.add_input(a.values()[i]);
  // Periods and type codes as the indicator takes them, reals by their exact bits.
  for (size_t i = 0; i < r.param_count; ++i) {
    const ParamValue& v = r.params[i];
    // The raw unsigned period goes into the key, not signed_period's clamped value.
    if (r.kinds[i] == ParamKind::Period) key.add_param(v.period);
    else if (r.kinds[i] == ParamKind::Real) key.add_real(v.real);
    else key.add_param(static_cast<uint64_t>(v.matype));
  }
  // Captures by reference; get_or_compute runs it before this function returns, so r and in are
  // still alive when it reads them.
  auto compute = [&] {
    IndicatorOutputs outs;
    // Unequal lengths skip the library and fall through to all-NaN, since a family has no error
    // path.
    if (equal_lengths(in)) {
      if (auto res = Call<Fn>::run({from_first_complete_row(in).data(), in.size()}, r.values())) {
        // Each output is padded to rows before it is stored, so every sibling reads full-length
        // data from the shared entry.
        for (const ta::Series& s : outputs_of(std::move(*res)))
          outs.push_back(make_float_buffer(talib::pad_front(s, rows)));
        return outs;
      }
    }
    // Same count as a successful run, so any index below Outputs finds a buffer.
    outs.assign(Outputs, make_float_buffer(nan_output(rows)));
    return outs;
  };
  // Out picks this operator's output from the stored vector; a miss computes all of the family's
  // outputs at once.
  return IndicatorCache::local().get_or_compute(std::move(key), Out, compute);
}

// The row's kernel form, which returns a plain vector and so takes the values out of the shared
// buffer; the operator form below returns the buffer itself.
template <FloatBuffer (*Output)(const ReadArgs&)>
Result<std::vector<double>> family_kernel(const ReadArgs& a) {
  const FloatBuffer out = Output(a);
  return std::vector<double>(out->begin(), out->end());
}

// A family operator hands out the cached buffer itself: buffers are immutable and shared by
// reference count, so no caller can change what its siblings read, and the copy is saved.
template <FloatBuffer (*Output)(const ReadArgs&)>
class FamilyOperator final : public CustomOperator {
 public:
  // constants_ is built once from the operator's construction arguments and reused by every
  // compute call.
  FamilyOperator(const OperatorDecl& decl, std::span<const OperatorArg> args)
      : decl_(decl), constants_(decl, args) {}

  Result<Value> compute(const OperatorContext& ctx, std::span<const Value> args) const override {
    ReadArgs a(decl_, ctx, args, &constants_);
    // Arguments must read successfully before Output touches them; the read error is returned as
    // it came.
    if (auto ok = a.read(); !ok) return fail(std::move(ok.error()));
    // The buffer held in the cache entry becomes the result Value directly.
    return Value::array(Output(a));
  }

 private:
  const OperatorDecl& decl_;
  const ConstantArgs constants_;
};

template <FloatBuffer (*Output)(const ReadArgs&)>
Result<std::unique_ptr<CustomOperator>> family_factory(std::string_view name,
                                                       std::span<const OperatorArg> args) {
  const OperatorDecl* decl = find_declaration(name);
  // An operator name without a declaration panics instead of returning a failed Result.
  if (!decl) panic(fmt::format("no declaration for operator '{}'", name));
  // Converted to the base-class pointer the factory's Result type holds.
  return std::unique_ptr<CustomOperator>(std::make_unique<FamilyOperator<Output>>(*decl, args));
}

// The row's kernel and factory of output `Out` of a family.
#define VOREL_TA_FAMILY(tag, fn, outputs, out) \
  family_kernel<&family_output<tag, fn, outputs, out>>, family_factory<&family_output<tag, fn, outputs, out>>

// Registered in this order; the catalogue lists the family's rows in reverse.
const OperatorDecl kRows[] = {
    {"TSApo", "talib", "momentum", "TSApo($x, fast=12, slow=26): 绝对价格振荡器",
     {series("x"), period("fast", 12), period("slow", 26)},
     single<"APO", &apo_sma>},
    {"TSKama", "talib", "overlap", "TsKama($x, period=30): KAMA 自适应移动平均",
     {series("x"), period("period", 30)},
     single<"KAMA", &ta::kama>},
    {"TSLinRegInt", "talib", "statistic", "TSLinRegInt($x, period=14): 回归截距",
     {series("x"), period("period", 14)},
     single<"LINEARREG_INTERCEPT", &ta::linearreg_intercept>},
    {"TSStochD", "talib", "momentum", "TSStochD($high, $low, $close, period, k, k_ma, d, d_ma): 随机指标 %D",
     {series("high"), series("low"), series("close"), period("fastk", 5), period("slowk", 3), ma_type("slowk_ma"), period("slowd", 3), ma_type("slowd_ma")},
     VOREL_TA_FAMILY("stoch", &ta::stoch, 2, 1)},
    {"TSTema", "talib", "overlap", "TsTema($x, period=30): TEMA 三重指数移动平均",
     {series("x"), period("period", 30)},
     single<"TEMA", &ta::tema>},
    {"TSCorrel", "pair", "statistic", "TSCorrel($x, $y, period=30): TA-Lib 相关系数",
     {series("x"), series("y"), period("period", 30)},
     single<"CORREL", &ta::correl>},
    {"TSSarExt", "talib", "overlap", "TSSarExt($high, $low, ...): 扩展 SAR",
     {series("high"), series("low"), real("startvalue", 0.0), real("offsetonreverse", 0.0), real("accelinitlong", 0.0), real("accellong", 0.0), real("accelmaxlong", 0.0), real("accelinitshort", 0.0), real("accelshort", 0.0), real("accelmaxshort", 0.0)},
     single<"SAR_EXT", &sarext>},
    {"TSMacdHist", "talib", "momentum", "TSMacdHist($x, fast=12, slow=26, signal=9): MACD 柱状图",
     {series("x"), period("fast", 12), period("slow", 26), period("signal", 9)},
     VOREL_TA_FAMILY("macd", &ta::macd, 3, 2)},
    {"TSStochK", "talib", "momentum", "TSStochK($high, $low, $close, period, k, k_ma, d, d_ma): 随机指标 %K",
     {series("high"), series("low"), series("close"), period("fastk", 5), period("slowk", 3), ma_type("slowk_ma"), period("slowd", 3), ma_type("slowd_ma")},
     VOREL_TA_FAMILY("stoch", &ta::stoch, 2, 0)},
    {"TSLinReg", "talib", "statistic", "TSLinReg($x, period=14): 线性回归拟合值",
     {series("x"), period("period", 14)},
     single<"LINEARREG", &ta::linearreg>},
    {"TSMinusDi", "talib", "momentum", "TSMinusDi($high, $low, $close, period=14): -DI 下降方向指标",
     {series("high"), series("low"), series("close"), period("period", 14)},
     single<"MINUS_DI", &ta::minus_di>},
    {"TSObv", "talib", "volume", "TSObv($close, $vol): OBV 能量潮",
     {series("close"), series("vol")},
     single<"OBV", &ta::obv>},
    {"TSMidPrice", "talib", "overlap", "TSMidPrice($high, $low, period=14): (最高+最低)/2",
     {series("high"), series("low"), period("period", 14)},
     single<"MIDPRICE", &ta::midprice>},
    {"TSMacd", "talib", "momentum", "TSMacd($x, fast=12, slow=26, signal=9): MACD 线",
     {series("x"), period("fast", 12), period("slow", 26), period("signal", 9)},
     VOREL_TA_FAMILY("macd", &ta::macd, 3, 0)},
    {"TSAroonDown", "talib", "momentum", "TSAroonDown($high, $low, period=14): Aroon Down",
     {series("high"), series("low"), period("period", 14)},
     VOREL_TA_FAMILY("aroon", &ta::aroon, 2, 1)},
    {"TSCmo", "talib", "momentum", "TSCmo($x, period=14): Chande 动量振荡器",
     {series("x"), period("period", 14)},
     single<"CMO", &ta::cmo>},
    {"TSRocR", "talib", "momentum", "TSRocR($x, period): ROC 比率 x/x[n]",
     {series("x"), period("period", 10)},
     single<"ROCR", &ta::rocr>},
    {"TSStdDev", "talib", "volatility", "TSStdDev($x, period=14, nbdev): TA-Lib 标准差",
     {series("x"), period("period", 5), real("nbdev", 1.0)},
     computed<"STDDEV", stddev>},
    {"TSLinRegSlope", "talib", "statistic", "TSLinRegSlope($x, period=14): 回归斜率",
     {series("x"), period("period", 14)},
     single<"LINEARREG_SLOPE", &ta::linearreg_slope>},
    {"TSTrix", "talib", "momentum", "TSTrix($x, period=30): 三重 EMA 变化率",
     {series("x"), period("period", 30)},
     single<"TRIX", &ta::trix>},
    {"TSPpo", "talib", "momentum", "TSPpo($x, fast=12, slow=26): 百分比价格振荡器",
     {series("x"), period("fast", 12), period("slow", 26)},
     single<"PPO", &ppo_sma>},
    {"TSDx", "talib", "momentum", "TSDx($high, $low, $close, period=14): 方向指数",
     {series("high"), series("low"), series("close"), period("period", 14)},
     single<"DX", &ta::dx>},
    {"TSMacdSig", "talib", "momentum", "TSMacdSig($x, fast=12, slow=26, signal=9): MACD 信号线",
     {series("x"), period("fast", 12), period("slow", 26), period("signal", 9)},
     VOREL_TA_FAMILY("macd", &ta::macd, 3, 1)},
    {"TSMfi", "talib", "volume", "TSMfi($high, $low, $close, $vol, period=14): 资金流量指数",
     {series("high"), series("low"), series("close"), series("vol"), period("period", 14)},
     single<"MFI", &ta::mfi>},
    {"TSLinRegAngle", "talib", "statistic", "TSLinRegAngle($x, period=14): 回归角度(度)",
     {series("x"), period("period", 14)},
     single<"LINEARREG_ANGLE", &ta::linearreg_angle>},
    {"TSAtr", "talib", "volatility", "TSAtr($high, $low, $close, period=14): ATR 平均真实波幅",
     {series("high"), series("low"), series("close"), period("period", 14)},
     single<"ATR", &ta::atr>},
    {"TSRoc", "talib", "momentum", "TSRoc($x, period): 变化率 (x-x[n])/x[n]*100",
     {series("x"), period("period", 10)},
     single<"ROC", &ta::roc>},
    {"TSAdx", "talib", "momentum", "TSAdx($high, $low, $close, period=14): ADX 平均方向指数",
     {series("high"), series("low"), series("close"), period("period", 14)},
     single<"ADX", &ta::adx>},
    {"TSAdOsc", "talib", "volume", "TSAdOsc($high, $low, $close, $vol, fast=3, slow=10): A/D 振荡器",
     {series("high"), series("low"), series("close"), series("vol"), period("fast", 3), period("slow", 10)},
     single<"ADOSC", &ta::adosc>},
    {"TSAroonUp", "talib", "momentum", "TSAroonUp($high, $low, period=14): Aroon Up",
     {series("high"), series("low"), period("period", 14)},
     VOREL_TA_FAMILY("aroon", &ta::aroon, 2, 0)},
    {"TSBbLow", "talib", "overlap", "TSBbLow($x, period, nbdevup, nbdevdn, matype): 布林带下轨",
     {series("x"), period("period", 5), real("nbdevup", 2.0), real("nbdevdn", 2.0), ignored("matype")},
     VOREL_TA_FAMILY("bbands", &bbands_sma, 3, 2)},
    {"TSBeta", "pair", "statistic", "TSBeta($x, $y, period=5): Beta 系数",
     {series("x"), series("y"), period("period", 5)},
     computed<"BETA", beta>},
    {"TSAroonOsc", "talib", "momentum", "TSAroonOsc($high, $low, period=14): Aroon 振荡器",
     {series("high"), series("low"), period("period", 14)},
     single<"AROONOSC", &ta::aroonosc>},
    {"TSDema", "talib", "overlap", "TsDema($x, period=30): DEMA 双重指数移动平均",
     {series("x"), period("period", 30)},
     single<"DEMA", &ta::dema>},
    {"TSRsi", "talib", "momentum", "TSRsi($x, period=14): RSI 相对强弱指数",
     {series("x"), period("period", 14)},
     single<"RSI", &ta::rsi>},
    {"TSTrange", "talib", "volatility", "TSTrange($high, $low, $close): 真实波幅(单期)",
     {series("high"), series("low"), series("close")},
     single<"TRANGE", &ta::trange>},
    {"TSBbMid", "talib", "overlap", "TSBbMid($x, period, nbdevup, nbdevdn, matype): 布林带中轨",
     {series("x"), period("period", 5), real("nbdevup", 2.0), real("nbdevdn", 2.0), ignored("matype")},
     VOREL_TA_FAMILY("bbands", &bbands_sma, 3, 1)},
    {"TSCci", "talib", "momentum", "TSCci($high, $low, $close, period=14): 商品通道指数",
     {series("high"), series("low"), series("close"), period("period", 14)},
     single<"CCI", &ta::cci>},
    {"TSTaVar", "talib", "volatility", "TSTaVar($x, period=14): TA-Lib 方差",
     {series("x"), period("period", 5), ignored("nbdev")},
     computed<"VAR", var>},
    {"TSBbUp", "talib", "overlap", "TSBbUp($x, period, nbdevup, nbdevdn, matype): 布林带上轨",
     {series("x"), period("period", 5), real("nbdevup", 2.0), real("nbdevdn", 2.0), ignored("matype")},
     VOREL_TA_FAMILY("bbands", &bbands_sma, 3, 0)},
    {"TSTsf", "talib", "statistic", "TsTsf($x, period=14): 时间序列预测",
     {series("x"), period("period", 14)},
     single<"TSF", &ta::tsf>},
    {"TSMinusDm", "talib", "momentum", "TSMinusDm($high, $low, period=14): -DM 下降方向移动",
     {series("high"), series("low"), period("period", 14)},
     single<"MINUS_DM", &ta::minus_dm>},
    {"TSSar", "talib", "overlap", "TSSar($high, $low, accel=0.02, max=0.2): 抛物线 SAR",
     {series("high"), series("low"), real("accel", 0.02), real("max", 0.2)},
     single<"SAR", &ta::sar>},
    {"TSMama", "talib", "overlap", "TSMama($x, fast=0.5, slow=0.05): MESA 自适应均线",
     {series("x"), real("fast", 0.5), real("slow", 0.05)},
     VOREL_TA_FAMILY("mama", &ta::mama, 2, 0)},
    {"TSAd", "talib", "volume", "TSAd($high, $low, $close, $vol): A/D 累积分配线",
     {series("high"), series("low"), series("close"), series("vol")},
     single<"AD", &ta::ad>},
    {"TSPlusDi", "talib", "momentum", "TSPlusDi($high, $low, $close, period=14): +DI 上升方向指标",
     {series("high"), series("low"), series("close"), period("period", 14)},
     single<"PLUS_DI", &ta::plus_di>},
    {"TSRocP", "talib", "momentum", "TSRocP($x, period): ROC 百分比",
     {series("x"), period("period", 10)},
     single<"ROCP", &ta::rocp>},
    {"TSPlusDm", "talib", "momentum", "TSPlusDm($high, $low, period=14): +DM 上升方向移动",
     {series("high"), series("low"), period("period", 14)},
     single<"PLUS_DM", &ta::plus_dm>},
    {"TSFama", "talib", "overlap", "TSFama($x, fast=0.5, slow=0.05): MAMA 跟随线",
     {series("x"), real("fast", 0.5), real("slow", 0.05)},
     VOREL_TA_FAMILY("mama", &ta::mama, 2, 1)},
    {"TSBop", "talib", "momentum", "TSBop($open, $high, $low, $close): 力量平衡",
     {series("open"), series("high"), series("low"), series("close")},
     single<"BOP", &ta::bop>},
    {"TSTrima", "talib", "overlap", "TsTrima($x, period=30): 三角移动平均",
     {series("x"), period("period", 30)},
     single<"TRIMA", &ta::trima>},
    {"TSMom", "talib", "momentum", "TSMom($x, period=10): 动量 x[i]-x[i-period]",
     {series("x"), period("period", 10)},
     single<"MOM", &ta::mom>},
    {"TSMidPoint", "talib", "overlap", "TsMidPoint($x, period=14): (Max+Min)/2",
     {series("x"), period("period", 14)},
     single<"MIDPOINT", &ta::midpoint>},
    {"TSTaWma", "talib", "overlap", "TsTaWma($x, period=14): TA-Lib 加权移动平均",
     {series("x"), period("period", 30)},
     single<"WMA", &ta::wma>},
};

}  // namespace

// Hands the whole rows array to the family registry, which registers the rows in array order.
void register_talib() { register_family(kRows); }

}  // namespace vorel::ext
