#include "utils/event_driven/kernel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "core/parallel.h"

namespace vorel::utils {

namespace {

// The move from the entry price in basis points, in the position's favour when positive for a
// long. Measured against |entry| so that negative prices keep the direction of the move; from an
// entry of 0 any rise is +inf and any fall -inf (no move is NaN, which never stops). Every case
// is computed and one selected: which one applies is not predictable row by row.
inline double move_bp(double price, double entry) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double q = price / entry;
  const double rise = (q - 1.0) * 10000.0, fall = (1.0 - q) * 10000.0;
  const double from_zero =
      price > 0.0 ? inf : (price < 0.0 ? -inf : std::numeric_limits<double>::quiet_NaN());
  return entry > 0.0 ? rise : (entry < 0.0 ? fall : from_zero);
}

// One instrument's state between its rows.
struct Holding {
  int64_t side = 0;  // the open position (-1 or +1), 0 when flat
  double entry = 0.0;
  uint64_t held = 0;       // rows held since the entry or the last renewal
  uint64_t remaining = 0;  // rows of the instrument still to come (kernel only)
};

// All ones when `b`, else 0.
inline uint64_t mask_of(bool b) { return -static_cast<uint64_t>(b); }

// The position after one row of an instrument. A renewal in the position's direction resets the
// entry; an opposite signal, a stop-loss or the timeout closes it, and the same row may then
// open a new one. The instrument's last row never opens a position. Written with masks, not
// branches: signals and stops are random from row to row, and mispredictions cost more than
// computing every outcome. A signal outside -1/0/+1 is an error caught by the caller.
inline double step(Holding& h, double signal, double price, bool last, uint64_t timeout_bars,
                   double stoploss_bp) {
  const int64_t u = h.side;
  const int64_t sign = (signal > 0.0) - (signal < 0.0);
  const double r = move_bp(price, h.entry);
  const bool stopped = ((u > 0) & (r < -stoploss_bp)) | ((u < 0) & (r > stoploss_bp));
  const bool renew = (u * sign) > 0;
  const bool keep = (u != 0) & (sign == 0) & !stopped & (h.held < timeout_bars);
  const bool open = !(renew | keep) & (sign != 0) & !last;
  const bool fresh = renew | open;
  const int64_t side = static_cast<int64_t>((static_cast<uint64_t>(u) & mask_of(renew | keep)) |
                                            (static_cast<uint64_t>(sign) & mask_of(open)));
  h.side = side;
  h.entry = std::bit_cast<double>((std::bit_cast<uint64_t>(price) & mask_of(fresh)) |
                                  (std::bit_cast<uint64_t>(h.entry) & ~mask_of(fresh)));
  h.held = (h.held + keep) & ~mask_of(fresh);
  return static_cast<double>(side);
}

bool bad_signal(double v) { return !((std::fabs(v) == 1.0) | (v == 0.0)); }
bool bad_price(double v) { return !(std::fabs(v) <= std::numeric_limits<double>::max()); }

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
  // the group numbers of every row. The value checks ride along as one flag; a failure is rare,
  // and a check of the whole column in row order then finds the row that decides the error.
  const size_t groups = index.num_groups();
  const size_t parts =
      std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::max<size_t>(groups, 1));
  std::vector<uint8_t> part_failed(parts, 0);
  DoubleColumn out(rows);  // every row belongs to one part's instruments
  parallel_for_each_index(parts, [&](size_t part) {
    const auto lo = static_cast<uint32_t>(groups * part / parts);
    const auto span = static_cast<uint32_t>(groups * (part + 1) / parts) - lo;
    std::vector<Holding> state(span);
    for (uint32_t g = 0; g < span; ++g) state[g].remaining = index.group_size(lo + g);
    const uint32_t* group_of = index.group_of().data();
    const double* f = factor.values.data();
    const double* p = price.values.data();
    double* o = out.data();
    Holding* held = state.data();
    const size_t n = rows;
    const uint64_t timeout = timeout_bars;
    const double stoploss = stoploss_bp;
    bool failed = false;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t g = group_of[i] - lo;
      if (g >= span) continue;
      const double signal = f[i], value = p[i];
      failed |= bad_signal(signal) | bad_price(value);
      Holding& h = held[g];
      const bool last = --h.remaining == 0;
      o[i] = step(h, signal, value, last, timeout, stoploss);
    }
    part_failed[part] = failed;
  });
  if (std::find(part_failed.begin(), part_failed.end(), 1) != part_failed.end()) {
    if (auto values = check_values(factor, price); !values) return fail(values.error());
  }
  return out;
}

}  // namespace vorel::utils
