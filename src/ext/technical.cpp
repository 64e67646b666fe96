// Operator family: technical. Position of the rolling maximum, quadratic-fit curvature, a
// close-only KDJ J line, the rolling mode and the spread of two simple moving averages.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/operator/custom_operator.h"
#include "core/rolling_ops.h"
#include "ext/common.h"
#include "ext/families.h"
#include "ext/foundation/series_operator.h"
#include "ext/foundation/window_state.h"

namespace vorel::ext {
namespace {

using Series = std::vector<double>;
using SeriesResult = Result<Series>;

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

// 0-based position of the window maximum (the kernel's oldest-extreme and NaN rules).
Series ts_rolling_arg_max(std::span<const double> x, int32_t n) {
  Series out = window_argmax(x, n);
  const size_t warm = n > 1 ? std::min<size_t>(static_cast<size_t>(n) - 1, out.size()) : 0;
  std::fill_n(out.begin(), warm, kNaN);
  for (size_t i = warm; i < out.size(); ++i) out[i] -= 1.0;
  return out;
}

// Quadratic coefficient of the least-squares fit a + b·t + c·t² over each full window,
// t = 0 .. n-1 from the oldest row, by Cramer's rule; rescanned per row.
Series ts_deriv2(std::span<const double> x, int32_t window) {
  const size_t len = x.size(), n = static_cast<size_t>(window);
  Series out = nan_output(len);
  if (n <= 2 || n > len) return out;
  Series t2(n);
  double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
  for (size_t k = 0; k < n; ++k) {
    const double t = static_cast<double>(k);
    t2[k] = t * t;
    s1 += t;
    s2 += t * t;
    s3 += t * t * t;
    s4 += t * t * t * t;
  }
  const double dn = static_cast<double>(n);
  const double det = s2 * (s1 * s3 - s2 * s2) + s4 * (dn * s2 - s1 * s1) - s3 * (dn * s3 - s1 * s2);
  // The design matrix depends on n only: a degenerate one leaves every row NaN.
  if (!(std::fabs(det) > 1e-18)) return out;
  const double g = dn * s2 - s1 * s1;
  WindowNanCount nan{x, n};
  for (size_t i = 0; i < len; ++i) {
    nan.step(i);
    if (!nan.full(i)) continue;
    const double* w = x.data() + (i + 1 - n);
    double sy = 0.0, sty = 0.0, st2y = 0.0;
    for (size_t k = 0; k < n; ++k) {
      sy += w[k];
      sty += static_cast<double>(k) * w[k];
      st2y += t2[k] * w[k];
    }
    out[i] = (s2 * (s1 * sty - s2 * sy) + g * st2y - s3 * (dn * sty - s1 * sy)) / det;
  }
  return out;
}

// Exponentially weighted mean with decay h that carries its weights across NaN rows.
Series decayed_mean(std::span<const double> v, double h) {
  Series out = nan_output(v.size());
  double a = 0.0, b = 0.0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) {
      a = h * a;
      b = h * b;
    } else {
      a = h * a + v[i];
      b = h * b + 1.0;
    }
    if (b != 0.0) out[i] = a / b;
  }
  return out;
}

struct TSKdjJ {
  static SeriesResult run(std::span<const Value> args) {
    Series scratch;
    auto close = as_series(arg(args, 0), scratch);
    auto n = read_window(arg(args, 1));
    if (!n) return fail(std::move(n.error()));
    auto k_period = param_at(arg(args, 2));
    if (!k_period) return fail(std::move(k_period.error()));
    return compute(close, static_cast<size_t>(*n), *k_period);
  }

  static Series compute(std::span<const double> close, size_t n, double k_period) {
    const size_t len = close.size();
    Series rsv = nan_output(len);
    if (n > 0) {
      // Over a window without NaN the kernels' monotonic-queue extremes are the full window's.
      const Series hi = window_max(close, static_cast<int32_t>(n));
      const Series lo = window_min(close, static_cast<int32_t>(n));
      WindowNanCount nan{close, n};
      for (size_t i = 0; i < len; ++i) {
        nan.step(i);
        if (nan.full(i) && hi[i] != lo[i]) rsv[i] = (close[i] - lo[i]) / (hi[i] - lo[i]);
      }
    }
    const double h = 1.0 - 1.0 / (k_period + 1.0);
    const Series k = decayed_mean(rsv, h);
    const Series d = decayed_mean(k, h);
    Series out(len);
    for (size_t i = 0; i < len; ++i) out[i] = 3.0 * k[i] - 2.0 * d[i];
    return out;
  }
};

