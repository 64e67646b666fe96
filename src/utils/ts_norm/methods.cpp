/*
 * Each normalisation method turns one instrument's factor series into a per-row signal, mostly -1,
 * 0 or +1, or a value in [-1, 1] rounded to two decimals. Library indicators run through
 * for_each_finite_run and on_runs on each stretch of finite values, leaving NaN elsewhere. The
 * local rolling helpers give NaN until a window of n values holds no NaN. compute_method
 * dispatches on the spec, and its errors are TooShort from triple_sma or Refused for library
 * errors other than insufficient data.
 */
#include "utils/ts_norm/methods.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "ta/ta.h"

namespace vorel::utils {
namespace {

using Vec = std::vector<double>;
using Span = std::span<const double>;
// This NaN marks rows with no indicator value. Later stages turn it into 0 through sign or
// explicit NaN checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both comparisons are false for NaN, so sign(NaN) is 0. This is how rows without a moving average
// become 0.
double sign(double d) { return d > 0.0 ? 1.0 : (d < 0.0 ? -1.0 : 0.0); }

// Two decimals, half to even; only finite values are rounded.
double round2(double v) { return std::isfinite(v) ? std::rint(v * 100.0) / 100.0 : v; }

// The library takes signed periods; anything above its range is refused there, not wrapped.
int64_t period(uint64_t n) {
  // Values above the signed range are capped, so 2^64 - 1 becomes INT64_MAX and the library
  // refuses it rather than seeing a negative period.
  return static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max()));
}

// The error is of kind Refused, with zero length fields and the message prefixed by the indicator
// name.
MethodError refused(const char* indicator, const ta::TaError& e) {
  return MethodError{MethodError::Kind::Refused, 0, 0, std::string(indicator) + ": " + e.message()};
}

// Indicators carry running state, so one NaN (or infinity) would spoil every later value.
// They therefore run on each maximal run of finite values separately, restarting after a gap:
// fn(begin, end) is called once per run, in order. The first error ends the walk.
template <class Fn>
std::optional<MethodError> for_each_finite_run(Span s, Fn&& fn) {
  // For example, s = [NaN, 1, 2, Inf, 3] calls fn(1, 3) and then fn(4, 5).
  const size_t len = s.size();
  size_t i = 0;
  while (i < len) {
    while (i < len && !std::isfinite(s[i])) ++i;
    if (i == len) break;
    size_t end = i + 1;
    while (end < len && std::isfinite(s[end])) ++end;
    if (auto err = fn(i, end)) return err;
    i = end;
  }
  return std::nullopt;
}

// Places one indicator output of a run at its positions; too little data leaves the run NaN.
std::optional<MethodError> place(const ta::TaResult<ta::Series>& r, const char* indicator, Vec& out,
                                 size_t begin) {
  // Insufficient data is not an error: the run stays NaN. Any other library error becomes Refused.
  // The output is copied into out starting at the run's first position.
  if (!r) return r.error().is_insufficient_data() ? std::nullopt : std::optional(refused(indicator, r.error()));
  std::copy(r->begin(), r->end(), out.begin() + static_cast<std::ptrdiff_t>(begin));
  return std::nullopt;
}

// A single-output indicator over every finite run of s, NaN elsewhere.
template <class Call>
std::expected<Vec, MethodError> on_runs(Span s, const char* indicator, Call&& call) {
  // Positions outside the runs, and runs too short for the indicator, keep NaN.
  Vec out(s.size(), kNaN);
  auto err = for_each_finite_run(s, [&](size_t b, size_t e) {
    return place(call(s.subspan(b, e - b)), indicator, out, b);
  });
  if (err) return std::unexpected(std::move(*err));
  return out;
}

// Counts NaN in the trailing window of n values while walking forward.
class NanWindow {
 public:
  NanWindow(Span s, uint64_t n) : s_(s), n_(n) {}
  // Call for t = 0, 1, ... in order; true when t >= n-1 and s[t-n+1..t] holds no NaN.
  bool full(size_t t) {
    // The newest value is added, then the value that just left the window is removed. For example,
    // with n = 3, t = 0 and t = 1 are never full, and t = 2 is full if s[0..2] holds no NaN. With
    // n = 0 the window is never full.
    nan_ += std::isnan(s_[t]);
    if (t >= n_) nan_ -= std::isnan(s_[t - n_]);
    return n_ > 0 && t + 1 >= n_ && nan_ == 0;
  }

 private:
  Span s_;
  uint64_t n_;
  size_t nan_ = 0;
};

