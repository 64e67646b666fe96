// The built-in operators, one row each: how a call is read (form), the plan node it becomes, the
// history that node needs (lookback rule), the kernel of a window node, the catalogue text and the
// declared parameters. The resolver, the compiler, the rolling node, the catalogue and the manual
// all read these rows; a new window statistic is one row here and one kernel in rolling_ops.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/expr.h"
#include "core/operator/params.h"

namespace vorel {

// How the resolver reads a call's arguments.
enum class Form : uint8_t {
  Uncallable,  // listed in the catalogue; the language has no call for it
  Binary,      // (x, y): Arith / Compare / Logic with the row's op
  Unary,       // (x)
  If,          // (cond, then, else)
  Shift,       // (x, n): n any whole number
  Windowed,    // (x, window): window a whole number >= 0 (or 0 / >= the row's least window)
  Quantile,    // (x, window, q): q in [0, 1]
  Ema,         // (x, n): n a finite number >= 0
  Pair,        // (x, y, window)
  CrossSection,
  CsScale,     // (x[, target_sum])
  Feature,     // ('field')
  Rolling,     // (x, window, 'func')
  TResample,   // (x, 'freq', 'func')
  ChangeInstrument,  // ('symbol', x)
  Mask,        // (x, 'symbol')
};

// The rows of history a node needs, from its children's.
enum class Lookback : uint8_t {
  Children,  // the element-wise maximum of its children's
  Shift,     // a period n > 0 adds n rows of lookback, n < 0 adds -n rows of lookahead
  Window,    // its children's, plus the rows a window reaches back (w = 0 counts as 1)
  EmaSpan,   // its child's, plus the span's integer part minus one for spans >= 1
  Operator,  // the extension operator says
};

// A window node's kernel over its child values (y is empty unless the row reads two series).
using WindowNodeKernel = std::vector<double> (*)(std::span<const double> x,
                                                 std::span<const double> y, const ExprNode& n);

struct BuiltinOperator {
  const char* name;      // as listed; calls match it ignoring case
  const char* type;      // catalogue type
  const char* category;  // catalogue category
  const char* desc;      // catalogue text, verbatim
  Form form;
  NodeKind kind;         // the node a call becomes (Window: `op` is this row's index)
  uint8_t op = 0;        // Arith / Compare / Logic / CS operation
  Lookback lookback = Lookback::Children;
  WindowNodeKernel kernel = nullptr;  // Window rows only
  int32_t least_window = 0;           // Windowed rows: smallest window above 0 it accepts
  DeclaredParams params = {};
  const char* rolling_func = nullptr;  // the name Rolling(x, window, 'func') calls it by
};

// Every row, in catalogue order.
std::span<const BuiltinOperator> builtin_operators();
// The window row Rolling(x, window, 'func') calls for a (trimmed, lower-cased) function name.
const BuiltinOperator* find_rolling_function(std::string_view func);
// The row a call name (its lookup key: lower-cased, without a dotted prefix) names, or null.
const BuiltinOperator* find_builtin(std::string_view key);
// The row of a Window node (its `op`).
const BuiltinOperator& window_row(const ExprNode& n);
// The row index a Window node stores in `op`.
uint8_t window_op(const BuiltinOperator& row);

// The lookback rule of a node, and the name the shared-graph description and tests show for it.
Lookback lookback_rule(const ExprNode& n);
const char* node_kind_name(const ExprNode& n);

}  // namespace vorel
