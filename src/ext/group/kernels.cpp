#include "ext/group/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/node/cross_section.h"
#include "core/operator/line_fit.h"
#include "core/radix_sort.h"

namespace vorel::ext::group {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kZscoreFloor = 1e-14;  // as CSZscore: a smaller deviation is no spread

// Group keys numbered in order of first appearance through a small open-addressing table on
// the key's bits; -1 for a row that takes no part.
class KeyNumbers {
 public:
  size_t assign(std::span<const double> x, std::span<const double> g, std::vector<int32_t>& id) {
    const size_t n = x.size();
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    const int shift = 64 - std::countr_zero(cap);
    keys_.resize(cap);
    slots_.assign(cap, -1);
    id.resize(n);
    int32_t groups = 0;
    for (size_t i = 0; i < n; ++i) {
      if (std::isnan(x[i]) || std::isnan(g[i])) {
        id[i] = -1;
        continue;
      }
      const uint64_t bits = std::bit_cast<uint64_t>(g[i] == 0.0 ? 0.0 : g[i]);
      size_t h = static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> shift);
      while (slots_[h] >= 0 && keys_[h] != bits) h = (h + 1) & (cap - 1);
      if (slots_[h] < 0) {
        slots_[h] = groups++;
        keys_[h] = bits;
      }
      id[i] = slots_[h];
    }
    return static_cast<size_t>(groups);
  }

 private:
  std::vector<uint64_t> keys_;
  std::vector<int32_t> slots_;
};

struct Scratch {
  KeyNumbers numbers;
  std::vector<int32_t> ids;
  std::vector<uint32_t> size, next, below, equal, first, through;
  std::vector<double> sums, means, squares, deviations;
  std::vector<double> columns, target;
  std::vector<uint32_t> rows;
  std::vector<uint64_t> words, spare, keys;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Per-group sizes, sums in row order and means.
void means_of(Scratch& s, const Numbered& date) {
  s.size.assign(date.groups, 0);
  s.sums.assign(date.groups, 0.0);
  for (size_t i = 0; i < date.x.size(); ++i) {
    const int32_t k = date.group[i];
    if (k < 0) continue;
    ++s.size[static_cast<size_t>(k)];
    s.sums[static_cast<size_t>(k)] += date.x[i];
  }
  s.means.resize(date.groups);
  for (size_t k = 0; k < date.groups; ++k)
    s.means[k] = s.sums[k] / static_cast<double>(s.size[k]);
}

}  // namespace

void by_keys(NumberedRule rule, std::span<const std::span<const double>> args,
             std::span<double> out) {
  Scratch& s = scratch();
  // The rule may use the scratch itself: the numbers are moved out while it runs.
  std::vector<int32_t> ids = std::move(s.ids);
  const size_t groups = s.numbers.assign(args[0], args[1], ids);
  rule({args[0], ids, groups}, out);
  s.ids = std::move(ids);
}

void group_mean(const Numbered& date, std::span<double> out) {
  Scratch& s = scratch();
  means_of(s, date);
  for (size_t i = 0; i < date.x.size(); ++i)
    out[i] = date.group[i] < 0 ? kNaN : s.means[static_cast<size_t>(date.group[i])];
}

void neutralize(const Numbered& date, std::span<double> out) {
  Scratch& s = scratch();
  means_of(s, date);
  for (size_t i = 0; i < date.x.size(); ++i)
    out[i] = date.group[i] < 0 ? kNaN
                               : date.x[i] - s.means[static_cast<size_t>(date.group[i])];
}

