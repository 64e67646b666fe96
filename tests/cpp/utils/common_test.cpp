// Symbol index, sort check, date runs, gather/scatter and the error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "utils/common/error.h"
#include "utils/common/gather_scatter.h"
#include "core/radix_sort.h"
#include "utils/common/symbol_index.h"

namespace vorel::utils {
namespace {

// Owns the buffers of a Utf8 column built from texts.
struct Texts {
  std::vector<int32_t> offsets{0};
  std::string data;
  explicit Texts(const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
      data += t;
      offsets.push_back(static_cast<int32_t>(data.size()));
    }
  }
  StringColumn column() const { return {offsets.data(), data.data(), offsets.size() - 1}; }
};

std::vector<std::vector<RowIndex>> groups_of(const SymbolIndex& index) {
  std::vector<std::vector<RowIndex>> out;
  for (size_t g = 0; g < index.num_groups(); ++g) {
    auto rows = index.group(g);
    out.emplace_back(rows.begin(), rows.end());
  }
  return out;
}

using Groups = std::vector<std::vector<RowIndex>>;

TEST(UtilsError, Texts) {
  EXPECT_EQ(UtilsError::invalid_parameter("x").display(), "invalid parameter: x");
  EXPECT_EQ(UtilsError::series_too_short(3, 5).display(),
            "series length 3 must be greater than m3 5");
  EXPECT_EQ(UtilsError::schema("y").display(), "schema error: y");
  EXPECT_EQ(UtilsError::message("df must be sorted by dt, symbols").display(),
            "df must be sorted by dt, symbols");
}

TEST(SymbolIndex, Utf8GroupsInFirstAppearanceOrder) {
  struct Case {
    std::vector<std::string> symbols;
    Groups want;
  };
  const Case cases[] = {
      {{"B", "A", "B"}, {{0, 2}, {1}}},
      {{}, {}},
      {{"A"}, {{0}}},
      // dt-major layout, symbol-major layout, a newcomer, the empty text
      {{"a", "b", "c", "a", "b", "c"}, {{0, 3}, {1, 4}, {2, 5}}},
      {{"a", "a", "b", "b", "c"}, {{0, 1}, {2, 3}, {4}}},
      {{"a", "b", "a", "c", "b", ""}, {{0, 2}, {1, 4}, {3}, {5}}},
      {{"ab", "a", "abcdefghij", "abcdefghi", "abcdefghij"}, {{0}, {1}, {2, 4}, {3}}},
  };
  for (const auto& c : cases) {
    Texts texts(c.symbols);
    auto index = build_symbol_index(SymbolColumn::utf8(texts.column()));
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(groups_of(*index), c.want);
    // Without row lists: the same group numbers and sizes.
    auto light = build_symbol_index(SymbolColumn::utf8(texts.column()),
                                    IndexContent::group_numbers);
    ASSERT_TRUE(light.has_value());
    ASSERT_EQ(light->num_groups(), c.want.size());
    EXPECT_EQ(light->num_rows(), c.symbols.size());
    for (size_t g = 0; g < c.want.size(); ++g) {
      EXPECT_EQ(light->group_size(g), c.want[g].size());
      for (RowIndex row : c.want[g]) EXPECT_EQ(light->group_of()[row], g);
    }
  }
}

TEST(SymbolIndex, ManySymbolsGrowTheMap) {
  std::vector<std::string> symbols;
  for (int round = 0; round < 3; ++round)
    for (int s = 0; s < 1000; ++s) symbols.push_back("S" + std::to_string((s * 7919) % 1000));
  Texts texts(symbols);
  auto index = build_symbol_index(SymbolColumn::utf8(texts.column()));
  ASSERT_TRUE(index.has_value());
  ASSERT_EQ(index->num_groups(), 1000u);
  for (size_t g = 0; g < 1000; ++g) {
    auto rows = index->group(g);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], g);
    EXPECT_EQ(rows[1], g + 1000);
    EXPECT_EQ(rows[2], g + 2000);
  }
}

