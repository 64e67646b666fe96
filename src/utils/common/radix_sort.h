// Sorting of (key, position) pairs by key, stable: equal keys keep their input order. A date of
// a few thousand rows is sorted by bytes of the key in a handful of linear passes, several times
// faster than a comparison sort.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace vorel::utils {

struct KeyPos {
  uint64_t key;
  uint32_t pos;
};

inline bool key_then_pos(const KeyPos& a, const KeyPos& b) {
  return a.key < b.key || (a.key == b.key && a.pos < b.pos);
}

// Stable by key. With positions ascending on input (the usual case), the result is ordered by
// (key, pos), the same as a comparison sort on both.
inline void radix_sort(std::vector<KeyPos>& items, std::vector<KeyPos>& scratch) {
  const size_t n = items.size();
  if (n < 64) {
    std::stable_sort(items.begin(), items.end(),
                     [](const KeyPos& a, const KeyPos& b) { return a.key < b.key; });
    return;
  }
  uint32_t counts[8][256];
  std::memset(counts, 0, sizeof(counts));
  for (const KeyPos& e : items)
    for (int d = 0; d < 8; ++d) ++counts[d][(e.key >> (8 * d)) & 0xff];
  scratch.resize(n);
  KeyPos* src = items.data();
  KeyPos* dst = scratch.data();
  for (int d = 0; d < 8; ++d) {
    uint32_t* c = counts[d];
    if (c[(src[0].key >> (8 * d)) & 0xff] == n) continue;  // every key has this byte
    uint32_t offset = 0;
    for (int b = 0; b < 256; ++b) offset += std::exchange(c[b], offset);
    for (size_t i = 0; i < n; ++i) dst[c[(src[i].key >> (8 * d)) & 0xff]++] = src[i];
    std::swap(src, dst);
  }
  if (src != items.data()) std::copy(src, src + n, items.data());
}

}  // namespace vorel::utils
