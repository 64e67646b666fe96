// Sorting and selection of 64-bit keys by their bytes. A date of a few thousand rows is sorted in
// a handful of linear passes, several times faster than a comparison sort.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VOREL_SORT_NETWORK 1
#endif

namespace vorel {

namespace radix_detail {

// One stable scatter by the byte at `shift`, for a byte most rows share (the sign and exponent):
// with one counter per value, each row's update waits on the store of the row before. Each
// quarter of the rows gets its own counters, starting where the earlier quarters' rows of that
// value end, so four chains of updates run side by side.
inline void scatter_in_quarters(const uint64_t* src, size_t n, int shift, const uint32_t* start,
                                uint64_t* dst) {
  const size_t q = n / 4;
  uint32_t next[4][256];
  std::memset(next[1], 0, 3 * sizeof next[1]);
  for (size_t i = 0; i < q; ++i) {
    ++next[1][(src[i] >> shift) & 0xff];
    ++next[2][(src[q + i] >> shift) & 0xff];
    ++next[3][(src[2 * q + i] >> shift) & 0xff];
  }
  for (int b = 0; b < 256; ++b) {
    next[0][b] = start[b];
    next[1][b] += next[0][b];
    next[2][b] += next[1][b];
    next[3][b] += next[2][b];
  }
  for (size_t i = 0; i < q; ++i) {
    const uint64_t w0 = src[i], w1 = src[q + i], w2 = src[2 * q + i], w3 = src[3 * q + i];
    dst[next[0][(w0 >> shift) & 0xff]++] = w0;
    dst[next[1][(w1 >> shift) & 0xff]++] = w1;
    dst[next[2][(w2 >> shift) & 0xff]++] = w2;
    dst[next[3][(w3 >> shift) & 0xff]++] = w3;
  }
  for (size_t i = 4 * q; i < n; ++i) dst[next[3][(src[i] >> shift) & 0xff]++] = src[i];
}

// Stable LSD passes over the upper four bytes of each word; a byte every word shares costs
// nothing but the count.
inline void upper_half_passes(uint64_t* words, size_t n, uint64_t* spare) {
  // Even and odd words are counted apart: the top byte (sign and exponent) takes few values, and
  // one counter bumped row after row would wait on its own store each time.
  uint32_t counts[4][256], odd[4][256];
  std::memset(counts, 0, sizeof(counts));
  std::memset(odd, 0, sizeof(odd));
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const uint64_t a = words[i] >> 32, b = words[i + 1] >> 32;
    ++counts[0][a & 0xff];
    ++odd[0][b & 0xff];
    ++counts[1][(a >> 8) & 0xff];
    ++odd[1][(b >> 8) & 0xff];
    ++counts[2][(a >> 16) & 0xff];
    ++odd[2][(b >> 16) & 0xff];
    ++counts[3][a >> 24];
    ++odd[3][b >> 24];
  }
  if (i < n)
    for (int d = 0; d < 4; ++d) ++counts[d][(words[i] >> (32 + 8 * d)) & 0xff];
  for (int d = 0; d < 4; ++d)
    for (int b = 0; b < 256; ++b) counts[d][b] += odd[d][b];
  uint64_t* src = words;
  uint64_t* dst = spare;
  for (int d = 0; d < 4; ++d) {
    const int shift = 32 + 8 * d;
    uint32_t* c = counts[d];
    if (c[(src[0] >> shift) & 0xff] == n) continue;
    uint32_t offset = 0, most = 0;
    for (int b = 0; b < 256; ++b) {
      most = std::max(most, c[b]);
      offset += std::exchange(c[b], offset);
    }
    if (most > n / 8 && n >= 64) {
      scatter_in_quarters(src, n, shift, c, dst);
    } else {
      for (size_t i = 0; i < n; ++i) dst[c[(src[i] >> shift) & 0xff]++] = src[i];
    }
    std::swap(src, dst);
  }
  if (src != words) std::copy(src, src + n, words);
}

// A register of counters.
using CountLanes16 = uint16_t __attribute__((vector_size(16)));
using CountLanes32 = uint32_t __attribute__((vector_size(16)));

// counts[d] (plus more[d], when given) becomes the sum of those before d: where the rows of
// digit d start. A register of counters at a time, the running total carried across; size is
// a multiple of 8.
template <class Count>
void starts_from_counts(Count* counts, size_t size, const Count* more = nullptr) {
  using Lanes = std::conditional_t<sizeof(Count) == 2, CountLanes16, CountLanes32>;
  const Lanes zero = {};
  Lanes carry = {};
  // Lanes moved up by k places, zeros coming in.
  auto up = [&](Lanes c, auto k) {
    if constexpr (sizeof(Count) == 4) {
      if constexpr (k == 1) return __builtin_shufflevector(zero, c, 0, 4, 5, 6);
      else return __builtin_shufflevector(zero, c, 0, 1, 4, 5);
    } else {
      if constexpr (k == 1)
        return __builtin_shufflevector(zero, c, 0, 8, 9, 10, 11, 12, 13, 14);
      else if constexpr (k == 2)
        return __builtin_shufflevector(zero, c, 0, 1, 8, 9, 10, 11, 12, 13);
      else
        return __builtin_shufflevector(zero, c, 0, 1, 2, 3, 8, 9, 10, 11);
    }
  };
  constexpr size_t kLanes = 16 / sizeof(Count);
  for (size_t d = 0; d < size; d += kLanes) {
    Lanes c;
    std::memcpy(&c, counts + d, sizeof c);
    if (more != nullptr) {
      Lanes m;
      std::memcpy(&m, more + d, sizeof m);
      c += m;
    }
    c += up(c, std::integral_constant<int, 1>{});  // each lane plus the one before
    c += up(c, std::integral_constant<int, 2>{});  // plus the two before those
    if constexpr (kLanes == 8) c += up(c, std::integral_constant<int, 4>{});  // the four
    const Lanes starts = up(c, std::integral_constant<int, 1>{}) + carry;
    std::memcpy(counts + d, &starts, sizeof starts);
    const Count total = c[kLanes - 1];
    carry += total;
  }
}

#if defined(VOREL_SORT_NETWORK)
// A bitonic sorting network over registers of eight words, for the counts where the byte passes'
// fixed costs (count tables to clear and sum, four scatters) outweigh the network's n log^2 n
// steps: a cross-section of a few hundred instruments. Words go to the next power of two, the
// extra ones all bits set (larger than any word of a key and a position, so they end last).
// Every step is a min and max of whole words, so the result is the one order of the words.
namespace network {

#define VOREL_NETWORK_STEP __attribute__((target("avx512f"), always_inline)) inline

using Words = unsigned long long __attribute__((vector_size(64)));

// Lanes i and i ^ X swapped.
template <int X>
VOREL_NETWORK_STEP Words swapped(Words v) {
  return __builtin_shufflevector(v, v, 0 ^ X, 1 ^ X, 2 ^ X, 3 ^ X, 4 ^ X, 5 ^ X, 6 ^ X, 7 ^ X);
}
VOREL_NETWORK_STEP Words min_of(Words a, Words b) { return a < b ? a : b; }
VOREL_NETWORK_STEP Words max_of(Words a, Words b) { return a < b ? b : a; }
// Each lane against lane i ^ X: of the two, the one whose index has X's top bit keeps the
// larger word.
template <int X>
VOREL_NETWORK_STEP Words exchange(Words v) {
  constexpr int top = X >= 4 ? 4 : X >= 2 ? 2 : 1;
  const Words p = swapped<X>(v), low = min_of(v, p), high = max_of(v, p);
  return __builtin_shufflevector(low, high, (0 & top) ? 8 : 0, (1 & top) ? 9 : 1,
                                 (2 & top) ? 10 : 2, (3 & top) ? 11 : 3, (4 & top) ? 12 : 4,
                                 (5 & top) ? 13 : 5, (6 & top) ? 14 : 6, (7 & top) ? 15 : 7);
}
VOREL_NETWORK_STEP Words reversed(Words v) { return swapped<7>(v); }

// One register's eight words into order.
VOREL_NETWORK_STEP void sort_lanes(Words& v) {
  v = exchange<1>(v);
  v = exchange<3>(v);
  v = exchange<1>(v);
  v = exchange<7>(v);
  v = exchange<2>(v);
  v = exchange<1>(v);
}
// The last three steps of a merge, within one register.
VOREL_NETWORK_STEP void clean_lanes(Words& v) {
  v = exchange<4>(v);
  v = exchange<2>(v);
  v = exchange<1>(v);
}
// The first step of a merge: a against b reversed (a's i-th word against b's (7 - i)-th).
VOREL_NETWORK_STEP void fold(Words& a, Words& b) {
  const Words r = reversed(b);
  b = reversed(max_of(a, r));
  a = min_of(a, r);
}
VOREL_NETWORK_STEP void order_pair(Words& a, Words& b) {
  const Words low = min_of(a, b);
  b = max_of(a, b);
  a = low;
}
// After a merge's fold, K registers whose first half is no larger than the second, each half
// a bitonic run: the steps at distances K/2 .. 1 registers, then within each register.
template <int K>
VOREL_NETWORK_STEP void clean(Words* v) {
  #pragma GCC unroll 16
  for (int d = K / 2; d >= 1; d /= 2)
    #pragma GCC unroll 16
    for (int b = 0; b < K; b += 2 * d)
      #pragma GCC unroll 16
      for (int q = b; q < b + d; ++q) order_pair(v[q], v[q + d]);
  #pragma GCC unroll 16
  for (int q = 0; q < K; ++q) clean_lanes(v[q]);
}
// K registers whose two halves are each in order, merged.
template <int K>
VOREL_NETWORK_STEP void merge(Words* v) {
  #pragma GCC unroll 16
  for (int q = 0; q < K / 2; ++q) fold(v[q], v[K - 1 - q]);
  clean<K / 2>(v);
  clean<K / 2>(v + K / 2);
}

VOREL_NETWORK_STEP Words load(const uint64_t* p) {
  Words v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
VOREL_NETWORK_STEP void store(uint64_t* p, Words v) { std::memcpy(p, &v, sizeof v); }
// The lanes of `mask` from p, the others all bits set; and back.
VOREL_NETWORK_STEP Words load(const uint64_t* p, __mmask8 mask) {
  return (Words)_mm512_mask_loadu_epi64(_mm512_set1_epi64(-1), mask, p);
}
VOREL_NETWORK_STEP void store(uint64_t* p, __mmask8 mask, Words v) {
  _mm512_mask_storeu_epi64(p, mask, (__m512i)v);
}

// Where register q holds words of the n: lanes past n are masked (and read as all bits set).
VOREL_NETWORK_STEP __mmask8 lanes_of(size_t n, size_t q) {
  const size_t left = n > 8 * q ? n - 8 * q : 0;
  return left >= 8 ? __mmask8(0xff) : static_cast<__mmask8>((1u << left) - 1);
}

// K registers (K <= 16) put in order: each register's words, then runs of 2, 4, ... registers
// merged.
template <int K>
VOREL_NETWORK_STEP void sort_registers(Words* v) {
  #pragma GCC unroll 16
  for (int q = 0; q < K; ++q) sort_lanes(v[q]);
  if constexpr (K >= 2) {
    #pragma GCC unroll 16
    for (int b = 0; b < K; b += 2) merge<2>(v + b);
  }
  if constexpr (K >= 4) {
    #pragma GCC unroll 16
    for (int b = 0; b < K; b += 4) merge<4>(v + b);
  }
  if constexpr (K >= 8) {
    #pragma GCC unroll 16
    for (int b = 0; b < K; b += 8) merge<8>(v + b);
  }
  if constexpr (K >= 16) merge<16>(v);
}

// The second half of K registers holding `used` registers of words, then padding (all bits
// set, already in order): only the used ones need sorting, by the least network that takes
// them. A group of 67 words then costs 64 + 8 sorted and one merge, not 64 + 64.
template <int K>
VOREL_NETWORK_STEP void sort_upper_half(Words* v, size_t used) {
  constexpr int kHalf = K / 2;
  if (used <= 1) return sort_registers<1>(v + kHalf);
  if constexpr (kHalf > 2)
    if (used <= 2) return sort_registers<2>(v + kHalf);
  if constexpr (kHalf > 4)
    if (used <= 4) return sort_registers<4>(v + kHalf);
  sort_registers<kHalf>(v + kHalf);
}

// K registers (K <= 16) of words from[0 .. n) and padding, put in order in registers and
// stored to `to` (only the first n when `to` is the caller's array).
template <int K>
VOREL_NETWORK_STEP void sort_block(const uint64_t* from, uint64_t* to, size_t n) {
  Words v[K];
  #pragma GCC unroll 16
  for (int q = 0; q < K; ++q) v[q] = load(from + 8 * q, lanes_of(n, q));
  if constexpr (K >= 4) {
    sort_registers<K / 2>(v);
    sort_upper_half<K>(v, n > 4 * K ? (n - 4 * K + 7) / 8 : 0);
    merge<K>(v);
  } else {
    sort_registers<K>(v);
  }
  #pragma GCC unroll 16
  for (int q = 0; q < K; ++q) store(to + 8 * q, lanes_of(n, q), v[q]);
}

// The end of a merge for 16 registers of `from`, into `to` (n: the words that go there).
VOREL_NETWORK_STEP void clean_block(const uint64_t* from, uint64_t* to, size_t n) {
  Words v[16];
  #pragma GCC unroll 16
  for (int q = 0; q < 16; ++q) v[q] = load(from + 8 * q);
  clean<16>(v);
  #pragma GCC unroll 16
  for (int q = 0; q < 16; ++q) store(to + 8 * q, lanes_of(n, q), v[q]);
}

constexpr size_t kFrom = 16;
constexpr size_t kUpTo = 512;

// words[0 .. n) in order, kFrom <= n <= kUpTo; spare holds the next power of two of n.
[[gnu::target("avx512f"), gnu::noinline]] inline void sort_small(uint64_t* words, size_t n,
                                                                 uint64_t* spare) {
  if (n <= 16) return sort_block<2>(words, words, n);
  if (n <= 32) return sort_block<4>(words, words, n);
  if (n <= 64) return sort_block<8>(words, words, n);
  if (n <= 128) return sort_block<16>(words, words, n);
  size_t registers = 32;
  while (8 * registers < n) registers *= 2;
  // Blocks of 128 words in order, in `spare` with the padding, then merged.
  for (size_t b = 0; b < registers; b += 16) {
    const size_t left = n > 8 * b ? n - 8 * b : 0;
    sort_block<16>(words + 8 * b, spare + 8 * b, left < 128 ? left : 128);
    if (left < 128)  // past n: padding the sort above did not store
      for (size_t i = 8 * b + left; i < 8 * (b + 16); ++i) spare[i] = ~uint64_t{0};
  }
  for (size_t m = 32; m <= registers; m *= 2) {
    for (size_t b = 0; b < registers; b += m) {
      uint64_t* block = spare + 8 * b;
      for (size_t q = 0; q < m / 2; ++q) {
        Words x = load(block + 8 * q);
        Words y = load(block + 8 * (m - 1 - q));
        fold(x, y);
        store(block + 8 * q, x);
        store(block + 8 * (m - 1 - q), y);
      }
    }
    for (size_t d = m / 4; d >= 16; d /= 2)
      for (size_t b = 0; b < registers; b += 2 * d)
        for (size_t q = b; q < b + d; ++q) {
          Words x = load(spare + 8 * q);
          Words y = load(spare + 8 * (q + d));
          order_pair(x, y);
          store(spare + 8 * q, x);
          store(spare + 8 * (q + d), y);
        }
    // The last merge ends in the caller's array.
    const bool last = m == registers;
    for (size_t b = 0; b < registers; b += 16) {
      const size_t left = n > 8 * b ? n - 8 * b : 0;
      clean_block(spare + 8 * b, last ? words + 8 * b : spare + 8 * b, last ? left : 128);
    }
  }
}

#undef VOREL_NETWORK_STEP

inline bool available() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
}

}  // namespace network
#endif

// Orders words whose upper halves are a key and lower halves a position by the whole word.
// `spare` holds at least 2n words.
inline void sort_words(uint64_t* words, size_t n, uint64_t* spare) {
#if defined(VOREL_SORT_NETWORK)
  if (n >= network::kFrom && n <= network::kUpTo && network::available())
    return network::sort_small(words, n, spare);
#endif
  if (n < 64) {
    std::sort(words, words + n);
  } else {
    upper_half_passes(words, n, spare);
  }
}

// From about a thousand rows, three passes of 11, 11 and 10 bits over the upper half cost less
// than four of 8 bits, their larger count tables included.
constexpr size_t kWideDigitsFrom = 1024;

// Every position passes.
struct AllValid {
  bool operator()(size_t) const { return true; }
};

// words[j] = upper half of key_at(p) | p for the positions p < rows that are valid(p), in order,
// sorted by the whole word in three stable passes; returns how many. The digits are counted
// while the words are built. They are built in `spare`, so that the third pass ends in `words`.
// Count holds any count up to rows.
template <class Count, class KeyAt, class Valid>
[[gnu::noinline]] size_t build_and_sort_wide(size_t rows, KeyAt key_at, Valid valid,
                                             uint64_t* words, uint64_t* spare) {
  constexpr uint64_t kUpper = ~uint64_t{0xffffffffu};
  uint64_t* built = spare;
  Count low[2048], mid[2048], top[1024], top_odd[1024];  // top_odd: see upper_half_passes
  std::memset(low, 0, sizeof low);
  std::memset(mid, 0, sizeof mid);
  std::memset(top, 0, sizeof top);
  std::memset(top_odd, 0, sizeof top_odd);
  auto count = [&](uint64_t w, Count* top_counts, Count add) {
    low[(w >> 32) & 2047] += add;
    mid[(w >> 43) & 2047] += add;
    top_counts[w >> 54] += add;
  };
  size_t n = 0, i = 0;
  for (; i + 2 <= rows; i += 2) {
    const uint64_t a = (key_at(i) & kUpper) | i, b = (key_at(i + 1) & kUpper) | (i + 1);
    const bool keep_a = valid(i), keep_b = valid(i + 1);
    built[n] = a;
    n += keep_a;
    built[n] = b;
    n += keep_b;
    count(a, top, keep_a);
    count(b, top_odd, keep_b);
  }
  if (i < rows) {
    const uint64_t a = (key_at(i) & kUpper) | i;
    const bool keep_a = valid(i);
    built[n] = a;
    n += keep_a;
    count(a, top, keep_a);
  }
  if (n == 0) return 0;
  // A digit every word shares needs no pass.
  const uint64_t first = built[0];
  const bool sort_low = low[(first >> 32) & 2047] != n, sort_mid = mid[(first >> 43) & 2047] != n,
             sort_top = size_t{top[first >> 54]} + top_odd[first >> 54] != n;
  if (sort_low) starts_from_counts(low, 2048);
  if (sort_mid) starts_from_counts(mid, 2048);
  if (sort_top) starts_from_counts(top, 1024, top_odd);
  uint64_t* src = built;
  uint64_t* dst = words;
  auto pass = [&](bool needed, Count* c, int size, int shift) {
    if (!needed) return;
    const uint64_t mask = static_cast<uint64_t>(size - 1);
    for (size_t k = 0; k < n; ++k) dst[c[(src[k] >> shift) & mask]++] = src[k];
    std::swap(src, dst);
  };
  pass(sort_low, low, 2048, 32);
  pass(sort_mid, mid, 2048, 43);
  pass(sort_top, top, 1024, 54);
  if (src != words) std::copy(src, src + n, words);
  return n;
}

// Whether two neighbours of words[0 .. n) share their upper halves. Usually none do: one
// branch-free look settles it, two neighbours at a time (the upper halves are the odd lanes).
inline bool shares_upper_half(const uint64_t* w, size_t n) {
  using Halves = uint32_t __attribute__((vector_size(16)));
  Halves same = {};
  size_t i = 1;
  for (; i + 2 <= n; i += 2) {
    Halves before, after;
    std::memcpy(&before, w + i - 1, sizeof before);
    std::memcpy(&after, w + i, sizeof after);
    same |= (before ^ after) == 0;
  }
  bool shared = (same[1] | same[3]) != 0;
  if (i < n) shared |= (w[i] ^ w[i - 1]) >> 32 == 0;
  return shared;
}

// Words sorted by (upper half of key_at(p), p), p in the lower half, put in order of the whole
// key where keys share their upper half; returns whether the keys are all distinct. `spare`
// holds at least 2n words.
template <class KeyAt>
bool settle_shared_upper_halves(uint64_t* w, size_t n, KeyAt key_at, uint64_t* spare) {
  constexpr uint64_t kUpper = ~uint64_t{0xffffffffu};
  constexpr uint64_t kPosition = 0xffffffffu;
  if (!shares_upper_half(w, n)) return true;
  bool distinct = true;
  for (size_t i = 0; i < n;) {
    const uint64_t upper = w[i] & kUpper;
    size_t j = i + 1;
    while (j < n && (w[j] & kUpper) == upper) ++j;
    if (j - i > 32) {
      uint64_t* run = spare;
      for (size_t k = i; k < j; ++k) {
        const uint64_t pos = w[k] & kPosition;
        run[k - i] = key_at(pos) << 32 | pos;
      }
      upper_half_passes(run, j - i, run + (j - i));
      for (size_t k = i; k < j; ++k) w[k] = upper | (run[k - i] & kPosition);
    } else {
      for (size_t k = i + 1; k < j; ++k) {  // insertion sort by the lower half, stable
        const uint64_t word = w[k];
        const uint64_t key = key_at(word & kPosition);
        size_t m = k;
        for (; m > i && key_at(w[m - 1] & kPosition) > key; --m) w[m] = w[m - 1];
        w[m] = word;
      }
    }
    for (size_t k = i + 1; k < j; ++k)
      distinct &= key_at(w[k] & kPosition) != key_at(w[k - 1] & kPosition);
    i = j;
  }
  return distinct;
}

}  // namespace radix_detail

