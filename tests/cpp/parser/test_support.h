// Helpers shared by the expression-language tests: a readable rendering of node graphs and a
// few registered test operators.
#pragma once

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/expr.h"
#include "core/operator/custom_operator.h"
#include "core/operator/registry.h"

namespace vorel {
// Readable failures in EXPECT_EQ on errors.
void PrintTo(const FactorError& e, std::ostream* os);
}  // namespace vorel

namespace vorel::test {

// Renders the graph below `root` as nested calls: Add(1,Mul($a,2)), Mean($x;5), EMA($x;0.5).
std::string render(const NodeArena& arena, NodeIndex root);

// Parses (and resolves) `formula`, returning the rendering of its root or the error.
Result<std::string> render_formula(const std::string& formula, const OperatorRegistry* registry);

// Registers TestEcho (records its factory input), TestFail (factory error) and TestField (reads
// the field named by its string argument), once per process.
void ensure_test_operators();

struct EchoCall {
  std::string name;
  std::vector<OperatorArg> args;
};
// The factory input of the most recent TestEcho call site.
const EchoCall& last_echo_call();

// A registry with the test operators.
const OperatorRegistry& test_registry();

}  // namespace vorel::test
