// Window nodes: the built-in window statistics, shifts and moving averages, each over the
// instrument's series, by the kernel of the node's built-in row.
#include <fmt/format.h>

#include "core/node/node_ops.h"
#include "core/operator/builtins.h"

namespace vorel::node {

Result<Value> eval_rolling(const ExprNode& n, EvalContext& ctx) {
  const BuiltinOperator& row = window_row(n);
  auto a = evaluate(n.children[0], ctx);
  if (!a) return a;
  std::vector<double> scratch_a;
  std::span<const double> x = a->as_span(scratch_a);
  if (n.child_count < 2) return Value::array(row.kernel(x, {}, n));
  auto b = evaluate(n.children[1], ctx);
  if (!b) return b;
  std::vector<double> scratch_b;
  std::span<const double> y = b->as_span(scratch_b);
  if (x.size() != y.size())
    panic(fmt::format("{} operands have different lengths ({} and {})", row.name, x.size(),
                      y.size()));
  return Value::array(row.kernel(x, y, n));
}

}  // namespace vorel::node
