/*
 * Checks the builtin operator table against its lookups. Each row needs a unique lower-cased name
 * leading back to that same row, filled descriptive fields and first parameter, and a kernel where
 * it is a non-Rolling window. Every node kind needs a display name and a lookback rule.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/operator/builtins.h"
#include "core/unicode.h"

namespace vorel {
namespace {

TEST(BuiltinRows, EveryRowIsFoundByItsNameAndComplete) {
  std::set<std::string> keys;
  for (const BuiltinOperator& row : builtin_operators()) {
    const std::string key = unicode::to_lower(row.name);
    EXPECT_TRUE(keys.insert(key).second) << "two rows named " << row.name;
    // Compared by address: find_builtin must return the table row itself.
    EXPECT_EQ(find_builtin(key), &row) << row.name;
    EXPECT_TRUE(row.type && row.category && row.desc && *row.desc) << row.name;
    EXPECT_NE(row.params[0].role, ParamRole::None) << row.name << " declares no parameter";
    // A window node runs its row's kernel; Rolling names the row of the function it calls.
    if (row.kind == NodeKind::Window && row.form != Form::Rolling)
      EXPECT_NE(row.kernel, nullptr) << row.name;
    if (row.rolling_func) {
      EXPECT_EQ(find_rolling_function(row.rolling_func), &row) << row.name;
      EXPECT_EQ(row.form, Form::Windowed) << row.name;
    }
  }
}

TEST(BuiltinRows, EveryNodeKindHasANameAndALookbackRule) {
  for (int k = 0; k < static_cast<int>(NodeKind::End); ++k) {
    ExprNode n;
    n.kind = static_cast<NodeKind>(k);
    // A Window node needs an operator before it can be named, so the mean row supplies one.
    if (n.kind == NodeKind::Window) n.op = window_op(*find_builtin("mean"));
    EXPECT_STRNE(node_kind_name(n), "node") << k;
    (void)lookback_rule(n);
  }
  ExprNode ema;
  ema.kind = NodeKind::Window;
  ema.op = window_op(*find_builtin("ema"));
  EXPECT_EQ(lookback_rule(ema), Lookback::EmaSpan);
  EXPECT_STREQ(node_kind_name(ema), "EMA");
}

}  // namespace
}  // namespace vorel
