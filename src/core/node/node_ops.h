// Per-kind node operations, called by the driver in eval.cpp.
#pragma once

#include "core/node/eval.h"

namespace vorel {
class DateCrossSection;
}

namespace vorel::node {

Result<Value> eval_field(const ExprNode& n, EvalContext& ctx);
Result<Value> eval_named_field(std::string_view name, EvalContext& ctx);
Result<Value> eval_binary(const ExprNode& n, EvalContext& ctx);  // Arith, Compare, Logic
Result<Value> eval_unary(const ExprNode& n, EvalContext& ctx);   // Neg .. Sign
Result<Value> eval_if(const ExprNode& n, EvalContext& ctx);
// The value of an element-wise node from its operands' values.
Result<Value> apply_binary(const ExprNode& n, const Value& a, const Value& b);
Result<Value> apply_unary(const ExprNode& n, const Value& c);
Result<Value> apply_if(const Value& cond, const Value& then_v, const Value& else_v);
// A numeric element-wise node k together with the steps below it that it computes inline (see
// EvalContext::inline_steps), or null when it computes none: the caller evaluates it alone.
std::optional<Result<Value>> eval_fused(NodeIndex k, EvalContext& ctx);
Result<Value> eval_rolling(const ExprNode& n, EvalContext& ctx);  // Window nodes
Result<Value> eval_cross_section(NodeIndex k, const ExprNode& n, EvalContext& ctx);  // CS, CSScale
Result<Value> eval_resample(const ExprNode& n, EvalContext& ctx);
Result<Value> eval_change_instrument(const ExprNode& n, EvalContext& ctx);
Result<Value> eval_mask(const ExprNode& n, EvalContext& ctx);
Result<Value> eval_custom_call(NodeIndex k, const ExprNode& n, EvalContext& ctx);
// A custom call whose operator compares instruments date by date (group_cross_section.cpp).
Result<Value> eval_group_cross_section(NodeIndex k, const CustomCallSpec& call,
                                       const DateCrossSection& rule, EvalContext& ctx);

}  // namespace vorel::node
