#include "core/date_index.h"

#include <algorithm>
#include <atomic>

#include "core/parallel.h"

namespace vorel {

namespace {

// The distinct values of two sorted ranges (each may repeat values), sorted.
std::vector<int64_t> merge_distinct(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  std::vector<int64_t> out;
  out.reserve(std::max(a.size(), b.size()));
  auto push = [&out](int64_t d) {
    if (out.empty() || out.back() != d) out.push_back(d);
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) push(b[j] < a[i] ? b[j++] : a[i++]);
  while (i < a.size()) push(a[i++]);
  while (j < b.size()) push(b[j++]);
  return out;
}

// The sorted distinct dates of panels [lo, hi): pairwise merges in a balanced tree, so the cost
// stays O(rows x log panels) even when every panel brings dates of its own.
std::vector<int64_t> distinct_dates(std::span<const FactorData* const> panels, size_t lo,
                                    size_t hi) {
  if (hi == lo) return {};
  if (hi - lo == 1) {
    const std::span<const int64_t> dates = panels[lo]->dates();
    std::vector<int64_t> sorted(dates.begin(), dates.end());
    if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return sorted;
  }
  const size_t mid = lo + (hi - lo) / 2;
  std::vector<int64_t> left, right;
  if (hi - lo > 64)
    parallel_invoke([&] { left = distinct_dates(panels, lo, mid); },
                    [&] { right = distinct_dates(panels, mid, hi); });
  else
    left = distinct_dates(panels, lo, mid), right = distinct_dates(panels, mid, hi);
  // Most instruments trade on the same days: nothing to merge then.
  if (left == right) return left;
  return merge_distinct(left, right);
}

// The first row after `start` whose dt differs from dt[start], if dt is sorted. Panels usually
// have dates of one length, so the previous date's length is tried first; otherwise a doubling
// search, then bisection. A date costs a read or two instead of one per row.
size_t band_end(std::span<const int64_t> dt, size_t start, size_t guess) {
  const int64_t value = dt[start];
  const size_t end = start + guess;
  if (guess > 0 && end <= dt.size() && dt[end - 1] == value &&
      (end == dt.size() || dt[end] != value))
    return end;
  size_t lo = start, step = 1;  // dt[lo] == value
  while (lo + step < dt.size() && dt[lo + step] == value) {
    lo += step;
    step *= 2;
  }
  size_t hi = std::min(lo + step, dt.size());  // dt[hi] != value, or the end
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (dt[mid] == value ? lo : hi) = mid;
  }
  return hi;
}

}  // namespace

std::optional<DateBands> DateBands::of_sorted(std::span<const int64_t> dt) {
  DateBands bands;
  for (size_t start = 0; start < dt.size();) {
    const size_t guess = bands.count() == 0 ? 0 : start - bands.starts[bands.count() - 1];
    start = band_end(dt, start, guess);
    bands.starts.push_back(start);
  }
  // The search trusts the order; every row is checked here, on the pool: each band holds one
  // value, and the values rise from band to band. Then dt is sorted and the bands are its dates.
  std::atomic<bool> sorted{true};
  parallel_for_each_index(bands.count(), [&](size_t g) {
    const size_t first = bands.starts[g], end = bands.starts[g + 1];
    const int64_t value = dt[first];
    uint64_t differs = 0;
    for (size_t i = first; i < end; ++i) differs |= static_cast<uint64_t>(dt[i] ^ value);
    if (differs != 0 || (g > 0 && dt[first - 1] >= value))
      sorted.store(false, std::memory_order_relaxed);
  }, 16);
  if (!sorted.load()) return std::nullopt;
  return bands;
}

DateIndex DateIndex::build(std::span<const FactorData* const> panels) {
  if (auto shared = build_shared(panels)) return std::move(*shared);
  return build_merged(panels);
}