// Group numbers and sizes against one scan in row order.
void expect_numbered_as_one_scan(const std::vector<std::string>& symbols, const char* layout) {
  std::map<std::string, uint32_t> number;
  std::vector<uint32_t> want_group(symbols.size());
  std::vector<size_t> want_size;
  for (size_t i = 0; i < symbols.size(); ++i) {
    auto [it, added] = number.emplace(symbols[i], static_cast<uint32_t>(number.size()));
    if (added) want_size.push_back(0);
    want_group[i] = it->second;
    ++want_size[it->second];
  }
  Texts texts(symbols);
  auto index = build_symbol_index(SymbolColumn::utf8(texts.column()), IndexContent::group_numbers);
  ASSERT_TRUE(index.has_value()) << layout;
  ASSERT_EQ(index->num_groups(), want_size.size()) << layout;
  for (size_t g = 0; g < want_size.size(); ++g) EXPECT_EQ(index->group_size(g), want_size[g]);
  const auto got = index->group_of();
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want_group.begin())) << layout;
}

TEST(SymbolIndex, LongColumnsNumberedBySlicesMatchOneScan) {
  // Long enough to be numbered in several slices. Texts of every length from 1 to 20 bytes, and
  // pairs that differ in one inner byte only; "y" and "yy" next to each other read the same
  // bytes as "yy" and "y".
  std::vector<std::string> names{"y", "yy"};
  for (size_t len = 1; len <= 20; ++len)
    for (char c : {'a', 'b'}) {
      std::string t(len, 'x');
      t[len / 2] = c;
      names.push_back(t);
    }
  const size_t rows = size_t{5} << 18;
  uint64_t state = 7;
  auto random = [&](size_t below) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>((state >> 33) % below);
  };
  // Rows shuffled, with symbols that first appear deep in the column, so that each slice meets
  // its symbols in another order.
  std::vector<std::string> shuffled;
  for (size_t i = 0; i < rows; ++i)
    shuffled.push_back(names[random(std::min(names.size(), 8 + i * names.size() / rows))]);
  expect_numbered_as_one_scan(shuffled, "shuffled");
  // Dates listing the same symbols in the same order, with rare changes that keep the length of
  // a stretch: a text swapped for its one-byte twin, "y" and "yy" swapped, a row repeated in
  // place of the next. Stretches are taken from the rows one date back only where they agree.
  std::vector<std::string> dates;
  while (dates.size() < rows) {
    std::vector<std::string> date = names;
    if (random(4) == 0) {
      const size_t k = 2 + random(names.size() - 2);
      date[k] = names[k ^ 1];
    }
    if (random(4) == 0) std::swap(date[0], date[1]);
    if (random(4) == 0) {
      const size_t k = random(names.size() - 1);
      date[k + 1] = date[k];
    }
    dates.insert(dates.end(), date.begin(), date.end());
  }
  expect_numbered_as_one_scan(dates, "by date");
  // Each symbol's rows one after the other, in runs of any length.
  std::vector<std::string> runs;
  while (runs.size() < rows) runs.insert(runs.end(), 1 + random(300), names[random(names.size())]);
  expect_numbered_as_one_scan(runs, "by symbol");
}

TEST(SymbolIndex, DictionaryGroupsInKeyOrder) {
  Texts ab({"A", "B"});
  std::vector<int32_t> keys{1, 0, 1};
  auto index = build_symbol_index(SymbolColumn::dictionary(keys.data(), 3, ab.column()));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(groups_of(*index), (Groups{{1}, {0, 2}}));

  Texts abc({"A", "B", "C"});
  std::vector<int32_t> gaps{2, 0, 2};
  index = build_symbol_index(SymbolColumn::dictionary(gaps.data(), 3, abc.column()));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(groups_of(*index), (Groups{{1}, {0, 2}}));

  // The same text under two keys makes two groups.
  Texts twice({"A", "A"});
  std::vector<int32_t> both{0, 1, 0};
  index = build_symbol_index(SymbolColumn::dictionary(both.data(), 3, twice.column()));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(groups_of(*index), (Groups{{0, 2}, {1}}));
}

