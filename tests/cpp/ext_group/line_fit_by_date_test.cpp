// The residual on one regressor over a whole panel (group_cross_section_on_matrix: each date's
// sums taken from the instruments' rows, many dates side by side) gives, bit for bit, what the
// rule gives each date gathered on its own, instruments in visiting order: over late starts,
// early ends, missing days, NaN values, dates with too few rows or no spread in x, infinities,
// and results written over y itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "core/date_index.h"
#include "core/node/group_by_date.h"
#include "core/operator/custom_operator.h"
#include "ext/group/kernels.h"

namespace vorel {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

class Residual : public DateCrossSection {
 public:
  void apply(std::span<const std::span<const double>> args, std::span<double> out) const override {
    ext::group::residual(args, out);
  }
  bool line_fit() const override { return true; }
};

struct Panel {
  DateIndex index;
  std::vector<std::vector<double>> y, x;  // per instrument, one value per row
};

// The index of instruments on the given dates (each ascending), over `days` dates.
DateIndex index_of(const std::vector<std::vector<uint32_t>>& on, size_t days) {
  DateIndex index;
  index.dates.resize(days);
  index.offsets.assign(1, 0);
  for (const auto& dates : on) {
    index.ids.insert(index.ids.end(), dates.begin(), dates.end());
    index.offsets.push_back(index.ids.size());
  }
  index.ascending.assign(on.size(), 1);
  return index;
}

Panel make_panel(size_t instruments, size_t days, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Panel p;
  std::vector<std::vector<uint32_t>> on(instruments);
  p.y.resize(instruments);
  p.x.resize(instruments);
  for (size_t j = 0; j < instruments; ++j) {
    const size_t start = u(rng) < 0.2 ? static_cast<size_t>(u(rng) * days) : 0;
    const size_t end = u(rng) < 0.2 ? start + static_cast<size_t>(u(rng) * (days - start)) : days;
    const double gap = j % 4 == 0 ? 0.0 : 0.03;
    for (size_t d = start; d < end; ++d) {
      if (u(rng) < gap) continue;
      double yv = std::round(u(rng) * 40.0) / 8.0, xv = std::exp(u(rng) * 4.0);
      if (d % 7 == 3) xv = 2.5;           // no spread in x
      if (d % 11 == 5 && j > 2) yv = NaN;  // too few rows on some of these
      if (d % 11 == 5 && j > 2 && d % 2 == 0) xv = NaN;
      if (u(rng) < 0.05) (u(rng) < 0.5 ? yv : xv) = NaN;
      if (d == 17 && j == 1) xv = INFINITY;
      if (d == 19 && j == 2) yv = -INFINITY;
      on[j].push_back(static_cast<uint32_t>(d));
      p.y[j].push_back(yv);
      p.x[j].push_back(xv);
    }
  }
  p.index = index_of(on, days);
  return p;
}

TEST(LineFitByDate, EveryDateAsTheRuleGivesItAlone) {
  struct Case {
    size_t instruments, days;
    bool shuffled, in_place;
  };
  // Many dates over few instruments (spans of many blocks, a part block at the end) and many
  // instruments over few dates (spans of one block).
  const Case cases[] = {{37, 301, false, false}, {37, 301, true, true}, {3001, 45, true, false},
                        {5, 3, false, true}};
  uint64_t seed = 1;
  for (const Case& c : cases) {
    const Panel p = make_panel(c.instruments, c.days, seed++);
    std::vector<uint32_t> order(c.instruments);
    std::iota(order.begin(), order.end(), 0u);
    if (c.shuffled) std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));

    // Each date alone: its instruments' rows in visiting order.
    std::vector<std::vector<double>> want(c.instruments);
    for (size_t j = 0; j < c.instruments; ++j) want[j].assign(p.y[j].size(), -1.0);
    for (uint32_t d = 0; d < c.days; ++d) {
      std::vector<double> y, x, out;
      std::vector<std::pair<size_t, size_t>> rows;
      for (uint32_t j : order) {
        const auto ids = p.index.ids_of(j);
        const auto at = std::lower_bound(ids.begin(), ids.end(), d);
        if (at == ids.end() || *at != d) continue;
        const auto r = static_cast<size_t>(at - ids.begin());
        y.push_back(p.y[j][r]);
        x.push_back(p.x[j][r]);
        rows.emplace_back(j, r);
      }
      out.resize(y.size());
      const std::span<const double> args[] = {y, x};
      ext::group::residual(args, out);
      for (size_t i = 0; i < rows.size(); ++i) want[rows[i].first][rows[i].second] = out[i];
    }

    std::vector<std::vector<double>> got(c.instruments);
    std::vector<std::vector<const double*>> args(2);
    std::vector<double*> out;
    for (size_t j = 0; j < c.instruments; ++j) {
      got[j] = c.in_place ? p.y[j] : std::vector<double>(p.y[j].size(), -1.0);
      args[0].push_back(c.in_place ? got[j].data() : p.y[j].data());
      args[1].push_back(p.x[j].data());
      out.push_back(got[j].data());
    }
    const Residual rule;
    group_cross_section_on_matrix(rule, p.index, c.shuffled ? order : std::vector<uint32_t>{},
                                  args, out);
    size_t compared = 0, fitted = 0;
    for (size_t j = 0; j < c.instruments; ++j)
      for (size_t r = 0; r < want[j].size(); ++r) {
        ASSERT_EQ(std::bit_cast<uint64_t>(got[j][r]), std::bit_cast<uint64_t>(want[j][r]))
            << c.instruments << " x " << c.days << ": instrument " << j << " row " << r << " ("
            << got[j][r] << " against " << want[j][r] << ")";
        ++compared;
        fitted += !std::isnan(want[j][r]);
      }
    EXPECT_GT(fitted, compared / 2);
  }
}

}  // namespace
}  // namespace vorel