// Compares s[t-n+1 .. t-1] with s[t]. Both callers call it only after NaN checks that imply t + 1
// >= n, so the start index never wraps.
bool window_all_equal(Span s, size_t t, uint64_t n) {
  for (size_t j = t + 1 - n; j < t; ++j)
    if (s[j] != s[t]) return false;
  return true;
}

template <class Stat>
Vec rolling(Span s, uint64_t n, Stat&& stat) {
  // stat receives a pointer to the window's first value. For example, with n = 3 and t = 4 it sees
  // s[2..4].
  Vec out(s.size(), kNaN);
  NanWindow w(s, n);
  for (size_t t = 0; t < s.size(); ++t)
    if (w.full(t)) out[t] = stat(s.data() + (t + 1 - n));
  return out;
}

// NaN in either input gives 0 through sign.
Vec sign_of_difference(Span x, Span ma) {
  Vec out(x.size());
  for (size_t t = 0; t < x.size(); ++t) out[t] = sign(x[t] - ma[t]);
  return out;
}

// sign(x - MA) for the moving-average family.
template <class Call>
MethodResult ma_sign(Span x, const char* indicator, Call&& call) {
  // Rows where the moving average is NaN (gaps, or the start of a run) give 0.
  auto ma = on_runs(x, indicator, std::forward<Call>(call));
  if (!ma) return std::unexpected(std::move(ma.error()));
  return sign_of_difference(x, *ma);
}

// Only the mama output of the indicator is used; its other output is ignored.
MethodResult mama_sign(Span x, double fast, double slow) {
  Vec ma(x.size(), kNaN);
  auto err = for_each_finite_run(x, [&](size_t b, size_t e) -> std::optional<MethodError> {
    auto r = ta::mama(x.subspan(b, e - b), fast, slow);
    if (!r) return r.error().is_insufficient_data() ? std::nullopt : std::optional(refused("MAMA", r.error()));
    std::copy(r->mama.begin(), r->mama.end(), ma.begin() + static_cast<std::ptrdiff_t>(b));
    return std::nullopt;
  });
  if (err) return std::unexpected(std::move(*err));
  return sign_of_difference(x, ma);
}

// The sign of the regression slope, with 0 where the slope is NaN.
MethodResult linear_slope(Span x, uint64_t n) {
  auto slope = on_runs(x, "LINEARREG_SLOPE", [&](Span s) { return ta::linearreg_slope(s, period(n)); });
  if (!slope) return std::unexpected(std::move(slope.error()));
  Vec out(x.size());
  for (size_t t = 0; t < x.size(); ++t) out[t] = sign((*slope)[t]);
  return out;
}

// sign(SMA(n) - SMA(m)) is 0 until both averages exist. Validation keeps n < m.
MethodResult double_sma(Span x, uint64_t n, uint64_t m) {
  auto a = on_runs(x, "SMA", [&](Span s) { return ta::sma(s, period(n)); });
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = on_runs(x, "SMA", [&](Span s) { return ta::sma(s, period(m)); });
  if (!b) return std::unexpected(std::move(b.error()));
  return sign_of_difference(*a, *b);
}

MethodResult triple_sma(Span x, uint64_t m1, uint64_t m2, uint64_t m3) {
  // The series needs more than m3 rows. For example, m3 = 20 needs at least 21 rows, and otherwise
  // the error reports the length and m3.
  if (x.size() <= m3) return std::unexpected(MethodError{MethodError::Kind::TooShort, x.size(), m3, {}});
  auto base = on_runs(x, "SMA", [&](Span s) { return ta::sma(s, period(m1)); });
  if (!base) return std::unexpected(std::move(base.error()));
  // All three means smooth the same base SMA, and base is also compared against the longest one.
  const Vec a = rolling_mean(*base, m1), b = rolling_mean(*base, m2), c = rolling_mean(*base, m3);
  Vec out(x.size());
  for (size_t t = 0; t < x.size(); ++t) {
    const double v = (*base)[t];
    // Every comparison with NaN is false, so a NaN anywhere gives 0.
    if (a[t] > b[t] && v > c[t]) out[t] = 1.0;
    else if (a[t] < b[t] && v < c[t]) out[t] = -1.0;
    else out[t] = 0.0;
  }
  return out;
}

MethodResult single_sma_norm(Span x, uint64_t n) {
  // Applies the same n twice, so the first value appears at row 2n - 2.
  return sign_of_difference(x, rolling_mean(rolling_mean(x, n), n));
}

