// Walks the whole catalogue: every row has its metadata, every callable operator resolves and
// evaluates on a small panel with its defaults (a sample call built from its declared
// parameters), and the rows that cannot do so fail with their stated error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/node/eval.h"
#include "core/operator/registry.h"
#include "ext/common.h"
#include "ext/declare.h"
#include "ext/registration.h"
#include "session/session.h"
#include "session_test_util.h"

namespace vorel::testing {
namespace {

// Long enough for every indicator's default lookback (TRIX and TEMA at period 30 need 88).
constexpr size_t kRows = 200;

// Builds a Gaussian random walk that the seed fully determines, so runs are repeatable. The first
// entry is level plus one step, not level itself.
std::vector<double> walk(uint32_t seed, double level) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  std::vector<double> out(kRows);
  for (double& v : out) v = level += step(rng);
  return out;
}

// Days are consecutive from 19000. open differs from close by at most 0.5. high is one above the
// larger of open and close and low is one below the smaller, so high always exceeds low by at
// least 2. volume is a separate walk from 5000 with the seed offset by 7.
PanelSpec instrument(const std::string& symbol, uint32_t seed) {
  std::vector<int64_t> days(kRows);
  for (size_t i = 0; i < kRows; ++i) days[i] = 19000 + static_cast<int64_t>(i);
  const std::vector<double> close = walk(seed, 100.0);
  std::vector<double> open(kRows), high(kRows), low(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    open[i] = close[i] + 0.5 * std::sin(static_cast<double>(i + seed));
    high[i] = std::max(open[i], close[i]) + 1.0;
    low[i] = std::min(open[i], close[i]) - 1.0;
  }
  return {symbol, days,
          {{"open", open}, {"high", high}, {"low", low}, {"close", close},
           {"volume", walk(seed + 7, 5000.0)}}};
}

// Sample calls of the built-in rows.
const std::map<std::string, std::string> kBuiltinCalls = {
    {"Add", "Add($close, $open)"}, {"Sub", "Sub($close, $open)"}, {"Mul", "Mul($close, $open)"},
    {"Div", "Div($close, $open)"}, {"Power", "Power($close, 2)"}, {"Mod", "Mod($close, 2)"},
    {"Abs", "Abs($close - $open)"}, {"Log", "Log($close)"}, {"Log1p", "Log1p($close)"},
    {"Exp", "Exp($close / 100)"}, {"Sign", "Sign($close - $open)"}, {"Sqrt", "Sqrt($close)"},
    {"Negate", "Negate($close)"}, {"Gt", "Gt($close, $open)"}, {"Ge", "Ge($close, $open)"},
    {"Lt", "Lt($close, $open)"}, {"Le", "Le($close, $open)"}, {"Eq", "Eq($close, $close)"},
    {"Ne", "Ne($close, $open)"}, {"Greater", "Greater($close, $open)"},
    {"Less", "Less($close, $open)"}, {"And", "And($close > $open, $high > $low)"},
    {"Or", "Or($close > $open, $high > $low)"}, {"Not", "Not($close > $open)"},
    {"If", "If($close > $open, $close, $open)"}, {"Mean", "Mean($close, 5)"},
    {"Sum", "Sum($close, 5)"}, {"Std", "Std($close, 5)"}, {"Var", "Var($close, 5)"},
    {"Max", "Max($close, 5)"}, {"Min", "Min($close, 5)"}, {"Count", "Count($close, 5)"},
    {"Rank", "Rank($close, 5)"}, {"Med", "Med($close, 5)"}, {"Quantile", "Quantile($close, 5, 0.3)"},
    {"Skew", "Skew($close, 5)"}, {"Kurt", "Kurt($close, 5)"}, {"Mad", "Mad($close, 5)"},
    {"IdxMax", "IdxMax($close, 5)"}, {"IdxMin", "IdxMin($close, 5)"},
    {"Slope", "Slope($close, 5)"}, {"Rsquare", "Rsquare($close, 5)"}, {"Resi", "Resi($close, 5)"},
    {"EMA", "EMA($close, 5)"}, {"WMA", "WMA($close, 5)"}, {"Corr", "Corr($close, $open, 5)"},
    {"Cov", "Cov($close, $open, 5)"}, {"Ref", "Ref($close, 1)"}, {"Delta", "Delta($close, 1)"},
    {"CSRank", "CSRank($close)"}, {"CSZscore", "CSZscore($close)"}, {"CSMean", "CSMean($close)"},
    {"CSStd", "CSStd($close)"}, {"CSMedian", "CSMedian($close)"}, {"CSSkew", "CSSkew($close)"},
    {"CSKurt", "CSKurt($close)"}, {"CSScale", "CSScale($close, 1)"},
    {"Feature", "Feature('close')"}, {"PFeature", "PFeature('close')"},
    {"Rolling", "Rolling($close, 5, 'mean')"}, {"TResample", "TResample($close, '2D', 'last')"},
    {"ChangeInstrument", "ChangeInstrument('B', $close)"}, {"Mask", "Mask($close, 'B')"},
};

// Rows whose sample call fails, with the error it must fail with.
const std::map<std::string, std::string> kStatedFailures = {
    {"Mod", "unknown operator: Mod"},
    {"Negate", "unknown operator: Negate"},
};

// A series argument chosen by its declared name, so that each sample reads sensible inputs.
std::string series_for(const std::string& name, size_t position) {
  if (name == "high" || name == "upper") return "$high";
  if (name == "low" || name == "lower") return "$low";
  if (name == "open") return "$open";
  if (name == "close") return "$close";
  if (name == "vol" || name == "volume") return "$volume";
  if (name == "cond" || name == "signal") return "($close > $open)";
  if (name == "group") return "Sign($close - $open)";  // two groups shared by the instruments
  // Unnamed series fall back by position: the first reads close and any later one reads open.
  // Two-series operators therefore get two different inputs.
  return position == 0 ? "$close" : "$open";
}

// The sample call of a declared row: series by name, required windows 3, required numbers 0.5,
// parameters with defaults left out (written as their default when a later one is required).
std::string declared_call(const ext::OperatorDecl& d) {
  using ext::ParamKind;
  // Finds the last parameter without a default. The scan stops at the first None kind or at
  // kMaxParams. Every parameter up to that one is written, and the rest are left to their
  // defaults. For example, for (series x, window defaulting to 14, required number n) the call is
  // "Op($close, 14, 0.5)".
  size_t last_required = 0;
  bool any_required = false;
  for (size_t i = 0; i < ext::kMaxParams && d.params[i].kind != ParamKind::None; ++i)
    if (!d.params[i].has_default) {
      last_required = i;
      any_required = true;
    }
  std::string call = std::string(d.name) + "(";
  // Without any_required, last_required would stay 0 and the first parameter would be written even
  // when every parameter has a default. With the guard such a row yields "Op()".
  for (size_t i = 0; any_required && i <= last_required; ++i) {
    const ext::Param& p = d.params[i];
    if (i > 0) call += ", ";
    switch (p.kind) {
      case ParamKind::Series:
      case ParamKind::OptionalSeries: call += series_for(p.name, i); break;
      case ParamKind::Window: call += p.has_default ? ext::format_number(p.fallback) : "3"; break;
      default: call += p.has_default ? ext::format_number(p.fallback) : "0.5"; break;
    }
  }
  return call + ")";
}

// Two instruments, A and B, are built from different seeds, so cross-sectional rows see two
// differing values per date.
TEST(Catalogue, EveryRowResolvesAndEvaluates) {
  Session session(make_workspace({instrument("A", 1), instrument("B", 2)}));
  const std::set<std::string> known_categories = {
      "transform", "overlap", "volatility", "statistic", "cross_section",
      "momentum", "event", "volume", "fill"};
  const std::set<std::string> known_types = {"arithmetic", "logical", "ts", "pair", "shift",
                                             "cs", "special", "talib"};
  size_t evaluated = 0;
  for (const OperatorInfo& info : session.registry().catalogue()) {
    SCOPED_TRACE(info.name);
    EXPECT_FALSE(info.desc.empty());
    EXPECT_TRUE(known_categories.contains(info.category)) << info.category;
    EXPECT_TRUE(known_types.contains(info.type)) << info.type;

    std::string call;
    if (auto it = kBuiltinCalls.find(info.name); it != kBuiltinCalls.end()) {
      call = it->second;
    } else if (info.name == "CSExtFeature") {
      call = "CSExtFeature('close')";
    } else {
      const ext::OperatorDecl* d = ext::find_declaration(info.name);
      // ASSERT_NE returns from the whole test. A row with neither a sample call nor a declaration
      // therefore ends the walk, and no later rows are checked.
      ASSERT_NE(d, nullptr) << "no sample call for " << info.name;
      call = declared_call(*d);
    }
    SCOPED_TRACE(call);

    auto expr = session.compile_cached(call);
    std::string failure;
    if (!expr) failure = expr.error().display();
    bool any_value = false;
    // Evaluation stops at the first failure, whether from compiling or from an instrument, so
    // failure holds the earliest error message.
    for (size_t k = 0; expr && failure.empty() && k < session.instruments().size(); ++k) {
      const FactorData& data = *session.instruments()[k].data;
      ext::clear_thread_caches();  // as the session does before each instrument
      // The output starts as NaN, so rows the evaluator leaves unwritten count as no value.
      std::vector<double> out(data.rows(), NaN);
      auto ok = evaluate_root_below_cross_section(**expr, data, &session.workspace(), false,
                                                  nullptr, out);
      if (!ok) failure = ok.error().display();
      // One non-NaN value on any instrument is enough for the row to pass the any_value check.
      for (double v : out) any_value = any_value || !std::isnan(v);
    }
    // Stated failures must fail with exactly their message. The continue skips the value check and
    // the evaluated count for these rows.
    if (auto it = kStatedFailures.find(info.name); it != kStatedFailures.end()) {
      EXPECT_EQ(failure, it->second);
      continue;
    }
    EXPECT_EQ(failure, "") << "add the row to kStatedFailures if this failure is its stated one";
    EXPECT_TRUE(any_value) << "the sample call gives only NaN";
    ++evaluated;
  }
  // Every row must either evaluate or be a stated failure. With the two stated rows, evaluated
  // must equal the catalogue size minus 2.
  EXPECT_EQ(evaluated + kStatedFailures.size(), session.registry().catalogue().size());
}

// The whole catalogue in order, the one check of it: extension operators, the most recently
// registered family first and each family's rows in reverse table order, then the built-in
// rows. A family registered in another place or a row moved within its table shows here.
const std::vector<std::string> kCatalogueOrder = {
    "TSDoubleSma", "TSMode", "TSKdjJ", "TSDeriv2", "TSRollingArgMax", "TSTaWma", "TSMidPoint",
    "TSMom", "TSTrima", "TSBop", "TSFama", "TSPlusDm", "TSRocP", "TSPlusDi", "TSAd", "TSMama",
    "TSSar", "TSMinusDm", "TSTsf", "TSBbUp", "TSTaVar", "TSCci", "TSBbMid", "TSTrange", "TSRsi",
    "TSDema", "TSAroonOsc", "TSBeta", "TSBbLow", "TSAroonUp", "TSAdOsc", "TSAdx", "TSRoc", "TSAtr",
    "TSLinRegAngle", "TSMfi", "TSMacdSig", "TSDx", "TSPpo", "TSTrix", "TSLinRegSlope", "TSStdDev",
    "TSRocR", "TSCmo", "TSAroonDown", "TSMacd", "TSMidPrice", "TSObv", "TSMinusDi", "TSLinReg",
    "TSStochK", "TSMacdHist", "TSSarExt", "TSCorrel", "TSTema", "TSStochD", "TSLinRegInt",
    "TSKama", "TSApo", "CSLog1P", "TSRank", "TSPercentile", "TSStd", "TSArgMax", "TSQuantile",
    "TSProd", "TSMax", "CSFloor", "TSKurt", "CSPow", "TSLowDay", "TSMin", "TSRegBeta", "TSMean",
    "TSRegResi", "TSSum", "TSMedian", "TSSkew", "TSCount", "TSMad", "TSArgMin", "TSCovariance",
    "TSHighDay", "CSMinN", "CSSqrt", "TSPctChange", "CSMaxN", "TSDecayLinear", "TSSumIf",
    "TSSequence", "TSVar", "TSCorr", "TSFilter", "EVCrossPair", "EVFilter", "EVCrossMA", "EVExist",
    "EVQuantileBreak", "EVChangeRate", "EVTrend", "EVValueWhen", "EVTurningPoint", "EVLongCross",
    "EVVolFilter", "EVBetween", "EVEvery", "EVLast", "EVCross", "TSNormRsiReverse", "TSNormMms",
    "TSNormEma", "TSNormSma", "TSNormKama", "TSNormRank", "TSNormTanh", "TSNormLinearR2",
    "TSNormLinearSlope", "TSNormBoll", "TSNormBollReverse", "TSNormT3", "TSNormMid", "TSNormTema",
    "TSNormTrima", "TSNormSingleWma", "TSNormWma", "TSNormDema", "TSNormTripleSma",
    "TSNormSingleSma", "TSNormSingleEma", "TSNormDoubleSma", "TSNormMama", "TSZScore", "TSLogRet",
    "TSPctSigmoid", "TSMar", "CSExp", "CSClip", "TSVwap", "TSRollingGap", "TSRankSub", "CSTan",
    "TSRankDiv", "TSAutoCorr", "TSSnr", "CSInv", "TSXyRsquare", "TSBias", "CSTanh", "CSFillNa",
    "TSUltimateSmooth", "TSQuantileDiff", "CSSin", "CSCos", "CSExtFeature", "TSGaussianSmooth",
    "TSIv",
    // built-in rows
    "Add", "Sub", "Mul", "Div", "Power", "Mod", "Abs", "Log", "Log1p", "Exp", "Sign", "Sqrt",
    "Negate", "Gt", "Ge", "Lt", "Le", "Eq", "Ne", "Greater", "Less", "And", "Or", "Not", "If",
    "Mean", "Sum", "Std", "Var", "Max", "Min", "Count", "Rank", "Med", "Quantile", "Skew", "Kurt",
    "Mad", "IdxMax", "IdxMin", "Slope", "Rsquare", "Resi", "EMA", "WMA", "Corr", "Cov", "Ref",
    "Delta", "CSRank", "CSZscore", "CSMean", "CSStd", "CSMedian", "CSSkew", "CSKurt", "CSScale",
    "Feature", "PFeature", "Rolling", "TResample", "ChangeInstrument", "Mask",
    // Listed after the built-in table.
    "CSNeutralize", "CSGroupMean", "CSGroupRank", "CSGroupZScore", "CSResidual", "SignedPower",
};

// After the full-order check, the extension prefix before "Add" is compared with the registration
// list filtered to those names. This shows the catalogue keeps registration order.
// register_all_operators runs first so that the list is populated.
TEST(Catalogue, RowsInCatalogueOrder) {
  std::vector<std::string> names;
  for (const OperatorInfo& info : shared_registry(true).catalogue()) names.push_back(info.name);
  EXPECT_EQ(names, kCatalogueOrder);
  // The extension rows, before the built-in ones, are in registration order (newest first).
  const auto builtins = std::find(kCatalogueOrder.begin(), kCatalogueOrder.end(), "Add");
  const std::set<std::string> extension(kCatalogueOrder.begin(), builtins);
  std::vector<std::string> registered;
  ext::register_all_operators();
  for (const OperatorRegistration* r : registrations())
    if (extension.contains(r->name)) registered.push_back(r->name);
  EXPECT_EQ(registered, std::vector<std::string>(kCatalogueOrder.begin(), builtins));
}

// Names that differ only in case collide, and the error reports the lowercase key 'tsone'. A row
// named ext.Mean is also refused when Mean is among the built-ins. A single extension row builds
// successfully, and 64 matches the 63 names in the built-in section of kCatalogueOrder plus TSOne.
TEST(Catalogue, RegistryRefusesADuplicateName) {
  const OperatorRegistration a{"TSOne", nullptr, "ts", "statistic", "TSOne($x)"};
  const OperatorRegistration same_key{"tsone", nullptr, "ts", "statistic", "tsone($x)"};
  const OperatorRegistration builtin{"ext.Mean", nullptr, "ts", "statistic", "Mean($x)"};
  const OperatorRegistration* twice[] = {&a, &same_key};
  auto r = OperatorRegistry::try_build(twice);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "argument error in registry: operator 'tsone' is registered twice");
  const OperatorRegistration* shadowing[] = {&builtin};
  EXPECT_FALSE(OperatorRegistry::try_build(shadowing).has_value());
  const OperatorRegistration* one[] = {&a};
  auto ok = OperatorRegistry::try_build(one);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->catalogue().size(), 64u);
}

// Every default-config session returns the shared_registry(true) object itself, not a copy. With
// register_operators off, even the built-in rows are absent.
TEST(Catalogue, SessionsShareOneRegistry) {
  Session a(Workspace{}), b(Workspace{});
  EXPECT_EQ(&a.registry(), &b.registry());
  EXPECT_EQ(&a.registry(), &shared_registry(true));
  SessionConfig bare;
  bare.register_operators = false;
  EXPECT_TRUE(Session(Workspace{}, bare).registry().catalogue().empty());
}

}  // namespace
}  // namespace vorel::testing
