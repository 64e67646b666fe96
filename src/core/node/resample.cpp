// TResample (calendar buckets of the current instrument), ChangeInstrument and Mask (another
// instrument's values, unaligned or aligned onto our dates).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/datetime.h"
#include "core/frequency.h"
#include "core/node/node_ops.h"

namespace vorel::node {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kOrdinalOfEpoch = 719163;  // 1970-01-01 counted from 0001-01-01 = 1

// Rounds toward negative infinity, so buckets before 1970 (or year 1) are as long as the rest.
int64_t floor_div(int64_t a, int64_t b) {
  // C++ division truncates toward zero, so this subtracts one when a remainder is left and the
  // signs differ: floor_div(-1, 7) gives q = 0 and remainder -1, so the result is -1 rather than
  // 0.
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Maps a timestamp to an integer bucket; eval_resample treats neighbouring rows with the same id
// as one run. Minute and hour buckets count seconds from 1970 in steps of 60·s or 3600·s, while
// day and week buckets count proleptic ordinal days.
int64_t bucket_id(int64_t nanos, const Frequency& f) {
  const DateTime t = DateTime::from_unix_nanos(nanos);
  const int64_t s = f.effective_step();
  switch (f.unit) {
    case FrequencyUnit::Minute: return floor_div(t.days * 86400 + t.seconds, 60 * s);
    case FrequencyUnit::Hour: return floor_div(t.days * 86400 + t.seconds, 3600 * s);
    case FrequencyUnit::Day: return floor_div(t.days + kOrdinalOfEpoch, s);
    case FrequencyUnit::Week:
      // Subtracting 1 makes 0001-01-01 day 0, and week_offset moves the boundary within each
      // 7·s-day bucket.
      return floor_div(t.days + kOrdinalOfEpoch - 1 - static_cast<int64_t>(f.week_offset()),
                       7 * s);
    default: break;
  }
  // Reached only by the Month and Quarter units and by any other unit, all of which need the civil
  // year and month.
  int64_t y;
  unsigned m, d;
  t.to_civil(y, m, d);
  // Months and quarters counted from January of year 0, so buckets that divide the year start
  // in January.
  switch (f.unit) {
    // With s = 1, March 2020 gives 12·2020 + 2 = 24242; with s = 6 the same month gives
    // floor(24242 / 6) = 4040, and buckets start at January and July.
    case FrequencyUnit::Month: return floor_div(12 * y + (m - 1), s);
    case FrequencyUnit::Quarter: return floor_div(4 * y + (m - 1) / 3, s);
    // Every remaining unit is counted in whole years of s.
    default: return floor_div(y, s);
  }
}

// Aggregates the non-NaN values of one run (`vals` already has NaN removed, row order).
double aggregate(ResampleAggregation agg, std::vector<double>& vals) {
  // vals is taken by mutable reference because Median sorts it in place.
  size_t n = vals.size();
  if (n == 0) return kNaN;
  switch (agg) {
    case ResampleAggregation::Sum:
    case ResampleAggregation::Mean:
    case ResampleAggregation::Var:
    case ResampleAggregation::Std: {
      double sum = 0.0;
      for (double v : vals) sum += v;
      if (agg == ResampleAggregation::Sum) return sum;
      double mean = sum / static_cast<double>(n);
      if (agg == ResampleAggregation::Mean) return mean;
      // Var and Std use the sample form (divide by n − 1), so a single value gives NaN.
      if (n == 1) return kNaN;
      double ss = 0.0;
      for (double v : vals) ss += (v - mean) * (v - mean);
      double var = ss / static_cast<double>(n - 1);
      return agg == ResampleAggregation::Var ? var : std::sqrt(var);
    }
    case ResampleAggregation::Min: return *std::min_element(vals.begin(), vals.end());
    case ResampleAggregation::Max: return *std::max_element(vals.begin(), vals.end());
    case ResampleAggregation::First: return vals.front();
    case ResampleAggregation::Last: return vals.back();
    case ResampleAggregation::Count: return static_cast<double>(n);
    case ResampleAggregation::Median: {
      // For {3, 1, 2, 5}, the sort gives 1, 2, 3, 5, and the even count averages the middle pair:
      // (2 + 3) / 2 = 2.5.
      std::stable_sort(vals.begin(), vals.end());
      return n % 2 == 1 ? vals[n / 2] : (vals[n / 2 - 1] + vals[n / 2]) * 0.5;
    }
    case ResampleAggregation::Prod: {
      double p = 1.0;
      for (double v : vals) p *= v;
      return p;
    }
  }
  // Reached only for an aggregation value that no case above names.
  return kNaN;
}

// Evaluates `child` against another instrument's data from the workspace. It returns that data
// with the value so that a caller can align rows; failures from the lookup or the evaluation are
// passed through unchanged.
Result<std::pair<const FactorData*, Value>> evaluate_elsewhere(const std::string& symbol,
                                                               NodeIndex child, EvalContext& ctx,
                                                               const char* what) {
  if (!ctx.workspace) return fail(FactorError::eval(fmt::format("no workspace for {}", what)));
  auto other = ctx.workspace->get(symbol);
  if (!other) return fail(std::move(other.error()));
  auto v = evaluate(child, ctx.context_for(**other));
  if (!v) return fail(std::move(v.error()));
  return std::pair{*other, std::move(*v)};
}

}  // namespace

// Runs are maximal stretches of adjacent rows in one bucket. Each run's aggregate lands on its
// first row and every other row stays NaN: with daily dates and a weekly frequency, Monday gets
// the week's value and Tuesday to Friday get NaN. A bucket that reappears after a gap starts a new
// run.
Result<Value> eval_resample(const ExprNode& n, EvalContext& ctx) {
  const ResampleSpec& payload = *n.resample;
  auto cv = evaluate(payload.child, ctx);
  if (!cv) return cv;
  std::vector<double> scratch;
  std::span<const double> x = cv->as_span(scratch);
  const std::span<const int64_t> dates = ctx.data->dates();
  size_t rows = std::min(x.size(), dates.size());
  // Sized to x rather than to `rows`, so the rows of x beyond the dates stay NaN.
  std::vector<double> out(x.size(), kNaN);
  const auto agg = static_cast<ResampleAggregation>(payload.aggregation);
  std::vector<double> run;
  for (size_t start = 0; start < rows;) {
    int64_t id = bucket_id(dates[start], payload.frequency);
    size_t end = start + 1;
    while (end < rows && bucket_id(dates[end], payload.frequency) == id) ++end;
    run.clear();
    for (size_t i = start; i < end; ++i)
      if (!std::isnan(x[i])) run.push_back(x[i]);
    // A run with only NaN values gives NaN from every aggregation, Count included, since aggregate
    // returns before the switch on an empty run.
    out[start] = aggregate(agg, run);
    start = end;
  }
  return Value::array(std::move(out));
}

// The other instrument's value comes back on that instrument's own rows, without alignment to
// ours.
Result<Value> eval_change_instrument(const ExprNode& n, EvalContext& ctx) {
  auto r = evaluate_elsewhere(n.text, n.children[0], ctx, "ChangeInstrument");
  if (!r) return fail(std::move(r.error()));
  return std::move(r->second);
}

Result<Value> eval_mask(const ExprNode& n, EvalContext& ctx) {
  auto r = evaluate_elsewhere(n.text, n.children[0], ctx, "Mask");
  if (!r) return fail(std::move(r.error()));
  auto& [other, value] = *r;
  // The same data means the dates are already ours, so no alignment is needed.
  if (other == ctx.data) return std::move(value);
  std::unordered_map<int64_t, size_t> row_of;
  row_of.reserve(other->rows());
  // When a date repeats in the other instrument, the last row with that date wins.
  for (size_t i = 0; i < other->rows(); ++i) row_of[other->dates()[i]] = i;  // last row wins
  // Our dates that the other instrument lacks stay NaN.
  std::vector<double> out(ctx.rows(), kNaN);
  for (size_t i = 0; i < out.size(); ++i) {
    auto it = row_of.find(ctx.data->dates()[i]);
    if (it == row_of.end()) continue;
    auto v = value.get_float(it->second);
    // A failed read aborts the whole Mask with that error instead of leaving that row NaN.
    if (!v) return fail(std::move(v.error()));
    out[i] = *v;
  }
  return Value::array(std::move(out));
}

}  // namespace vorel::node
