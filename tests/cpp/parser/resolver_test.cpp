/*
 * Checks how the resolver turns parsed calls into operator nodes, through the tree strings from
 * test::render_formula. Call names match in any case and lose a dotted prefix. Numeric window
 * arguments are snapped to integers and clamped to the int32 range. The string arguments of
 * Rolling and TResample choose an operator or an aggregation code. The error tests cover argument
 * count, kind and range, with the position of the call. Custom operators are built by the test
 * registry's factory, and test::last_echo_call records what that factory received. A last test
 * pins how format_message_number writes numbers inside messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fmt/format.h>

#include "core/parser/compiler.h"
#include "core/parser/resolver.h"
#include "test_support.h"

namespace vorel {
namespace {

using test::render_formula;

// Names match regardless of case and a dotted prefix such as 'ta.' is dropped. Cross-section
// operators render as numbered CS codes, and window arguments follow after ';'. Rolling picks its
// operator from the trimmed, case-folded name, but a non-integer window such as 0.5 selects EMA
// whatever the name says.
TEST(Resolver, BuiltinCalls) {
  struct Case {
    std::string formula, tree;
  };
  // A window very close to an integer snaps to it: 3.0000000000001 and 2.9999999999999 both give
  // 3. A window beyond int32 clamps, so -3000000000 gives -2147483648 and 2.5e9 gives 2147483647.
  // A -0.0 window renders as 0, while the plain numbers of Quantile and EMA keep -0. CSScale
  // without a second argument gets 1. TResample renders the parsed frequency, then the aggregation
  // code; '2W-FRI' shows step 2 and anchor 4, the FRI index from the frequency tests.
  const Case cases[] = {
      {"csrank($x)", "CS0($x)"},
      {"CSRANK($x)", "CS0($x)"},
      {"ta.CSRank($x)", "CS0($x)"},
      {"CSMean($x) + CSStd($x) + CSSkew($x)", "Add(Add(CS1($x),CS2($x)),CS3($x))"},
      {"CSKurt($x) + CSMedian($x) + CSZscore($x)", "Add(Add(CS4($x),CS5($x)),CS6($x))"},
      {"Add($a, $b) - Sub($a, $b)", "Sub(Add($a,$b),Sub($a,$b))"},
      {"Mul(Div($a, $b), Power($a, 2))", "Mul(Div($a,$b),Power($a,2))"},
      {"Greater($a, Less($a, $b))", "Greater($a,Less($a,$b))"},
      {"Gt($a, $b) + Ge($a, $b) + Lt($a, $b)", "Add(Add(Gt($a,$b),Ge($a,$b)),Lt($a,$b))"},
      {"Le($a, $b) + Eq($a, $b) + Ne($a, $b)", "Add(Add(Le($a,$b),Eq($a,$b)),Ne($a,$b))"},
      {"And($a, Or($a, Not($b)))", "And($a,Or($a,Not($b)))"},
      {"Abs(Log(Log1p(Exp(Sqrt(Sign($x))))))", "Abs(Log(Log1p(Exp(Sqrt(Sign($x))))))"},
      {"If($c, $a, $b)", "If($c,$a,$b)"},
      {"Ref($close, -2)", "Ref($close;-2)"},
      {"Delta($close, 1.0000000000001)", "Delta($close;1)"},
      {"Ref($close, -3000000000)", "Ref($close;-2147483648)"},
      {"Ref($close, 3000000000)", "Ref($close;2147483647)"},
      {"Ref($close, 2.5e9)", "Ref($close;2147483647)"},
      {"Mean($close, 3.0000000000001)", "Mean($close;3)"},
      {"Mean($close, 2.9999999999999)", "Mean($close;3)"},
      {"Mean($close, -0.0)", "Mean($close;0)"},
      {"Sum($x, 1) + Std($x, 2) + Var($x, 3)", "Add(Add(Sum($x;1),Std($x;2)),Var($x;3))"},
      {"Max($x, 1) + Min($x, 2) + Count($x, 3)", "Add(Add(Max($x;1),Min($x;2)),Count($x;3))"},
      {"Rank($x, 1) + Med($x, 2) + Mad($x, 3)", "Add(Add(Rank($x;1),Med($x;2)),Mad($x;3))"},
      {"IdxMax($x, 1) + IdxMin($x, 2) + Slope($x, 3)",
       "Add(Add(IdxMax($x;1),IdxMin($x;2)),Slope($x;3))"},
      {"Rsquare($x, 1) + Resi($x, 2) + WMA($x, 3)", "Add(Add(Rsquare($x;1),Resi($x;2)),WMA($x;3))"},
      {"Skew($x, 0) + Skew($x, 3) + Kurt($x, 0) + Kurt($x, 4)",
       "Add(Add(Add(Skew($x;0),Skew($x;3)),Kurt($x;0)),Kurt($x;4))"},
      {"Quantile($x, 5, 0.25)", "Quantile($x;5;0.25)"},
      {"Quantile($x, 5, 1) + Quantile($x, 5, -0.0)", "Add(Quantile($x;5;1),Quantile($x;5;-0))"},
      {"EMA($x, 10) + EMA($x, 0.5) + EMA($x, -0.0)", "Add(Add(EMA($x;10),EMA($x;0.5)),EMA($x;-0))"},
      {"Corr($a, $b, 10) + Cov($a, $b, 0)", "Add(Corr($a,$b;10),Cov($a,$b;0))"},
      {"CSScale($x)", "CSScale($x;1)"},
      {"CSScale($x, -2)", "CSScale($x;-2)"},
      {"Feature('close') + PFeature('$close')", "Add($close,$$close)"},
      {"Rolling($x, 0.5, 'anything')", "EMA($x;0.5)"},
      {"Rolling($x, 5, ' Mean ')", "Mean($x;5)"},
      {"Rolling($x, 0, 'median')", "Med($x;0)"},
      {"Rolling($x, -0.0, 'sum')", "Sum($x;0)"},
      {"Rolling($x, 2, 'skew')", "Skew($x;2)"},
      {"Rolling($x, 3, 'KURT')", "Kurt($x;3)"},
      {"Rolling($x, 4, 'S\u212AEW')", "Skew($x;4)"},  // Kelvin sign lower-cases to 'k'
      {"Rolling($x, 1, 'std') + Rolling($x, 2, 'var') + Rolling($x, 3, 'count')",
       "Add(Add(Std($x;1),Var($x;2)),Count($x;3))"},
      {"Rolling($x, 1, 'max') + Rolling($x, 2, 'min')", "Add(Max($x;1),Min($x;2))"},
      {"Rolling($x, 3000000000, 'sum')", "Sum($x;2147483647)"},
      {"TResample($x, '1d', 'AVG')", "TResample($x;1u2a7;1)"},
      {"TResample($x, ' 2W-FRI ', ' median ')", "TResample($x;2u3a4;9)"},
      {"TResample($x, '5min', 'prod') + TResample($x, 'M', 'med')",
       "Add(TResample($x;5u0a7;10),TResample($x;1u4a7;9))"},
      {"ChangeInstrument('AAA', $x) + Mask($x, 'b B')",
       "Add(ChangeInstrument[AAA]($x),Mask[b B]($x))"},
      {"Mean(Ref($x, 1), 5)", "Mean(Ref($x;1);5)"},
  };
  for (const Case& c : cases) {
    auto tree = render_formula(c.formula, nullptr);
    ASSERT_TRUE(tree.has_value()) << c.formula << ": " << tree.error().display();
    EXPECT_EQ(*tree, c.tree) << c.formula;
  }
}

// Aggregation names match in any case, and avg/mean and med/median are aliases sharing one code.
TEST(Resolver, TResampleAggregationNames) {
  const std::pair<const char*, int> names[] = {
      {"sum", 0},   {"avg", 1}, {"mean", 1}, {"min", 2}, {"max", 3},    {"first", 4}, {"last", 5},
      {"count", 6}, {"var", 7}, {"std", 8},  {"med", 9}, {"median", 9}, {"PROD", 10},
  };
  for (const auto& [name, code] : names) {
    // The frequency 'D' stays fixed, so only the trailing aggregation code differs between cases.
    auto tree = render_formula(fmt::format("TResample($x, 'D', '{}')", name), nullptr);
    ASSERT_TRUE(tree.has_value()) << name;
    EXPECT_EQ(*tree, fmt::format("TResample($x;1u2a7;{})", code)) << name;
  }
}

// The position is the offset of the call being resolved: 7 for MEAN after 'x = 1; ', and 8 for the
// Mean nested in '1 + Abs(...)'. Messages use the lower-cased operator name and a zero-based
// argument index. Only the first bad argument is reported.
TEST(Resolver, ArgumentErrors) {
  struct Case {
    std::string formula;
    uint32_t pos;
    std::string message;
  };
  // Window checks run in the order finite, integer, non-negative, and the range message shows the
  // clamped value. Only a single negation of a literal counts as a numeric constant, so --5 is
  // refused. Rolling checks its window before its name and accepts 'median' but not 'med'.
  // TResample parses the frequency before the aggregation, so '' with 'mode' reports the
  // frequency, and it quotes an unknown aggregation untrimmed. An unquoted D fails in the parser
  // at its own offset, before argument kinds are checked.
  const Case cases[] = {
      {"Mean($close)", 0, "mean expects 2 arguments, got 1"},
      {"x = 1; MEAN($close, 1, 2)", 7, "mean expects 2 arguments, got 3"},
      {"Abs()", 0, "abs expects 1 arguments, got 0"},
      {"If($a, $b)", 0, "if expects 3 arguments, got 2"},
      {"Rolling($x, 5)", 0, "rolling expects 3 arguments, got 2"},
      {"ta.Feature()", 0, "feature expects 1 arguments, got 0"},
      {"Mean($close, 'a')", 0, "argument 1 of mean must be an expression"},
      {"Add('a', $b)", 0, "argument 0 of add must be an expression"},
      {"Mask('AAA', $x)", 0, "argument 0 of mask must be an expression"},
      {"Corr('a', $b, -1)", 0, "argument 0 of corr must be an expression"},  // first bad one
      {"Feature($x)", 0, "argument 0 of feature must be a string literal"},
      {"ChangeInstrument($x, 'AAA')", 0, "argument 0 of changeinstrument must be a string literal"},
      {"Rolling($x, 5, $y)", 0, "argument 2 of rolling must be a string literal"},
      {"TResample($x, D, 'sum')", 14, "undefined variable or unknown operator 'D'; use $name for field references"},
      {"TResample($x, $d, 'sum')", 0, "argument 1 of tresample must be a string literal"},
      {"Mean($close, $x)", 0, "argument 1 of mean must be a numeric constant"},
      {"Mean($close, 1 + 2)", 0, "argument 1 of mean must be a numeric constant"},
      {"Mean($close, --5)", 0, "argument 1 of mean must be a numeric constant"},
      {"Mean($close, true)", 0, "argument 1 of mean must be a numeric constant"},
      {"CSScale($x, $y)", 0, "argument 1 of csscale must be a numeric constant"},
      {"Rolling($x, $w, 'mean')", 0, "argument 1 of rolling must be a numeric constant"},
      {"Mean($close, 2.5)", 0, "expected an integer window, got 2.5"},
      {"Ref($x, 0.5)", 0, "expected an integer window, got 0.5"},
      {"Ref($x, -0.5)", 0, "expected an integer window, got -0.5"},
      {"Mean($x, 0.00001)", 0, "expected an integer window, got 0.00001"},
      {"Mean($x, 3.000000000002)", 0, "expected an integer window, got 3.000000000002"},
      {"Mean($close, nan)", 0, "window must be a finite number"},
      {"Mean($close, inf)", 0, "window must be a finite number"},
      {"Ref($x, -inf)", 0, "window must be a finite number"},
      {"Mean($close, -1)", 0, "mean requires window >= 0, got -1"},
      {"Mean($close, -5)", 0, "mean requires window >= 0, got -5"},
      {"Corr($a, $b, -2)", 0, "corr requires window >= 0, got -2"},
      {"Quantile($x, -1, 0.5)", 0, "quantile requires window >= 0, got -1"},
      {"Skew($x, -1)", 0, "skew requires window >= 0, got -1"},
      {"Mean($x, -3000000000)", 0, "mean requires window >= 0, got -2147483648"},
      {"Quantile($x, 5, 1.5)", 0, "quantile requires q in [0, 1], got 1.5"},
      {"Quantile($x, 5, -0.1)", 0, "quantile requires q in [0, 1], got -0.1"},
      {"Quantile($x, 5, nan)", 0, "quantile requires q in [0, 1], got NaN"},
      {"EMA($x, -1)", 0, "ema requires a finite non-negative span n (0 = expanding), got -1"},
      {"EMA($x, inf)", 0, "ema requires a finite non-negative span n (0 = expanding), got inf"},
      {"EMA($x, nan)", 0, "ema requires a finite non-negative span n (0 = expanding), got NaN"},
      {"EMA($x, -1e-7)", 0, "ema requires a finite non-negative span n (0 = expanding), got -0.0000001"},
      {"CSScale($x, 2, 3)", 0, "CSScale expects 1 or 2 args, got 3"},
      {"CSScale()", 0, "CSScale expects 1 or 2 args, got 0"},
      {"Rolling($x, 0, 'med')", 0, "Rolling(..., 0, 'med') is not supported"},
      {"Rolling($x, 0, ' FOO ')", 0, "Rolling(..., 0, 'foo') is not supported"},
      {"Rolling($x, 5, 'foo')", 0, "Rolling(..., 5, 'foo') is not supported"},
      {"Rolling($x, 1.0000000000001, 'med')", 0, "Rolling(..., 1, 'med') is not supported"},
      {"Rolling($x, -3, 'mean')", 0, "rolling requires window >= 0, got -3"},
      {"Rolling($x, -3, 'foo')", 0, "rolling requires window >= 0, got -3"},
      {"Rolling($x, -0.5, 'mean')", 0, "expected an integer window, got -0.5"},
      {"Rolling($x, 2.5, 'mean')", 0, "expected an integer window, got 2.5"},
      {"Rolling($x, nan, 'mean')", 0, "window must be a finite number"},
      {"Rolling($x, inf, 'mean')", 0, "window must be a finite number"},
      {"TResample($x, '1d', 'mode')", 0, "TResample unknown aggregation function 'mode'"},
      {"TResample($x, '1d', ' Mode ')", 0, "TResample unknown aggregation function ' Mode '"},
      {"TResample($x, 'x', 'sum')", 0,
       "TResample frequency parse error: evaluation error: unknown time unit 'x' in frequency 'x'"},
      {"TResample($x, '', 'mode')", 0,
       "TResample frequency parse error: evaluation error: empty frequency string"},
      {"TResample($x, 'W-XYZ', 'sum')", 0,
       "TResample frequency parse error: evaluation error: unknown anchor weekday 'XYZ' in "
       "frequency 'W-XYZ'"},
      {"1 + Abs(Mean($x))", 8, "mean expects 2 arguments, got 1"},
  };
  for (const Case& c : cases) {
    auto tree = render_formula(c.formula, nullptr);
    ASSERT_FALSE(tree.has_value()) << c.formula << " gave " << *tree;
    EXPECT_EQ(tree.error(), FactorError::parse(c.pos, c.message)) << c.formula;
  }
}

// These small windows fail as argument errors naming the lower-cased operator, not as parse
// errors, so they carry no position.
TEST(Resolver, SkewAndKurtWindowsAreArgumentErrors) {
  struct Case {
    std::string formula, op, message;
  };
  const Case cases[] = {
      {"Skew($x, 1)", "skew", "Skew window must be 0 or >= 3"},
      {"SKEW($x, 2)", "skew", "Skew window must be 0 or >= 3"},
      {"Kurt($x, 1)", "kurt", "Kurt window must be 0 or >= 4"},
      {"ta.kurt($x, 3)", "kurt", "Kurt window must be 0 or >= 4"},
  };
  for (const Case& c : cases) {
    auto tree = render_formula(c.formula, nullptr);
    ASSERT_FALSE(tree.has_value()) << c.formula;
    EXPECT_EQ(tree.error(), FactorError::argument(c.op, c.message)) << c.formula;
  }
}

// The error keeps the name as written, with its case and any prefix, even an empty name after
// 'ta.'. Mod and Negate are not built in. Registered names such as TestEcho resolve only when the
// registry is passed.
TEST(Resolver, UnknownOperators) {
  const OperatorRegistry& registry = test::test_registry();
  struct Case {
    std::string formula, name;
    bool with_registry;
  };
  const Case cases[] = {
      {"Foo($x)", "Foo", true},
      {"ta.Foo($x)", "ta.Foo", true},
      {"Mod($x, 2)", "Mod", true},
      {"Negate($x)", "Negate", true},
      {"ta.($x)", "ta.", true},
      {"Mean.x($x, 2)", "Mean.x", true},
      {"TestEcho($x)", "TestEcho", false},  // registered operators need the registry
  };
  for (const Case& c : cases) {
    auto tree = render_formula(c.formula, c.with_registry ? &registry : nullptr);
    ASSERT_FALSE(tree.has_value()) << c.formula;
    EXPECT_EQ(tree.error(), FactorError::unknown_operator(c.name)) << c.formula;
    EXPECT_EQ(tree.error().display(), "unknown operator: " + c.name);
  }
}

TEST(Resolver, CustomCallsGoThroughTheirFactory) {
  const OperatorRegistry& registry = test::test_registry();
  // The factory receives every argument, but the rendered node leaves out the string argument.
  auto tree = render_formula("TestEcho($x, -2.5, true, 'abc', 3, Mean($y, 2))", &registry);
  ASSERT_TRUE(tree.has_value()) << tree.error().display();
  EXPECT_EQ(*tree, "Custom:testecho($x,Neg(2.5),true,3,Mean($y;2))");

  const test::EchoCall& call = test::last_echo_call();
  EXPECT_EQ(call.name, "testecho");
  ASSERT_EQ(call.args.size(), 6u);
  struct Expected {
    std::optional<uint32_t> slot;
    std::optional<double> number;
    std::optional<std::string> string;
    uint8_t kind;
    std::optional<bool> boolean;
  };
  // Expression arguments, including the numeric and boolean literals, take consecutive slots 0 to
  // 4, while the string takes no slot and kind 1. Literal numbers carry their value as well as a
  // slot, with the negation folded into -2.5, and true sets boolean.
  const Expected expected[] = {
      {0, std::nullopt, std::nullopt, 0, std::nullopt},
      {1, -2.5, std::nullopt, 0, std::nullopt},
      {2, std::nullopt, std::nullopt, 0, true},
      {std::nullopt, std::nullopt, "abc", 1, std::nullopt},
      {3, 3.0, std::nullopt, 0, std::nullopt},
      {4, std::nullopt, std::nullopt, 0, std::nullopt},
  };
  for (size_t i = 0; i < 6; ++i) {
    const OperatorArg& a = call.args[i];
    // position counts every argument, strings included, so it differs from the slot after the
    // string.
    EXPECT_EQ(a.position, i);
    EXPECT_EQ(a.expr_slot, expected[i].slot) << i;
    EXPECT_EQ(a.number, expected[i].number) << i;
    EXPECT_EQ(a.string, expected[i].string) << i;
    EXPECT_EQ(a.kind, expected[i].kind) << i;
    EXPECT_EQ(a.boolean, expected[i].boolean) << i;
  }

  // Case and dotted prefixes are ignored; the factory sees the lower-cased key.
  auto dotted = render_formula("ext.TESTECHO($x)", &registry);
  ASSERT_TRUE(dotted.has_value());
  EXPECT_EQ(*dotted, "Custom:testecho($x)");
  EXPECT_EQ(test::last_echo_call().name, "testecho");

  // Built-in names win over the registry.
  auto builtin = render_formula("ta.mean($x, 2)", &registry);
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(*builtin, "Mean($x;2)");
}

TEST(Resolver, FactoryFailureIsAParseError) {
  // A failing factory becomes a parse error at the call's offset 4, and its message wraps the
  // displayed argument error.
  auto tree = render_formula("1 + ta.TestFail($x)", &test::test_registry());
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error(),
            FactorError::parse(4, "custom operator 'testfail' creation failed: argument error in "
                                  "testfail: bad"));
}

// Numbers are written as plain decimals with no exponent, -0 keeps its sign, and NaN and the
// infinities are named, matching the window messages above.
TEST(Resolver, MessageNumbers) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {5, "5"},          {-3, "-3"},         {2.5, "2.5"},      {-0.0, "-0"},
      {1e-5, "0.00001"}, {1e20, "100000000000000000000"},      {1.5e-7, "0.00000015"},
      {123.456, "123.456"}, {std::nan(""), "NaN"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"},
      {1.2345e21, "1234500000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_message_number(c.value), c.text);
}

}  // namespace
}  // namespace vorel
