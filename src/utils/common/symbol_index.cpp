#include "utils/common/symbol_index.h"

#include <fmt/format.h>

#include "core/parallel.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <utility>

namespace vorel::utils {

namespace {

constexpr uint64_t kMaxRows = uint64_t{1} << 32;

uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device() ^ 0x9e3779b97f4a7c15ull;
  }();
  return seed;
}

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

uint64_t hash_bytes(std::string_view text, uint64_t seed) {
  uint64_t h = seed ^ (text.size() * 0x9e3779b97f4a7c15ull);
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    h = mix(h ^ word);
  }
  if (i < text.size()) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + i, text.size() - i);
    h = mix(h ^ word ^ 0xa5);
  }
  return mix(h);
}

// Whether the first and the last sizeof(Word) bytes of two n-byte texts agree (n between
// sizeof(Word) and twice that: the two loads overlap or meet and cover every byte).
template <class Word>
bool ends_agree(const char* x, const char* y, size_t n) {
  Word x0, x1, y0, y1;
  std::memcpy(&x0, x, sizeof(Word));
  std::memcpy(&x1, x + n - sizeof(Word), sizeof(Word));
  std::memcpy(&y0, y, sizeof(Word));
  std::memcpy(&y1, y + n - sizeof(Word), sizeof(Word));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// Equality of two texts without a library call for the usual symbol lengths (4 to 16 bytes).
inline bool same_text(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8 && n <= 16) return ends_agree<uint64_t>(a.data(), b.data(), n);
  if (n >= 4 && n < 8) return ends_agree<uint32_t>(a.data(), b.data(), n);
  return a == b;
}

// A text of up to 15 bytes packed into two words, its bytes in order and zeros after them, its
// length in the top byte of the second word: two such texts are equal exactly when their words
// are. Longer texts get the `kLongText` tail and are compared by their bytes.
struct TextWords {
  uint64_t head = 0, tail = 0;
  bool operator==(const TextWords&) const = default;
};
constexpr size_t kMostPacked = 15;
constexpr uint64_t kLongText = ~uint64_t{0};

// The low k bytes of a word (k from 0 to 8).
inline uint64_t low_bytes(size_t k) { return k >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * k)) - 1; }

TextWords pack(std::string_view text) {
  if (text.size() > kMostPacked) return {0, kLongText};
  char bytes[16] = {};
  std::memcpy(bytes, text.data(), text.size());
  TextWords w;
  std::memcpy(&w.head, bytes, 8);
  std::memcpy(&w.tail, bytes + 8, 8);
  w.tail |= uint64_t{text.size()} << 56;
  return w;
}

// The same words read in place: two loads and masks, for a text with 16 readable bytes from its
// start.
inline TextWords pack_in_place(const char* text, size_t size) {
  uint64_t head, tail;
  std::memcpy(&head, text, 8);
  std::memcpy(&tail, text + 8, 8);
  const size_t in_tail = size > 8 ? size - 8 : 0;
  return {head & low_bytes(size), (tail & low_bytes(in_tail)) | (uint64_t{size} << 56)};
}

// Open-addressing map from symbol text to group number; the texts stay in the column.
class TextGroups {
 public:
  TextGroups() : slots_(64, kEmpty), seed_(process_seed()) {}

  size_t size() const { return texts_.size(); }
  std::string_view text(uint32_t group) const { return texts_[group]; }
  // Whether a group's text is `text`, whose words are `words`.
  bool holds(uint32_t group, const TextWords& words, std::string_view text) const {
    return words.tail != kLongText ? words_[group] == words : same_text(texts_[group], text);
  }

  uint32_t find_or_add(std::string_view text) {
    uint64_t h = hash_bytes(text, seed_);
    size_t mask = slots_.size() - 1;
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      uint32_t g = slots_[s];
      if (g == kEmpty) break;
      if (same_text(texts_[g], text)) return g;
    }
    auto g = static_cast<uint32_t>(texts_.size());
    texts_.push_back(text);
    words_.push_back(pack(text));
    hashes_.push_back(h);
    if (texts_.size() * 2 > slots_.size()) {
      rehash(slots_.size() * 2);
    } else {
      insert(g, h);
    }
    return g;
  }

 private:
  static constexpr uint32_t kEmpty = 0xffffffffu;

  void insert(uint32_t g, uint64_t h) {
    size_t mask = slots_.size() - 1;
    size_t s = h & mask;
    while (slots_[s] != kEmpty) s = (s + 1) & mask;
    slots_[s] = g;
  }
  void rehash(size_t capacity) {
    slots_.assign(capacity, kEmpty);
    for (uint32_t g = 0; g < texts_.size(); ++g) insert(g, hashes_[g]);
  }

  std::vector<uint32_t> slots_;
  std::vector<std::string_view> texts_;
  std::vector<TextWords> words_;
  std::vector<uint64_t> hashes_;
  uint64_t seed_;
};