TEST(SymbolIndex, KeysOutsideTheDictionaryFail) {
  Texts ab({"A", "B"});
  for (int32_t bad : {2, -1, 1 << 30}) {
    std::vector<int32_t> keys{0, bad};
    auto column = SymbolColumn::dictionary(keys.data(), 2, ab.column());
    auto index = build_symbol_index(column);
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().display(),
              "schema error: symbol dictionary key " + std::to_string(bad) +
                  " at row 1 is outside a dictionary of 2 values");
    std::vector<int64_t> dt{1, 1};
    EXPECT_FALSE(check_sorted_by_date_and_symbol(dt, column).has_value());
  }
}

TEST(SymbolIndex, BatchesOf2To32RowsFail) {
  const uint64_t too_many = uint64_t{1} << 32;
  EXPECT_TRUE(check_row_count(too_many - 1).has_value());
  auto error = check_row_count(too_many);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().display(),
            "schema error: a batch of 4294967296 rows is too large: at most 4294967295 rows are "
            "supported");
  // The length is refused before any row is read.
  Texts one({"A"});
  std::vector<int32_t> key{0};
  auto index = build_symbol_index(SymbolColumn::dictionary(key.data(), too_many, one.column()));
  EXPECT_FALSE(index.has_value());
  std::vector<int64_t> dt{1};
  std::vector<double> x{1.0};
  auto weights = weigh_by_date(std::span<const int64_t>(dt.data(), too_many),
                               ValueColumn{std::span<const double>(x.data(), too_many), 0},
                               [](std::span<const double>, double*) {});
  EXPECT_FALSE(weights.has_value());
}

TEST(SortCheck, ByDateThenSymbolBytes) {
  struct Case {
    std::vector<int64_t> dt;
    std::vector<std::string> symbols;
    bool ok;
  };
  const Case cases[] = {
      {{1, 1}, {"A", "A"}, true},
      {{1, 1}, {"B", "A"}, false},
      {{2, 1}, {"B", "C"}, false},
      {{1, 1}, {"AB", "A"}, false},
      {{1, 2}, {"B", "A"}, true},
      {{1, 1}, {"A", "AB"}, true},
      {{1, 1}, {"a", "\xc3\xa9"}, true},  // unsigned bytes: 0xc3 > 'a'
      {{}, {}, true},
      {{5}, {"Z"}, true},
  };
  for (const auto& c : cases) {
    Texts texts(c.symbols);
    auto result = check_sorted_by_date_and_symbol(c.dt, SymbolColumn::utf8(texts.column()));
    EXPECT_EQ(result.has_value(), c.ok) << c.symbols.size();
    if (!result) {
      EXPECT_EQ(result.error().display(), "df must be sorted by dt, symbols");
    }
  }
}

TEST(SortCheck, DictionaryComparesTextsNotKeys) {
  Texts ba({"B", "A"});  // key 0 is "B"
  std::vector<int64_t> dt{1, 1, 1};
  std::vector<int32_t> sorted{1, 0, 0};  // A, B, B
  EXPECT_TRUE(check_sorted_by_date_and_symbol(dt, SymbolColumn::dictionary(sorted.data(), 3,
                                                                           ba.column())));
  std::vector<int32_t> unsorted{0, 1, 1};  // B, A, A
  EXPECT_FALSE(check_sorted_by_date_and_symbol(dt, SymbolColumn::dictionary(unsorted.data(), 3,
                                                                            ba.column())));
}

