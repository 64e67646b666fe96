// Operator family: event. Turns series into discrete signals (1 / 0 / -1), conditions over
// recent rows (1 / 0) and one carried value.
//
// The per-row window rescans (EVLast, EVEvery, EVLongCross, EVTrend) are answered by a forward
// cursor instead: the result of a rescan depends only on the first row in the range that breaks
// the condition, and since both ends of the range only move forward, the cursor that finds that
// row never moves back. Same results as the rescan, O(1) amortised per row.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/operator/custom_operator.h"
#include "ext/common.h"
#include "ext/families.h"

namespace vorel::ext {
namespace {

using Args = std::span<const Value>;
using Handler = Result<Value> (*)(const OperatorContext&, Args);

template <Handler Fn>
struct EventOperator final : CustomOperator {
  Result<Value> compute(const OperatorContext& ctx, Args args) const override { return Fn(ctx, args); }
};

inline bool is_true(double v) { return v != 0.0 && !std::isnan(v); }

// Within one instrument all series have the row count; anything else is a broken invariant.
void check_length(size_t want, size_t got) {
  if (want != got)
    panic(fmt::format("series lengths differ: {} and {}", want, got));
}

Result<int64_t> read_max_overlap(const Value& v, const char* qualified) {
  auto p = param_at(v);
  if (!p) return fail(std::move(p.error()));
  const double m = *p;
  if (!std::isfinite(m))
    return fail(FactorError::argument(
        qualified, fmt::format("{} must be a finite integer, got {}", qualified, format_number(m))));
  const double t = std::trunc(m);
  if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

// Caps runs of the same non-zero signal at m; zeros and NaNs neither break nor extend a run.
void apply_max_overlap(std::vector<double>& s, int64_t m) {
  if (m <= 0) return;
  double last = 0.0;
  int64_t run = 0;
  for (double& v : s) {
    if (std::isnan(v) || v == 0.0) continue;
    run = (v == last) ? run + 1 : 1;
    last = v;
    if (run > m) v = 0.0;
  }
}

// The three-valued crossing: 1 up through, -1 down through, 0 otherwise; NaN without the four
// values. With `downs` false a down-crossing is 0.
std::vector<double> crossing(std::span<const double> x, std::span<const double> y, bool downs) {
  std::vector<double> out = nan_output(x.size());
  for (size_t i = 1; i < x.size(); ++i) {
    const double x0 = x[i - 1], y0 = y[i - 1], x1 = x[i], y1 = y[i];
    if (std::isnan(x0) || std::isnan(y0) || std::isnan(x1) || std::isnan(y1)) continue;
    double s = 0.0;
    if (x1 > y1 && x0 <= y0)
      s = 1.0;
    else if (downs && x1 < y1 && x0 >= y0)
      s = -1.0;
    out[i] = s;
  }
  return out;
}

Result<Value> ev_cross(const OperatorContext&, Args args) {
  std::vector<double> sx, sy;
  auto x = as_series(arg(args, 0), sx);
  auto y = as_series(arg(args, 1), sy);
  check_length(x.size(), y.size());
  return Value::array(crossing(x, y, false));
}

template <const char* Qualified>
Result<Value> ev_cross_signed(const OperatorContext&, Args args) {
  std::vector<double> sx, sy;
  auto x = as_series(arg(args, 0), sx);
  auto y = as_series(arg(args, 1), sy);
  auto m = read_max_overlap(arg(args, 2), Qualified);
  if (!m) return fail(std::move(m.error()));
  check_length(x.size(), y.size());
  std::vector<double> out = crossing(x, y, true);
  apply_max_overlap(out, *m);
  return Value::array(std::move(out));
}
constexpr char kCrossMaOverlap[] = "EVCrossMA.max_overlap";
constexpr char kCrossPairOverlap[] = "EVCrossPair.max_overlap";

// Rows [a, b] all non-zero and non-NaN: 1; else the first offender decides (NaN or 0).
// `pos` is the caller's cursor: every row in [a, pos) is known to be true.
double all_true_since(std::span<const double> c, size_t a, size_t b, size_t& pos) {
  if (pos < a) pos = a;
  while (pos <= b && is_true(c[pos])) ++pos;
  if (pos > b) return 1.0;
  return std::isnan(c[pos]) ? kNaN : 0.0;
}

Result<Value> ev_last(const OperatorContext&, Args args) {
  std::vector<double> sc;
  auto c = as_series(arg(args, 0), sc);
  auto n1 = read_window(arg(args, 1));
  if (!n1) return fail(std::move(n1.error()));
  auto n2 = read_window(arg(args, 2));
  if (!n2) return fail(std::move(n2.error()));
  if (*n1 < *n2)
    return fail(FactorError::argument(
        "EVLast", fmt::format("require n1 >= n2, got n1={}, n2={}", *n1, *n2)));
  const size_t far = static_cast<size_t>(*n1), near = static_cast<size_t>(*n2);
  std::vector<double> out = nan_output(c.size());
  size_t pos = 0;
  for (size_t i = far; i < c.size(); ++i) out[i] = all_true_since(c, i - far, i - near, pos);
  return Value::array(std::move(out));
}

Result<Value> ev_every(const OperatorContext&, Args args) {
  std::vector<double> sc;
  auto c = as_series(arg(args, 0), sc);
  auto n = read_window(arg(args, 1));
  if (!n) return fail(std::move(n.error()));
  std::vector<double> out = nan_output(c.size());
  if (*n == 0) return Value::array(std::move(out));
  const size_t w = static_cast<size_t>(*n);
  size_t pos = 0;
  for (size_t i = w - 1; i < c.size(); ++i) out[i] = all_true_since(c, i + 1 - w, i, pos);
  return Value::array(std::move(out));
}

Result<Value> ev_exist(const OperatorContext&, Args args) {
  std::vector<double> sc;
  auto c = as_series(arg(args, 0), sc);
  auto n = read_window(arg(args, 1));
  if (!n) return fail(std::move(n.error()));
  std::vector<double> out = nan_output(c.size());
  if (*n == 0) return Value::array(std::move(out));
  const size_t w = static_cast<size_t>(*n);
  size_t trues = 0, zeros = 0;  // NaNs are skipped: only these two counts decide
  for (size_t i = 0; i < c.size(); ++i) {
    if (is_true(c[i])) ++trues;
    else if (c[i] == 0.0) ++zeros;
    if (i >= w) {
      const double old = c[i - w];
      if (is_true(old)) --trues;
      else if (old == 0.0) --zeros;
    }
    if (i + 1 >= w) out[i] = trues > 0 ? 1.0 : (zeros > 0 ? 0.0 : kNaN);
  }
  return Value::array(std::move(out));
}

Result<Value> ev_between(const OperatorContext&, Args args) {
  std::vector<double> sx, sl, su;
  auto x = as_series(arg(args, 0), sx);
  auto lo = as_series(arg(args, 1), sl);
  auto hi = as_series(arg(args, 2), su);
  check_length(x.size(), lo.size());
  check_length(x.size(), hi.size());
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i]) || std::isnan(lo[i]) || std::isnan(hi[i]))
      out[i] = kNaN;
    else
      out[i] = (lo[i] <= x[i] && x[i] <= hi[i]) ? 1.0 : 0.0;
  }
  return Value::array(std::move(out));
}

