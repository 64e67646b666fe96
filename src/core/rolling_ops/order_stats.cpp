// Percentile rank and quantiles over one sorted buffer of the window's non-NaN values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/rolling_ops.h"
#include "core/rolling_ops/resumable.h"
#include "core/rolling_ops/sorted_window.h"
#include "core/rolling_ops/window_driver.h"

namespace vorel {
namespace {

using namespace rolling_detail;

struct RankWindow {
  const double* x;
  SortedBuffer sorted;

  double step(size_t i, size_t leaving) {
    const double v = x[i];
    const size_t k = sorted.replace(v, leaving == kNoRow ? kNaN : x[leaving]);
    if (is_nan(v) || sorted.size() == 0) return kNaN;
    // Ties are rare: look one place on before bisecting for the end of the equal values.
    const double* s = sorted.data();
    const size_t l = (k + 1 < sorted.size() && s[k + 1] == v) ? sorted.upper_bound(v, k) - k : 1;
    return (static_cast<double>(k) + static_cast<double>(l + 1) / 2.0) /
           static_cast<double>(sorted.size());
  }
};

// Where the q-quantile of a values lies: between positions lo and hi of the sorted values, at
// frac of the way. Worked out once per count a window can hold, by the arithmetic a row would do.
struct QuantileStep {
  size_t lo, hi;
  double frac;
};

std::vector<QuantileStep> quantile_steps(size_t rows, double q) {
  // One count more than the window: the sorted buffer's room.
  std::vector<QuantileStep> steps(rows + 2, QuantileStep{0, 0, 0.0});
  for (size_t a = 2; a <= rows + 1; ++a) {
    const double h = q * static_cast<double>(a - 1);
    const double lo = std::floor(h);
    const double hi = std::ceil(h);
    steps[a] = {static_cast<size_t>(lo), static_cast<size_t>(hi), h - lo};
  }
  return steps;
}

struct QuantileWindow {
  const double* x;
  SortedBuffer sorted;
  std::vector<QuantileStep> steps;  // by the number of values in the window

  QuantileWindow(const double* xs, size_t rows, double q)
      : x(xs), sorted(rows), steps(quantile_steps(rows, q)) {}

  double step(size_t i, size_t leaving) {
    sorted.replace(x[i], leaving == kNoRow ? kNaN : x[leaving]);
    return value();
  }

