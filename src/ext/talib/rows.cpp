/*
 * Locates the first row where every input holds a number, and pads a shorter result with leading
 * NaNs back to the full row count, for the indicator kernels.
 */
#include <cmath>
#include <limits>

#include "ext/talib/kernels.h"

namespace vorel::ext::talib {

size_t first_complete_row(std::span<const Input> inputs) {
  const size_t len = inputs.empty() ? 0 : inputs[0].size();
  for (size_t i = 0; i < len; ++i) {
    bool complete = true;
    for (const Input& in : inputs) complete = complete && !std::isnan(in[i]);
    // A row counts only when no input is NaN there: inputs {NaN, 1} and {2, 3} give 1.
    if (complete) return i;
  }
  return len;
}

std::vector<double> pad_front(std::span<const double> s, size_t rows) {
  std::vector<double> out;
  out.reserve(rows);
  out.assign(rows - s.size(), std::numeric_limits<double>::quiet_NaN());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

}  // namespace vorel::ext::talib
