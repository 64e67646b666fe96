/*
 * Checks the tokenizer and parser: operator binding strength and grouping, literals, keywords and
 * ';'-separated statements, each compared through the tree string from test::render_formula, then
 * exact parse errors with their offsets. The arena tests inspect the NodeArena directly. They show
 * that local names and comparison chains reuse one node rather than copying it, and that children
 * sit at lower indices.
 */
#include <gtest/gtest.h>

#include "core/parser/parser.h"
#include "core/parser/tokenizer.h"
#include "test_support.h"

namespace vorel {
namespace {

using test::render_formula;

// Keeps the root together with its arena, since a NodeIndex only means something inside the arena
// that holds it.
struct Parsed {
  NodeArena arena;
  NodeIndex root;
};

// Failures are recorded with EXPECT so the helper still returns; a failed parse leaves root at 0.
Parsed parse_ok(const std::string& formula) {
  auto tokens = tokenize(formula);
  EXPECT_TRUE(tokens.has_value()) << formula;
  Parsed p;
  auto root = parse(*tokens, p.arena, nullptr);
  EXPECT_TRUE(root.has_value()) << formula << ": " << root.error().display();
  p.root = root.value_or(0);
  return p;
}

TEST(Grammar, BindingLevels) {
  struct Case {
    std::string formula, tree;
  };
  // Unary minus binds looser than **, so -2 ** 2 is Neg(Power(2,2)), while ** groups to the right
  // and a unary '+' disappears. Because & and | bind tighter than comparisons, $a > 0 & $b > 0
  // reads as $a > (0 & $b) > 0. That is a chain, so it becomes an And of two comparisons sharing
  // the middle operand. Parentheses end a chain.
  const Case cases[] = {
      {"1 + 2 * 3", "Add(1,Mul(2,3))"},
      {"1 - 2 - 3", "Sub(Sub(1,2),3)"},
      {"8 / 4 * 2", "Mul(Div(8,4),2)"},
      {"(1 + 2) * 3", "Mul(Add(1,2),3)"},
      {"-2 ** 2", "Neg(Power(2,2))"},
      {"2 ** -1", "Power(2,Neg(1))"},
      {"2 ** 3 ** 2", "Power(2,Power(3,2))"},
      {"~$a ** $b", "Not(Power($a,$b))"},
      {"+-+1", "Neg(1)"},
      {"-5", "Neg(5)"},
      {"--5", "Neg(Neg(5))"},
      {"$a * -$b", "Mul($a,Neg($b))"},
      {"$a | $b & $c", "Or($a,And($b,$c))"},
      {"$a & $b | $c", "Or(And($a,$b),$c)"},
      {"$a & $b + 1", "And($a,Add($b,1))"},
      // Comparisons bind more loosely than & and |.
      {"$a > 0 & $b > 0", "And(Gt($a,And(0,$b)),Gt(And(0,$b),0))"},
      {"$a == $b", "Eq($a,$b)"},
      {"$a != $b | $c", "Ne($a,Or($b,$c))"},
      {"$a >= 1", "Ge($a,1)"},
      {"$a < $b < $c", "And(Lt($a,$b),Lt($b,$c))"},
      {"$a < $b <= $c > $d", "And(And(Lt($a,$b),Le($b,$c)),Gt($c,$d))"},
      {"($a < $b) < $c", "Lt(Lt($a,$b),$c)"},
      {"Mean(\n $x,\n 5\n)", "Mean($x;5)"},
      {"Mean($a < $b, 5)", "Mean(Lt($a,$b);5)"},
  };
  for (const Case& c : cases) {
    auto tree = render_formula(c.formula, nullptr);
    ASSERT_TRUE(tree.has_value()) << c.formula << ": " << tree.error().display();
    EXPECT_EQ(*tree, c.tree) << c.formula;
  }
}

TEST(Grammar, LiteralsKeywordsAndStatements) {
  struct Case {
    std::string formula, tree;
  };
  // 1e400 overflows to inf and 1e-400 underflows to 0. Each assigned name is replaced by its value
  // where it is used, and the last statement is the result. A name may be rebound from its own
  // earlier value, and a name followed by '(' is still read as an operator call.
  const Case cases[] = {
      {"TRUE", "true"},
      {"False", "false"},
      {"Nan", "NaN"},
      {"INFINITY", "inf"},
      {"inf", "inf"},
      {"-inf", "Neg(inf)"},
      {"$nan", "$nan"},
      {".5 + 5.", "Add(0.5,5)"},
      {"1e400", "inf"},
      {"1e-400", "0"},
      {"0.1", "0.1"},
      {"a = $close", "$close"},
      {"a = 1; b = a + 1; b * 2", "Mul(Add(1,1),2)"},
      {"x = 1; x = x + 1; x", "Add(1,1)"},
      {"a = 1\n\n b = a + 1\n b * 2", "Mul(Add(1,1),2)"},
      {";;\n1;;\n", "1"},
      {"x = 2; y = 3", "3"},
      {"true = 2; true", "true"},  // keywords win over local names
      {"Abs = 1; Abs(Abs)", "Abs(1)"},
  };
  for (const Case& c : cases) {
    auto tree = render_formula(c.formula, nullptr);
    ASSERT_TRUE(tree.has_value()) << c.formula << ": " << tree.error().display();
    EXPECT_EQ(*tree, c.tree) << c.formula;
  }
}

TEST(Grammar, Errors) {
  struct Case {
    std::string formula;
    uint32_t pos;
    std::string message;
  };
  // Each position is the byte offset of the offending token. The end of input in '(1 + 2' is 6,
  // and 'X' in 'x = 1; X' is at 7 because local names are case-sensitive.
  const Case cases[] = {
      {"", 0, "unexpected token: End"},
      {";;", 2, "unexpected token: End"},
      {"\n\n", 2, "unexpected token: End"},
      {"1 +", 3, "unexpected token: End"},
      {"1 +* 2", 3, "unexpected token: Star"},
      {")", 0, "unexpected token: RParen"},
      {"x = ; 1", 4, "unexpected token: Semicolon"},
      {"(1 + 2", 6, "expected RParen, found End"},
      {"(1 + 2;", 6, "expected RParen, found Semicolon"},
      {"$a = 1", 3, "unexpected token after expression: Eq"},
      {"1 2", 2, "unexpected token after expression: Number"},
      {"1)", 1, "unexpected token after expression: RParen"},
      {"nan(1)", 3, "unexpected token after expression: LParen"},
      {"'abc'", 0, "string literal is only valid as an operator argument"},
      {"Mean($x, 'a' + 1)", 13, "expected RParen, found Plus"},
      {"Mean(1 + 'a', 1)", 9, "string literal is only valid as an operator argument"},
      {"foo + 1", 0, "undefined variable or unknown operator 'foo'; use $name for field references"},
      {"x = 1; X", 7, "undefined variable or unknown operator 'X'; use $name for field references"},
      {"Mean($x, )", 9, "unexpected token: RParen"},
      {"Mean($x 5)", 8, "expected RParen, found Number"},
      {"Mean($x, 5", 10, "expected RParen, found End"},
      {"Mean(,)", 5, "unexpected token: Comma"},
  };
  for (const Case& c : cases) {
    auto tree = render_formula(c.formula, nullptr);
    ASSERT_FALSE(tree.has_value()) << c.formula << " gave " << *tree;
    EXPECT_EQ(tree.error(), FactorError::parse(c.pos, c.message)) << c.formula;
  }
}

TEST(Grammar, LocalNamesAndChainsShareNodes) {
  {
    // The literal bound to a is built first, so b's addition points back at index 0 rather than at
    // a copy.
    Parsed p = parse_ok("a = 1; b = a + 1; b * 2");
    const ExprNode& mul = p.arena[p.root];
    const ExprNode& add = p.arena[mul.children[0]];
    ASSERT_EQ(add.kind, NodeKind::Arith);
    EXPECT_EQ(add.children[0], 0u);  // the node bound to `a`
  }
  {
    Parsed p = parse_ok("$a < $b < $c");
    const ExprNode& both = p.arena[p.root];
    ASSERT_EQ(both.kind, NodeKind::Logic);
    const ExprNode& c1 = p.arena[both.children[0]];
    const ExprNode& c2 = p.arena[both.children[1]];
    // The middle operand $b is one node shared by both comparisons.
    EXPECT_EQ(c1.children[1], c2.children[0]);
    EXPECT_EQ(p.arena.size(), 6u);  // three fields, two comparisons, one And
  }
  {
    Parsed p = parse_ok("m = Mean($close, 5); Ref(m, 1) + m");
    const ExprNode& add = p.arena[p.root];
    // Ref's input and the right operand of + are the same node, the one built for m.
    EXPECT_EQ(p.arena[add.children[0]].children[0], add.children[1]);
  }
  {
    // Every node refers only to earlier nodes.
    Parsed p = parse_ok("a = $x * 2; b = Mean(a, 3) - a; If(b > 0, b, -b) ** 2");
    // Since every child index is lower, the arena is already in dependency order.
    for (size_t k = 0; k < p.arena.size(); ++k)
      for (NodeIndex c : node_children(p.arena[k])) EXPECT_LT(c, k);
  }
}

TEST(Grammar, UnusedLiteralArgumentsStayInTheArena) {
  Parsed p = parse_ok("CSScale($x, -2)");
  // Nodes: $x, 2, Neg, CSScale: the constant is read through the negation and left behind.
  ASSERT_EQ(p.arena.size(), 4u);
  EXPECT_EQ(p.arena[p.root].kind, NodeKind::CSScale);
  // The negation is folded into the number field while the arena keeps the 2 and Neg nodes; the
  // only child is $x at index 0.
  EXPECT_EQ(p.arena[p.root].number, -2.0);
  EXPECT_EQ(p.arena[p.root].children[0], 0u);
}

}  // namespace
}  // namespace vorel
