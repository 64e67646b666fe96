// Alias templates: parsing the table, expansion text, errors with their positions, and
// formulas compiled through a table.
#include <gtest/gtest.h>

#include <string>

#include "core/parser/alias.h"
#include "core/parser/compiler.h"
#include "test_support.h"

namespace vorel {
namespace {

// Shared by most tests here: each key is a signature, a name with its parameters, and each value
// is the body spliced in at a call. F is defined twice, for one and for two arguments, so a call
// picks its template by arity. Self and the Ping/Pong pair recurse without end, and Open has an
// unbalanced body. Quote hides ')' and ',' inside string literals. Fld and Exp use parameter names
// that also appear as a field name and inside a number.
const AliasTable kTable = {
    {"Dev(x, n)", "x / Mean(x, n) - 1"},
    {"Dbl(x)", " x + x "},
    {"Agg(x, f)", "TResample(x, '1d', f)"},
    {"F(x)", "x * 2"},
    {"F(x, y)", "x - y"},
    {"Zero( )", "0"},
    {"ns.Twice(v)", "Dbl(v)"},
    {"Quote(x)", "Concat('x', \"x)\", x)"},
    {"Lf(x)", "Mean\n(x, 2)"},
    {"Call(x)", "x(1)"},
    {"Sq(x)", "x * x"},
    {"Self(x)", "Self(x)"},
    {"Ping(x)", "Pong(x)"},
    {"Pong(x)", "Ping(x)"},
    {"Open(x)", "Mean(x, 1"},
    {"Fld(close)", "close - $close"},
    {"Exp(e)", "e * 1e-3 + 2.5E+1"},
};

// Wraps inner in levels calls of name, innermost first: nest("F", 2, "1") gives "F(F(1))", and
// zero levels returns inner unchanged.
std::string nest(const std::string& name, int levels, const std::string& inner) {
  std::string out = inner;
  for (int i = 0; i < levels; ++i) out = name + "(" + out + ")";
  return out;
}

// Each case compares the whole expanded text. Every argument and every body gets its own
// parentheses, so precedence survives the splice. Names match across case and after a dotted
// prefix (ns.Dev, DEV, x.ns.twice). A call whose argument count matches no template, such as F
// with three arguments or none, is left as written. Plain calls keep their text, with spacing
// normalised to "name(a, b)".
TEST(Alias, ExpansionText) {
  struct Case {
    std::string formula;
    std::string want;
  } cases[] = {
      {"Dev($close, 5)", "(($close) / Mean(($close), (5)) - 1)"},
      // The body is parenthesised like its arguments.
      {"Dbl($a) * 2", "(($a) + ($a)) * 2"},
      {"mean ( $close , 5 )", "mean($close, 5)"},
      {"ns.Dev($close, 5) + DEV($close, 5)",
       "(($close) / Mean(($close), (5)) - 1) + (($close) / Mean(($close), (5)) - 1)"},
      {"Twice(1) + x.ns.twice(2)", "((((1)) + ((1)))) + ((((2)) + ((2))))"},
      {"F($a) + F($a, $b) + F($a, $b, $c) + F()",
       "(($a) * 2) + (($a) - ($b)) + F($a, $b, $c) + F()"},
      {"Zero() + Zero(  )", "(0) + (0)"},
      // Lone string literals pass through unwrapped; quotes hide commas and parentheses.
      {"Agg($v, 'sum') + Agg($v, \"a,)\")",
       "(TResample(($v), '1d', 'sum')) + (TResample(($v), '1d', \"a,)\"))"},
      {"Agg($v, 'a' + 'b')", "(TResample(($v), '1d', ('a' + 'b')))"},
      {"Quote($a)", "(Concat('x', \"x)\", ($a)))"},
      {"'it\\'s Dbl(' + Dbl(1)", "'it\\'s Dbl(' + ((1) + (1))"},
      // Nested templates, in arguments and in bodies.
      {"Dbl(Dbl(1))", "((((1) + (1))) + (((1) + (1))))"},
      {"Dev(Dbl($a), 3)",
       "(((($a) + ($a))) / Mean(((($a) + ($a))), (3)) - 1)"},
      {"Call($a)", "(($a)(1))"},
      {"$Dev(1, 2)", "$((1) / Mean((1), (2)) - 1)"},
      // Line feeds before '(' join a call only inside parentheses.
      {"r = $close\n(r - Ref(r, 1)) / Ref(r, 1)", "r = $close\n(r - Ref(r, 1)) / Ref(r, 1)"},
      {"Abs(Mean \n ($x, 5)) + (Sum\n($x, 2))", "Abs(Mean($x, 5)) + (Sum($x, 2))"},
      {"Lf($a)", "(Mean(($a), 2))"},
      // Text the name syntax does not take is copied as it is.
      {"$成交量 + Dbl($成交量（手）)", "$成交量 + (($成交量（手）) + ($成交量（手）))"},
      {"  Mean($x, )  ", "Mean($x, )"},
      {"1e5 + Sq(.5)", "1e5 + ((.5) * (.5))"},
      // A parameter is neither a field name nor a number's exponent.
      {"Fld($a) + Exp(2)", "(($a) - $close) + ((2) * 1e-3 + 2.5E+1)"},
  };
  // ASSERT rather than EXPECT, so on failure the loop stops before *got is read from an error
  // result.
  for (const auto& c : cases) {
    auto got = expand_aliases(c.formula, kTable);
    ASSERT_TRUE(got) << c.formula << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.formula;
  }
}

// The depth limit counts nested template expansions only. Forty-one levels of F, each adding one
// "((…) * 2)" wrapper, are accepted, and 100 nested Abs calls, which no template matches, come
// back byte for byte.
TEST(Alias, OnlyTemplatesCountTowardsTheDepth) {
  // 41 template calls nested in arguments, and 100 plain calls: neither is recursion.
  auto deep = expand_aliases(nest("F", 41, "1"), kTable);
  ASSERT_TRUE(deep) << deep.error().display();
  std::string want = "1";
  // Builds the expected text outward the way expansion wraps it: after one level "((1) * 2)",
  // after two "((((1) * 2)) * 2)".
  for (int i = 0; i < 41; ++i) want = "((" + want + ") * 2)";
  EXPECT_EQ(*deep, want);
  const std::string abs = nest("Abs", 100, "$x");
  EXPECT_EQ(expand_aliases(abs, kTable), abs);
}

// Table faults report position 0 with a harmless formula. Formula faults report the code point
// where they start: in "$成交量 + Mean($x" the unmatched '(' is code point 11, though it lies further
// in by bytes. A fault inside a template body is reported at the start of its call, as 'O' of Open
// at 9. Each Sq level doubles its argument's text, so twenty levels pass the byte limit while
// staying within the depth that F reaches.
TEST(Alias, Errors) {
  struct Case {
    AliasTable table;
    std::string formula;
    uint32_t position;
    std::string message;
  } cases[] = {
      {{}, "1", 0, "alias templates cannot be empty"},
      {{{"  ", "1"}}, "1", 0, "alias template signature cannot be empty"},
      {{{" A(x) ", "\n"}}, "1", 0, "alias template 'A(x)' body cannot be empty"},
      {{{"A", "1"}}, "1", 0, "invalid alias template signature: A"},
      {{{"(x)", "1"}}, "1", 0, "invalid alias template signature: (x)"},
      {{{"A(x", "1"}}, "1", 0, "invalid alias template signature: A(x"},
      {{{"A)", "1"}}, "1", 0, "invalid alias template signature: A)"},
      {{{"1A(x)", "1"}}, "1", 0, "invalid alias template name: 1A"},
      {{{"A b (x)", "1"}}, "1", 0, "invalid alias template name: A b"},
      {{{"成(x)", "1"}}, "1", 0, "invalid alias template name: 成"},
      {{{"A(x,)", "1"}}, "1", 0, "alias template 'A(x,)' has an empty parameter"},
      {{{"A(x, 2y)", "1"}}, "1", 0, "alias template 'A(x, 2y)' has invalid parameter '2y'"},
      {{{"G(x, x)", "1"}}, "1", 0, "alias template 'G(x, x)' has duplicate parameter 'x'"},
      {{{"F(x)", "1"}, {"ns.f(y)", "2"}}, "1", 0, "duplicate alias template 'f' with arity 1"},
      {kTable, " \t\n", 0, "expression cannot be empty"},
      {kTable, "Self(1)", 0, "alias template expansion exceeded max depth; check recursive aliases"},
      {kTable, "1 + Ping(1)", 0,
       "alias template expansion exceeded max depth; check recursive aliases"},
      // Positions count code points of the formula as written...
      {kTable, "  Mean($x, Abs(1)", 6, "unmatched '(' in expression"},
      {kTable, "$成交量 + Mean($x", 11, "unmatched '(' in expression"},
      {kTable, "Mean('a)", 4, "unmatched '(' in expression"},
      // ...at the call whose template body is at fault.
      {kTable, "Dbl(1) + Open(2)", 9, "unmatched '(' in expression"},
      {{{"D(x)", "m = Mean(x, 3); x / m"}}, "1", 0,
       "alias template 'D(x)' body must be one expression: it is spliced into the formula "
       "where it is called, so it cannot hold statements or local names such as 'm = ...'; "
       "write the local's expression where it is used, or make it a template of its own"},
      {kTable, "'abc", 0, "unterminated string literal in alias expansion"},
      {kTable, "$a + 'abc\\", 0, "unterminated string literal in alias expansion"},
      {kTable, nest("Sq", 20, "$x"), 0,
       "alias template expansion exceeded the limit of 16777216 bytes; check nested aliases"},
  };
  // *got is streamed only when expansion wrongly succeeded; an error must match in both position
  // and message.
  for (const auto& c : cases) {
    auto got = expand_aliases(c.formula, c.table);
    ASSERT_FALSE(got) << c.formula << " gave " << *got;
    EXPECT_EQ(got.error(), FactorError::parse(c.position, c.message)) << c.formula;
  }
}

// With a table, compilation expands aliases first, yet the stored formula stays the text as
// written and the tree holds only registry operators. The statement case shows the local r
// replaced by its expression at each use.
TEST(Alias, CompiledThroughATable) {
  struct Case {
    std::string formula;
    std::string tree;
  } cases[] = {
      {"Dbl($a) * 2", "Mul(Add($a,$a),2)"},
      {"Dev($c, 5)", "Sub(Div($c,Mean($c;5)),1)"},
      {"Agg($v, 'sum')", "TResample($v;1u2a7;0)"},
      {"r = $close\n(r - Ref(r, 1)) / Ref(r, 1)", "Div(Sub($close,Ref($close;1)),Ref($close;1))"},
      {nest("Abs", 40, "$x"), "Abs(" + nest("Abs", 39, "$x") + ")"},
  };
  for (const auto& c : cases) {
    auto compiled = compile_expression(c.formula, test::test_registry(), &kTable);
    ASSERT_TRUE(compiled) << c.formula << ": " << compiled.error().display();
    EXPECT_EQ((*compiled)->formula, c.formula);
    EXPECT_EQ(test::render((*compiled)->nodes, (*compiled)->root), c.tree) << c.formula;
  }
  // Later errors point into the formula as written: past a template call, inside its
  // arguments, or at a call whose body holds the fault.
  struct Bad {
    std::string formula;
    uint32_t position;
    std::string message;
  } bad[] = {
      {"Dbl($a) + #", 10, "unexpected character: '#'"},
      {" Dev(Dbl($a) + #, 2)", 15, "unexpected character: '#'"},
      {"Dev($a, 2) +", 12, "unexpected token: End"},
      {"1 + Call(2)", 4, "expected RParen, found LParen"},
      {"Dev(x, 5)", 4, "undefined variable or unknown operator 'x'; use $name for field references"},
  };
  // Positions count in the text as written: '#' after Dbl($a) at 10, the '#' inside Dev's
  // arguments at 15, the end at 12, Call's start at 4 because its body x(1) holds the fault, and
  // the unexpanded argument x at 4.
  for (const auto& c : bad) {
    auto got = compile_expression(c.formula, test::test_registry(), &kTable);
    ASSERT_FALSE(got) << c.formula;
    EXPECT_EQ(got.error(), FactorError::parse(c.position, c.message)) << c.formula;
  }
  // Without a table nothing is expanded, and an empty table is refused.
  EXPECT_EQ(compile_expression("Dbl($a)", test::test_registry()).error().kind,
            ErrorKind::UnknownOperator);
  // A null table pointer skips expansion, so Dbl stays an unknown operator, while a present but
  // empty table is an error at position 0.
  const AliasTable empty;
  EXPECT_EQ(compile_expression("$a", test::test_registry(), &empty).error(),
            FactorError::parse(0, "alias templates cannot be empty"));
}

}  // namespace
}  // namespace vorel
