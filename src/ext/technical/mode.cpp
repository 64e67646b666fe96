// The rolling mode.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/error.h"
#include "ext/common.h"
#include "ext/technical/kernels.h"

namespace vorel::ext::technical {
namespace {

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
}  // namespace

Series mode(std::span<const double> x, int32_t window) {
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

}  // namespace vorel::ext::technical
