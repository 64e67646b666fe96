#include "utils/event_driven/kernel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "core/parallel.h"
#include "platform/simd_dispatch.h"

// The vector helpers of row_pass.inc are always inlined: no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vorel::utils {

namespace {

// The state of every instrument of a pass, one array per field so that instruments numbered
// side by side can be updated together.
struct Holdings {
  std::vector<double> side;       // the open position (-1.0 or +1.0), 0.0 when flat
  std::vector<double> entry;      // the entry price
  std::vector<int64_t> held;      // rows held since the entry or the last renewal
  std::vector<int64_t> remaining; // rows of the instrument still to come

  explicit Holdings(size_t groups)
      : side(groups, 0.0), entry(groups, 0.0), held(groups, 0), remaining(groups, 0) {}
};

bool bad_signal(double v) { return !((std::fabs(v) == 1.0) | (v == 0.0)); }
bool bad_price(double v) { return !(std::fabs(v) <= std::numeric_limits<double>::max()); }

// Row counts stay far below this, so it stands for any larger limit.
constexpr int64_t kNoTimeout = std::numeric_limits<int64_t>::max();

int64_t timeout_limit(uint64_t timeout_bars) {
  return static_cast<int64_t>(std::min<uint64_t>(timeout_bars, kNoTimeout));
}

// Where one part's pass reads and writes: its instruments are lo .. lo + span - 1, and their
// state arrays are indexed from lo.
struct PartPass {
  const uint32_t* group_of;
  const double* f;
  const double* p;
  double* out;
  size_t rows;
  uint32_t lo, span;
  int64_t timeout;  // the limit capped to what a row count can reach
  double stoploss;
  double* side;
  double* entry;
  int64_t* held;
  int64_t* remaining;
};

namespace baseline {
#define VOREL_ROW_PASS_LANES 1
#include "utils/event_driven/row_pass.inc"
#undef VOREL_ROW_PASS_LANES
}  // namespace baseline

#if defined(VOREL_SIMD_DISPATCH)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#define VOREL_ROW_PASS_LANES 4
#include "utils/event_driven/row_pass.inc"
#undef VOREL_ROW_PASS_LANES
}  // namespace avx2
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
namespace avx512 {
#define VOREL_ROW_PASS_LANES 8
#include "utils/event_driven/row_pass.inc"
#undef VOREL_ROW_PASS_LANES
}  // namespace avx512
#pragma GCC pop_options
#endif

// One part's pass on the widest instructions the processor has.
bool pass_rows(const PartPass& pass) {
#if defined(VOREL_SIMD_DISPATCH)
  if (platform::cpu_has_avx512()) return avx512::pass_rows(pass);
  if (platform::cpu_has_avx2()) return avx2::pass_rows(pass);
#endif
  return baseline::pass_rows(pass);
}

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
  double side = 0.0, entry = 0.0;
  int64_t held = 0;
  for (size_t j = 0; j < n; ++j)
    out[j] = baseline::step(side, entry, held, f[j], p[j], j + 1 == n,
                            timeout_limit(timeout_bars), stoploss_bp);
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
  // the group numbers of every row (row_pass.inc). The value checks ride along as one flag; a
  // failure is rare, and a check of the whole column in row order then finds the row that decides
  // the error.
  const size_t groups = index.num_groups();
  const size_t parts =
      std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::max<size_t>(groups, 1));
  std::vector<uint8_t> part_failed(parts, 0);
  DoubleColumn out(rows);  // every row belongs to one part's instruments
  parallel_for_each_index(parts, [&](size_t part) {
    const auto lo = static_cast<uint32_t>(groups * part / parts);
    const auto span = static_cast<uint32_t>(groups * (part + 1) / parts) - lo;
    Holdings state(span);
    for (uint32_t g = 0; g < span; ++g)
      state.remaining[g] = static_cast<int64_t>(index.group_size(lo + g));
    const PartPass pass{index.group_of().data(), factor.values.data(), price.values.data(),
                        out.data(), rows, lo, span, timeout_limit(timeout_bars), stoploss_bp,
                        state.side.data(), state.entry.data(), state.held.data(),
                        state.remaining.data()};
    part_failed[part] = pass_rows(pass);
  });
  if (std::find(part_failed.begin(), part_failed.end(), 1) != part_failed.end()) {
    if (auto values = check_values(factor, price); !values) return fail(values.error());
  }
  return out;
}

}  // namespace vorel::utils
