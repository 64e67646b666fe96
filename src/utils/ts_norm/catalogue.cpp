/*
 * Holds a constant table that gives each normalisation method its name, its parameter count and up
 * to four named parameters with defaults, stored in enum order. Lookups by method or by name read
 * that table, and default_spec copies a method's defaults into a MethodSpec. validation_message
 * runs per-method checks in a fixed order and returns the first failure's message. The helpers
 * positive and library_period take the parameter's name from the table, so the table's parameter
 * positions must match the indices the checks use.
 */
#include "utils/ts_norm/catalogue.h"

#include <cmath>

namespace vorel::utils {
namespace {

using M = TsNormMethod;

constexpr ParamInfo I(const char* name, uint64_t d) { return {name, true, d, 0.0}; }
constexpr ParamInfo F(const char* name, double d) { return {name, false, 0, d}; }
constexpr ParamInfo kNone{"", false, 0, 0.0};

// Rows must stay in enum order, because method_info and the check helpers index this table by the
// enum's numeric value. A row out of place would give another method's name, defaults and
// messages.
constexpr std::array<MethodInfo, kMethodCount> kCatalogue{{
    {M::Sma, "sma", 1, {I("n", 5), kNone, kNone, kNone}},
    {M::Ema, "ema", 1, {I("n", 5), kNone, kNone, kNone}},
    {M::Wma, "wma", 1, {I("n", 5), kNone, kNone, kNone}},
    {M::Dema, "dema", 1, {I("n", 5), kNone, kNone, kNone}},
    {M::Tema, "tema", 1, {I("n", 5), kNone, kNone, kNone}},
    {M::Trima, "trima", 1, {I("n", 5), kNone, kNone, kNone}},
    {M::Kama, "kama", 1, {I("n", 10), kNone, kNone, kNone}},
    {M::Mama, "mama", 2, {F("fastlimit", 0.5), F("slowlimit", 0.05), kNone, kNone}},
    {M::T3, "t3", 2, {I("n", 5), F("vfactor", 0.7), kNone, kNone}},
    {M::LinearSlope, "linear_slope", 1, {I("n", 5), kNone, kNone, kNone}},
    {M::DoubleSma, "double_sma", 2, {I("n", 5), I("m", 20), kNone, kNone}},
    {M::TripleSma, "triple_sma", 3, {I("m1", 5), I("m2", 10), I("m3", 20), kNone}},
    {M::SingleSmaNorm, "single_sma_norm", 1, {I("n", 5), kNone, kNone, kNone}},
    {M::SingleEmaNorm, "single_ema_norm", 1, {I("n", 5), kNone, kNone, kNone}},
    {M::SingleWmaNorm, "single_wma_norm", 1, {I("n", 5), kNone, kNone, kNone}},
    {M::LinearR2Norm, "linear_r2_norm", 1, {I("n", 5), kNone, kNone, kNone}},
    {M::MidNorm, "mid_norm", 1, {I("n", 13), kNone, kNone, kNone}},
    {M::BollNorm, "boll_norm", 2, {I("n", 5), F("k", 0.1), kNone, kNone}},
    {M::BollReverseNorm, "boll_reverse_norm", 2, {I("n", 20), F("k", 2.0), kNone, kNone}},
    {M::MmsNorm, "mms_norm", 2, {I("timeperiod", 5), I("window", 5), kNone, kNone}},
    {M::RsiReverseNorm,
     "rsi_reverse_norm",
     4,
     {I("n", 14), F("rsi_upper", 70.0), F("rsi_lower", 30.0), F("rsi_exit", 50.0)}},
    {M::TanhNorm, "tanh_norm", 1, {I("n", 5), kNone, kNone, kNone}},
    {M::RankNorm, "rank_norm", 1, {I("n", 5), kNone, kNone, kNone}},
}};

// The indicator library's period range and its limits on the real-valued parameters.
constexpr uint64_t kMaxPeriod = 100000;
constexpr double kMamaLow = 0.01, kMamaHigh = 0.99, kMaxDeviation = 3.0e37;

using Check = std::optional<std::string>;

// The parameter is unsigned, so "> 0" means at least 1. The message is built from the catalogue
// name, for example "n must be greater than 0".
Check positive(const MethodSpec& s, size_t i) {
  if (s.integer(i) > 0) return std::nullopt;
  return std::string(kCatalogue[size_t(s.method)].params[i].name) + " must be greater than 0";
}

// The interval is open at 0 and closed at 1: 0.0, negatives and NaN fail, while 1.0 passes.
bool in_unit_interval(double v) { return v > 0.0 && v <= 1.0; }

// Parameter i goes to the library as a period whose least accepted value is `least`.
Check library_period(const MethodSpec& s, size_t i, uint64_t least) {
  const char* name = kCatalogue[size_t(s.method)].params[i].name;
  // The message states least - 1, so least = 2 reads "n must be greater than 1". Every call here
  // passes least >= 1, so the subtraction never wraps.
  if (s.integer(i) < least) return std::string(name) + " must be greater than " + std::to_string(least - 1);
  if (s.integer(i) > kMaxPeriod) return std::string(name) + " must be at most " + std::to_string(kMaxPeriod);
  return std::nullopt;
}

// NaN and infinities fail isfinite before the range test. Both ends are accepted, so 0 and 100
// pass.
Check rsi_threshold(double v, const char* name) {
  if (std::isfinite(v) && v >= 0.0 && v <= 100.0) return std::nullopt;
  return std::string(name) + " must be a finite number in [0, 100]";
}

// Returns the first check that produced a message from the enclosing function and falls through
// otherwise. The do/while(false) wrapper makes it one statement, so it works after an unbraced if.
#define VOREL_CHECK(expr)                 \
  do {                                    \
    if (Check c_ = (expr)) return c_;     \
  } while (false)

}  // namespace

// The span points at the static table and stays valid for the whole program.
std::span<const MethodInfo, kMethodCount> method_catalogue() { return kCatalogue; }

// Indexes the table directly by the enum's value, which relies on the table being in enum order.
const MethodInfo& method_info(TsNormMethod method) { return kCatalogue[static_cast<size_t>(method)]; }

// This is a linear scan over the table. The names in the table are distinct, so at most one entry
// matches.
std::optional<TsNormMethod> method_by_name(std::string_view name) {
  for (const MethodInfo& m : kCatalogue)
    if (name == m.name) return m.method;
  return std::nullopt;
}

// Only the first param_count slots are filled; the rest keep what the `{}` initialiser left in
// them.
MethodSpec default_spec(TsNormMethod method) {
  const MethodInfo& info = method_info(method);
  MethodSpec setup{method, {}};
  for (size_t i = 0; i < info.param_count; ++i) {
    if (info.params[i].integer) setup.params[i].integer = info.params[i].int_default;
    else setup.params[i].real = info.params[i].float_default;
  }
  return setup;
}

// Within each case, the order of checks decides which message the caller sees. For example, T3
// with n = 0 and vfactor = 2 reports n, because n is checked first.
std::optional<std::string> validation_message(const MethodSpec& s) {
  switch (s.method) {
    // The negated comparisons make NaN fail as well. The (0, 1] checks come first, so fast = 1.0
    // with slow = 0.5 passes three checks and then fails with the [0.01, 0.99] message.
    case M::Mama: {
      const double fast = s.real(0), slow = s.real(1);
      if (!in_unit_interval(fast)) return "fastlimit must be in the interval (0, 1]";
      if (!in_unit_interval(slow)) return "slowlimit must be in the interval (0, 1]";
      if (!(fast >= slow)) return "fastlimit must be greater than or equal to slowlimit";
      if (!(fast >= kMamaLow && fast <= kMamaHigh)) return "fastlimit must be in the interval [0.01, 0.99]";
      if (!(slow >= kMamaLow && slow <= kMamaHigh)) return "slowlimit must be in the interval [0.01, 0.99]";
      return std::nullopt;
    }
    // The period check comes after positive and the vfactor check, so n = 1 passes positive and
    // then fails with "n must be greater than 1".
    case M::T3:
      VOREL_CHECK(positive(s, 0));
      if (!in_unit_interval(s.real(1))) return "vfactor must be in the interval (0, 1]";
      return library_period(s, 0, 2);
    // The ordering check comes before the period limits. For example, n = 5 with m = 200000 passes
    // the ordering and fails with "m must be at most 100000".
    case M::DoubleSma:
      VOREL_CHECK(positive(s, 0));
      VOREL_CHECK(positive(s, 1));
      if (!(s.integer(0) < s.integer(1))) return "n must be smaller than m";
      VOREL_CHECK(library_period(s, 0, 1));
      return library_period(s, 1, 1);
    case M::TripleSma:
      VOREL_CHECK(positive(s, 0));
      VOREL_CHECK(positive(s, 1));
      VOREL_CHECK(positive(s, 2));
      if (!(s.integer(0) < s.integer(1) && s.integer(1) < s.integer(2))) return "m1, m2 and m3 must satisfy m1 < m2 < m3";
      return library_period(s, 0, 1);
    // Both methods share the positive and finite-k checks. Only BollReverseNorm, which passes n
    // and k to the library's bands, also gets the period range and the k upper bound.
    case M::BollNorm:
    case M::BollReverseNorm: {
      VOREL_CHECK(positive(s, 0));
      const double k = s.real(1);
      if (!(std::isfinite(k) && k > 0.0)) return "k must be a positive finite number";
      if (s.method == M::BollNorm) return std::nullopt;
      VOREL_CHECK(library_period(s, 0, 2));
      if (k > kMaxDeviation) return "k must be at most 3e37";
      return std::nullopt;
    }
    case M::MmsNorm:
      VOREL_CHECK(positive(s, 0));
      return positive(s, 1);
    // Each threshold must be in [0, 100], then they must be strictly ordered. The defaults 30 < 50
    // < 70 pass.
    case M::RsiReverseNorm: {
      VOREL_CHECK(positive(s, 0));
      VOREL_CHECK(rsi_threshold(s.real(1), "rsi_upper"));
      VOREL_CHECK(rsi_threshold(s.real(2), "rsi_lower"));
      VOREL_CHECK(rsi_threshold(s.real(3), "rsi_exit"));
      if (!(s.real(2) < s.real(3) && s.real(3) < s.real(1))) return "require rsi_lower < rsi_exit < rsi_upper";
      return library_period(s, 0, 2);
    }
    // These methods pass n straight to a library indicator that accepts a period of 1.
    case M::Sma:
    case M::Ema:
    case M::Wma:
    case M::Trima:
    case M::SingleEmaNorm:
    case M::SingleWmaNorm:
      VOREL_CHECK(positive(s, 0));
      return library_period(s, 0, 1);
    // These methods' library indicators need a period of at least 2.
    case M::Dema:
    case M::Tema:
    case M::Kama:
    case M::LinearSlope:
    case M::LinearR2Norm:
      VOREL_CHECK(positive(s, 0));
      return library_period(s, 0, 2);
    // These methods compute only local rolling windows, so n just has to be nonzero.
    case M::SingleSmaNorm:
    case M::MidNorm:
    case M::TanhNorm:
    case M::RankNorm:
      return positive(s, 0);
  }
  // Reached only when method holds a value outside the listed enumerators.
  return "unknown method";
}

}  // namespace vorel::utils