// sign(x - EMA or WMA of the rolling mean).
template <class Call>
MethodResult single_smoothed_norm(Span x, uint64_t n, const char* indicator, Call&& call) {
  // The leading NaN of s form a gap, so the indicator starts at the first full window of the
  // rolling mean.
  const Vec s = rolling_mean(x, n);
  auto ma = on_runs(s, indicator, std::forward<Call>(call));
  if (!ma) return std::unexpected(std::move(ma.error()));
  return sign_of_difference(x, *ma);
}

MethodResult linear_r2_norm(Span x, uint64_t n) {
  const size_t len = x.size();
  auto slope = on_runs(x, "LINEARREG_SLOPE", [&](Span s) { return ta::linearreg_slope(s, period(n)); });
  if (!slope) return std::unexpected(std::move(slope.error()));
  // The time axis keeps the row positions, whichever run the window lies in.
  Vec time(len);
  for (size_t t = 0; t < len; ++t) time[t] = static_cast<double>(t);
  Vec c(len, kNaN);
  auto err = for_each_finite_run(x, [&](size_t b, size_t e) {
    return place(ta::correl(x.subspan(b, e - b), Span(time).subspan(b, e - b), period(n)), "CORREL", c, b);
  });
  if (err) return std::unexpected(std::move(*err));
  Vec out(len);
  for (size_t t = 0; t < len; ++t) {
    // The signed R²: the squared correlation carries the slope's sign. For example, c = -0.9 with
    // a negative slope gives -0.81, and NaN gives 0.
    const double sl = (*slope)[t], r2 = c[t] * c[t];
    if (std::isnan(r2)) out[t] = 0.0;
    else out[t] = sl > 0.0 ? r2 : (sl < 0.0 ? -r2 : 0.0);
  }
  return out;
}

MethodResult mid_norm(Span x, uint64_t n) {
  // This is the sign of ma minus the midpoint of its rolling range. For example, ma = 4 with hi =
  // 6 and lo = 2 gives 4 - 4 = 0.
  const Vec ma = rolling_mean(x, n), hi = rolling_max(ma, n), lo = rolling_min(ma, n);
  Vec out(x.size());
  for (size_t t = 0; t < x.size(); ++t) out[t] = sign(ma[t] + (hi[t] + lo[t]) * (-0.5));
  return out;
}

MethodResult boll_norm(Span x, uint64_t n, double k) {
  const Vec ma = rolling_mean(x, n), mid = rolling_mean(ma, n), sd = rolling_std(ma, n);
  Vec out(x.size(), 0.0);
  for (size_t t = 0; t < x.size(); ++t) {
    if (std::isnan(ma[t]) || std::isnan(mid[t]) || std::isnan(sd[t])) continue;
    // A flat window is no breakout, whatever rounding leaves in its mean.
    if (window_all_equal(ma, t, n)) continue;
    // The output is +1 above mid + k·sd and -1 below mid - k·sd; inside the band it stays 0.
    if (ma[t] > mid[t] + k * sd[t]) out[t] = 1.0;
    else if (ma[t] < mid[t] - k * sd[t]) out[t] = -1.0;
  }
  return out;
}

MethodResult boll_reverse_norm(Span x, uint64_t n, double k) {
  const size_t len = x.size();
  const Vec ma = rolling_mean(x, n);
  Vec upper(len, kNaN), middle(len, kNaN), lower(len, kNaN);
  auto err = for_each_finite_run(ma, [&](size_t b, size_t e) -> std::optional<MethodError> {
    // The bands are computed on the rolling mean, not on x, with the same k above and below.
    auto r = ta::bbands(Span(ma).subspan(b, e - b), period(n), k, k, 0);
    if (!r) return r.error().is_insufficient_data() ? std::nullopt : std::optional(refused("BBANDS", r.error()));
    const auto at = static_cast<std::ptrdiff_t>(b);
    std::copy(r->upper.begin(), r->upper.end(), upper.begin() + at);
    std::copy(r->middle.begin(), r->middle.end(), middle.begin() + at);
    std::copy(r->lower.begin(), r->lower.end(), lower.begin() + at);
    return std::nullopt;
  });
  if (err) return std::unexpected(std::move(*err));
  return boll_reverse_positions(ma, upper, middle, lower);
}

