// Operator family: foundation. Element-wise maths, returns, window statistics of one or two
// series and two smoothers.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/operator/custom_operator.h"
#include "core/rolling_ops.h"
#include "core/unicode.h"
#include "ext/common.h"
#include "ext/families.h"
#include "ext/foundation/series_operator.h"
#include "ext/foundation/window_state.h"

namespace vorel::ext {
namespace {

using Series = std::vector<double>;
using SeriesResult = Result<Series>;

// ---------------------------------------------------------------------------------------------
// Element-wise

template <class F>
Series map_series(std::span<const double> x, F f) {
  Series out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = f(x[i]);
  return out;
}

template <double (*F)(double)>
struct Unary {
  static SeriesResult run(std::span<const Value> args) {
    Series scratch;
    return map_series(as_series(arg(args, 0), scratch), [](double v) { return F(v); });
  }
};

double cos_of(double v) { return std::cos(v); }
double sin_of(double v) { return std::sin(v); }
double tan_of(double v) { return std::tan(v); }
double tanh_of(double v) { return std::tanh(v); }
double exp_of(double v) { return std::exp(v); }
// Zero of either sign has no inverse here: NaN rather than an infinity.
double inv_of(double v) { return (v < 0.0 || v > 0.0) ? 1.0 / v : kNaN; }

struct CSFillNa {
  static SeriesResult run(std::span<const Value> args) {
    Series scratch;
    auto x = as_series(arg(args, 0), scratch);
    auto fill = param_at(arg(args, 1));
    if (!fill) return fail(std::move(fill.error()));
    const double f = *fill;
    return map_series(x, [f](double v) { return std::isnan(v) ? f : v; });
  }
};

struct CSClip {
  static SeriesResult run(std::span<const Value> args) {
    Series scratch;
    auto x = as_series(arg(args, 0), scratch);
    auto lower = param_at(arg(args, 1));
    if (!lower) return fail(std::move(lower.error()));
    auto upper = param_at(arg(args, 2));
    if (!upper) return fail(std::move(upper.error()));
    const double lo = *lower, hi = *upper;
    Series out = nan_output(x.size());
    const bool bounds_ok = lo <= hi;  // false when either bound is NaN
    for (size_t i = 0; i < x.size(); ++i) {
      double v = x[i];
      if (std::isnan(v)) continue;
      // Bad bounds are only noticed on a value to clip: an all-NaN input passes.
      if (!bounds_ok)
        panic(fmt::format("min > max, or either was NaN. min = {}, max = {}", format_number(lo),
                          format_number(hi)));
      if (v < lo) v = lo;
      if (v > hi) v = hi;
      out[i] = v;
    }
    return out;
  }
};

// Reads its field straight from the instrument's panel; the name comes from the string literal.
class CSExtFeature final : public CustomOperator {
 public:
  explicit CSExtFeature(std::string field) : field_(std::move(field)) {}

  Result<Value> compute(const OperatorContext& ctx, std::span<const Value>) const override {
    std::string_view name = unicode::trim_white_space(field_);
    if (name.starts_with("$$")) name.remove_prefix(2);
    else if (name.starts_with("$")) name.remove_prefix(1);
    name = unicode::trim_white_space(name);
    const FloatBuffer* column = ctx.data.field(name);
    if (!column) return fail(FactorError::field_not_found(std::string(name)));
    // Columns are immutable, so sharing the buffer is as good as a copy.
    return Value::array(*column);
  }

  void required_fields(std::set<std::string>& fields) const override { fields.insert(field_); }

  static Result<std::unique_ptr<CustomOperator>> create(std::string_view name,
                                                        std::span<const OperatorArg> args) {
    if (args.empty())
      return fail(FactorError::argument(std::string(name), "missing argument at position 0"));
    if (args[0].kind != 1 || !args[0].string)
      return fail(FactorError::argument(std::string(name), "argument at position 0 is not a string"));
    return std::unique_ptr<CustomOperator>(std::make_unique<CSExtFeature>(*args[0].string));
  }