Result<Value> ev_vol_filter(const OperatorContext&, Args args) {
  std::vector<double> ss, sv;
  auto sig = as_series(arg(args, 0), ss);
  auto vol = as_series(arg(args, 1), sv);
  auto threshold = param_at(arg(args, 2));
  if (!threshold) return fail(std::move(threshold.error()));
  auto m = read_max_overlap(arg(args, 3), "EVVolFilter.max_overlap");
  if (!m) return fail(std::move(m.error()));
  const double t = *threshold;
  if (!std::isfinite(t) || t < 0.0)
    return fail(FactorError::argument(
        "EVVolFilter",
        fmt::format("vol_threshold must be finite and >= 0, got {}", format_number(t))));
  check_length(sig.size(), vol.size());
  std::vector<double> out(sig.size());
  for (size_t i = 0; i < sig.size(); ++i) {
    if (std::isnan(sig[i]) || std::isnan(vol[i]))
      out[i] = kNaN;
    else
      out[i] = (t <= vol[i]) ? sig[i] : 0.0;
  }
  apply_max_overlap(out, *m);
  return Value::array(std::move(out));
}

Result<Value> ev_long_cross(const OperatorContext&, Args args) {
  std::vector<double> sx, sy;
  auto x = as_series(arg(args, 0), sx);
  auto y = as_series(arg(args, 1), sy);
  auto n = read_window(arg(args, 2));
  if (!n) return fail(std::move(n.error()));
  check_length(x.size(), y.size());
  const size_t len = x.size();
  std::vector<double> out = nan_output(len);
  const size_t w = static_cast<size_t>(*n);
  if (w == 0 || w >= len) return Value::array(std::move(out));
  // The cursor stops at the first earlier row where x was not strictly below y (or a NaN).
  size_t pos = 0;
  for (size_t i = w; i < len; ++i) {
    const size_t a = i - w, b = i - 1;
    if (pos < a) pos = a;
    while (pos <= b && x[pos] < y[pos]) ++pos;  // false for NaN
    const bool all_below = pos > b;
    if (!all_below && (std::isnan(x[pos]) || std::isnan(y[pos]))) continue;
    if (std::isnan(x[i]) || std::isnan(y[i])) continue;
    out[i] = (all_below && x[i] > y[i]) ? 1.0 : 0.0;
  }
  return Value::array(std::move(out));
}

