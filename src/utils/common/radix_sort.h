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

namespace detail {

// Stable LSD passes over the bytes [first_byte, last_byte) of the key; bytes every item shares
// cost nothing but the count.
inline void radix_passes(KeyPos* items, size_t n, KeyPos* scratch, int first_byte,
                         int last_byte) {
  uint32_t counts[8][256];
  std::memset(counts, 0, sizeof(counts));
  for (size_t i = 0; i < n; ++i)
    for (int d = first_byte; d < last_byte; ++d) ++counts[d][(items[i].key >> (8 * d)) & 0xff];
  KeyPos* src = items;
  KeyPos* dst = scratch;
  for (int d = first_byte; d < last_byte; ++d) {
    uint32_t* c = counts[d];
    if (c[(src[0].key >> (8 * d)) & 0xff] == n) continue;  // every key has this byte
    uint32_t offset = 0;
    for (int b = 0; b < 256; ++b) offset += std::exchange(c[b], offset);
    for (size_t i = 0; i < n; ++i) dst[c[(src[i].key >> (8 * d)) & 0xff]++] = src[i];
    std::swap(src, dst);
  }
  if (src != items) std::copy(src, src + n, items);
}

}  // namespace detail

// Stable by key. With positions ascending on input (the usual case), the result is ordered by
// (key, pos), the same as a comparison sort on both.
inline void radix_sort(std::vector<KeyPos>& items, std::vector<KeyPos>& scratch) {
  const size_t n = items.size();
  if (n < 64) {
    std::stable_sort(items.begin(), items.end(),
                     [](const KeyPos& a, const KeyPos& b) { return a.key < b.key; });
    return;
  }
  scratch.resize(n);
  // The upper half of the key first: a date's values rarely share it, so the lower half is only
  // sorted within the short runs that do (stably, which keeps the whole sort stable).
  detail::radix_passes(items.data(), n, scratch.data(), 4, 8);
  KeyPos* a = items.data();
  for (size_t i = 0; i < n;) {
    const uint64_t high = a[i].key >> 32;
    size_t j = i + 1;
    while (j < n && (a[j].key >> 32) == high) ++j;
    if (j - i > 32) {
      detail::radix_passes(a + i, j - i, scratch.data(), 0, 4);
    } else {
      for (size_t k = i + 1; k < j; ++k) {  // insertion sort, stable
        const KeyPos item = a[k];
        size_t m = k;
        for (; m > i && a[m - 1].key > item.key; --m) a[m] = a[m - 1];
        a[m] = item;
      }
    }
    i = j;
  }
}

// The k-th smallest of `n` keys (0-based, k < n), found byte by byte from the top: each round
// counts the remaining candidates' next byte and keeps the bucket holding place k. No
// comparisons to mispredict; the keys are reordered.
inline uint64_t select_key(uint64_t* keys, size_t n, size_t k) {
  for (int shift = 56;; shift -= 8) {
    if (n <= 16) {
      std::nth_element(keys, keys + k, keys + n);
      return keys[k];
    }
    uint32_t counts[256] = {};
    for (size_t i = 0; i < n; ++i) ++counts[(keys[i] >> shift) & 0xff];
    unsigned bucket = 0;
    while (k >= counts[bucket]) k -= counts[bucket++];
    if (shift == 0) return (keys[0] & ~uint64_t{0xff}) | bucket;  // all share the upper bytes
    if (counts[bucket] != n) {
      size_t kept = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t key = keys[i];
        keys[kept] = key;
        kept += ((key >> shift) & 0xff) == bucket;
      }
      n = kept;
    }
  }
}

}  // namespace vorel::utils
