// Rolling nodes: Ref, Delta and the window statistics, each over the instrument's series.
#include <fmt/format.h>

#include <limits>

#include "core/node/node_ops.h"
#include "core/rolling_ops.h"

namespace vorel::node {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ref (difference = false) and Delta (difference = true) over a series of length L.
std::vector<double> shift(std::span<const double> x, int32_t n, bool difference) {
  const int64_t len = static_cast<int64_t>(x.size());
  std::vector<double> out(x.size(), kNaN);
  if (len == 0) return out;
  if (n == 0) {
    for (int64_t i = 0; i < len; ++i) out[i] = difference ? x[i] - x[0] : x[0];
    return out;
  }
  for (int64_t i = 0; i < len; ++i) {
    int64_t j = i - static_cast<int64_t>(n);  // 64-bit: no overflow for any 32-bit period
    if (j < 0 || j >= len) continue;
    out[i] = difference ? x[i] - x[j] : x[j];
  }
  return out;
}

std::vector<double> unary_kernel(const ExprNode& n, std::span<const double> x) {
  const int32_t w = n.window;
  switch (n.kind) {
    case NodeKind::Ref: return shift(x, w, false);
    case NodeKind::Delta: return shift(x, w, true);
    case NodeKind::Mean: return window_mean(x, w);
    case NodeKind::Sum: return window_sum(x, w);
    case NodeKind::Std: return window_std(x, w);
    case NodeKind::Var: return window_var(x, w);
    case NodeKind::Max: return window_max(x, w);
    case NodeKind::Min: return window_min(x, w);
    case NodeKind::Count: return window_count(x, w);
    case NodeKind::Rank: return window_rank(x, w);
    case NodeKind::Med: return window_quantile(x, w, 0.5);
    case NodeKind::Quantile: return window_quantile(x, w, n.number);
    case NodeKind::Skew: return window_skew(x, w);
    case NodeKind::Kurt: return window_kurt(x, w);
    case NodeKind::Mad: return window_mad(x, w);
    case NodeKind::IdxMax: return window_argmax(x, w);
    case NodeKind::IdxMin: return window_argmin(x, w);
    case NodeKind::Slope: return window_slope(x, w);
    case NodeKind::Rsquare: return window_rsquare(x, w);
    case NodeKind::Resi: return window_resi(x, w);
    case NodeKind::WMA: return window_wma(x, w);
    case NodeKind::EMA: return ewm_mean(x, n.number);
    default: break;
  }
  panic(fmt::format("bad rolling node kind {}", static_cast<int>(n.kind)));
}

}  // namespace

Result<Value> eval_rolling(const ExprNode& n, EvalContext& ctx) {
  auto a = evaluate(n.children[0], ctx);
  if (!a) return a;
  std::vector<double> scratch_a;
  std::span<const double> x = a->as_span(scratch_a);
  if (n.kind == NodeKind::Corr || n.kind == NodeKind::Cov) {
    auto b = evaluate(n.children[1], ctx);
    if (!b) return b;
    std::vector<double> scratch_b;
    std::span<const double> y = b->as_span(scratch_b);
    if (x.size() != y.size())
      panic(fmt::format("{} operands have different lengths ({} and {})",
                        n.kind == NodeKind::Corr ? "Corr" : "Cov", x.size(), y.size()));
    return Value::array(n.kind == NodeKind::Corr ? window_corr(x, y, n.window)
                                                 : window_cov(x, y, n.window));
  }
  return Value::array(unary_kernel(n, x));
}

}  // namespace vorel::node
