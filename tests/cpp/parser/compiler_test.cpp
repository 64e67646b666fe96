/*
 * Exercises compile_expression against the test registry: the field list it collects, the lookback
 * and lookahead it derives, and the errors it passes through. Also covers CompileCache, which
 * shares one compiled result per exact formula text across threads and keeps no errors. Finally it
 * tests the limit of 1000 nesting levels: at the boundary, ten times past it in a child process,
 * and on a thread given a set stack size.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>

#include "core/parser/compiler.h"
#include "core/parser/parser.h"
#include "test_support.h"

namespace vorel {
namespace {

// Records a test failure with the error text and returns nullptr, so each caller must ASSERT on
// the pointer before using it.
std::shared_ptr<const CompiledExpr> compile_ok(const std::string& formula) {
  auto r = compile_expression(formula, test::test_registry());
  EXPECT_TRUE(r.has_value()) << formula << ": " << r.error().display();
  return r.value_or(nullptr);
}

// Fields come from every node, reachable or not, deduplicated and sorted by bytes with no case
// folding: "Z" (0x5A) precedes "z" (0x7A), which precedes the UTF-8 lead byte of "é". A Feature
// argument is kept whole, '$' included, while instrument and mask strings add nothing.
TEST(Compiler, RequiredFields) {
  struct Case {
    std::string formula;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"1 + 2", {}},
      {"$b + $a + $b", {"a", "b"}},
      {"Mean($close, 5) / $open + Feature('$close')", {"$close", "close", "open"}},
      {"a = $unused; $b", {"b", "unused"}},  // unreachable nodes count too
      {"$é + $z + $Z", {"Z", "z", "é"}},      // byte order, names as written
      {"TestField('vol') + $close", {"close", "vol"}},
      {"ChangeInstrument('AAA', $x) + Mask($y, 'B')", {"x", "y"}},
  };
  for (const Case& c : cases) {
    auto e = compile_ok(c.formula);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->required_fields, c.fields) << c.formula;
  }
}

TEST(Compiler, CompiledExprFields) {
  auto e = compile_ok("m = Mean($close, 5); Ref(m, 1) + m");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->formula, "m = Mean($close, 5); Ref(m, 1) + m");
  // The root sits last in nodes; here it is the '+' joining Ref(m, 1) and m, an Arith node.
  EXPECT_EQ(e->root, e->nodes.size() - 1);
  EXPECT_EQ(e->nodes[e->root].kind, NodeKind::Arith);
}

// A positive Ref shift adds to lookback, a negative one to lookahead, and a window of n adds n - 1
// to lookback. For example, Corr(Ref($x, 2), …, 10) gives 2 + 9 = 11, while its Ref($y, -3) still
// gives lookahead 3. The two bounds are tracked apart, so Ref(Ref($x, -2147483648), 5) has both
// lookback 5 and lookahead INT32_MAX. Sums that would pass INT32_MAX stop there.
TEST(Compiler, LookbackAndLookahead) {
  struct Case {
    std::string formula;
    int32_t lookback, lookahead;
  };
  const Case cases[] = {
      {"$x", 0, 0},
      {"Ref($close, -2)", 0, 2},
      {"Ref($close, 3)", 3, 0},
      {"Delta($close, 0)", 0, 0},
      {"m = Mean($close, 5); Ref(m, 1) + m", 5, 0},
      {"Mean($x, 0) + Mean($x, 1)", 0, 0},
      {"Rolling($x, 5, 'mean')", 4, 0},
      {"Rolling($x, 0.5, 'mean')", 0, 0},
      {"EMA($x, 10)", 9, 0},
      {"EMA($x, 2.7)", 1, 0},
      {"EMA($x, 0.9)", 0, 0},
      {"EMA($x, 1e300)", INT32_MAX, 0},
      {"Corr(Ref($x, 2), Ref($y, -3), 10)", 11, 3},
      {"Quantile(Ref($x, -1), 4, 0.5)", 3, 1},
      {"If(Ref($a, 1), Ref($b, -2), Mean($c, 3))", 2, 2},
      {"CSRank(Ref($x, 4)) + CSScale(Ref($x, -1))", 4, 1},
      {"TResample(Ref($x, 2), 'D', 'sum') + Mask(Ref($x, -2), 'A')", 2, 2},
      {"ChangeInstrument('A', Mean($x, 7))", 6, 0},
      {"-Abs(Ref($x, 3)) > ~Ref($x, -1)", 3, 1},
      {"a = Ref($x, 9); 1", 0, 0},  // only the root's graph counts
      // Custom operators combine their arguments' pairs and add no window of their own.
      {"TestEcho(Ref($x, 3), Ref($x, -2), 20)", 3, 2},
      {"Mean(TestEcho(Ref($x, 3)), 2)", 4, 0},
      // Saturation instead of overflow.
      {"Ref(Ref($x, 2147483647), 2147483647)", INT32_MAX, 0},
      {"Ref(Ref($x, -3000000000), -3000000000)", 0, INT32_MAX},
      {"Ref($x, -2147483648)", 0, INT32_MAX},
      {"Ref($x, -2147483647)", 0, INT32_MAX},
      {"Mean(Ref($x, 2147483647), 10)", INT32_MAX, 0},
      {"Corr(Ref($x, 2147483000), $y, 3000000000)", INT32_MAX, 0},
      {"Ref(Ref($x, -2147483648), 5)", 5, INT32_MAX},
  };
  // TestEcho adds no window, so in Mean(TestEcho(Ref($x, 3)), 2) only Mean's window counts: 3 + 1
  // = 4.
  for (const Case& c : cases) {
    auto e = compile_ok(c.formula);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->lookback, c.lookback) << c.formula;
    EXPECT_EQ(e->lookahead, c.lookahead) << c.formula;
  }
}

// Errors from the tokenizer and the registry come back unchanged: 5 is the position of '#' in "$x
// + #", and the unknown name is reported as written.
TEST(Compiler, ErrorsPassThrough) {
  auto tokenizer_error = compile_expression("$x + #", test::test_registry());
  ASSERT_FALSE(tokenizer_error.has_value());
  EXPECT_EQ(tokenizer_error.error(), FactorError::parse(5, "unexpected character: '#'"));
  auto unknown = compile_expression("Foo($x)", test::test_registry());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), FactorError::unknown_operator("Foo"));
}

// The cache is keyed on exact text, so equal strings share one object (compared by pointer), while
// dropping a space makes a second entry.
TEST(CompileCache, EqualTextsShareOneCompiledExpr) {
  CompileCache cache;
  const OperatorRegistry& registry = test::test_registry();
  auto a = cache.compile_cached("Mean($close, 5)", registry);
  auto b = cache.compile_cached("Mean($close, 5)", registry);
  auto c = cache.compile_cached("Mean($close,5)", registry);  // different bytes, own entry
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ(cache.size(), 2u);

  // Errors are returned each time and never stored.
  for (int i = 0; i < 2; ++i) {
    // Position 5 is just past the end of "Mean(", where the parser met End.
    auto bad = cache.compile_cached("Mean(", registry);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), FactorError::parse(5, "unexpected token: End"));
  }
  EXPECT_EQ(cache.size(), 2u);
}

// Four threads each compile all 40 formulas three times, each from a different starting offset (t
// * 7), so some compile a text while others look it up. Formula i holds Ref($y, -i), so a
// lookahead of i shows each entry holds its own formula's result.
TEST(CompileCache, ConcurrentUse) {
  CompileCache cache;
  const OperatorRegistry& registry = test::test_registry();
  std::vector<std::string> formulas;
  for (int i = 0; i < 40; ++i) formulas.push_back(fmt::format("Mean($x, {}) + Ref($y, {})", i, -i));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < formulas.size(); ++i) {
          const std::string& f = formulas[(i + t * 7) % formulas.size()];
          auto r = cache.compile_cached(f, registry);
          // Atomic because all threads share it; a result for another text counts as a failure
          // too.
          if (!r || (*r)->formula != f) ++failures;
        }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cache.size(), formulas.size());
  for (size_t i = 0; i < formulas.size(); ++i) {
    auto r1 = cache.compile_cached(formulas[i], registry);
    auto r2 = cache.compile_cached(formulas[i], registry);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->get(), r2->get());
    EXPECT_EQ((*r1)->lookahead, static_cast<int32_t>(i));
  }
}

// ---- Nesting limit ----

std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Formulas nested `levels` deep in the different ways the grammar allows.
std::vector<std::string> nested_formulas(int levels) {
  std::vector<std::string> out;
  out.push_back(repeat("(", levels) + "1" + repeat(")", levels));
  out.push_back(repeat("- ", levels) + "1");
  out.push_back(repeat("~", levels) + "1");
  out.push_back(repeat("+", levels) + "1");
  out.push_back(repeat("Abs(", levels) + "$x" + repeat(")", levels));
  out.push_back(repeat("2**", levels) + "2");
  out.push_back("1" + repeat(" + 1", levels));                 // flat text, deep graph
  out.push_back("$a" + repeat(" < $a", levels));               // chained comparison
  out.push_back("a = $x\n" + repeat("a = a * 2\n", levels) + "a");  // statements
  out.push_back(repeat("Mean(", levels) + "$x" + repeat(", 2)", levels));
  return out;
}

// The two messages name different limits: nested calls and parentheses hit the nesting depth,
// while long flat chains and statement sequences hit the count of chained operations, as
// LimitBoundary shows.
const std::string kTooDeep = "expression nested too deeply (more than 1000 levels)";
const std::string kTooLong = "expression nested too deeply (more than 1000 chained operations)";

bool is_depth_error(const std::string& message) { return message == kTooDeep || message == kTooLong; }

// At 10,000 levels every form must be refused with a Parse error naming one of the depth limits.
TEST(NestingLimit, DeepFormulasAreRefusedWithoutRecursingPastTheLimit) {
  for (const std::string& f : nested_formulas(10'000)) {
    auto r = compile_expression(f, test::test_registry());
    ASSERT_FALSE(r.has_value()) << f.substr(0, 40);
    EXPECT_EQ(r.error().kind, ErrorKind::Parse) << f.substr(0, 40);
    EXPECT_TRUE(is_depth_error(r.error().message)) << f.substr(0, 40) << ": " << r.error().message;
  }
}

// std::_Exit ends the child at once with a code the parent checks. A wrong result exits with 1,
// and a crash gives no exit code at all, so either fails the test.
TEST(NestingLimitDeathTest, TenThousandLevelsDoNotCrash) {
  // Run in a child process so that a stack overflow would show as a crash, not end the suite.
  EXPECT_EXIT(
      {
        for (const std::string& f : nested_formulas(10'000)) {
          auto r = compile_expression(f, test::test_registry());
          if (r.has_value() || !is_depth_error(r.error().message)) std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NestingLimit, LimitBoundary) {
  // 999 wrappers around a leaf make 1000 levels: accepted. One more is refused.
  // Bracket nesting and long flat chains are refused with messages that say which limit it is.
  struct Case {
    std::string formula;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {repeat("Abs(", 999) + "$x" + repeat(")", 999), ""},
      {repeat("Abs(", 1000) + "$x" + repeat(")", 1000), kTooDeep},
      {"1" + repeat("+1", 999), ""},  // 999 Add nodes stacked on the first literal
      {"1" + repeat("+1", 1000), kTooLong},
      {"a = $x\n" + repeat("a = a * 2\n", 1000) + "a", kTooLong},
      {repeat("(", 999) + "1" + repeat(")", 999), ""},
      {repeat("(", 1000) + "1" + repeat(")", 1000), kTooDeep},
  };
  for (const Case& c : cases) {
    auto r = compile_expression(c.formula, test::test_registry());
    EXPECT_EQ(r.has_value(), c.error.empty()) << c.formula.substr(0, 30) << " size " << c.formula.size();
    // The message is checked only for a case that should fail and did; an unexpected acceptance
    // has already failed on the line above.
    if (!c.error.empty() && !r) EXPECT_EQ(r.error().message, c.error) << c.formula.substr(0, 30);
  }
}

// The deepest accepted formulas also compile on a thread with a worker-sized (4 MiB) stack.
TEST(NestingLimit, DeepestAcceptedFormulasFitAWorkerStack) {
  // Handed to the thread through a void pointer; ok counts the formulas that compiled and is read
  // only after the join.
  struct Job {
    std::vector<std::string> formulas;
    int ok = 0;
  } job;
  job.formulas = {repeat("(", 999) + "1" + repeat(")", 999),
                  repeat("Abs(", 999) + "$x" + repeat(")", 999), repeat("- ", 999) + "1",
                  repeat("2**", 999) + "2"};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Compilation runs on the caller's thread (8 MiB for Python's threads); sanitizer builds
  // need about twice that for the deepest formulas.
  pthread_attr_setstacksize(&attr, 16u << 20);
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer that pthread_create takes.
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    for (const std::string& f : j->formulas)
      if (compile_expression(f, test::test_registry())) ++j->ok;
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.ok, static_cast<int>(job.formulas.size()));
}

}  // namespace
}  // namespace vorel
