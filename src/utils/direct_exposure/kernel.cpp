#include "utils/direct_exposure/kernel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/parallel.h"
#include "utils/common/radix_sort.h"
#include "utils/common/total_order.h"

namespace vorel::utils {

namespace {

// Per-date buffers, reused across the dates one task handles.
struct Scratch {
  std::vector<double> y;       // the date's valid (non-NaN) values, then their weights
  std::vector<RowIndex> pos;   // their positions within the date
  std::vector<double> tmp;     // squared deviations, absolute values
  std::vector<uint64_t> keys, order, spare;  // rank: total-order keys, places in y by key
};

double mean(std::span<const double> y) {
  return pairwise_sum(y) / static_cast<double>(y.size());
}

void zscore(std::vector<double>& y, std::vector<double>& tmp) {
  // Equal values have no spread; the arithmetic would leave rounding residue instead of 0.
  if (std::all_of(y.begin(), y.end(), [&](double v) { return v == y.front(); })) {
    std::fill(y.begin(), y.end(), 0.0);
    return;
  }
  const double m = mean(y);
  tmp.resize(y.size());
  for (size_t i = 0; i < y.size(); ++i) tmp[i] = (y[i] - m) * (y[i] - m);
  const double var = pairwise_sum(tmp) / static_cast<double>(y.size() - 1);
  if (var == 0.0) {
    std::fill(y.begin(), y.end(), 0.0);
    return;
  }
  const double sd = std::sqrt(var);
  for (double& v : y) v = (v - m) / sd;
}

void rank(std::vector<double>& y, Scratch& s) {
  const size_t g = y.size();
  s.keys.resize(g);
  for (size_t i = 0; i < g; ++i) s.keys[i] = total_order_key(y[i]);
  sort_positions(s.keys.data(), g, s.order, s.spare);
  const uint64_t* order = s.order.data();
  const double count = static_cast<double>(g);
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

void weigh_date(std::span<const double> x, const ExposureParams& p, Scratch& s, double* out) {
  std::fill(out, out + x.size(), 0.0);
  s.y.clear();
  s.pos.clear();
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] != x[i]) continue;
    s.y.push_back(x[i]);
    s.pos.push_back(static_cast<RowIndex>(i));
  }
  if (s.y.empty()) return;
  std::vector<double>& y = s.y;

  switch (p.normalization) {
    case NormalizeMethod::ZScore: zscore(y, s.tmp); break;
    case NormalizeMethod::Rank: rank(y, s); break;
    case NormalizeMethod::MinMax: minmax(y); break;
  }
  for (double& v : y) v *= p.leverage;
  if (p.risk_neutral) {
    const double m = mean(y);
    for (double& v : y) v -= m;
  }
  if (p.min_weight > 0.0)
    for (double& v : y)
      if (std::fabs(v) < p.min_weight) v = 0.0;
  s.tmp.resize(y.size());
  for (size_t i = 0; i < y.size(); ++i) s.tmp[i] = std::fabs(y[i]);
  const double gross = pairwise_sum(s.tmp);
  if (gross > 0.0) {
    const double scale = p.leverage / gross;
    for (double& v : y) v *= scale;
  }
  for (size_t i = 0; i < y.size(); ++i) {
    double v = y[i];
    if (v == v) v = std::min(std::max(v, -p.max_weight), p.max_weight);
    out[s.pos[i]] = v;
  }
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
  const size_t n = x.size();
  if (n <= 7) {
    double s = 0.0;
    for (double v : x) s += v;
    return s;
  }
  if (n > 128) {
    const size_t h = (n / 2) & ~size_t{7};
    return pairwise_sum(x.first(h)) + pairwise_sum(x.subspan(h));
  }
  double s[8];
  for (size_t k = 0; k < 8; ++k) s[k] = x[k];
  size_t i = 8;
  for (; i + 8 <= n; i += 8)
    for (size_t k = 0; k < 8; ++k) s[k] += x[i + k];
  double total = ((s[6] + s[7]) + (s[5] + s[4])) + ((s[3] + s[2]) + (s[1] + s[0]));
  for (; i < n; ++i) total += x[i];
  return total;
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
  if (dt.size() != factor.size()) return fail(UtilsError::schema("dt and factor length mismatch"));
  if (factor.null_count != 0) return fail(UtilsError::schema("factor must not contain nulls"));
  if (dt.empty()) return DoubleColumn{};
  auto runs = date_runs(dt);
  if (!runs) return fail(runs.error());

  // Every row is written by its date's task.
  DoubleColumn out(dt.size());
  const std::span<const double> x = factor.values;
  parallel_for_each_index(runs->size(), [&](size_t r) {
    thread_local Scratch scratch;
    const DateRun run = (*runs)[r];
    weigh_date(x.subspan(run.start, run.size()), params, scratch, out.data() + run.start);
  });
  return out;
}

}  // namespace vorel::utils