Result<Value> ev_turning_point(const OperatorContext&, Args args) {
  std::vector<double> sx;
  auto x = as_series(arg(args, 0), sx);
  auto m = read_max_overlap(arg(args, 1), "EVTurningPoint.max_overlap");
  if (!m) return fail(std::move(m.error()));
  std::vector<double> out = nan_output(x.size());
  for (size_t i = 2; i < x.size(); ++i) {
    if (std::isnan(x[i - 2]) || std::isnan(x[i - 1]) || std::isnan(x[i])) continue;
    const double d1 = x[i - 1] - x[i - 2], d2 = x[i] - x[i - 1];
    out[i] = (d1 < 0.0 && d2 > 0.0) ? 1.0 : ((d1 > 0.0 && d2 < 0.0) ? -1.0 : 0.0);
  }
  apply_max_overlap(out, *m);
  return Value::array(std::move(out));
}

Result<Value> ev_value_when(const OperatorContext&, Args args) {
  std::vector<double> sc, sd;
  auto c = as_series(arg(args, 0), sc);
  auto d = as_series(arg(args, 1), sd);
  check_length(c.size(), d.size());
  std::vector<double> out(c.size());
  double carry = kNaN;
  for (size_t i = 0; i < c.size(); ++i) {
    if (is_true(c[i])) carry = d[i];
    out[i] = carry;
  }
  return Value::array(std::move(out));
}

enum class Step : uint8_t { Missing, Flat, Up, Down };

inline Step step_at(std::span<const double> x, size_t m) {
  const double a = x[m - 1], b = x[m];
  if (std::isnan(a) || std::isnan(b)) return Step::Missing;
  if (b == a) return Step::Flat;
  return b > a ? Step::Up : Step::Down;
}

Result<Value> ev_trend(const OperatorContext&, Args args) {
  std::vector<double> sx;
  auto x = as_series(arg(args, 0), sx);
  auto n = read_window(arg(args, 1));
  if (!n) return fail(std::move(n.error()));
  auto m = read_max_overlap(arg(args, 2), "EVTrend.max_overlap");
  if (!m) return fail(std::move(m.error()));
  const size_t len = x.size();
  std::vector<double> out = nan_output(len);
  const size_t w = static_cast<size_t>(*n);
  if (w == 0 || w >= len) return Value::array(std::move(out));
  // The scan over steps i-w+1..i ends at its first step that is missing, flat, or runs against
  // the first step; the cursor finds that step. Every step in (first, pos) matches the first.
  size_t pos = 0;
  for (size_t i = w; i < len; ++i) {
    const size_t first = i - w + 1;
    const Step s0 = step_at(x, first);
    if (s0 == Step::Missing) continue;
    if (s0 == Step::Flat) {
      out[i] = 0.0;
      continue;
    }
    if (pos <= first) pos = first + 1;
    while (pos <= i && step_at(x, pos) == s0) ++pos;
    if (pos > i)
      out[i] = s0 == Step::Up ? 1.0 : -1.0;
    else if (step_at(x, pos) != Step::Missing)
      out[i] = 0.0;
  }
  apply_max_overlap(out, *m);
  return Value::array(std::move(out));
}