// Bytewise comparison over unsigned bytes; a proper prefix sorts first.
int compare_bytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

UtilsResult<void> check_keys(const SymbolColumn& symbols) {
  const auto size = static_cast<int64_t>(symbols.strings.length);
  for (size_t i = 0; i < symbols.length; ++i) {
    int32_t key = symbols.keys[i];
    if (key < 0 || key >= size)
      return fail(UtilsError::schema(fmt::format(
          "symbol dictionary key {} at row {} is outside a dictionary of {} values", key, i,
          size)));
  }
  return {};
}

// Whether each of the k rows from `first` holds the same text as the row `period` rows before
// it: the texts' lengths agree row by row (their offsets move by the same amount) and the bytes
// of the two stretches agree.
bool same_texts_back(const StringColumn& texts, size_t first, size_t k, size_t period) {
  const int32_t* here = texts.offsets + first;
  const int32_t* back = here - period;
  const int32_t shift = here[0] - back[0];
  bool same = true;
  for (size_t j = 1; j <= k; ++j) same &= here[j] - back[j] == shift;
  return same && std::memcmp(texts.data + here[0], texts.data + back[0],
                             static_cast<size_t>(here[k] - here[0])) == 0;
}

// Numbers the rows [begin, end) by text in order of first appearance within the range, into
// `group_of`, counting each group's rows.
void number_range(const StringColumn& texts, size_t begin, size_t end, TextGroups& map,
                  uint32_t* group_of, std::vector<RowIndex>& sizes) {
  // A panel repeats its symbols: every date lists its instruments in much the same order, or
  // each instrument's rows follow one another. Once a row's text is found `period` rows back,
  // stretches of rows are checked against the stretch `period` rows before them in two linear
  // scans and take its numbers; a stretch that differs is numbered row by row.
  constexpr size_t kStretch = 128;
  sizes.clear();
  if (begin == end) return;  // an empty column may come without offsets
  const int32_t* offsets = texts.offsets;
  const int64_t readable = offsets[texts.length];  // the column's bytes end here
  std::vector<size_t> last_row;                    // per group: its latest row numbered alone
  size_t period = 0;
  uint32_t previous = 0;
  bool stepping = false;  // the last row was the group after its predecessor's
  auto number_row = [&](size_t i) {
    const int32_t start = offsets[i];
    const auto size = static_cast<size_t>(offsets[i + 1] - start);
    const std::string_view text(texts.data + start, size);
    const TextWords words = size <= kMostPacked && int64_t{start} + 16 <= readable
                                ? pack_in_place(text.data(), size)
                                : pack(text);
    uint32_t g;
    // Date-sorted panels step to the group after the previous row's, symbol-grouped ones repeat
    // it: try those before hashing, the one that held for the last row first.
    const size_t known = map.size();
    const uint32_t after = previous + 1 == known ? 0 : previous + 1;
    const uint32_t first = stepping ? after : previous;
    const uint32_t second = stepping ? previous : after;
    if (known > 0 && map.holds(first, words, text)) {
      g = first;
    } else if (known > 0 && map.holds(second, words, text)) {
      g = second;
    } else {
      g = map.find_or_add(text);
    }
    stepping = g != previous;
    group_of[i] = g;
    previous = g;
    if (g == last_row.size()) {
      last_row.push_back(i);
    } else {
      period = i - last_row[g];
      last_row[g] = i;
    }
  };
  for (size_t i = begin; i < end;) {
    const size_t k = std::min(kStretch, end - i);
    if (period > 0 && i - begin >= period && same_texts_back(texts, i, k, period)) {
      for (size_t j = i; j < i + k; ++j) group_of[j] = group_of[j - period];
      stepping = k > 1 && group_of[i + k - 1] != group_of[i + k - 2];
      previous = group_of[i + k - 1];
    } else {
      for (size_t j = i; j < i + k; ++j) number_row(j);
    }
    i += k;
  }
  sizes.assign(map.size(), 0);
  for (size_t i = begin; i < end; ++i) ++sizes[group_of[i]];
}