// Where MA lies between lo and hi, on [-1, 1]; hi > lo. MA at either edge is that edge, an
// infinite edge leaves a finite MA at the other one, and a range too wide for a double is
// measured in halves. Two infinite edges leave a finite MA nowhere in particular: 0.
double min_max_position(double ma, double lo, double hi) {
  // For example, ma = 3, lo = 2 and hi = 6 give (3 - 2) / 4 = 0.25, which maps to -0.5. The range
  // 0..1 maps to -1..1.
  if (ma == hi) return 1.0;
  if (ma == lo) return -1.0;
  double v = (ma - lo) / (hi - lo);
  if (!std::isfinite(hi - lo) && std::isfinite(hi) && std::isfinite(lo))
    v = (ma * 0.5 - lo * 0.5) / (hi * 0.5 - lo * 0.5);
  else if (std::isinf(lo) && std::isfinite(hi))
    v = 1.0;
  v = v * 2.0 - 1.0;
  return std::isnan(v) ? 0.0 : std::clamp(v, -1.0, 1.0);
}

MethodResult mms_norm(Span x, uint64_t timeperiod, uint64_t window) {
  // The value starts at 0 and stays 0 for NaN inputs or a flat window.
  const Vec ma = rolling_mean(x, timeperiod), lo = rolling_min(ma, window), hi = rolling_max(ma, window);
  Vec out(x.size(), 0.0);
  for (size_t t = 0; t < x.size(); ++t) {
    // hi == lo is hi - lo == 0 for finite values, and also a window of one infinity.
    if (std::isnan(ma[t]) || std::isnan(lo[t]) || std::isnan(hi[t]) || hi[t] == lo[t]) continue;
    out[t] = min_max_position(ma[t], lo[t], hi[t]);
  }
  return out;
}

MethodResult rsi_reverse_norm(Span x, uint64_t n, double upper, double lower, double exit) {
  const Vec ma = rolling_mean(x, n);
  // RSI is computed on the rolling mean with the same n.
  auto r = on_runs(ma, "RSI", [&](Span s) { return ta::rsi(s, period(n)); });
  if (!r) return std::unexpected(std::move(r.error()));
  return rsi_reverse_positions(*r, upper, lower, exit);
}

MethodResult tanh_norm(Span x, uint64_t n) {
  const Vec ma = rolling_mean(x, n), mm = rolling_mean(ma, n), sd = rolling_std(ma, n);
  Vec out(x.size(), 0.0);
  for (size_t t = 0; t < x.size(); ++t) {
    if (std::isnan(ma[t]) || std::isnan(mm[t]) || std::isnan(sd[t])) continue;
    if (window_all_equal(ma, t, n)) continue;
    // This is the tanh of a z-score against the rolling mean of ma, rounded to two decimals. NaN,
    // for example from sd = 0, gives 0.
    const double v = std::tanh((ma[t] - mm[t]) / sd[t]);
    out[t] = std::isnan(v) ? 0.0 : round2(v);
  }
  return out;
}

MethodResult rank_norm(Span x, uint64_t n) {
  Vec out(x.size(), 0.0);
  // One value ranks against itself alone: (r - 1) / (n - 1) would be 0 / 0.
  if (n < 2) return out;
  const Vec ma = rolling_mean(x, n);
  const double denom = static_cast<double>(n - 1);
  NanWindow w(ma, n);
  for (size_t t = 0; t < x.size(); ++t) {
    if (!w.full(t)) continue;
    uint64_t below = 0;
    // Only strictly smaller values count, so ties add nothing. With n = 5, a distinct maximum
    // gives below = 4, so (4/4 - 0.5)·2 = 1; a distinct minimum gives -1.
    for (size_t j = t + 1 - n; j <= t; ++j) below += ma[j] < ma[t];
    out[t] = round2((static_cast<double>(below) / denom - 0.5) * 2.0);
  }
  return out;
}

}  // namespace

// Each window is summed afresh, which costs n additions per row but carries no drift from row to
// row.
Vec rolling_mean(Span s, uint64_t n) {
  return rolling(s, n, [n](const double* w) {
    double sum = 0.0;
    for (uint64_t j = 0; j < n; ++j) sum += w[j];
    return sum / static_cast<double>(n);
  });
}

Vec rolling_max(Span s, uint64_t n) {
  return rolling(s, n, [n](const double* w) { return *std::max_element(w, w + n); });
}

Vec rolling_min(Span s, uint64_t n) {
  return rolling(s, n, [n](const double* w) { return *std::min_element(w, w + n); });
}

Vec rolling_std(Span s, uint64_t n) {
  // The sample deviation divides by n - 1, so windows of fewer than two values give NaN
  // everywhere.
  if (n < 2) return Vec(s.size(), kNaN);
  return rolling(s, n, [n](const double* w) {
    double sum = 0.0;
    for (uint64_t j = 0; j < n; ++j) sum += w[j];
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (uint64_t j = 0; j < n; ++j) ss += (w[j] - mean) * (w[j] - mean);
    return std::sqrt(ss / static_cast<double>(n - 1));
  });
}

