// Fields gathered by instrument from rows in another order: the row layout's two forms and the
// values read back, across chunks, tiles and threads.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "core/gathered_column.h"

namespace vorel {
namespace {

// A table by date of `n` instruments over `days` dates, instrument k missing every date d with
// (d + k) % 7 == 0, cut into chunks of `chunk` rows; each value names its instrument and date.
struct ByDate {
  std::vector<double> values;
  std::vector<int32_t> instrument;  // per row
  std::vector<size_t> offsets{0};
  std::vector<std::vector<double>> want;

  ByDate(size_t n, size_t days) : want(n) {
    for (size_t d = 0; d < days; ++d)
      for (size_t k = 0; k < n; ++k) {
        if ((d + k) % 7 == 0) continue;
        instrument.push_back(static_cast<int32_t>(k));
        values.push_back(static_cast<double>(k) * 1e6 + static_cast<double>(d));
        want[k].push_back(values.back());
      }
    for (const auto& w : want) offsets.push_back(offsets.back() + w.size());
  }

  // The rows cut into pieces of `piece` rows.
  std::shared_ptr<const TileLayout> layout(std::span<const uint32_t> order = {},
                                           size_t piece = size_t{1} << 30) const {
    std::vector<std::span<const int32_t>> pieces;
    for (size_t at = 0; at < instrument.size(); at += piece)
      pieces.emplace_back(instrument.data() + at, std::min(piece, instrument.size() - at));
    return TileLayout::build(pieces, offsets, order);
  }

  std::shared_ptr<const GatheredColumn> column(size_t chunk, std::span<const uint32_t> order = {},
                                               bool whole = false, size_t piece = size_t{1} << 30) const {
    std::vector<GatheredColumn::Chunk> chunks;
    for (size_t at = 0; at < values.size(); at += chunk)
      chunks.push_back({values.data() + at, std::min(chunk, values.size() - at), nullptr});
    return std::make_shared<GatheredColumn>(std::move(chunks), layout(order, piece), whole);
  }
};

TEST(TileLayout, TakesASegmentPerTileAndDateOfATableByDate) {
  // 40 instruments on 50 dates, none missing: three tiles (16, 16, 8), one segment per tile and
  // date, or one more where a piece ends inside one. Read backwards, neighbours' rows descend:
  // a segment per row.
  struct Case {
    const char* what;
    bool backwards;
    size_t piece;
    size_t segments;  // at most (a piece's end may cut a segment)
  };
  const size_t n = 40, days = 50;
  std::vector<int32_t> instrument;
  for (size_t d = 0; d < days; ++d)
    for (size_t k = 0; k < n; ++k) instrument.push_back(static_cast<int32_t>(k));
  std::vector<size_t> offsets;
  for (size_t k = 0; k <= n; ++k) offsets.push_back(k * days);
  std::vector<uint32_t> backwards(n);
  std::iota(backwards.rbegin(), backwards.rend(), 0u);
  for (const Case& c : {Case{"in order", false, n * days, 3 * days},
                        Case{"pieces cut inside dates", false, 37, 3 * days + n * days / 37},
                        Case{"backwards", true, n * days, n * days}}) {
    std::vector<std::span<const int32_t>> pieces;
    for (size_t at = 0; at < instrument.size(); at += c.piece)
      pieces.emplace_back(instrument.data() + at, std::min(c.piece, instrument.size() - at));
    const auto layout = TileLayout::build(pieces, offsets, c.backwards ? std::span<const uint32_t>(backwards)
                                                                       : std::span<const uint32_t>());
    EXPECT_EQ(layout->tiles(), 3u) << c.what;
    EXPECT_LE(layout->bytes(), c.segments * sizeof(TileLayout::Segment)) << c.what;
    EXPECT_GE(layout->bytes(), (c.backwards ? n : 3) * days * sizeof(TileLayout::Segment)) << c.what;
  }
}

TEST(GatheredColumn, GivesEachInstrumentsValuesInAnyOrderOfReading) {
  const ByDate table(45, 300);
  std::vector<uint32_t> backwards(table.want.size());
  std::iota(backwards.rbegin(), backwards.rend(), 0u);
  for (bool whole : {false, true})
  for (size_t chunk : {size_t{1} << 30, size_t{1000}, size_t{7}})
  for (size_t piece : {size_t{1} << 30, size_t{333}})
  for (std::span<const uint32_t> order : {std::span<const uint32_t>(), std::span<const uint32_t>(backwards)}) {
    const auto column = table.column(chunk, order, whole, piece);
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