// Counts per distinct bit pattern in the window: open addressing with linear probing and
// backward-shift deletion, so it never holds tombstones and never allocates per row once sized.
class PatternTable {
 public:
  // Rows are held in 32 bits to keep the table small when every value is distinct.
  struct Entry {
    uint64_t key = 0;
    uint32_t count = 0;   // occurrences in the window; 0 marks a free slot
    uint32_t oldest = 0;  // row of the oldest occurrence in the window
    uint32_t last = 0;    // row of the newest occurrence
  };

  explicit PatternTable(size_t expected) { resize(std::bit_ceil(std::max<size_t>(16, 2 * expected))); }

  // The entry for key, created empty (count 0) when absent.
  Entry& slot(uint64_t key) {
    if (2 * (size_ + 1) > slots_.size()) resize(2 * slots_.size());
    size_t j = home(key);
    while (slots_[j].count != 0) {
      if (slots_[j].key == key) return slots_[j];
      j = (j + 1) & mask_;
    }
    slots_[j].key = key;
    ++size_;
    return slots_[j];
  }

  Entry& find(uint64_t key) {
    size_t j = home(key);
    while (slots_[j].key != key || slots_[j].count == 0) j = (j + 1) & mask_;
    return slots_[j];
  }

  void erase(Entry& e) {
    size_t hole = static_cast<size_t>(&e - slots_.data());
    for (size_t j = (hole + 1) & mask_; slots_[j].count != 0; j = (j + 1) & mask_) {
      const size_t h = home(slots_[j].key);
      // The entry at j may move into the hole unless its home lies cyclically in (hole, j].
      const bool stays = hole <= j ? (h > hole && h <= j) : (h > hole || h <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole].count = 0;
    --size_;
  }

 private:
  size_t home(uint64_t key) const {
    uint64_t z = key + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<size_t>(z ^ (z >> 31)) & mask_;
  }

  void resize(size_t capacity) {
    std::vector<Entry> old = std::exchange(slots_, std::vector<Entry>(capacity));
    mask_ = capacity - 1;
    size_ = 0;
    for (const Entry& e : old) {
      if (e.count == 0) continue;
      size_t j = home(e.key);
      while (slots_[j].count != 0) j = (j + 1) & mask_;
      slots_[j] = e;
      ++size_;
    }
  }

  std::vector<Entry> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// The mode's candidate: a value's count and the row of its oldest occurrence. Higher counts
// win; among equal counts the older first occurrence wins.
struct Candidate {
  size_t count = 0;
  size_t row = 0;
};

inline bool better(const Candidate& a, const Candidate& b) {
  return a.count != b.count ? a.count > b.count : a.row < b.row;
}

// Best candidate over the window's rows, keyed by row modulo the window length: each value
// sits at the slot of its oldest occurrence. O(log n) per update, the best one at the root.
class CandidateTree {
 public:
  explicit CandidateTree(size_t leaves) : size_(std::bit_ceil(std::max<size_t>(leaves, 1))), node_(2 * size_) {}

  void set(size_t leaf, Candidate c) {
    size_t j = leaf + size_;
    node_[j] = c;
    for (j >>= 1; j >= 1; j >>= 1) {
      const Candidate& l = node_[2 * j];
      const Candidate& r = node_[2 * j + 1];
      node_[j] = better(r, l) ? r : l;
    }
  }
  const Candidate& best() const { return node_[1]; }

 private:
  size_t size_;
  std::vector<Candidate> node_;
};

// Most frequent non-NaN value of the window, compared by bit pattern (0 and -0 differ); ties
// go to the value that occurs first in the window. Counts are kept as the window moves, which
// selects exactly what a per-row recount would.
Series ts_mode(std::span<const double> x, int32_t window) {
  const size_t len = x.size(), n = static_cast<size_t>(window);
  Series out = nan_output(len);
  if (len == 0) return out;
  if (len > UINT32_MAX) panic("TSMode supports at most 4294967295 rows per instrument");
  const bool slides = n > 0 && n < len;  // otherwise no row ever leaves the window
  const size_t cap = slides ? n : len;
  PatternTable table(slides ? n : std::min<size_t>(len, 4096));
  auto bits = [&](size_t i) { return std::bit_cast<uint64_t>(x[i]); };

  if (!slides) {
    // Counts only grow and first occurrences never move: a running best is enough.
    Candidate best;
    const size_t first = n > 0 ? n - 1 : 0;
    for (size_t i = 0; i < len; ++i) {
      if (!std::isnan(x[i])) {
        PatternTable::Entry& e = table.slot(bits(i));
        if (e.count++ == 0) e.oldest = static_cast<uint32_t>(i);
        const Candidate c{e.count, e.oldest};
        if (better(c, best)) best = c;
      }
      if (i >= first && best.count > 0) out[i] = x[best.row];
    }
    return out;
  }

  std::vector<size_t> next_same(cap);  // by row % n: the next row holding the same value
  CandidateTree tree(cap);
  for (size_t i = 0; i < len; ++i) {
    if (i >= n && !std::isnan(x[i - n])) {
      // The leaving row is its value's oldest occurrence.
      const size_t k = i - n;
      PatternTable::Entry& e = table.find(bits(k));
      tree.set(k % n, {});
      if (--e.count == 0) {
        table.erase(e);
      } else {
        e.oldest = static_cast<uint32_t>(next_same[k % n]);
        tree.set(e.oldest % n, {e.count, e.oldest});
      }
    }
    if (!std::isnan(x[i])) {
      PatternTable::Entry& e = table.slot(bits(i));
      if (e.count == 0) {
        e.count = 1;
        e.oldest = e.last = static_cast<uint32_t>(i);
      } else {
        next_same[e.last % n] = i;
        e.last = static_cast<uint32_t>(i);
        ++e.count;
      }
      tree.set(e.oldest % n, {e.count, e.oldest});
    }
    if (i + 1 >= n && tree.best().count > 0) out[i] = x[tree.best().row];
  }
  return out;
}

struct TSDoubleSma {
  static SeriesResult run(std::span<const Value> args) {
    Series scratch;
    auto x = as_series(arg(args, 0), scratch);
    auto s = read_window(arg(args, 1));
    if (!s) return fail(std::move(s.error()));
    auto l = read_window(arg(args, 2));
    if (!l) return fail(std::move(l.error()));
    return compute(x, static_cast<size_t>(*s), static_cast<size_t>(*l));
  }

  // Short minus long simple moving average, both from plain running sums.
  static Series compute(std::span<const double> x, size_t s, size_t l) {
    Series out = nan_output(x.size());
    // An empty window has no average.
    if (s == 0 || l == 0) return out;
    RunningWindowSum short_sum{x, s}, long_sum{x, l};
    const double ds = static_cast<double>(s), dl = static_cast<double>(l);
    for (size_t i = 0; i < x.size(); ++i) {
      short_sum.step(i);
      long_sum.step(i);
      if (short_sum.full(i) && long_sum.full(i)) out[i] = short_sum.sum / ds - long_sum.sum / dl;
    }
    return out;
  }
};

// Registered in this order; the catalogue lists the family's rows in reverse.
const OperatorRegistration kRows[] = {
    {"TSRollingArgMax", make_stateless<SeriesOperator<SeriesWindow<ts_rolling_arg_max>>>, "ts", "transform", "TSRollingArgMax($x, window): 滚动最大值索引"},
    {"TSDeriv2", make_stateless<SeriesOperator<SeriesWindow<ts_deriv2>>>, "ts", "statistic", "TSDeriv2($x, window): 二阶导数, 用于拐点检测"},
    {"TSKdjJ", make_stateless<SeriesOperator<TSKdjJ>>, "ts", "momentum", "TSKdjJ($close, period, k_period): KDJ J 值 3K-2D"},
    {"TSMode", make_stateless<SeriesOperator<SeriesWindow<ts_mode>>>, "ts", "transform", "TSMode($x, window): 众数(窗口内出现最多的值)"},
    {"TSDoubleSma", make_stateless<SeriesOperator<TSDoubleSma>>, "ts", "overlap", "TSDoubleSma($x, short, long): 双均线策略信号"},
};

}  // namespace

void register_technical() {
  for (const OperatorRegistration& row : kRows) push_registration(&row);
}

}  // namespace vorel::ext