  double value() const {
    const size_t a = sorted.size();
    if (a == 0) return kNaN;
    const double* s = sorted.data();
    if (a == 1) return s[0];
    const QuantileStep& at = steps[a];
    if (at.lo == at.hi) return s[at.lo];
    return s[at.lo] + at.frac * (s[at.hi] - s[at.lo]);
  }
};

// Windows up to this many rows are ranked by counting: comparing the value with every row of
// its window costs less than keeping the window sorted (a bisection and a block move per row),
// and gives the same three counts.
constexpr int32_t kCountedRankWindow = 64;

// Eight rows at a time: lane r holds row i + r, and step k compares every lane's value with the
// row k places into that lane's window, so the counts gather lane by lane with no sum across
// lanes and no partial block at the window's end. Compiled for the widest registers the
// processor has (counts are exact on every width); thread-sanitizer builds keep the plain copy.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(VOREL_NO_IFUNC)
#define VOREL_WIDE_CLONES __attribute__((target_clones("avx512f", "avx2", "default"), flatten))
#else
#define VOREL_WIDE_CLONES
#endif

constexpr size_t kRows = 8;
using Lanes = double __attribute__((vector_size(kRows * sizeof(double))));
using Counts = int64_t __attribute__((vector_size(kRows * sizeof(double))));

// The rank from k values below the row's and l equal to it (itself included) among `size`
// non-NaN ones.
inline double rank_of(int64_t k, int64_t l, int64_t size) {
  return (static_cast<double>(k) + static_cast<double>(l + 1) / 2.0) / static_cast<double>(size);
}

// One row against the rows [start, end) of its window.
inline double counted_row(const double* x, size_t start, size_t end) {
  const double v = x[end - 1];
  if (is_nan(v)) return kNaN;
  int64_t below = 0, equal = 0, valid = 0;
  for (size_t j = start; j < end; ++j) {
    below += x[j] < v;
    equal += x[j] == v;
    valid += !is_nan(x[j]);
  }
  return rank_of(below, equal, valid);
}

// Counts of small non-negative integers as doubles, exactly: their bits under 2^52's exponent
// make 2^52 + count.
// (Passed by reference: a vector this wide held in registers has no ABI on the plain copy.)
[[gnu::always_inline]] inline void as_doubles(const Counts& c, Lanes& d) {
  constexpr int64_t kTwo52 = 0x4330000000000000;
  const Counts biased = c + kTwo52;
  std::memcpy(&d, &biased, sizeof d);
  d -= 0x1p52;
}

VOREL_WIDE_CLONES
void counted_rank_rows(const double* p, size_t n, size_t w, double* out) {
  size_t i = 0;
  for (; i < n && i + 1 < w; ++i) out[i] = counted_row(p, 0, i + 1);
  for (; i + kRows <= n; i += kRows) {
    Lanes v;
    std::memcpy(&v, p + i, sizeof v);
    Counts lt = {}, eq = {}, ok = {};
    const double* window = p + i + 1 - w;
    for (size_t k = 0; k < w; ++k) {
      Lanes a;
      std::memcpy(&a, window + k, sizeof a);
      // Comparisons give -1 in a lane where they hold.
      lt -= a < v;
      eq -= a == v;
      ok -= a == a;
    }
    // rank_of, lane by lane: the same operations on the same exact operands.
    Lanes below, equal, valid;
    as_doubles(lt, below);
    as_doubles(eq, equal);
    as_doubles(ok, valid);
    const Lanes rank = (below + (equal + 1.0) / 2.0) / valid;
    const Lanes nan = Lanes{} + kNaN;
    const Lanes result = v == v ? rank : nan;
    std::memcpy(out + i, &result, sizeof result);
  }
  for (; i < n; ++i) out[i] = counted_row(p, i + 1 - w, i + 1);
}

// RankWindow's numbers for windows of at most kCountedRankWindow rows.
std::vector<double> counted_rank(std::span<const double> x, size_t w) {
  std::vector<double> out(x.size());
  counted_rank_rows(x.data(), x.size(), w, out.data());
  return out;
}

// QuantileWindow's numbers for windows of at most 31 rows (a sorted buffer that
// replace_counted() serves) over a series longer than the window. Once the window is full, the
// positions of the new and the leaving value are counted from the series itself, four rows at a
// time and ahead of the buffer's moves: counting them in the buffer put the count, the move and
// the next row's count on one chain of dependent steps.
VOREL_WIDE_CLONES
void blended_quantile_rows(QuantileWindow& win, size_t n, size_t w, double* out) {
  using Four = double __attribute__((vector_size(4 * sizeof(double))));
  using FourCounts = int64_t __attribute__((vector_size(4 * sizeof(double))));
  constexpr size_t kBlock = 128;
  int64_t below_in[kBlock];
  int64_t below_out[kBlock];
  const double* x = win.x;
  for (size_t b0 = 0; b0 < n; b0 += kBlock) {
    const size_t b1 = std::min(n, b0 + kBlock);
    // Row r's counts run over rows r-w .. r-1: the window before r's value comes in.
    size_t r = std::max(b0, w);
    for (; r + 4 <= b1; r += 4) {
      Four in, leaving;
      std::memcpy(&in, x + r, sizeof in);
      std::memcpy(&leaving, x + r - w, sizeof leaving);
      FourCounts lt_in = {}, lt_out = {};
      for (size_t k = r - w; k < r; ++k) {
        Four a;
        std::memcpy(&a, x + k, sizeof a);
        // Comparisons give -1 in a lane where they hold; NaN is below nothing.
        lt_in -= a < in;
        lt_out -= a < leaving;
      }
      std::memcpy(below_in + (r - b0), &lt_in, sizeof lt_in);
      std::memcpy(below_out + (r - b0), &lt_out, sizeof lt_out);
    }
    for (; r < b1; ++r) {
      int64_t lt_in = 0, lt_out = 0;
      for (size_t k = r - w; k < r; ++k) {
        lt_in += x[k] < x[r];
        lt_out += x[k] < x[r - w];
      }
      below_in[r - b0] = lt_in;
      below_out[r - b0] = lt_out;
    }
    for (r = b0; r < b1; ++r) {
      const double v = x[r];
      const double h = r >= w ? x[r - w] : kNaN;
      if (!is_nan(v) && !is_nan(h)) [[likely]] {
        win.sorted.replace_counted(v, h, static_cast<size_t>(below_in[r - b0]),
                                   static_cast<size_t>(below_out[r - b0]));
      } else {
        win.sorted.replace(v, h);
      }
      out[r] = win.value();
    }
  }
}

}  // namespace

std::vector<double> window_rank(std::span<const double> x, int32_t w) {
  check_window(w);
  if (w > 0 && w <= kCountedRankWindow) return counted_rank(x, static_cast<size_t>(w));
  RankWindow win{x.data(), SortedBuffer(window_capacity(x.size(), w))};
  return drive(x.size(), w, win);
}

std::vector<double> window_quantile(std::span<const double> x, int32_t w, double q) {
  check_window(w);
  if (!(q >= 0.0 && q <= 1.0)) panic("q must be in [0, 1].");
  QuantileWindow win(x.data(), window_capacity(x.size(), w), q);
  if (w > 0 && static_cast<size_t>(w) < x.size() && win.sorted.blendable()) {
    std::vector<double> out(x.size());
    blended_quantile_rows(win, x.size(), static_cast<size_t>(w), out.data());
    return out;
  }
  return drive(x.size(), w, win);
}

std::unique_ptr<ResumableWindow> resumable_quantile(int32_t w, double q) {
  if (w <= 0 || !(q >= 0.0 && q <= 1.0)) return nullptr;
  const auto rows = static_cast<size_t>(w);
  return std::make_unique<SortedResumable<QuantileWindow>>(QuantileWindow(nullptr, rows, q), rows);
}

}  // namespace vorel
