// Call resolution: checks a call's arguments and appends its plan node to the arena.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/expr.h"

namespace vorel {

class OperatorRegistry;

// Resolves `name(args)`: a built-in operator (matched on the lower-cased part after the last
// '.') or, when `registry` is given, an extension operator through its factory. Appends the
// nodes it creates to `arena` and returns the call's node. Argument failures are Parse errors at
// `name_pos`; unknown names are UnknownOperator errors carrying `name` as written.
Result<NodeIndex> resolve_call(std::string_view name, uint32_t name_pos, std::vector<CallArg> args,
                               NodeArena& arena, const OperatorRegistry* registry);

// A number as messages show it: the shortest text that reads back to the same value, never in
// exponent form ("5", "-3", "0.00001"); "NaN", "inf" and "-inf" for the special values.
std::string format_message_number(double value);

}  // namespace vorel
