#include "utils/event_driven/kernel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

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

// One instrument's state between its rows.
struct Holding {
  double side = 0.0;  // the open position, 0.0 when flat
  double entry = 0.0;
  uint64_t held = 0;  // rows held since the entry or the last renewal
};

// The position after one row of an instrument. A renewal in the position's direction resets the
// entry; an opposite signal, a stop-loss or the timeout closes it, and the same row may then
// open a new one. The instrument's last row never opens a position.
inline double step(Holding& h, double signal, double price, bool last, uint64_t timeout_bars,
                   double stoploss_bp) {
  if (h.side != 0.0) {
    const double u = h.side;
    const double s = u * signal;
    if (s > 0.0) {
      h.entry = price;
      h.held = 0;
      return u;
    }
    if (s == 0.0) {
      const double r = move_bp(price, h.entry);
      const bool stopped = u > 0.0 ? r < -stoploss_bp : r > stoploss_bp;
      if (!stopped && h.held < timeout_bars) {
        ++h.held;
        return u;
      }
    }
    h.side = 0.0;
  }
  if (signal != 0.0 && !last) {
    h = {signal, price, 0};
    return signal;
  }
  return 0.0;
}

// The first row whose value fails the check, or `rows`.
struct FirstBad {
  size_t factor, price;
};

bool bad_signal(double v) { return !(v == 1.0 || v == -1.0 || v == 0.0); }
bool bad_price(double v) { return !std::isfinite(v); }

UtilsError signal_error(double v) {
  return UtilsError::schema(std::isfinite(v) ? "factor must contain only -1/0/1 values"
                                             : "factor must not contain NaN or Inf");
}
UtilsError price_error() { return UtilsError::schema("price must not contain NaN or Inf"); }

// The value checks alone, in row order.
UtilsResult<void> check_values(const ValueColumn& factor, const ValueColumn& price) {
  for (double v : factor.values)
    if (bad_signal(v)) return fail(signal_error(v));
  for (double v : price.values)
    if (bad_price(v)) return fail(price_error());
  return {};
}

}  // namespace

void event_positions(std::span<const double> f, std::span<const double> p, uint64_t timeout_bars,
                     double stoploss_bp, std::span<double> out) {
  const size_t n = f.size();
  Holding h;
  for (size_t j = 0; j < n; ++j)
    out[j] = step(h, f[j], p[j], j + 1 == n, timeout_bars, stoploss_bp);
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
  const size_t rows = factor.size();
  if (rows == 0) return DoubleColumn{};
  if (auto ok = check_row_count(rows); !ok) {
    if (auto values = check_values(factor, price); !values) return fail(values.error());
    return fail(ok.error());
  }
  if (index.num_rows() != rows) {
    if (auto values = check_values(factor, price); !values) return fail(values.error());
    return fail(UtilsError::schema("symbol and factor length mismatch"));
  }

  // The rows are read once, in row order, each instrument's state kept between its rows: no
  // gather of rows that lie a date apart. Each part owns a range of instruments and passes over
  // the group numbers of every row; the value checks ride along, and their first failing row
  // decides the error, as a check of the whole column first would.
  const size_t groups = index.num_groups();
  const size_t parts =
      std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::max<size_t>(groups, 1));
  const std::span<const uint32_t> group_of = index.group_of();
  std::vector<uint32_t> remaining(groups);  // rows left per instrument, for its last row
  for (size_t g = 0; g < groups; ++g) remaining[g] = static_cast<uint32_t>(index.group_size(g));
  std::vector<FirstBad> first_bad(parts, FirstBad{rows, rows});
  DoubleColumn out(rows);  // every row belongs to one part's instruments
  const double* f = factor.values.data();
  const double* p = price.values.data();
  parallel_for_each_index(parts, [&](size_t part) {
    const auto lo = static_cast<uint32_t>(groups * part / parts);
    const auto span = static_cast<uint32_t>(groups * (part + 1) / parts) - lo;
    std::vector<Holding> state(span);
    FirstBad bad{rows, rows};
    for (size_t i = 0; i < rows; ++i) {
      const uint32_t g = group_of[i] - lo;
      if (g >= span) continue;
      const double signal = f[i], value = p[i];
      if (bad_signal(signal) && bad.factor == rows) [[unlikely]] bad.factor = i;
      if (bad_price(value) && bad.price == rows) [[unlikely]] bad.price = i;
      const bool last = --remaining[lo + g] == 0;
      out[i] = step(state[g], signal, value, last, timeout_bars, stoploss_bp);
    }
    first_bad[part] = bad;
  });
  FirstBad bad{rows, rows};
  for (const FirstBad& b : first_bad) {
    bad.factor = std::min(bad.factor, b.factor);
    bad.price = std::min(bad.price, b.price);
  }
  if (bad.factor < rows) return fail(signal_error(f[bad.factor]));
  if (bad.price < rows) return fail(price_error());
  return out;
}

}  // namespace vorel::utils