Result<Value> ev_change_rate(const OperatorContext&, Args args) {
  std::vector<double> sx;
  auto x = as_series(arg(args, 0), sx);
  auto n = read_window(arg(args, 1));
  if (!n) return fail(std::move(n.error()));
  auto threshold = param_at(arg(args, 2));
  if (!threshold) return fail(std::move(threshold.error()));
  auto m = read_max_overlap(arg(args, 3), "EVChangeRate.max_overlap");
  if (!m) return fail(std::move(m.error()));
  const double t = *threshold;
  if (!std::isfinite(t) || !(t > 0.0))
    return fail(FactorError::argument(
        "EVChangeRate", fmt::format("threshold must be a positive number, got {}", format_number(t))));
  std::vector<double> out = nan_output(x.size());
  const size_t w = static_cast<size_t>(*n);
  if (w == 0) return Value::array(std::move(out));
  for (size_t i = w; i < x.size(); ++i) {
    const double base = x[i - w], cur = x[i];
    if (std::isnan(base) || std::isnan(cur) || base == 0.0) continue;
    const double r = (cur - base) / std::fabs(base);
    out[i] = r > t ? 1.0 : (r < -t ? -1.0 : 0.0);
  }
  apply_max_overlap(out, *m);
  return Value::array(std::move(out));
}

inline double interpolated(const std::vector<double>& s, double p) {
  const double lo = std::floor(p), hi = std::ceil(p);
  const double a = s[static_cast<size_t>(lo)], b = s[static_cast<size_t>(hi)];
  return a + (p - lo) * (b - a);
}

Result<Value> ev_quantile_break(const OperatorContext&, Args args) {
  std::vector<double> sx;
  auto x = as_series(arg(args, 0), sx);
  auto n = read_window(arg(args, 1));
  if (!n) return fail(std::move(n.error()));
  auto q = param_at(arg(args, 2));
  if (!q) return fail(std::move(q.error()));
  auto m = read_max_overlap(arg(args, 3), "EVQuantileBreak.max_overlap");
  if (!m) return fail(std::move(m.error()));
  if (!(*q >= 0.5 && *q <= 1.0))
    return fail(FactorError::argument(
        "EVQuantileBreak", fmt::format("q must be in [0.5, 1.0], got {}", format_number(*q))));
  const size_t len = x.size();
  std::vector<double> out = nan_output(len);
  const size_t w = static_cast<size_t>(*n);
  if (w == 0 || w > len) return Value::array(std::move(out));
  // A sorted buffer kept across rows holds the same values as a sorted copy of each window
  // (equal values are interchangeable; at most the signs of zeros move, which neither the
  // interpolation's value nor the comparisons can see).
  std::vector<double> sorted;
  sorted.reserve(w);
  size_t nans = 0;
  const double p_up = *q * static_cast<double>(w - 1);
  const double p_lo = (1.0 - *q) * static_cast<double>(w - 1);
  for (size_t i = 0; i < len; ++i) {
    const double v = x[i];
    if (std::isnan(v))
      ++nans;
    else
      sorted.insert(std::lower_bound(sorted.begin(), sorted.end(), v), v);
    if (i >= w) {
      const double old = x[i - w];
      if (std::isnan(old))
        --nans;
      else
        sorted.erase(std::lower_bound(sorted.begin(), sorted.end(), old));
    }
    if (i + 1 < w || nans > 0) continue;
    const double upper = interpolated(sorted, p_up), lower = interpolated(sorted, p_lo);
    out[i] = v > upper ? 1.0 : (v < lower ? -1.0 : 0.0);
  }
  apply_max_overlap(out, *m);
  return Value::array(std::move(out));
}

