// The declared-operator adapter: each parameter kind's reading rules and errors, the order in
// which reads fail, and rows registered through register_family.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/operator/custom_operator.h"
#include "core/panel.h"
#include "core/value.h"
#include "ext/declare.h"
#include "ext/registration.h"

namespace vorel::ext {
namespace {

// Test values for absent data and for non-finite parameters.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// A panel of rows daily timestamps and no columns. It dereferences the create result, so creation
// must succeed.
FactorData panel(size_t rows) {
  std::vector<int64_t> dates;
  for (size_t i = 0; i < rows; ++i) dates.push_back(static_cast<int64_t>(i) * kNanosPerDay);
  return *FactorData::create(std::move(dates),
                             std::vector<std::pair<std::string, std::vector<double>>>{});
}

// Echoes what was read at positions 1.. as numbers (the series' length for position 0).
Result<std::vector<double>> echo(const ReadArgs& a) {
  // Position 0 echoes the series length. Each later position is echoed by its kind until the first
  // None. MaType pushes two values, the clamped type and the raw read, and ignored kinds push
  // nothing.
  std::vector<double> out{static_cast<double>(a.series(0).size())};
  for (size_t i = 1; i < kMaxParams; ++i) {
    switch (a.decl().params[i].kind) {
      case ParamKind::None: return out;
      case ParamKind::Window: out.push_back(a.window(i)); break;
      case ParamKind::Number:
      case ParamKind::Real:
      case ParamKind::NormFloat: out.push_back(a.number(i)); break;
      case ParamKind::Period: out.push_back(static_cast<double>(a.period(i))); break;
      case ParamKind::MaType:
        out.push_back(a.ma_type(i));
        out.push_back(a.ma_type_as_read(i));
        break;
      case ParamKind::NormInt: out.push_back(static_cast<double>(a.count(i))); break;
      case ParamKind::OptionalSeries: out.push_back(a.has(i) ? a.series(i).size() : -1.0); break;
      default: break;
    }
  }
  return out;
}

// Declarations covering each parameter kind. kWindowNumber has no defaults, so both window and
// number must be written. kIndicator gives its MA type no default, which reads as 0.
const OperatorDecl kWindowNumber{"TWin", "ts", "statistic", "", {series("x"), window("n"), number("q")}, echo};
const OperatorDecl kDefaults{"TDef", "ts", "statistic", "", {series("x"), window("n", 5), number("q", 0.25)}, echo};
const OperatorDecl kIndicator{"TInd", "talib", "momentum", "",
                              {series("x"), period("p", 14), real("f", 0.5), ma_type("m")}, echo};
const OperatorDecl kNorm{"TNorm", "ts", "overlap", "", {series("x"), norm_int("n", 5), norm_float("k", 2.0)}, echo};
const OperatorDecl kShape{"TShape", "ts", "transform", "", {series("x"), ignored("skip"), optional_series("z")}, echo};

// A written argument: a number (a scalar of the instrument's rows) or, when empty, absent.
using Arg = std::optional<double>;

// How the call site is described to the operator: not at all (every parameter read per
// instrument), or with its numbers as literals (read once, when the site is compiled).
enum class Site { Unknown, Literals };

// Describes argument slot; its position equals its slot. A literal marks a number known when the
// site is compiled.
OperatorArg expression(uint32_t slot, std::optional<double> literal = std::nullopt) {
  OperatorArg a;
  a.expr_slot = slot;
  a.number = literal;
  a.position = slot;
  return a;
}

// Slot 0 is always an all-ones series. Each present parameter becomes a scalar over rows, and
// absent ones are skipped, so later parameters move up a slot. With 0 rows every scalar read fails
// on index 0.
Result<Value> run(const OperatorDecl& decl, size_t rows, std::vector<Arg> params,
                  Site site = Site::Unknown) {
  FactorData data = panel(rows);
  std::vector<Value> values{Value::array(std::vector<double>(rows, 1.0))};
  std::vector<OperatorArg> described{expression(0)};
  for (const Arg& p : params) {
    if (!p) continue;
    described.push_back(expression(static_cast<uint32_t>(values.size()), *p));
    values.push_back(Value::scalar(*p, rows));
  }
  OperatorContext ctx{data, nullptr, false};
  auto op = site == Site::Literals ? make_declared_operator(decl, described)
                                   : make_declared_operator(decl);
  return op->compute(ctx, values);
}

// One row of the kind-reading table. Exactly one of want and error is meant to be set.
struct Case {
  const char* what;
  const OperatorDecl* decl;
  size_t rows;
  std::vector<Arg> params;
  std::vector<double> want;  // echoed values, when the call succeeds
  std::string error;         // display text, when it fails
};

// Window reads truncate toward zero and saturate at 2147483647. Indicator reads never fail: a
// negative or NaN period becomes 0, an infinite period becomes the largest uint64, and an
// out-of-range MA type reads as 0 while its raw value is kept. An infinite window fails before the
// missing number is noticed.
TEST(DeclaredOperator, ReadsEachKindAsDeclared) {
  const double u64max = static_cast<double>(std::numeric_limits<uint64_t>::max());
  const std::vector<Case> cases = {
      {"window and number", &kWindowNumber, 3, {2.7, 0.5}, {3, 2, 0.5}, ""},
      {"negative zero window", &kWindowNumber, 3, {-0.0, 1}, {3, 0, 1}, ""},
      {"huge window saturates", &kWindowNumber, 3, {1e12, 1}, {3, 2147483647, 1}, ""},
      {"negative window", &kWindowNumber, 3, {-1, 1},
       {}, "argument error in operator: window must be a finite non-negative number, got -1"},
      {"NaN window", &kWindowNumber, 3, {NaN, 1},
       {}, "argument error in operator: window must be a finite non-negative number, got NaN"},
      {"window fails before the number is read", &kWindowNumber, 3, {Inf},
       {}, "argument error in operator: window must be a finite non-negative number, got inf"},
      {"zero rows", &kWindowNumber, 0, {3, 1},
       {}, "evaluation error: index 0 out of bounds for scalar of length 0"},
      {"defaults when absent", &kDefaults, 3, {}, {3, 5, 0.25}, ""},
      {"defaults are not used for failed reads", &kDefaults, 0, {3},
       {}, "evaluation error: index 0 out of bounds for scalar of length 0"},
      {"indicator defaults", &kIndicator, 4, {}, {4, 14, 0.5, 0, 0}, ""},
      {"indicator values", &kIndicator, 4, {2.9, -1.5, 3.7}, {4, 2, -1.5, 3, 3}, ""},
      {"negative period and MA type out of range", &kIndicator, 4, {-3, 1, 9}, {4, 0, 1, 0, 9}, ""},
      {"NaN period, negative MA type", &kIndicator, 4, {NaN, NaN, -2}, {4, 0, NaN, 0, -2}, ""},
      {"infinite period", &kIndicator, 4, {Inf}, {4, u64max, 0.5, 0, 0}, ""},
      {"failed indicator reads take defaults", &kIndicator, 0, {7, 1, 2}, {0, 14, 0.5, 0, 0}, ""},
      {"normaliser defaults", &kNorm, 3, {}, {3, 5, 2}, ""},
      {"normaliser values", &kNorm, 3, {2.7, -1}, {3, 2, -1}, ""},
      {"normaliser negative", &kNorm, 3, {-1},
       {}, "argument error in TNorm: argument 1 must be a finite non-negative number, got -1"},
      {"normaliser failed read", &kNorm, 0, {3},
       {}, "argument error in TNorm: argument 1: evaluation error: index 0 out of bounds for scalar of length 0"},
      {"ignored and absent optional series", &kShape, 2, {NaN}, {2, -1}, ""},
      {"optional series present", &kShape, 2, {NaN, 4}, {2, 2}, ""},
  };
  // Each case runs with per-instrument reads and with literal reads, and both must give the same
  // output or error.
  for (const Case& c : cases)
    for (Site site : {Site::Unknown, Site::Literals}) {
    SCOPED_TRACE(std::string(c.what) + (site == Site::Literals ? " (literals)" : ""));
    auto got = run(*c.decl, c.rows, c.params, site);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    const std::vector<double> v = got->to_float_vector();
    ASSERT_EQ(v.size(), c.want.size());
    for (size_t i = 0; i < v.size(); ++i)
      EXPECT_TRUE(v[i] == c.want[i] || (std::isnan(v[i]) && std::isnan(c.want[i]))) << i;
    }
}

// The literals here are declared explicitly, not taken from run, and the row count varies, so a
// cached failure must carry the same text whatever the instrument's size.
TEST(DeclaredOperator, LiteralParametersAreReadOncePerCallSite) {
  // A failed constant read is kept and reported by every instrument, identically.
  auto op = make_declared_operator(
      kWindowNumber, std::vector<OperatorArg>{expression(0), expression(1, -1), expression(2, 1)});
  for (size_t rows : {1, 4, 9}) {
    FactorData data = panel(rows);
    std::vector<Value> values{Value::array(std::vector<double>(rows, 1.0)), Value::scalar(-1, rows),
                              Value::scalar(1, rows)};
    OperatorContext ctx{data, nullptr, false};
    auto got = op->compute(ctx, values);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(),
              "argument error in operator: window must be a finite non-negative number, got -1");
  }
}

TEST(DeclaredOperator, MissingRequiredArgumentIsACallSiteFault) {
  // Surfaces through the evaluator's guard as "operator '{}' panicked: {}".
  for (Site site : {Site::Unknown, Site::Literals}) {
    // kWindowNumber declares no defaults, so leaving out the number, or both parameters, is a
    // call-site fault rather than an argument error.
    EXPECT_THROW((void)run(kWindowNumber, 3, {}, site), Panic);
    EXPECT_THROW((void)run(kWindowNumber, 3, {2}, site), Panic);
  }
}

// Reads position 1 as a period, although the declaration below makes it a window.
Result<std::vector<double>> reads_the_wrong_kind(const ReadArgs& a) {
  return std::vector<double>{static_cast<double>(a.period(1))};
}

TEST(DeclaredOperator, KernelReadingAnUndeclaredKindPanics) {
  const OperatorDecl wrong{"TWrong", "ts", "statistic", "", {series("x"), window("n")}, reads_the_wrong_kind};
  EXPECT_THROW((void)run(wrong, 3, {2}), Panic);
}

// Every registered row that has a declaration must share its name and description. A row without
// its own factory must build with no string arguments.
TEST(DeclaredOperator, RegisteredRowsResolveToTheirDeclarations) {
  register_all_operators();
  for (const OperatorRegistration* r : registrations()) {
    const OperatorDecl* d = find_declaration(r->name);
    if (!d) continue;  // families not declared as rows yet
    EXPECT_STREQ(d->name, r->name);
    EXPECT_STREQ(d->description, r->description);
    if (d->factory) continue;  // its own factory reads its string argument
    ASSERT_TRUE(r->factory(r->name, {}).has_value()) << r->name;
  }
}

TEST(DeclaredOperator, CallProblemsShowTheCatalogueSignature) {
  register_all_operators();
  // An empty optional is a written argument that is not a known number. CSClip {any, any, 1.0}
  // passes because its lower bound is unknown.
  const std::optional<double> any;
  struct Case {
    const char* name;
    std::vector<std::optional<double>> args;
    std::optional<std::string> problem;
  } cases[] = {
      {"TSIv", {any}, "TSIv takes 2 arguments, as in TSIv($logret, window); this call gives 1"},
      {"tsiv", {any, 5.0}, std::nullopt},
      {"ns.TSMean", {any, 5.0, 2.0},
       "TSMean takes 1 to 2 arguments, as in TSMean($x, window); this call gives 3"},
      {"TSMean", {any}, std::nullopt},
      {"CSTan", {}, "CSTan takes 1 argument, as in CSTan($x); this call gives 0"},
      // Parameters the catalogue lists but the kernel leaves unread may still be written.
      {"TSPctSigmoid", {any, 1.0, 2.0}, std::nullopt},
      {"TSSarExt", {any, any, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, std::nullopt},
      {"TSSarExt", {any}, "TSSarExt takes at least 2 arguments, as in TSSarExt($high, $low, ...); "
                          "this call gives 1"},
      {"CSClip", {any, 5.0, 1.0}, "CSClip takes its bounds in order, as in "
                                  "CSClip($x, lower, upper); this call gives lower 5 and upper 1"},
      {"CSClip", {any, 1.0, 1.0}, std::nullopt},
      {"CSClip", {any, any, 1.0}, std::nullopt},
      // Not declared as a row (a built-in, or its own factory): nothing to say.
      {"Mean", {any}, std::nullopt},
      {"CSExtFeature", {any, any}, std::nullopt},
  };
  // Names match without regard to case, and a namespace prefix is dropped from the message
  // (ns.TSMean is reported as TSMean). A problem comes back only for declared rows.
  for (const auto& c : cases) EXPECT_EQ(call_problem(c.name, c.args), c.problem) << c.name;
}

}  // namespace
}  // namespace vorel::ext
