// Fields gathered by instrument from rows in another order: the row layout's two forms and the
// values read back, across chunks, tiles and threads.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "core/gathered_column.h"

namespace vorel {
namespace {

std::vector<uint32_t> read_all(const RowLayout& layout, size_t k, size_t step) {
  RowLayout::Reader reader(layout, k);
  std::vector<uint32_t> out, scratch(step);
  size_t got = 0;
  while (const uint32_t* rows = reader.next(scratch.data(), step, got)) {
    if (got == 0) break;
    out.insert(out.end(), rows, rows + got);
  }
  return out;
}

TEST(RowLayout, ReadsBackEveryInstrumentsRows) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint32_t>> rows;  // per instrument, ascending
    size_t max_words;                         // what the layout may take
  };
  auto every_third = [](uint32_t first) {
    std::vector<uint32_t> rows;
    for (uint32_t r = first; r < 60; r += 3) rows.push_back(r);
    return rows;
  };
  const std::vector<Case> cases = {
      {"every instrument every date: one run each", {every_third(0), every_third(1), every_third(2)}, 9},
      {"a late start changes the distance", {{0, 2, 4, 7, 10, 13}, {1, 3, 5, 8, 11, 14}, {6, 9, 12, 15}}, 3 * 6},
      {"shuffled rows: listed", {{5, 6, 11}, {0, 2, 9, 12}, {1, 3, 4, 7, 8, 10}}, 13},
      {"one row, and none", {{0}, {}, {1, 2}}, 3},
  };
  for (const Case& c : cases) {
    BulkVector<uint32_t> flat;
    std::vector<size_t> offsets{0};
    for (const auto& r : c.rows) {
      flat.insert(flat.end(), r.begin(), r.end());
      offsets.push_back(flat.size());
    }
    const auto layout = RowLayout::compress(std::move(flat), offsets);
    EXPECT_LE(layout->bytes(), c.max_words * sizeof(uint32_t)) << c.what;
    for (size_t k = 0; k < c.rows.size(); ++k)
      for (size_t step : {1, 2, 32})
        EXPECT_EQ(read_all(*layout, k, step), c.rows[k]) << c.what << ", instrument " << k;
  }
}

// A table by date of `n` instruments over `days` dates, instrument k missing every date d with
// (d + k) % 7 == 0, cut into chunks of `chunk` rows; each value names its instrument and date.
struct ByDate {
  std::vector<double> values;
  BulkVector<uint32_t> rows;
  std::vector<size_t> offsets{0};
  std::vector<std::vector<double>> want;

  ByDate(size_t n, size_t days) : want(n) {
    std::vector<std::vector<uint32_t>> of(n);
    for (size_t d = 0; d < days; ++d)
      for (size_t k = 0; k < n; ++k) {
        if ((d + k) % 7 == 0) continue;
        of[k].push_back(static_cast<uint32_t>(values.size()));
        values.push_back(static_cast<double>(k) * 1e6 + static_cast<double>(d));
        want[k].push_back(values.back());
      }
    for (const auto& r : of) {
      rows.insert(rows.end(), r.begin(), r.end());
      offsets.push_back(rows.size());
    }
  }

  std::shared_ptr<const GatheredColumn> column(size_t chunk, std::span<const uint32_t> order = {},
                                               bool whole = false) const {
    std::vector<GatheredColumn::Chunk> chunks;
    for (size_t at = 0; at < values.size(); at += chunk)
      chunks.push_back({values.data() + at, std::min(chunk, values.size() - at), nullptr});
    return std::make_shared<GatheredColumn>(std::move(chunks), RowLayout::compress(rows, offsets),
                                            order, whole);
  }
};

TEST(GatheredColumn, GivesEachInstrumentsValuesInAnyOrderOfReading) {
  const ByDate table(45, 300);
  std::vector<uint32_t> backwards(table.want.size());
  std::iota(backwards.rbegin(), backwards.rend(), 0u);
  for (bool whole : {false, true})
  for (size_t chunk : {size_t{1} << 30, size_t{1000}, size_t{7}})
  for (std::span<const uint32_t> order : {std::span<const uint32_t>(), std::span<const uint32_t>(backwards)}) {
    const auto column = table.column(chunk, order, whole);
    // Backwards, then every instrument twice in a row (a tile already gathered).
    for (size_t k = table.want.size(); k-- > 0;) {
      const FloatBuffer got = column->values_of(k);
      ASSERT_EQ(std::vector<double>(got->begin(), got->end()), table.want[k]) << chunk << " " << k;
    }
    for (size_t k = 0; k < table.want.size(); ++k)
      for (int again = 0; again < 2; ++again) {
        const FloatBuffer got = column->values_of(k);
        ASSERT_EQ(std::vector<double>(got->begin(), got->end()), table.want[k]) << chunk << " " << k;
      }
  }
}

TEST(GatheredColumn, ValuesOutliveTheColumnAndServeThreadsAtOnce) {
  const ByDate table(70, 200);
  for (bool whole : {false, true}) {
    auto column = table.column(333, {}, whole);
    const FloatBuffer kept = column->values_of(3);
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (size_t round = 0; round < 5; ++round)
          for (size_t k = t; k < table.want.size(); k += 2) {
            const FloatBuffer got = column->values_of(k);
            wrong[t] += std::vector<double>(got->begin(), got->end()) != table.want[k];
          }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    column.reset();
    EXPECT_EQ(std::vector<double>(kept->begin(), kept->end()), table.want[3]);
  }
}

}  // namespace
}  // namespace vorel