TEST(SortCheck, LengthMismatch) {
  Texts texts({"A", "B", "C"});
  std::vector<int64_t> dt{1, 2};
  auto result = check_sorted_by_date_and_symbol(dt, SymbolColumn::utf8(texts.column()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "schema error: symbols and dt length mismatch");
}

// Dates of a time-sorted column: bands of equal and of changing lengths against a plain scan,
// and disorder hidden inside what a search over a sorted column would take for one date. The
// weight builders' date loop walks them, each date's rows handed over once.
TEST(DateBands, EveryRowIsRead) {
  for (const std::vector<size_t>& lengths :
       {std::vector<size_t>{3, 3, 3, 3}, {1, 1, 1}, {2, 1}, {1}, {4, 4, 1, 7, 7, 2, 100},
        {50, 3, 50, 1}}) {
    std::vector<int64_t> dt;
    for (size_t r = 0; r < lengths.size(); ++r) dt.insert(dt.end(), lengths[r], int64_t(r) * 10);
    auto bands = DateBands::of_sorted(dt);
    ASSERT_TRUE(bands.has_value());
    ASSERT_EQ(bands->count(), lengths.size());
    size_t start = 0;
    for (size_t r = 0; r < lengths.size(); ++r) {
      EXPECT_EQ(bands->starts[r], start);
      start += lengths[r];
    }
    EXPECT_EQ(bands->starts.back(), dt.size());
    std::vector<double> x(dt.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    // Each date's weights: its rows' positions within the date.
    auto weights = weigh_by_date(dt, ValueColumn{x, 0}, [&](std::span<const double> v, double* out) {
      for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] - v[0];
    });
    ASSERT_TRUE(weights.has_value());
    size_t row = 0;
    for (size_t length : lengths)
      for (size_t i = 0; i < length; ++i) EXPECT_EQ((*weights)[row++], static_cast<double>(i));
  }
  EXPECT_EQ(DateBands::of_sorted(std::vector<int64_t>{}).value().count(), 0u);
  for (const std::vector<int64_t>& dt :
       {std::vector<int64_t>{5, 4}, {1, 1, 0, 1, 1, 2}, {1, 1, 1, 2, 2, 1, 2},
        {1, 1, 2, 2, 2, 2, 2, 1}, {3, 3, 3, 3, 3, 3, 3, 3, 7, 3, 3, 3, 3}}) {
    EXPECT_FALSE(DateBands::of_sorted(dt).has_value());
    std::vector<double> x(dt.size(), 1.0);
    auto weights = weigh_by_date(dt, ValueColumn{x, 0}, [](std::span<const double>, double*) {});
    ASSERT_FALSE(weights.has_value());
    EXPECT_EQ(weights.error().display(), "schema error: dt must be sorted non-decreasing");
  }
}

TEST(GatherScatter, RoundTripAndShortResults) {
  const std::vector<double> column{10, 11, 12, 13, 14};
  const std::vector<RowIndex> group{4, 1, 3};
  std::vector<double> got;
  gather(column, group, got);
  EXPECT_EQ(got, (std::vector<double>{14, 11, 13}));

  const std::vector<RowIndex> four{0, 1, 2, 3};
  std::vector<GroupResult> results;
  results.push_back({four, {1, 2, 3}});
  auto out = scatter(5, std::move(results));
  EXPECT_EQ(out, (std::vector<double>{1, 2, 3, 0, 0}));
}

// Keys of four shapes: few distinct high bytes with many ties (long runs sharing the upper half;
// the top byte is scattered by quarters), upper halves shared by a handful of keys (short runs),
// keys that are all equal, and distinct keys sharing their upper halves about three at a time.
std::vector<uint64_t> test_keys(size_t n, int shape) {
  std::vector<uint64_t> keys(n);
  uint64_t state = 88172645463325252ull;
  for (size_t i = 0; i < n; ++i) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    if (shape == 0)
      keys[i] = (state % 5) << 56 | (state >> 60) | (i % 3 == 0 ? 0 : (state & 0xff00));
    else if (shape == 1)
      keys[i] = (state % (n / 4 + 1)) << 32 | (state >> 61);
    else if (shape == 2)
      keys[i] = 0x8000000000000000ull;
    else
      keys[i] = (state % (n / 3 + 1)) << 32 | (n - i);
  }
  return keys;
}

