#include "utils/cs_sorting/kernel.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/parallel.h"
#include "utils/common/radix_sort.h"
#include "utils/common/total_order.h"

namespace vorel::utils {

namespace {

// Largest value first; equal values keep row order. The key is the descending total order as an
// ascending key; (key, pos) pairs are unique, so any selection or sort gives the same order.
using Entry = KeyPos;
constexpr auto before = [](const Entry& a, const Entry& b) { return key_then_pos(a, b); };

// Equal weights only need to know which rows fall in each bucket. The bucket edges are found on
// the bare keys; rows whose key equals an edge key take places in row order, as in the
// (key, position) order.
void weigh_equal(std::vector<Entry>& entries, size_t t, size_t bottom_start,
                 std::vector<uint64_t>& keys, double* out) {
  const size_t n = entries.size();
  keys.resize(n);
  for (size_t i = 0; i < n; ++i) keys[i] = entries[i].key;
  uint64_t top_edge = 0, bottom_edge = 0;
  const bool has_bottom = bottom_start < n;
  if (has_bottom) {
    bottom_edge = select_key(keys.data(), n, bottom_start);
    if (t > 0) {  // the selection has narrowed the candidates: start again from the entries
      for (size_t i = 0; i < n; ++i) keys[i] = entries[i].key;
    }
  }
  if (t > 0) top_edge = select_key(keys.data(), n, t - 1);
  size_t below_top = 0, below_bottom = 0;
  for (const Entry& e : entries) {
    below_top += e.key < top_edge;
    below_bottom += e.key < bottom_edge;
  }
  const double top_w = t > 0 ? 0.5 / static_cast<double>(t) : 0.0;
  const double bottom_w = has_bottom ? -0.5 / static_cast<double>(n - bottom_start) : 0.0;
  size_t top_place = below_top, bottom_place = below_bottom;  // next place of an edge key
  for (const Entry& e : entries) {
    if (t > 0) {
      if (e.key < top_edge) {
        out[e.pos] = top_w;
      } else if (e.key == top_edge && top_place++ < t) {
        out[e.pos] = top_w;
      }
    }
    if (has_bottom) {
      if (e.key > bottom_edge) {
        out[e.pos] = bottom_w;
      } else if (e.key == bottom_edge && bottom_place++ >= bottom_start) {
        out[e.pos] = bottom_w;
      }
    }
  }
}

// Per-date buffers, reused across the dates one task handles.
struct Scratch {
  std::vector<Entry> entries, spare;
  std::vector<uint64_t> keys;
};

void weigh_date(std::span<const double> x, double top_pct, double bottom_pct,
                WeightingMethod method, Scratch& s, double* out) {
  std::vector<Entry>& entries = s.entries;
  std::vector<Entry>& scratch = s.spare;
  std::fill(out, out + x.size(), 0.0);
  entries.clear();
  for (size_t i = 0; i < x.size(); ++i)
    if (x[i] == x[i]) entries.push_back({~total_order_key(x[i]), static_cast<RowIndex>(i)});
  const size_t n = entries.size();
  const auto t = static_cast<uint32_t>(top_pct * static_cast<double>(n));
  const auto b = static_cast<uint32_t>(bottom_pct * static_cast<double>(n));
  if (t == 0 && b == 0) return;

  // Rounding can make t + b exceed n by a row or so; the top bucket keeps the shared rows.
  const size_t bottom_start = std::max<size_t>(n - b, t);
  const size_t bottom_rows = n - bottom_start;

  // Only the two buckets matter: select them, and order them only when ranks are needed (all
  // at once when they cover much of the date).
  if (method == WeightingMethod::Equal) {
    weigh_equal(entries, t, bottom_start, s.keys, out);
    return;
  }

  const auto first = entries.begin();
  const auto top_end = first + t;
  const auto bottom_begin = first + static_cast<ptrdiff_t>(bottom_start);
  const bool sort_all = method == WeightingMethod::RankWeighted && (t + bottom_rows) * 4 > n;
  if (sort_all) {
    radix_sort(entries, scratch);
  } else {
    if (t > 0 && t < n) std::nth_element(first, top_end, entries.end(), before);
    if (bottom_rows > 0 && bottom_begin > top_end)
      std::nth_element(top_end, bottom_begin, entries.end(), before);
  }

  if (t > 0) {
    if (!sort_all) std::sort(first, top_end, before);
    // Scores t, t-1, ..., 1 from the largest value down.
    double sum = 0.0;
    for (uint32_t k = 0; k < t; ++k) sum += static_cast<double>(t - k);
    for (uint32_t k = 0; k < t; ++k) out[first[k].pos] = static_cast<double>(t - k) / sum;
  }
  if (bottom_rows > 0) {
    if (!sort_all) std::sort(bottom_begin, entries.end(), before);
    // The row at 0-based place p scores p + 1 - (n - b) + 1: the least extreme bottom row
    // scores 2, the smallest value b + 1.
    auto score = [&](size_t p) { return static_cast<double>(p + 2 + b - n); };
    double sum = 0.0;
    for (size_t p = bottom_start; p < n; ++p) sum += score(p);
    for (size_t p = bottom_start; p < n; ++p) out[entries[p].pos] = -score(p) / sum;
  }
}

}  // namespace

UtilsResult<WeightingMethod> parse_weighting_method(std::string_view text) {
  if (text == "equal") return WeightingMethod::Equal;
  if (text == "rank_weighted") return WeightingMethod::RankWeighted;
  return fail(UtilsError::invalid_parameter(
      fmt::format("weighting_method must be 'equal' or 'rank_weighted', got '{}'", text)));
}

UtilsResult<DoubleColumn> cs_sorting_weights_kernel(std::span<const int64_t> dt,
                                                           const ValueColumn& factor,
                                                           double top_pct, double bottom_pct,
                                                           WeightingMethod method) {
  if (!(top_pct > 0.0 && top_pct < 1.0))
    return fail(UtilsError::invalid_parameter("top_pct must be in (0, 1)"));
  if (!(bottom_pct > 0.0 && bottom_pct < 1.0))
    return fail(UtilsError::invalid_parameter("bottom_pct must be in (0, 1)"));
  if (top_pct + bottom_pct > 1.0)
    return fail(UtilsError::invalid_parameter("top_pct + bottom_pct must not exceed 1"));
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
    weigh_date(x.subspan(run.start, run.size()), top_pct, bottom_pct, method, scratch,
               out.data() + run.start);
  });
  return out;
}

}  // namespace vorel::utils