// A flat position goes short above upper and long below lower. A long exits once the average is
// above middle, and a short exits once it is below middle. Rows with any NaN output 0 but keep the
// position for later rows.
Vec boll_reverse_positions(Span ma, Span upper, Span middle, Span lower) {
  Vec out(ma.size(), 0.0);
  double pos = 0.0;
  for (size_t t = 0; t < ma.size(); ++t) {
    const double v = ma[t];
    if (std::isnan(v) || std::isnan(upper[t]) || std::isnan(middle[t]) || std::isnan(lower[t])) continue;
    if (pos == 0.0) pos = v > upper[t] ? -1.0 : (v < lower[t] ? 1.0 : 0.0);
    else if (pos > 0.0) pos = v > middle[t] ? 0.0 : 1.0;
    else pos = v < middle[t] ? 0.0 : -1.0;
    out[t] = pos;
  }
  return out;
}

// A flat position goes long below lower and short above upper. A long exits above exit and a short
// below it. NaN rows output 0 and keep the state.
Vec rsi_reverse_positions(Span r, double upper, double lower, double exit) {
  Vec out(r.size(), 0.0);
  double pos = 0.0;
  for (size_t t = 0; t < r.size(); ++t) {
    const double v = r[t];
    if (std::isnan(v)) continue;
    if (pos == 0.0) pos = v < lower ? 1.0 : (v > upper ? -1.0 : 0.0);
    else if (pos > 0.0) pos = v > exit ? 0.0 : 1.0;
    else pos = v < exit ? 0.0 : -1.0;
    out[t] = pos;
  }
  return out;
}

// Each method reads the parameter slots its catalogue row declares: p.integer for integer slots
// and p.real for real ones.
MethodResult compute_method(const MethodSpec& setup, Span x) {
  using M = TsNormMethod;
  const auto& p = setup;
  switch (setup.method) {
    case M::Sma: return ma_sign(x, "SMA", [&](Span s) { return ta::sma(s, period(p.integer(0))); });
    case M::Ema: return ma_sign(x, "EMA", [&](Span s) { return ta::ema(s, period(p.integer(0))); });
    case M::Wma: return ma_sign(x, "WMA", [&](Span s) { return ta::wma(s, period(p.integer(0))); });
    case M::Dema: return ma_sign(x, "DEMA", [&](Span s) { return ta::dema(s, period(p.integer(0))); });
    case M::Tema: return ma_sign(x, "TEMA", [&](Span s) { return ta::tema(s, period(p.integer(0))); });
    case M::Trima: return ma_sign(x, "TRIMA", [&](Span s) { return ta::trima(s, period(p.integer(0))); });
    case M::Kama: return ma_sign(x, "KAMA", [&](Span s) { return ta::kama(s, period(p.integer(0))); });
    case M::Mama: return mama_sign(x, p.real(0), p.real(1));
    case M::T3: return ma_sign(x, "T3", [&](Span s) { return ta::t3(s, period(p.integer(0)), p.real(1)); });
    case M::LinearSlope: return linear_slope(x, p.integer(0));
    case M::DoubleSma: return double_sma(x, p.integer(0), p.integer(1));
    case M::TripleSma: return triple_sma(x, p.integer(0), p.integer(1), p.integer(2));
    case M::SingleSmaNorm: return single_sma_norm(x, p.integer(0));
    case M::SingleEmaNorm:
      return single_smoothed_norm(x, p.integer(0), "EMA", [&](Span s) { return ta::ema(s, period(p.integer(0))); });
    case M::SingleWmaNorm:
      return single_smoothed_norm(x, p.integer(0), "WMA", [&](Span s) { return ta::wma(s, period(p.integer(0))); });
    case M::LinearR2Norm: return linear_r2_norm(x, p.integer(0));
    case M::MidNorm: return mid_norm(x, p.integer(0));
    case M::BollNorm: return boll_norm(x, p.integer(0), p.real(1));
    case M::BollReverseNorm: return boll_reverse_norm(x, p.integer(0), p.real(1));
    case M::MmsNorm: return mms_norm(x, p.integer(0), p.integer(1));
    case M::RsiReverseNorm: return rsi_reverse_norm(x, p.integer(0), p.real(1), p.real(2), p.real(3));
    case M::TanhNorm: return tanh_norm(x, p.integer(0));
    case M::RankNorm: return rank_norm(x, p.integer(0));
  }
  // Reached only for a method value outside the listed enumerators.
  return std::unexpected(MethodError{MethodError::Kind::Refused, 0, 0, "unknown method"});
}

}  // namespace vorel::utils