TEST(RadixSort, OrdersPositionsByKeyThenPosition) {
  for (int shape : {0, 1, 2, 3})
    // Counts on both sides of the small sorting network's sizes (16 .. 512 words, registers
    // of eight, blocks of 128, the upper half of a block sorted by 1, 2, 4 or all its
    // registers) and of the byte passes' wide digits.
    for (size_t n : {0, 1, 2, 15, 16, 17, 24, 25, 33, 41, 49, 63, 64, 65, 73, 81, 97, 100, 127,
                     128, 129, 200, 300, 511, 512, 513, 1000, 1003, 1023, 1024, 1025, 5000, 65535,
                     65536}) {
      const auto keys = test_keys(n, shape);
      std::vector<uint32_t> want(n);
      for (size_t i = 0; i < n; ++i) want[i] = static_cast<uint32_t>(i);
      std::stable_sort(want.begin(), want.end(),
                       [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
      bool distinct = true;
      for (size_t i = 1; i < n; ++i) distinct &= keys[want[i]] != keys[want[i - 1]];
      std::vector<uint64_t> order, spare;
      ASSERT_EQ(sort_positions(keys.data(), n, order, spare), distinct) << shape << " " << n;
      ASSERT_EQ(order.size(), n);
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(order[i] & kPositionBits, want[i]) << shape << " " << n << " " << i;
    }
}

TEST(RadixSort, OrdersTheValidPositionsOnly) {
  // Every third position left out, or every one; row counts on both sides of the wide digits
  // and of their 16-bit counters.
  for (int shape : {0, 1, 3})
    for (size_t rows : {0, 5, 20, 130, 700, 1000, 1023, 1024, 1025, 1536, 5000, 65535, 65536, 70000})
      for (size_t every : {size_t{3}, size_t{1}}) {
        const auto keys = test_keys(rows, shape);
        auto valid = [&](size_t i) { return i % every != 1 % every; };
        std::vector<uint32_t> want;
        for (size_t i = 0; i < rows; ++i)
          if (valid(i)) want.push_back(static_cast<uint32_t>(i));
        std::stable_sort(want.begin(), want.end(),
                         [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
        bool distinct = true;
        for (size_t i = 1; i < want.size(); ++i) distinct &= keys[want[i]] != keys[want[i - 1]];
        std::vector<uint64_t> order, spare;
        const bool got = sort_valid_positions(
            rows, [&](size_t i) { return keys[i]; }, valid, order, spare);
        ASSERT_EQ(got, distinct) << shape << " " << rows << " " << every;
        ASSERT_EQ(order.size(), want.size()) << shape << " " << rows << " " << every;
        for (size_t i = 0; i < want.size(); ++i)
          ASSERT_EQ(order[i] & kPositionBits, want[i]) << shape << " " << rows << " " << i;
      }
}

TEST(RadixSort, SelectsTheKthSmallestKeyAndCountsTheSmallerOnes) {
  for (int shape : {0, 1, 2})
    for (size_t n : {1, 16, 17, 1000, 5000}) {
      auto sorted = test_keys(n, shape);
      std::sort(sorted.begin(), sorted.end());
      for (size_t k : {size_t{0}, n / 3, n / 2, n - 1}) {
        auto keys = test_keys(n, shape);
        const SelectedKey got = select_key(keys.data(), n, k);
        ASSERT_EQ(got.key, sorted[k]) << shape << " " << n << " " << k;
        const auto below =
            std::lower_bound(sorted.begin(), sorted.end(), sorted[k]) - sorted.begin();
        ASSERT_EQ(got.below, static_cast<size_t>(below)) << shape << " " << n << " " << k;
      }
    }
}

}  // namespace
}  // namespace vorel::utils
