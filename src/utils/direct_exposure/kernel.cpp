#include "utils/direct_exposure/kernel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/parallel.h"
#include "core/radix_sort.h"
#include "utils/common/pair.h"
#include "utils/common/total_order.h"

namespace vorel::utils {

namespace {

// |v|, of one value or two.
double magnitude(double v) { return std::fabs(v); }
Pair magnitude(Pair v) {
  const PairBits no_sign = {~(uint64_t{1} << 63), ~(uint64_t{1} << 63)};
  return reinterpret_cast<Pair>(reinterpret_cast<PairBits>(v) & no_sign);
}

// Per-date buffers, reused across the dates one task handles.
struct Scratch {
  std::vector<double> y;  // the date's valid (finite) values, then their weights
  std::vector<uint64_t> keys, order, spare;  // rank: total-order keys, places in y by key
};

// The pairwise sum of fn(x[i]), added in exactly the order of `pairwise_sum`: the terms are
// made as they are added instead of in a temporary column first.
template <class Fn>
double pairwise_sum_by(std::span<const double> x, Fn fn) {
  const size_t n = x.size();
  if (n <= 7) {
    double s = 0.0;
    for (double v : x) s += fn(v);
    return s;
  }
  if (n > 128) {
    const size_t h = (n / 2) & ~size_t{7};
    return pairwise_sum_by(x.first(h), fn) + pairwise_sum_by(x.subspan(h), fn);
  }
  // Eight running sums, s[k] over the terms k, k + 8, ...; two to a register (fn takes a Pair
  // too, lane by lane).
  auto pair = [&](size_t i) { return fn(Pair{x[i], x[i + 1]}); };
  Pair s01 = pair(0), s23 = pair(2), s45 = pair(4), s67 = pair(6);
  size_t i = 8;
  for (; i + 8 <= n; i += 8) {
    s01 += pair(i);
    s23 += pair(i + 2);
    s45 += pair(i + 4);
    s67 += pair(i + 6);
  }
  double total = ((s67[0] + s67[1]) + (s45[1] + s45[0])) + ((s23[1] + s23[0]) + (s01[1] + s01[0]));
  for (; i < n; ++i) total += fn(x[i]);
  return total;
}

double mean(std::span<const double> y) {
  return pairwise_sum(y) / static_cast<double>(y.size());
}

// Standard scores times the leverage, in one pass.
void zscore(std::vector<double>& y, double leverage) {
  // Equal values have no spread; the arithmetic would leave rounding residue instead of 0.
  if (std::all_of(y.begin(), y.end(), [&](double v) { return v == y.front(); })) {
    std::fill(y.begin(), y.end(), 0.0);
    return;
  }
  const double m = mean(y);
  const double var = pairwise_sum_by(y, [m](auto v) { return (v - m) * (v - m); }) /
                     static_cast<double>(y.size() - 1);
  if (var == 0.0) {
    std::fill(y.begin(), y.end(), 0.0);
    return;
  }
  const double sd = std::sqrt(var);
  // Two at a time: the same operations per value, half the divisions issued.
  const Pair ms = {m, m}, sds = {sd, sd}, levers = {leverage, leverage};
  size_t i = 0;
  for (; i + 2 <= y.size(); i += 2) {
    const Pair v = (Pair{y[i], y[i + 1]} - ms) / sds * levers;
    y[i] = v[0];
    y[i + 1] = v[1];
  }
  if (i < y.size()) y[i] = (y[i] - m) / sd * leverage;
}

// s.keys holds the values' order keys; `zeros` counts the values equal to 0.
void rank(std::vector<double>& y, size_t zeros, Scratch& s) {
  const size_t g = y.size();
  const bool distinct = sort_positions(s.keys.data(), g, s.order, s.spare);
  const uint64_t* order = s.order.data();
  const double count = static_cast<double>(g);
  if (distinct && zeros < 2) {
    // No ties (-0 and +0 are the one pair of equal values with distinct keys): the place k
    // ranks k + 1. Two quotients at a time.
    size_t k = 0;
    const Pair counts = {count, count};
    Pair ranks = {1.0, 2.0};
    for (; k + 2 <= g; k += 2) {
      const Pair r = ranks / counts - Pair{0.5, 0.5};
      y[order[k] & kPositionBits] = r[0];
      y[order[k + 1] & kPositionBits] = r[1];
      ranks += Pair{2.0, 2.0};
    }
    if (k < g) y[order[k] & kPositionBits] = static_cast<double>(k + 1) / count - 0.5;
    return;
  }
  for (size_t i = 0; i < g;) {
    const double value = y[order[i] & kPositionBits];
    size_t j = i + 1;
    while (j < g && y[order[j] & kPositionBits] == value) ++j;
    const double a = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2.0;
    const double r = a / count - 0.5;
    // Ties share the value read above.
    for (size_t k = i; k < j; ++k) y[order[k] & kPositionBits] = r;
    i = j;
  }
}

void minmax(std::vector<double>& y) {
  double lo = y.front(), hi = y.front();
  for (double v : y) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (hi == lo) {
    std::fill(y.begin(), y.end(), 0.0);
    return;
  }
  const double range = hi - lo;
  for (double& v : y) v = 2.0 * (v - lo) / range - 1.0;
}

// Risk neutral weights: less the mean, then those below min_weight (when it is positive)
// dropped, done as each weight is read rather than in a pass of their own. For one value or two.
struct LessMean {
  double mean, least;
  bool drop;

