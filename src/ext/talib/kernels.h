// Indicator kernels of the TA-Lib operators: pure functions over spans and parameter values.
// VAR, STDDEV and BETA are computed here with TA-Lib's definitions; every other indicator comes
// from the library in src/ta.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ta/ta.h"

namespace vorel::ext::talib {

using Input = std::span<const double>;
using Outputs = std::vector<std::vector<double>>;

// The first row at which every input holds a number (inputs of equal length), or the length
// when there is none. Indicators start there, as TA-Lib's Python wrapper starts them: the
// warm-up of an inner formula does not poison their running sums.
size_t first_complete_row(std::span<const Input> inputs);

// A result over the last s.size() of `rows` rows, NaN-padded in front to the full length.
std::vector<double> pad_front(std::span<const double> s, size_t rows);

// Population variance over the last n rows from running sums, in TA-Lib's order (n = 0 or
// n > rows: all NaN). A window of one repeated value gives exactly 0.
std::vector<double> ta_var(Input x, uint64_t n);
// sqrt(VAR) * nbdev, with 0 where the variance is not positive.
std::vector<double> ta_stddev(Input x, uint64_t n, double nbdev);
// TA-Lib's BETA of the returns of x against those of y over the last n returns; the inputs
// must have equal lengths. 0 < n < rows, otherwise all NaN.
std::vector<double> ta_beta(Input x, Input y, uint64_t n);

}  // namespace vorel::ext::talib