void group_zscore(const Numbered& date, std::span<double> out) {
  Scratch& s = scratch();
  const auto x = date.x;
  means_of(s, date);
  s.squares.assign(date.groups, 0.0);
  for (size_t i = 0; i < x.size(); ++i)
    if (date.group[i] >= 0) {
      const double d = x[i] - s.means[static_cast<size_t>(date.group[i])];
      s.squares[static_cast<size_t>(date.group[i])] += d * d;
    }
  s.deviations.resize(date.groups);
  for (size_t k = 0; k < date.groups; ++k) s.deviations[k] = zscore_scale(s.size[k], s.squares[k]);
  for (size_t i = 0; i < x.size(); ++i) {
    const int32_t k = date.group[i];
    out[i] = k < 0 ? kNaN
                   : (x[i] - s.means[static_cast<size_t>(k)]) / s.deviations[static_cast<size_t>(k)];
  }
}

double zscore_scale(size_t count, double squares) {
  if (count < 2) return kNaN;
  const double var = squares / static_cast<double>(count - 1);
  const double sd = std::sqrt(var);
  return var > 0.0 && sd >= kZscoreFloor ? sd : kNaN;
}

namespace {

// Groups sort one by one from this many members on average (the sorting network's least), and
// while none is large enough for the whole date's wide byte passes (radix_sort.h) to cost less
// a member than a group's own sort.
constexpr size_t kGroupByGroupFrom = 16;
using radix_detail::kWideDigitsFrom;

// The date's values put in ascending order at once (the byte passes over their order keys) and
// walked in that order, each group counting its members passed: for many small groups, whose
// sorts one by one would cost more in calls than in sorting.
void rank_whole_date(Scratch& s, const Numbered& date, std::span<double> out) {
  const auto x = date.x;
  const int32_t* group = date.group.data();
  sort_valid_positions(
      x.size(), [&](size_t i) { return order_key(x[i]); },
      [&](size_t i) { return group[i] >= 0; }, s.words, s.spare);
  s.below.assign(date.groups, 0);
  s.equal.resize(date.groups);
  const uint64_t* words = s.words.data();
  const size_t m = s.words.size();
  auto rank = [&](size_t k, uint32_t equal) {
    return (static_cast<double>(s.below[k]) + (static_cast<double>(equal) + 1.0) * 0.5) /
           static_cast<double>(s.size[k]);
  };
  for (size_t r = 0; r < m;) {
    const auto i = static_cast<uint32_t>(words[r] & kPositionBits);
    // Every value of a run of equals (across groups) is read before any is written.
    size_t e = r + 1;
    while (e < m && x[words[e] & kPositionBits] == x[i]) ++e;
    if (e == r + 1) {
      const auto k = static_cast<size_t>(group[i]);
      out[i] = rank(k, 1);
      ++s.below[k];
    } else {
      auto group_at = [&](size_t t) { return static_cast<size_t>(group[words[t] & kPositionBits]); };
      for (size_t t = r; t < e; ++t) s.equal[group_at(t)] = 0;
      for (size_t t = r; t < e; ++t) ++s.equal[group_at(t)];
      for (size_t t = r; t < e; ++t) {
        const auto at = static_cast<size_t>(words[t] & kPositionBits);
        const auto k = static_cast<size_t>(group[at]);
        out[at] = rank(k, s.equal[k]);
      }
      for (size_t t = r; t < e; ++t) {
        const size_t k = group_at(t);
        s.below[k] += s.equal[k];
        s.equal[k] = 0;
      }
    }
    r = e;
  }
}

// Each group's members side by side (their order keys' upper halves and positions), every group
// sorted on its own: a few dozen members sort in registers (radix_sort.h).
void rank_group_by_group(Scratch& s, const Numbered& date, std::span<double> out, size_t valid) {
  const auto x = date.x;
  const int32_t* group = date.group.data();
  const size_t n_groups = date.groups;
  s.next.resize(n_groups);  // where each group's next member goes
  size_t largest = 0;
  for (size_t k = 0, at = 0; k < n_groups; ++k) {
    s.next[k] = static_cast<uint32_t>(at);
    largest = std::max<size_t>(largest, s.size[k]);
    at += s.size[k];
  }
  s.words.resize(valid);
  s.spare.resize(2 * largest);
  uint64_t* words = s.words.data();
  uint32_t* next = s.next.data();
  // -0 and +0 (equal values) take one key, so that distinct keys are distinct values.
  auto key_at = [&](size_t i) { return order_key(x[i] + 0.0); };
  for (size_t i = 0; i < x.size(); ++i)
    if (group[i] >= 0)
      words[next[group[i]]++] = (key_at(i) & ~kPositionBits) | static_cast<uint64_t>(i);
  size_t from = 0;
  for (size_t k = 0; k < n_groups; ++k) {
    const size_t m = s.size[k];
    uint64_t* w = words + from;
    from += m;
    if (m == 0) continue;
    radix_detail::sort_words(w, m, s.spare.data());
    const auto count = static_cast<double>(m);
    if (!radix_detail::shares_upper_half(w, m)) {  // the usual case: the r-th ranks (r + 1) / m
      const double* ranks = cs::distinct_ranks(m);
      for (size_t r = 0; r < m; ++r)
        out[w[r] & kPositionBits] = ranks ? ranks[r] : (static_cast<double>(r) + 1.0) / count;
      continue;
    }
    // Keys that share their upper half are in position order: usually equal values (whose
    // order among themselves does not matter), else put in order of their whole keys.
    s.keys.resize(m);
    uint64_t* key = s.keys.data();
    bool unordered = false;
    key[0] = key_at(w[0] & kPositionBits);
    for (size_t r = 1; r < m; ++r) {
      key[r] = key_at(w[r] & kPositionBits);
      unordered |= key[r] < key[r - 1];
    }
    if (unordered) {
      radix_detail::settle_shared_upper_halves(w, m, key_at, s.spare.data());
      for (size_t r = 0; r < m; ++r) key[r] = key_at(w[r] & kPositionBits);
    }
    // Each member's run of equal keys, from where it starts to where it ends, found without a
    // branch (runs in a small group are short and irregular). Every value was read above:
    // `out` may be `x`.
    s.first.resize(m);
    s.through.resize(m);
    uint32_t* first = s.first.data();
    uint32_t* through = s.through.data();
    // `at` where the mask is all ones, else `kept`.
    auto pick = [](uint32_t mask, uint32_t at, uint32_t kept) {
      return (at & mask) | (kept & ~mask);
    };
    uint32_t start = 0;
    first[0] = 0;
    for (size_t r = 1; r < m; ++r) {
      start = pick(0u - (key[r] != key[r - 1]), static_cast<uint32_t>(r), start);
      first[r] = start;
    }
    uint32_t end = static_cast<uint32_t>(m);
    through[m - 1] = end;
    for (size_t r = m - 1; r-- > 0;) {
      end = pick(0u - (key[r] != key[r + 1]), static_cast<uint32_t>(r + 1), end);
      through[r] = end;
    }
    for (size_t r = 0; r < m; ++r)
      out[w[r] & kPositionBits] = (static_cast<double>(first[r]) +
                                   (static_cast<double>(through[r] - first[r]) + 1.0) * 0.5) /
                                  count;
  }
}

}  // namespace