Result<Value> ev_filter(const OperatorContext&, Args args) {
  std::vector<double> sc;
  auto c = as_series(arg(args, 0), sc);
  auto n = read_window(arg(args, 1));
  if (!n) return fail(std::move(n.error()));
  const size_t w = static_cast<size_t>(*n);
  std::vector<double> out(c.size());
  bool triggered = false;
  size_t t = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    const double v = c[i];
    if (std::isnan(v) || v == 0.0) {
      out[i] = std::isnan(v) ? kNaN : 0.0;
    } else if (triggered && i - t <= w) {
      out[i] = 0.0;
    } else {
      out[i] = 1.0;
      triggered = true;
      t = i;
    }
  }
  return Value::array(std::move(out));
}

template <Handler Fn>
constexpr OperatorFactory factory = make_stateless<EventOperator<Fn>>;

const OperatorRegistration kRows[] = {
    {"EVCross", factory<ev_cross>, "ts", "event", "EVCross($x, $y): x 上穿 y 返回 1, 否则返回 0"},
    {"EVLast", factory<ev_last>, "ts", "event", "EVLast($cond, n1, n2): 从过去第 n1 期到第 n2 期 cond 一直为真 (n1>=n2)"},
    {"EVEvery", factory<ev_every>, "ts", "event", "EVEvery($cond, n): 最近 n 周期每一期 cond 都为真"},
    {"EVBetween", factory<ev_between>, "cs", "event", "EVBetween($x, lower, upper): x∈[lower,upper] 返回 1, 否则返回 0"},
    {"EVVolFilter", factory<ev_vol_filter>, "ts", "event", "EVVolFilter($signal, $vol, vol_threshold, max_overlap): vol < threshold 时屏蔽信号"},
    {"EVLongCross", factory<ev_long_cross>, "ts", "event", "EVLongCross($x, $y, n): x 在前 n 周期持续 < y, 本周期上穿 y 返回 1"},
    {"EVTurningPoint", factory<ev_turning_point>, "ts", "event", "EVTurningPoint($x, max_overlap): 由跌转涨 → 1, 由涨转跌 → -1"},
    {"EVValueWhen", factory<ev_value_when>, "ts", "event", "EVValueWhen($cond, $data): cond 触发时取 data, 否则沿用上一次值"},
    {"EVTrend", factory<ev_trend>, "ts", "event", "EVTrend($x, n, max_overlap): 连续 n 期上涨 → 1, 连续 n 期下跌 → -1"},
    {"EVChangeRate", factory<ev_change_rate>, "ts", "event", "EVChangeRate($x, n, threshold, max_overlap): n 期涨幅 > threshold → 1, 跌幅 > threshold → -1"},
    {"EVQuantileBreak", factory<ev_quantile_break>, "ts", "event", "EVQuantileBreak($x, window, q, max_overlap): x > q 分位 → 1, x < (1-q) 分位 → -1"},
    {"EVExist", factory<ev_exist>, "ts", "event", "EVExist($cond, n): 最近 n 周期内 cond 至少为真 1 次"},
    {"EVCrossMA", factory<ev_cross_signed<kCrossMaOverlap>>, "ts", "event", "EVCrossMA($x, $ma, max_overlap): x 上穿 ma → 1, 下穿 → -1, 受 max_overlap 限制"},
    {"EVFilter", factory<ev_filter>, "ts", "event", "EVFilter($cond, n): cond 触发后, 其后 n 个周期内重复信号置 0"},
    {"EVCrossPair", factory<ev_cross_signed<kCrossPairOverlap>>, "ts", "event", "EVCrossPair($fast, $slow, max_overlap): 金叉 → 1, 死叉 → -1, 受 max_overlap 限制"},
};

}  // namespace

void register_event() {
  for (const OperatorRegistration& row : kRows) push_registration(&row);
}

}  // namespace vorel::ext