// Most panels hold one calendar: every instrument trades on days of the longest one's, some
// starting later, ending earlier or skipping a suspended day. Then the distinct dates are that
// instrument's, and each row's id is found by walking forward through them; no copy of the
// timestamps and no merge.
std::optional<DateIndex> DateIndex::build_shared(std::span<const FactorData* const> panels) {
  if (panels.empty()) return std::nullopt;
  size_t longest = 0;
  for (size_t k = 1; k < panels.size(); ++k)
    if (panels[k]->rows() > panels[longest]->rows()) longest = k;
  const std::span<const int64_t> calendar = panels[longest]->dates();
  for (size_t r = 1; r < calendar.size(); ++r)
    if (!(calendar[r - 1] < calendar[r])) return std::nullopt;

  DateIndex index;
  index.offsets.assign(1, 0);
  for (const FactorData* p : panels) index.offsets.push_back(index.offsets.back() + p->rows());
  index.ids.resize(index.offsets.back());
  std::atomic<bool> fits{true};
  parallel_for_each_index(panels.size(), [&](size_t k) {
    if (!fits.load(std::memory_order_relaxed)) return;
    const std::span<const int64_t> dates = panels[k]->dates();
    uint32_t* ids = index.ids.data() + index.offsets[k];
    auto at = calendar.begin();
    for (size_t r = 0; r < dates.size(); ++r) {
      if (at != calendar.end() && *at == dates[r]) {  // the calendar's next date: most rows
        ids[r] = static_cast<uint32_t>(at - calendar.begin());
        ++at;
        continue;
      }
      // Otherwise a few dates further (a gap) or many (a late start): step, then search.
      const auto near = std::min(at + 8, calendar.end());
      while (at != near && *at < dates[r]) ++at;
      if (at == near && at != calendar.end() && *at < dates[r])
        at = std::lower_bound(at, calendar.end(), dates[r]);
      // Out of order, repeated, or a date the calendar lacks: the merge handles it.
      if (at == calendar.end() || *at != dates[r]) {
        fits.store(false, std::memory_order_relaxed);
        return;
      }
      ids[r] = static_cast<uint32_t>(at - calendar.begin());
      ++at;
    }
  }, 16);
  if (!fits.load()) return std::nullopt;
  index.dates.assign(calendar.begin(), calendar.end());
  index.ascending.assign(panels.size(), 1);
  return index;
}

// Instruments' dates are nearly always in time order, so each row finds its date a step or two
// after the previous row's; no per-row hashing.
DateIndex DateIndex::build_merged(std::span<const FactorData* const> panels) {
  DateIndex index;
  index.dates = distinct_dates(panels, 0, panels.size());
  index.offsets.assign(1, 0);
  for (const FactorData* p : panels) index.offsets.push_back(index.offsets.back() + p->rows());
  index.ids.resize(index.offsets.back());
  index.ascending.assign(panels.size(), 1);
  const auto& distinct = index.dates;
  parallel_for_each_index(panels.size(), [&](size_t k) {
    const std::span<const int64_t> dates = panels[k]->dates();
    uint32_t* ids = index.ids.data() + index.offsets[k];
    auto at = distinct.begin();
    bool ascending = true;
    for (size_t r = 0; r < dates.size(); ++r) {
      if (r > 0 && !(dates[r - 1] < dates[r])) {
        ascending = false;
        if (dates[r] < dates[r - 1]) at = std::lower_bound(distinct.begin(), at, dates[r]);
      } else {
        // The next date is usually a step or two ahead; search when it is further.
        const auto near = std::min(at + 8, distinct.end());
        while (at != near && *at < dates[r]) ++at;
        if (at == near) at = std::lower_bound(at, distinct.end(), dates[r]);
      }
      ids[r] = static_cast<uint32_t>(at - distinct.begin());
    }
    index.ascending[k] = ascending;
  }, 16);
  return index;
}

const DateIndex& Workspace::date_index() const {
  DateIndexSlot& slot = *date_index_;
  build_once(slot.built, [&] {
    std::vector<const FactorData*> panels;
    panels.reserve(entries_.size());
    for (const auto& entry : entries_) panels.push_back(entry.second.get());
    slot.index = DateIndex::build(panels);
  });
  return slot.index;
}

bool DateIndex::all_ascending() const {
  return std::all_of(ascending.begin(), ascending.end(), [](uint8_t a) { return a != 0; });
}

}  // namespace vorel