void group_rank(const Numbered& date, std::span<double> out) {
  Scratch& s = scratch();
  // A member's rank is its count below it in its group, plus half of its equals and itself.
  s.size.assign(date.groups, 0);
  for (size_t i = 0; i < date.x.size(); ++i) {
    if (date.group[i] >= 0) ++s.size[static_cast<size_t>(date.group[i])];
    else out[i] = kNaN;
  }
  size_t valid = 0, groups = 0, largest = 0;
  for (uint32_t size : s.size) {
    valid += size;
    groups += size > 0;
    largest = std::max<size_t>(largest, size);
  }
  if (valid >= kGroupByGroupFrom * groups && largest < kWideDigitsFrom)
    rank_group_by_group(s, date, out, valid);
  else
    rank_whole_date(s, date, out);
}

namespace {

// One regressor: the operations of the general fit below, in the same order on the same values,
// as LineFit takes them (the sums of x and y side by side, each row's terms made as summed).
void residual_on_one(std::span<const double> y, std::span<const double> x, std::span<double> out) {
  Scratch& s = scratch();
  const size_t n_rows = out.size();
  s.rows.resize(n_rows);
  s.columns.resize(n_rows);
  s.target.resize(n_rows);
  double* xs = s.columns.data();
  double* ys = s.target.data();
  size_t n = 0;
  for (size_t i = 0; i < n_rows; ++i) {
    xs[n] = x[i];
    ys[n] = y[i];
    s.rows[n] = static_cast<uint32_t>(i);
    out[i] = kNaN;
    n += !std::isnan(x[i]) && !std::isnan(y[i]);
  }
  LineFit fit;
  for (size_t i = 0; i < n; ++i) fit.add(xs[i], ys[i]);
  if (!fit.enough()) return;
  fit.centre();
  for (size_t i = 0; i < n; ++i) fit.add_square(xs[i]);
  fit.scale();
  if (fit.fits) {
    for (size_t i = 0; i < n; ++i) fit.add_along(xs[i], ys[i]);
    for (size_t i = 0; i < n; ++i) fit.add_again(xs[i], ys[i]);
  }
  for (size_t i = 0; i < n; ++i) out[s.rows[i]] = fit.residual(xs[i], ys[i]);
}

}  // namespace