constexpr uint64_t kPositionBits = 0xffffffffu;

// A double's bits as an unsigned key in its numeric order (-0.0 just before +0.0, so equal values
// stay neighbours); NaN has no place.
inline uint64_t order_key(double x) {
  const auto bits = std::bit_cast<uint64_t>(x);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// The positions p < rows with valid(p), ordered by (key_at(p), p): on return words holds one
// word per such position, the j-th position in the low 32 bits of words[j]. The upper half of
// each key and its position share one word, so the passes move 8 bytes a row; a date's values
// rarely share the upper half, and the lower half is only sorted within the short runs that
// do. Returns whether their keys are all distinct.
template <class KeyAt, class Valid>
bool sort_valid_positions(size_t rows, KeyAt key_at, Valid valid, std::vector<uint64_t>& words,
                          std::vector<uint64_t>& spare) {
  constexpr uint64_t kUpper = ~kPositionBits;
  words.resize(rows);
  spare.resize(2 * rows);
  uint64_t* w = words.data();
  size_t n = 0;
  if (rows >= radix_detail::kWideDigitsFrom) {
    // Counters of 16 bits while they suffice: half the tables to clear and to sum.
    n = rows <= UINT16_MAX
            ? radix_detail::build_and_sort_wide<uint16_t>(rows, key_at, valid, w, spare.data())
            : radix_detail::build_and_sort_wide<uint32_t>(rows, key_at, valid, w, spare.data());
  } else {
    for (size_t i = 0; i < rows; ++i) {
      w[n] = (key_at(i) & kUpper) | i;
      n += valid(i);
    }
    radix_detail::sort_words(w, n, spare.data());
  }
  words.resize(n);
  return radix_detail::settle_shared_upper_halves(w, n, key_at, spare.data());
}

// The positions 0 .. n-1 ordered by (keys[position], position), as above.
inline bool sort_positions(const uint64_t* keys, size_t n, std::vector<uint64_t>& words,
                           std::vector<uint64_t>& spare) {
  return sort_valid_positions(
      n, [keys](size_t i) { return keys[i]; }, radix_detail::AllValid{}, words, spare);
}

struct SelectedKey {
  uint64_t key;
  size_t below;  // how many of the keys are smaller
};

// The k-th smallest of `n` keys (0-based, k < n), found byte by byte from the top: each round
// counts the remaining candidates' next byte and keeps the bucket holding place k. No
// comparisons to mispredict; the keys are reordered. `shift` (a multiple of 8) names the first
// byte to count: every key must share the bits above it.
inline SelectedKey select_key(uint64_t* keys, size_t n, size_t k, int shift = 56) {
  size_t below = 0;
  for (;; shift -= 8) {
    if (n <= 16) {
      std::nth_element(keys, keys + k, keys + n);
      const uint64_t key = keys[k];
      for (size_t i = 0; i < k; ++i) below += keys[i] < key;
      return {key, below};
    }
    uint32_t counts[256] = {};
    for (size_t i = 0; i < n; ++i) ++counts[(keys[i] >> shift) & 0xff];
    unsigned bucket = 0;
    while (k >= counts[bucket]) {
      k -= counts[bucket];
      below += counts[bucket++];
    }
    if (shift == 0) return {(keys[0] & ~uint64_t{0xff}) | bucket, below};  // all share the rest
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

}  // namespace vorel
