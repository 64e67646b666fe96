#include "utils/event_driven/kernel.h"

#include <cmath>
#include <limits>

#include "core/parallel.h"

namespace vorel::utils {

namespace {

// The move from the entry price in basis points, in the position's favour when positive for a
// long. Measured against |entry| so that negative prices keep the direction of the move; from an
// entry of 0 any rise is +inf and any fall -inf (no move is NaN, which never stops).
double move_bp(double price, double entry) {
  if (entry > 0.0) return (price / entry - 1.0) * 10000.0;
  if (entry < 0.0) return (1.0 - price / entry) * 10000.0;
  if (price > 0.0) return std::numeric_limits<double>::infinity();
  if (price < 0.0) return -std::numeric_limits<double>::infinity();
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

void event_positions(std::span<const double> f, std::span<const double> p, uint64_t timeout_bars,
                     double stoploss_bp, std::span<double> out) {
  const size_t n = f.size();
  std::fill(out.begin(), out.end(), 0.0);
  if (n < 2) return;
  size_t index = 0;  // the row after the last opening
  size_t resume = 0;  // no position opens before this row
  for (;;) {
    size_t k = std::max(index, resume);
    while (k + 1 < n && f[k] == 0.0) ++k;
    if (k + 1 >= n) return;  // the last row never opens a position

    const double u = f[k];
    out[k] = u;
    double entry = p[k];
    index = k + 1;
    uint64_t held = 0;
    size_t m = k + 1;
    for (; m < n; ++m) {
      const double s = u * f[m];
      if (s > 0.0) {
        out[m] = u;
        entry = p[m];
        held = 0;
        continue;
      }
      if (s < 0.0) break;
      const double r = move_bp(p[m], entry);
      const bool stopped = u > 0.0 ? r < -stoploss_bp : r > stoploss_bp;
      if (stopped || held >= timeout_bars) break;
      out[m] = u;
      ++held;
    }
    if (m >= n) return;
    resume = m;
  }
}

UtilsResult<DoubleColumn> event_driven_weights_kernel(const ValueColumn& factor,
                                                             const ValueColumn& price,
                                                             const SymbolIndex& index,
                                                             uint64_t timeout_bars,
                                                             double stoploss_bp) {
  if (timeout_bars == 0) return fail(UtilsError::invalid_parameter("timeout_bars must be >= 1"));
  if (!std::isfinite(stoploss_bp))
    return fail(UtilsError::invalid_parameter("stoploss_bp must be finite"));
  if (factor.size() != price.size())
    return fail(UtilsError::schema("factor, price length mismatch"));
  if (factor.null_count != 0) return fail(UtilsError::schema("factor must not contain nulls"));
  if (price.null_count != 0) return fail(UtilsError::schema("price must not contain nulls"));
  for (double v : factor.values) {
    if (v == 1.0 || v == -1.0 || v == 0.0) continue;
    return fail(UtilsError::schema(std::isfinite(v) ? "factor must contain only -1/0/1 values"
                                                    : "factor must not contain NaN or Inf"));
  }
  for (double v : price.values)
    if (!std::isfinite(v)) return fail(UtilsError::schema("price must not contain NaN or Inf"));
  const size_t rows = factor.size();
  if (rows == 0) return DoubleColumn{};
  if (auto ok = check_row_count(rows); !ok) return fail(ok.error());
  if (index.num_rows() != rows)
    return fail(UtilsError::schema("symbol and factor length mismatch"));

  // The groups partition the rows, so each task writes its own rows of the output directly:
  // every row is written exactly once, and no per-group result waits for a serial scatter.
  DoubleColumn out(rows);
  parallel_for_each_index(index.num_groups(), [&](size_t g) {
    const std::span<const RowIndex> group = index.group(g);
    std::vector<double> signal, prices;
    gather(factor.values, group, signal);
    gather(price.values, group, prices);
    std::vector<double> positions(group.size());
    event_positions(signal, prices, timeout_bars, stoploss_bp, positions);
    for (size_t j = 0; j < group.size(); ++j) out[group[j]] = positions[j];
  });
  return out;
}

}  // namespace vorel::utils