void residual(std::span<const std::span<const double>> args, std::span<double> out) {
  if (args.size() == 2) return residual_on_one(args[0], args[1], out);
  Scratch& s = scratch();
  const size_t n_rows = out.size();
  const size_t k = args.size() - 1;
  std::fill(out.begin(), out.end(), kNaN);
  s.rows.clear();
  for (size_t i = 0; i < n_rows; ++i) {
    bool complete = true;
    for (const auto& column : args) complete = complete && !std::isnan(column[i]);
    if (complete) s.rows.push_back(static_cast<uint32_t>(i));
  }
  const size_t n = s.rows.size();
  if (n == 0 || n < k + 1) return;
  // Centring removes the intercept; the centred regressors are then made orthonormal one by
  // one (modified Gram-Schmidt, twice over for accuracy), a regressor left with almost nothing
  // of its own being dropped, and y's components along them taken away.
  auto centred = [&](std::span<const double> column, double* to) {
    double sum = 0.0;
    for (uint32_t r : s.rows) sum += column[r];
    const double mean = sum / static_cast<double>(n);
    for (size_t i = 0; i < n; ++i) to[i] = column[s.rows[i]] - mean;
  };
  auto dot = [n](const double* a, const double* b) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
  };
  s.columns.resize(k * n);
  s.target.resize(n);
  size_t kept = 0;
  for (size_t c = 0; c < k; ++c) {
    double* v = s.columns.data() + kept * n;
    centred(args[c + 1], v);
    const double before = std::sqrt(dot(v, v));
    for (int pass = 0; pass < 2; ++pass)
      for (size_t q = 0; q < kept; ++q) {
        const double* u = s.columns.data() + q * n;
        const double along = dot(u, v);
        for (size_t i = 0; i < n; ++i) v[i] -= along * u[i];
      }
    const double norm = std::sqrt(dot(v, v));
    if (!(norm > 1e-10 * before) || !std::isfinite(norm)) continue;
    for (size_t i = 0; i < n; ++i) v[i] /= norm;
    ++kept;
  }
  double* y = s.target.data();
  centred(args[0], y);
  for (int pass = 0; pass < 2; ++pass)
    for (size_t q = 0; q < kept; ++q) {
      const double* u = s.columns.data() + q * n;
      const double along = dot(u, y);
      for (size_t i = 0; i < n; ++i) y[i] -= along * u[i];
    }
  for (size_t i = 0; i < n; ++i) out[s.rows[i]] = y[i];
}

}  // namespace vorel::ext::group
