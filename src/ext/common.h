// What every extension operator handler shares: the argument readers, the output helpers and
// number printing for messages.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/operator/custom_operator.h"
#include "core/value.h"

namespace vorel::ext {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The i-th expression argument. Handlers read arguments by position; a call with too few of
// them is a fault of that call site, reported through the evaluator's guard as a panic.
const Value& arg(std::span<const Value> args, size_t i);
inline bool has_arg(std::span<const Value> args, size_t i) { return i < args.size(); }

// A series argument: an Array in place, anything else materialised into `scratch`.
std::span<const double> as_series(const Value& v, std::vector<double>& scratch);

// A scalar parameter: element 0 of the value.
Result<double> param_at(const Value& v);
// param_at, then the window check: finite and non-negative (-0 accepted), truncated toward
// zero and saturated to int32.
Result<int32_t> read_window(const Value& v);

// Shortest round-trip decimal without exponent ("5", "-3", "0.25"); "NaN", "inf", "-inf".
std::string format_number(double v);

// Within one instrument every series has the row count; anything else is a broken invariant
// (panics "series lengths differ: {} and {}").
void check_same_length(size_t want, size_t got);

// A NaN-filled output of length n.
inline std::vector<double> nan_output(size_t n) { return std::vector<double>(n, kNaN); }

// True when none of x[i-n+1 .. i] is NaN (i >= n-1 assumed).
bool window_has_no_nan(std::span<const double> x, size_t i, size_t n);

}  // namespace vorel::ext