// Text symbols: each slice of rows is numbered on its own, in parallel; then the slices' groups
// are matched in slice order, which keeps the order of first appearance over the whole column,
// and the rows of a slice whose numbers moved are renumbered.
void number_texts(const StringColumn& texts, BulkVector<uint32_t>& group_of,
                  std::vector<RowIndex>& sizes) {
  const size_t n = texts.length;
  constexpr size_t kRowsPerSlice = size_t{1} << 18;
  const size_t slices = std::clamp<size_t>(n / kRowsPerSlice, 1, 8);
  std::vector<TextGroups> maps(slices);
  std::vector<std::vector<RowIndex>> slice_sizes(slices);
  auto bound = [&](size_t k) { return n * k / slices; };
  parallel_for_each_index(slices, [&](size_t k) {
    number_range(texts, bound(k), bound(k + 1), maps[k], group_of.data(), slice_sizes[k]);
  });
  sizes = std::move(slice_sizes[0]);
  if (slices == 1) return;
  TextGroups& all = maps[0];
  std::vector<std::vector<uint32_t>> renumber(slices);
  std::vector<uint8_t> moved(slices, 0);
  for (size_t k = 1; k < slices; ++k) {
    const size_t local = maps[k].size();
    renumber[k].resize(local);
    for (uint32_t l = 0; l < local; ++l) {
      const uint32_t g = all.find_or_add(maps[k].text(l));
      renumber[k][l] = g;
      moved[k] |= g != l;
      if (g == sizes.size()) sizes.push_back(0);
      sizes[g] += slice_sizes[k][l];
    }
  }
  parallel_for_each_index(slices, [&](size_t k) {
    if (!moved[k]) return;
    const uint32_t* map = renumber[k].data();
    for (size_t i = bound(k), end = bound(k + 1); i < end; ++i) group_of[i] = map[group_of[i]];
  });
}

}  // namespace

UtilsResult<void> check_row_count(size_t rows) {
  if (static_cast<uint64_t>(rows) >= kMaxRows)
    return fail(UtilsError::schema(
        fmt::format("a batch of {} rows is too large: at most {} rows are supported", rows,
                    kMaxRows - 1)));
  return {};
}

UtilsResult<SymbolIndex> build_symbol_index(const SymbolColumn& symbols, IndexContent content) {
  const size_t n = symbols.length;
  if (auto ok = check_row_count(n); !ok) return fail(ok.error());
  BulkVector<uint32_t> group_of(n);  // every row's entry is written below
  std::vector<RowIndex> sizes;       // rows per group, counted while numbering
  if (symbols.dictionary_encoded) {
    if (auto ok = check_keys(symbols); !ok) return fail(ok.error());
    // Keys that occur, renumbered in key order.
    std::vector<uint32_t> number(symbols.strings.length, 0);
    for (size_t i = 0; i < n; ++i) ++number[static_cast<size_t>(symbols.keys[i])];
    for (auto& slot : number) {
      const uint32_t count = slot;
      slot = static_cast<uint32_t>(sizes.size());
      if (count > 0) sizes.push_back(count);
    }
    for (size_t i = 0; i < n; ++i) group_of[i] = number[static_cast<size_t>(symbols.keys[i])];
  } else {
    number_texts(symbols.strings, group_of, sizes);
  }

  const size_t groups = sizes.size();
  SymbolIndex index;
  index.starts_.assign(groups + 1, 0);
  for (size_t g = 0; g < groups; ++g) index.starts_[g + 1] = index.starts_[g] + sizes[g];
  if (content == IndexContent::rows) {
    index.rows_.resize(n);
    std::vector<RowIndex> next(index.starts_.begin(), index.starts_.end() - 1);
    for (size_t i = 0; i < n; ++i) index.rows_[next[group_of[i]]++] = static_cast<RowIndex>(i);
  }
  if (groups == 0) index.starts_.clear();
  index.group_of_ = std::move(group_of);
  return index;
}

UtilsResult<void> check_sorted_by_date_and_symbol(std::span<const int64_t> dt,
                                                  const SymbolColumn& symbols) {
  if (symbols.length != dt.size())
    return fail(UtilsError::schema("symbols and dt length mismatch"));
  if (symbols.dictionary_encoded) {
    if (auto ok = check_keys(symbols); !ok) return fail(ok.error());
  }
  for (size_t i = 1; i < dt.size(); ++i) {
    if (dt[i] > dt[i - 1]) continue;
    bool out_of_order = dt[i] < dt[i - 1];
    if (!out_of_order) {
      if (symbols.dictionary_encoded) {
        int32_t a = symbols.keys[i - 1], b = symbols.keys[i];
        out_of_order = a != b && compare_bytes(symbols.strings.at(static_cast<size_t>(b)),
                                               symbols.strings.at(static_cast<size_t>(a))) < 0;
      } else {
        out_of_order = compare_bytes(symbols.strings.at(i), symbols.strings.at(i - 1)) < 0;
      }
    }
    if (out_of_order) return fail(UtilsError::message("df must be sorted by dt, symbols"));
  }
  return {};
}

}  // namespace vorel::utils