  double operator()(double v) const {
    v -= mean;
    if (drop && std::fabs(v) < least) v = 0.0;
    return v;
  }
  Pair operator()(Pair v) const {
    v -= Pair{mean, mean};
    const Pair zero = {0.0, 0.0};
    if (drop) v = (v < zero ? -v : v) < Pair{least, least} ? zero : v;  // |v| < least
    return v;
  }
};

// A factor value takes part when it is finite: NaN is no value, and an infinity has no place on
// a scale (it would turn every z-score or min-max position of its date into NaN or an edge).
inline bool valid(double v) { return std::fabs(v) < std::numeric_limits<double>::infinity(); }

// The weights weight(y[k]) scaled to the leverage over their gross and clamped, written back to
// the date's rows; rows without a valid value weigh 0. A NaN weight passes the clamp unchanged.
template <class Weight>
void write_weights(std::span<const double> x, const std::vector<double>& y, Weight weight,
                   const ExposureParams& p, double* out) {
  const double gross = pairwise_sum_by(y, [weight](auto v) { return magnitude(weight(v)); });
  const bool scaled = gross > 0.0;
  const double scale = scaled ? p.leverage / gross : 1.0;
  const double* w = y.data();
  auto one = [&](double v) {
    v = weight(v);
    if (scaled) v *= scale;
    return v == v ? std::min(std::max(v, -p.max_weight), p.max_weight) : v;
  };
  const Pair scales = {scale, scale};
  const Pair lo = {-p.max_weight, -p.max_weight}, hi = {p.max_weight, p.max_weight};
  // Two rows at a time while both hold a value (the weights w[0], w[1], ... belong to the rows
  // with values, in order); a NaN weight passes the comparisons unchanged.
  size_t i = 0;
  for (; i + 2 <= x.size(); i += 2) {
    if (!valid(x[i]) || !valid(x[i + 1])) [[unlikely]] {
      out[i] = valid(x[i]) ? one(*w++) : 0.0;
      out[i + 1] = valid(x[i + 1]) ? one(*w++) : 0.0;
      continue;
    }
    Pair v = weight(Pair{w[0], w[1]});
    w += 2;
    if (scaled) v *= scales;
    v = v < lo ? lo : v;  // std::max(v, lo)
    v = hi < v ? hi : v;  // std::min(v, hi)
    out[i] = v[0];
    out[i + 1] = v[1];
  }
  if (i < x.size()) out[i] = valid(x[i]) ? one(*w) : 0.0;
}

void weigh_date(std::span<const double> x, const ExposureParams& p, Scratch& s, double* out) {
  std::vector<double>& y = s.y;
  y.resize(x.size());
  size_t n = 0, zeros = 0;
  if (p.normalization == NormalizeMethod::Rank) {
    // The order keys for the ranks in the same pass.
    s.keys.resize(x.size());
    uint64_t* keys = s.keys.data();
    for (size_t i = 0; i < x.size(); ++i) {
      y[n] = x[i];
      keys[n] = total_order_key(x[i]);
      zeros += x[i] == 0.0;
      n += valid(x[i]);
    }
    s.keys.resize(n);
  } else {
    for (size_t i = 0; i < x.size(); ++i) {
      y[n] = x[i];
      n += valid(x[i]);
    }
  }
  y.resize(n);
  if (n == 0) {
    std::fill(out, out + x.size(), 0.0);
    return;
  }

  bool levered = false;  // the leverage already applied
  switch (p.normalization) {
    case NormalizeMethod::ZScore:
      zscore(y, p.leverage);
      levered = true;
      break;
    case NormalizeMethod::Rank: rank(y, zeros, s); break;
    case NormalizeMethod::MinMax: minmax(y); break;
  }
  const double lever = levered ? 1.0 : p.leverage;
  const bool multiply = lever != 1.0;  // times 1.0 changes nothing
  const bool drop_small = p.min_weight > 0.0;
  if (p.risk_neutral) {
    if (multiply)
      for (double& v : y) v *= lever;
    write_weights(x, y, LessMean{mean(y), p.min_weight, drop_small}, p, out);
    return;
  }
  if (multiply || drop_small) {
    for (double& v : y) {
      v *= lever;
      if (drop_small && std::fabs(v) < p.min_weight) v = 0.0;
    }
  }
  write_weights(x, y, [](auto v) { return v; }, p, out);
}

}  // namespace

UtilsResult<NormalizeMethod> parse_normalize_method(std::string_view text) {
  if (text == "zscore") return NormalizeMethod::ZScore;
  if (text == "rank") return NormalizeMethod::Rank;
  if (text == "minmax") return NormalizeMethod::MinMax;
  return fail(UtilsError::invalid_parameter(fmt::format(
      "normalize_method must be 'zscore', 'rank' or 'minmax', got '{}'", text)));
}

double pairwise_sum(std::span<const double> x) {
  return pairwise_sum_by(x, [](auto v) { return v; });
}

UtilsResult<DoubleColumn> direct_exposure_weights_kernel(std::span<const int64_t> dt,
                                                                const ValueColumn& factor,
                                                                const ExposureParams& params) {
  if (!std::isfinite(params.leverage))
    return fail(UtilsError::invalid_parameter("leverage must be finite"));
  if (params.leverage <= 0.0) return fail(UtilsError::invalid_parameter("leverage must be > 0"));
  if (!std::isfinite(params.max_weight))
    return fail(UtilsError::invalid_parameter("max_weight must be finite"));
  if (!std::isfinite(params.min_weight))
    return fail(UtilsError::invalid_parameter("min_weight must be finite"));
  if (params.max_weight < params.min_weight)
    return fail(UtilsError::invalid_parameter("min_weight must be <= max_weight"));
  // A negative cap leaves no weight that could satisfy it.
  if (params.max_weight < 0.0)
    return fail(UtilsError::invalid_parameter("max_weight must be >= 0"));
  return weigh_by_date(dt, factor, [&](std::span<const double> x, double* out) {
    thread_local Scratch scratch;
    weigh_date(x, params, scratch, out);
  });
}

}  // namespace vorel::utils
