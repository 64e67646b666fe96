// The date-major layout: every row lands in its date's cell and comes back to its own slot,
// whether an instrument's run of dates is unbroken over a tile (moved as a run) or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/date_index.h"
#include "core/node/date_matrix.h"

namespace vorel {
namespace {

struct Layout {
  DateIndex index;
  std::vector<std::vector<double>> series;  // per instrument, one value per row
};

// Instruments with late starts, early ends, missing days (a few per instrument, or none) and
// short lives, over `days` dates; every value distinct so a misplaced one shows.
Layout make_layout(size_t instruments, size_t days, double gap, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Layout l;
  l.index.dates.resize(days);
  l.index.offsets.push_back(0);
  std::vector<uint32_t> ids;
  for (size_t j = 0; j < instruments; ++j) {
    size_t start = u(rng) < 0.2 ? static_cast<size_t>(u(rng) * days) : 0;
    size_t end = u(rng) < 0.2 ? start + static_cast<size_t>(u(rng) * (days - start)) : days;
    if (j % 5 == 4) end = std::min(days, start + 3);  // a short life inside one tile
    const double own_gap = j % 3 == 0 ? 0.0 : gap;
    std::vector<double> values;
    for (size_t d = start; d < end; ++d) {
      if (u(rng) < own_gap) continue;
      ids.push_back(static_cast<uint32_t>(d));
      values.push_back(static_cast<double>(j) * 1e4 + static_cast<double>(d) + 0.5);
    }
    l.series.push_back(std::move(values));
    l.index.offsets.push_back(ids.size());
  }
  l.index.ids.assign(ids.begin(), ids.end());
  l.index.ascending.assign(instruments, 1);
  return l;
}

TEST(DateMatrix, RowsReachTheirDateCellsAndComeBack) {
  struct Case {
    size_t instruments, days;
    double gap;
  };
  const Case cases[] = {{37, 203, 0.0}, {37, 203, 0.02}, {16, 64, 0.3}, {9, 1, 0.0},
                        {61, 97, 0.005}};
  uint64_t seed = 1;
  for (const Case& c : cases) {
    Layout l = make_layout(c.instruments, c.days, c.gap, seed++);
    DateMatrix m(l.index);
    m.fill([&](size_t j) { return l.series[j].data(); });
    std::vector<std::vector<double>> expect(c.days, std::vector<double>(c.instruments, NAN));
    for (size_t j = 0; j < c.instruments; ++j) {
      const auto ids = l.index.ids_of(j);
      for (size_t r = 0; r < ids.size(); ++r) expect[ids[r]][j] = l.series[j][r];
    }
    for (size_t d = 0; d < c.days; ++d) {
      const auto row = m.date(d);
      for (size_t j = 0; j < c.instruments; ++j) {
        if (std::isnan(expect[d][j])) {
          EXPECT_TRUE(std::isnan(row[j])) << "date " << d << " instrument " << j;
        } else {
          EXPECT_EQ(row[j], expect[d][j]) << "date " << d << " instrument " << j;
        }
      }
    }
    std::vector<std::vector<double>> back(c.instruments);
    for (size_t j = 0; j < c.instruments; ++j) back[j].assign(l.series[j].size(), -1.0);
    m.read([&](size_t j) { return back[j].data(); });
    for (size_t j = 0; j < c.instruments; ++j)
      EXPECT_EQ(back[j], l.series[j]) << "instrument " << j << " of " << c.instruments;
  }
}

}  // namespace
}  // namespace vorel