 private:
  std::string field_;
};

// ---------------------------------------------------------------------------------------------
// Returns

struct TSLogRet {
  static SeriesResult run(std::span<const Value> args) {
    Series scratch;
    auto x = as_series(arg(args, 0), scratch);
    Series out = nan_output(x.size());
    for (size_t i = 1; i < x.size(); ++i)
      if (x[i] > 0.0 && x[i - 1] > 0.0) out[i] = std::log(x[i] / x[i - 1]);
    return out;
  }
};

struct TSPctSigmoid {
  static SeriesResult run(std::span<const Value> args) {
    Series scratch;
    auto x = as_series(arg(args, 0), scratch);
    Series out = nan_output(x.size());
    for (size_t i = 1; i < x.size(); ++i) {
      const double prev = x[i - 1], cur = x[i];
      if (prev == 0.0 || std::isnan(prev) || std::isnan(cur)) continue;
      const double r = (cur - prev) / prev;
      out[i] = 1.0 / (1.0 + std::exp(-r));
    }
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Window statistics

// Series x, window n: the common shape of the single-series window operators.
template <Series (*F)(std::span<const double>, int32_t)>
struct SeriesWindow {
  static SeriesResult run(std::span<const Value> args) {
    Series scratch;
    auto x = as_series(arg(args, 0), scratch);
    auto n = read_window(arg(args, 1));
    if (!n) return fail(std::move(n.error()));
    return F(x, *n);
  }
};

// Series x, series y, window n.
template <Series (*F)(std::span<const double>, std::span<const double>, int32_t)>
struct PairWindow {
  static SeriesResult run(std::span<const Value> args) {
    Series sx, sy;
    auto x = as_series(arg(args, 0), sx);
    auto y = as_series(arg(args, 1), sy);
    auto n = read_window(arg(args, 2));
    if (!n) return fail(std::move(n.error()));
    return F(x, y, *n);
  }
};

// Mean over sample standard deviation of each full window, rescanned per row.
Series ts_iv(std::span<const double> x, int32_t window) {
  const size_t len = x.size(), n = static_cast<size_t>(window);
  Series out = nan_output(len);
  if (n <= 1) return out;
  const double dn = static_cast<double>(n), dn1 = static_cast<double>(n - 1);
  WindowNanCount nan{x, n};
  for (size_t i = 0; i < len; ++i) {
    nan.step(i);
    if (!nan.full(i)) continue;
    const double* w = x.data() + (i + 1 - n);
    double sum = 0.0;
    for (size_t k = 0; k < n; ++k) sum += w[k];
    const double m = sum / dn;
    double ss = 0.0;
    for (size_t k = 0; k < n; ++k) ss += (w[k] - m) * (w[k] - m);
    const double s2 = ss / dn1;
    if (s2 != 0.0) out[i] = m / std::sqrt(s2);
  }
  return out;
}

Series ts_bias(std::span<const double> x, int32_t window) {
  const size_t len = x.size(), n = static_cast<size_t>(window);
  Series out = nan_output(len);
  if (n == 0) return out;
  const double dn = static_cast<double>(n);
  RunningWindowSum run{x, n};
  for (size_t i = 0; i < len; ++i) {
    run.step(i);
    if (!run.full(i)) continue;
    const double m = run.sum / dn;
    if (m != 0.0) out[i] = (x[i] - m) / m;
  }
  return out;
}

Series ts_zscore(std::span<const double> x, int32_t n) {
  const Series mean = window_mean(x, n);
  const Series var = window_var_ddof(x, n, 1);
  Series out = nan_output(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double m = mean[i];
    if (std::isnan(x[i]) || std::isnan(m)) continue;
    const double sd = std::sqrt(var[i] < 0.0 ? 0.0 : var[i]);
    if (sd == 0.0 || std::isnan(sd)) continue;
    out[i] = (x[i] - m) / sd;
  }
  return out;
}

// Net change over n rows divided by the path length of the same rows, rescanned per row.
Series ts_snr(std::span<const double> x, int32_t window) {
  const size_t len = x.size(), n = static_cast<size_t>(window);
  Series out = nan_output(len);
  if (n == 0 || len == 0) return out;
  Series d(len);
  d[0] = kNaN;
  for (size_t k = 1; k < len; ++k) d[k] = std::fabs(x[k] - x[k - 1]);
  WindowNanCount nan{d, n};
  for (size_t i = 0; i < len; ++i) {
    nan.step(i);
    if (i < n) continue;
    const double c = x[i] - x[i - n];
    if (std::isnan(c) || nan.nans != 0) continue;
    double path = 0.0;
    for (size_t k = i + 1 - n; k <= i; ++k) path += d[k];
    if (path != 0.0) out[i] = c / path;
  }
  return out;
}

// Squared correlation of x and y over each full window, with fused-multiply-add sums of
// centred products.
[[gnu::always_inline]] inline Series xy_rsquare_rows(std::span<const double> x,
                                                     std::span<const double> y, size_t n) {
  const size_t len = x.size(), both = std::min(x.size(), y.size());
  Series out = nan_output(len);
  if (n == 0) return out;
  const double dn = static_cast<double>(n);
  WindowNanCount nx{x, n}, ny{y, n};
  for (size_t i = 0; i < both; ++i) {
    nx.step(i);
    ny.step(i);
    if (!nx.full(i) || !ny.full(i)) continue;
    const double* wx = x.data() + (i + 1 - n);
    const double* wy = y.data() + (i + 1 - n);
    double sx = 0.0, sy = 0.0;
    for (size_t k = 0; k < n; ++k) {
      sx += wx[k];
      sy += wy[k];
    }
    const double mx = sx / dn, my = sy / dn;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (size_t k = 0; k < n; ++k) {
      const double dx = wx[k] - mx, dy = wy[k] - my;
      sxx = std::fma(dx, dx, sxx);
      syy = std::fma(dy, dy, syy);
      sxy = std::fma(dx, dy, sxy);
    }
    if (sxx <= 0.0 || syy <= 0.0) continue;
    const double r = sxy / std::sqrt(syy * sxx);
    if (std::isfinite(r)) out[i] = r * r;
  }
  return out;
}

// A fused multiply-add is exactly rounded whether the instruction or the library computes it,
// so where the processor has the instruction it replaces the library call, with equal results.
[[gnu::target("fma")]] Series xy_rsquare_with_fma_instructions(std::span<const double> x,
                                                              std::span<const double> y, size_t n) {
  return xy_rsquare_rows(x, y, n);
}

Series xy_rsquare_portable(std::span<const double> x, std::span<const double> y, size_t n) {
  return xy_rsquare_rows(x, y, n);
}

Series ts_xy_rsquare(std::span<const double> x, std::span<const double> y, int32_t window) {
  static const bool has_fma = __builtin_cpu_supports("fma");
  const size_t n = static_cast<size_t>(window);
  return has_fma ? xy_rsquare_with_fma_instructions(x, y, n) : xy_rsquare_portable(x, y, n);
}

// Lag-1 correlation over the n-1 pairs of each full window, rescanned per row.
Series ts_auto_corr(std::span<const double> x, int32_t window) {
  const size_t len = x.size(), n = static_cast<size_t>(window);
  Series out = nan_output(len);
  if (n < 3) return out;
  const size_t pairs = n - 1;
  const double dp = static_cast<double>(pairs);
  WindowNanCount nan{x, n};
  for (size_t i = 0; i < len; ++i) {
    nan.step(i);
    if (!nan.full(i)) continue;
    const double* u = x.data() + (i + 2 - n);  // x[k], k = i-n+2 .. i
    const double* v = u - 1;                    // x[k-1]
    double su = 0.0, sv = 0.0;
    for (size_t k = 0; k < pairs; ++k) {
      su += u[k];
      sv += v[k];
    }
    const double mu = su / dp, mv = sv / dp;
    double suv = 0.0, suu = 0.0, svv = 0.0;
    for (size_t k = 0; k < pairs; ++k) {
      const double du = u[k] - mu, dv = v[k] - mv;
      suv += du * dv;
      svv += dv * dv;
      suu += du * du;
    }
    if (suu <= 0.0 || svv <= 0.0) continue;
    out[i] = suv / std::sqrt(svv * suu);
  }
  return out;
}

// Window length up to which ranks are counted by a scan of the window rather than kept in a
// sorted buffer (measured: the scan wins clearly at 20, the buffer at 250).
constexpr size_t kRankRescanMax = 64;

// Average 1-based rank of x[i] among x[i-n+1..i]: the values below it, plus half of (the values
// equal to it, itself included, + 1).
double rank_in_window(std::span<const double> x, size_t i, size_t n) {
  const double v = x[i];
  const double* w = x.data() + (i + 1 - n);
  size_t below = 0, equal = 0;
  for (size_t k = 0; k < n; ++k) {
    below += w[k] < v;
    equal += w[k] == v;
  }
  return static_cast<double>(below) + static_cast<double>(equal + 1) / 2.0;
}

// Average ranks of x[i] and y[i] within their own full windows. Ranks depend only on counts,
// so sorted window buffers give exactly what a rescan would, in O(log n) plus a block move.
template <class Combine>
Series ts_rank_pair(std::span<const double> x, std::span<const double> y, int32_t window,
                    Combine combine) {
  const size_t len = x.size(), both = std::min(x.size(), y.size());
  const size_t n = static_cast<size_t>(window);
  Series out = nan_output(len);
  if (n == 0) {
    // An empty window ranks both values at 1/2.
    for (size_t i = 0; i < both; ++i)
      if (!std::isnan(x[i]) && !std::isnan(y[i])) out[i] = combine(0.5, 0.5);
    return out;
  }
  if (n <= kRankRescanMax) {
    // Short windows: counting over the window beats keeping it sorted.
    WindowNanCount nx{x, n}, ny{y, n};
    for (size_t i = 0; i < both; ++i) {
      nx.step(i);
      ny.step(i);
      if (nx.full(i) && ny.full(i)) out[i] = combine(rank_in_window(x, i, n), rank_in_window(y, i, n));
    }
    return out;
  }
  SortedWindow sx(x.first(both), n), sy(y.first(both), n);
  for (size_t i = 0; i < both; ++i) {
    const double rx = sx.step_rank(i), ry = sy.step_rank(i);
    if (sx.full(i) && sy.full(i)) out[i] = combine(rx, ry);
  }
  return out;
}

Series ts_rank_div(std::span<const double> x, std::span<const double> y, int32_t n) {
  return ts_rank_pair(x, y, n, [](double rx, double ry) { return rx / ry; });
}

Series ts_rank_sub(std::span<const double> x, std::span<const double> y, int32_t n) {
  return ts_rank_pair(x, y, n, [](double rx, double ry) { return rx - ry; });
}

struct TSQuantileDiff {
  static SeriesResult run(std::span<const Value> args) {
    Series scratch;
    auto x = as_series(arg(args, 0), scratch);
    auto n = read_window(arg(args, 1));
    if (!n) return fail(std::move(n.error()));
    auto q = param_at(arg(args, 2));
    if (!q) return fail(std::move(q.error()));
    if (!(*q >= 0.0 && *q <= 1.0))
      return fail(FactorError::argument(
          "TSQuantileDiff", fmt::format("q must be in [0, 1], got {}", format_number(*q))));
    return compute(x, static_cast<size_t>(*n), *q);
  }

  // Step change of the q-quantile of each full window.
  static Series compute(std::span<const double> x, size_t n, double q) {
    Series out = nan_output(x.size());
    if (n == 0) return out;
    SortedWindow win(x, n);
    double prev = kNaN;
    for (size_t i = 0; i < x.size(); ++i) {
      win.step(i);
      double cur = kNaN;
      if (win.full(i)) {
        const auto& s = win.sorted;
        const size_t k = s.size();
        if (k == 1) {
          cur = s[0];
        } else if (k >= 2) {
          const double w = q * static_cast<double>(k - 1);
          const double lo = std::floor(w), hi = std::ceil(w);
          const double a = s[static_cast<size_t>(lo)], b = s[static_cast<size_t>(hi)];
          cur = a + (w - lo) * (b - a);
        }
      }
      if (i > 0) out[i] = cur - prev;
      prev = cur;
    }
    return out;
  }
};

Series ts_rolling_gap(std::span<const double> x, int32_t n) {
  Series out = window_max(x, n);
  const Series lo = window_min(x, n);
  for (size_t i = 0; i < out.size(); ++i) out[i] -= lo[i];
  const size_t warm = n > 1 ? std::min<size_t>(static_cast<size_t>(n) - 1, out.size()) : 0;
  std::fill_n(out.begin(), warm, kNaN);
  return out;
}

Series ts_vwap(std::span<const double> price, std::span<const double> vol, int32_t n) {
  const size_t len = std::min(price.size(), vol.size());
  Series pv(len);
  for (size_t i = 0; i < len; ++i) pv[i] = price[i] * vol[i];
  const Series s1 = window_sum(pv, n);
  const Series s2 = window_sum(vol.first(len), n);
  Series out = nan_output(len);
  const size_t warm = n > 1 ? static_cast<size_t>(n) - 1 : 0;
  for (size_t i = warm; i < len; ++i)
    if (s2[i] != 0.0 && !std::isnan(s1[i]) && !std::isnan(s2[i])) out[i] = s1[i] / s2[i];
  return out;
}

// Sum over n rows of the returns signed by whether the previous row closed above its moving
// average.
Series ts_mar(std::span<const double> x, int32_t window) {
  const size_t len = x.size(), n = static_cast<size_t>(window);
  Series out = nan_output(len);
  if (n == 0 || len == 0) return out;
  const double dn = static_cast<double>(n);
  // dir[i-1] feeds adj[i]: keep only the previous row's direction.
  Series adj = nan_output(len);
  WindowNanCount nan{x, n};
  double prev_dir = 0.0;
  for (size_t i = 0; i < len; ++i) {
    nan.step(i);
    double ma = kNaN;
    if (nan.full(i)) {
      double sum = 0.0;
      for (size_t k = i + 1 - n; k <= i; ++k) sum += x[k];
      ma = sum / dn;
    }
    if (i > 0) {
      const double ret = (x[i] - x[i - 1]) / x[i - 1];
      adj[i] = ret * prev_dir;
    }
    prev_dir = x[i] > ma ? 1.0 : -1.0;
  }
  RunningWindowSum run{adj, n};
  for (size_t i = 0; i < len; ++i) {
    run.step(i);
    if (run.full(i)) out[i] = run.sum;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Smoothers

struct TSGaussianSmooth {
  static SeriesResult run(std::span<const Value> args) {
    Series scratch;
    auto x = as_series(arg(args, 0), scratch);
    auto n = read_window(arg(args, 1));
    if (!n) return fail(std::move(n.error()));
    if (*n < 1)
      return fail(FactorError::argument("TSGaussianSmooth",
                                        fmt::format("n must be >= 1, got {}", *n)));
    return compute(x, *n);
  }

  // Causal Gaussian weights exp(-l²/(2σ²)), σ = n/6, by distance l from the current row; the
  // window is rescanned per row, skipping non-finite values.
  static Series compute(std::span<const double> x, int32_t n) {
    const size_t len = x.size();
    Series out = nan_output(len);
    const size_t span = std::min<size_t>(static_cast<size_t>(n), len);
    const double sigma = static_cast<double>(n) / 6.0;
    const double denom = 2.0 * sigma * sigma;
    Series weight(span);
    for (size_t l = 0; l < span; ++l) {
      const double d = static_cast<double>(l);
      weight[l] = std::exp(-(d * d) / denom);
    }
    for (size_t t = 0; t < len; ++t) {
      const size_t m = std::min(t + 1, span);
      double sw = 0.0, swx = 0.0;
      for (size_t l = 0; l < m; ++l) {
        const double v = x[t - l];
        if (!std::isfinite(v)) continue;
        sw += weight[l];
        swx += weight[l] * v;
      }
      if (sw > 0.0) out[t] = swx / sw;
    }
    return out;
  }
};

struct TSUltimateSmooth {
  static SeriesResult run(std::span<const Value> args) {
    Series scratch;
    auto x = as_series(arg(args, 0), scratch);
    auto period = param_at(arg(args, 1));
    if (!period) return fail(std::move(period.error()));
    const double p = *period;
    const double a1 = std::exp(-4.442212012175967 / p);  // 1.414·π
    // 1.414·180, taken as radians.
    const double c2 = 2.0 * a1 * std::cos(254.51999999999998 / p);
    const double c3 = -(a1 * a1);
    const double c1 = (1.0 + c2 - c3) / 4.0;
    const size_t len = x.size();
    Series out(len);
    for (size_t i = 0; i < std::min<size_t>(4, len); ++i) out[i] = x[i];
    for (size_t i = 4; i < len; ++i)
      out[i] = (1.0 - c1) * x[i] + (2.0 * c1 - c2) * x[i - 1] - (c1 + c3) * x[i - 2] +
               c2 * out[i - 1] + c3 * out[i - 2];
    return out;
  }
};

// Registered in this order; the catalogue lists the family's rows in reverse.
const OperatorRegistration kRows[] = {
    {"TSIv", make_stateless<SeriesOperator<SeriesWindow<ts_iv>>>, "ts", "volatility", "TSIv($logret, window): 已实现波动率(年化)"},
    {"TSGaussianSmooth", make_stateless<SeriesOperator<TSGaussianSmooth>>, "ts", "overlap", "TSGaussianSmooth($x, n): 因果高斯核加权移动平均（σ=n/6）"},
    {"CSExtFeature", CSExtFeature::create, "cs", "cross_section", "CSExtFeature('field'): 引用扩展字段"},
    {"CSCos", make_stateless<SeriesOperator<Unary<cos_of>>>, "cs", "cross_section", "CSCos($x): cos(x)"},
    {"CSSin", make_stateless<SeriesOperator<Unary<sin_of>>>, "cs", "cross_section", "CSSin($x): sin(x)"},
    {"TSQuantileDiff", make_stateless<SeriesOperator<TSQuantileDiff>>, "ts", "statistic", "TSQuantileDiff($x, window, q): 分位数与当前值之差"},
    {"TSUltimateSmooth", make_stateless<SeriesOperator<TSUltimateSmooth>>, "ts", "overlap", "TSUltimateSmooth($x, fast, slow): 终极平滑器"},
    {"CSFillNa", make_stateless<SeriesOperator<CSFillNa>>, "cs", "fill", "CSFillNa($x, fill_value): 将 NaN 替换为指定值"},
    {"CSTanh", make_stateless<SeriesOperator<Unary<tanh_of>>>, "cs", "cross_section", "CSTanh($x): tanh(x), 输出∈(-1,1) 天然归一化"},
    {"TSBias", make_stateless<SeriesOperator<SeriesWindow<ts_bias>>>, "ts", "momentum", "TSBias($x, window): 偏离度 (x-mean)/mean"},
    {"TSXyRsquare", make_stateless<SeriesOperator<PairWindow<ts_xy_rsquare>>>, "ts", "statistic", "TSXyRsquare($x, $y, window): 双变量 R²"},
    {"CSInv", make_stateless<SeriesOperator<Unary<inv_of>>>, "cs", "cross_section", "CSInv($x): 倒数 1/x"},
    {"TSSnr", make_stateless<SeriesOperator<SeriesWindow<ts_snr>>>, "ts", "volatility", "TSSnr($x, window): 信噪比 mean/std"},
    {"TSAutoCorr", make_stateless<SeriesOperator<SeriesWindow<ts_auto_corr>>>, "ts", "statistic", "TSAutoCorr($x, window): 自相关系数 corr(x[t],x[t-1])"},
    {"TSRankDiv", make_stateless<SeriesOperator<PairWindow<ts_rank_div>>>, "ts", "statistic", "TSRankDiv($x, $y, window): 值除以排名"},
    {"CSTan", make_stateless<SeriesOperator<Unary<tan_of>>>, "cs", "cross_section", "CSTan($x): tan(x)"},
    {"TSRankSub", make_stateless<SeriesOperator<PairWindow<ts_rank_sub>>>, "ts", "statistic", "TSRankSub($x, $y, window): 排名居中到 (-0.5, 0.5)"},
    {"TSRollingGap", make_stateless<SeriesOperator<SeriesWindow<ts_rolling_gap>>>, "ts", "volatility", "TSRollingGap($x, window): 滚动缺口"},
    {"TSVwap", make_stateless<SeriesOperator<PairWindow<ts_vwap>>>, "ts", "volume", "TSVwap($price, $vol, window): VWAP 成交量加权平均价"},
    {"CSClip", make_stateless<SeriesOperator<CSClip>>, "cs", "cross_section", "CSClip($x, lower, upper): 截断到 [lower, upper] 区间"},
    {"CSExp", make_stateless<SeriesOperator<Unary<exp_of>>>, "cs", "cross_section", "CSExp($x): e^x"},
    {"TSMar", make_stateless<SeriesOperator<SeriesWindow<ts_mar>>>, "ts", "momentum", "TSMar($x, window): 市场调整收益"},
    {"TSPctSigmoid", make_stateless<SeriesOperator<TSPctSigmoid>>, "ts", "momentum", "TSPctSigmoid($x, a, b): 百分比变化经 sigmoid 压缩"},
    {"TSLogRet", make_stateless<SeriesOperator<TSLogRet>>, "ts", "momentum", "TSLogRet($x): 对数收益率 ln(x[i]/x[i-1])"},
    {"TSZScore", make_stateless<SeriesOperator<SeriesWindow<ts_zscore>>>, "ts", "volatility", "TSZScore($x, window): 时序 Z-score (x-mean)/std"},
};

}  // namespace

void register_foundation() {
  for (const OperatorRegistration& row : kRows) push_registration(&row);
}

}  // namespace vorel::ext
