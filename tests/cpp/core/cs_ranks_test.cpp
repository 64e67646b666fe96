// Ranks of a date worked where the date matrix holds it (NaN cells in place) against the ranks
// of the same date's non-NaN values gathered into a copy first: the same bits, every size of
// date (the sorting network, the byte passes, the wide digits from 1,024), with ties and
// without (where ranks are looked up rather than swept).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/node/cross_section.h"

namespace vorel {
namespace {

constexpr double kTolerance = 2.220446049250313e-16;

std::vector<double> gathered_ranks(std::vector<double> row) {
  std::vector<double> values;
  for (double x : row)
    if (!std::isnan(x)) values.push_back(x);
  cs::tolerant_ranks(values, kTolerance);
  size_t k = 0;
  for (double& x : row)
    if (!std::isnan(x)) x = values[k++];
  return row;
}

TEST(CsRowRanks, MatchGatheredRanksBitForBit) {
  enum Kind { kNormal, kPrices, kTies, kNearTies, kSignedZeros };
  struct Case {
    size_t size;
    double nan;
    Kind kind;
  };
  const Case cases[] = {{1, 0.0, kNormal},      {5, 0.5, kTies},        {63, 0.0, kNormal},
                        {64, 0.0, kPrices},     {80, 0.3, kNearTies},   {500, 0.02, kNormal},
                        {500, 0.0, kTies},      {500, 0.1, kNearTies},  {511, 0.0, kSignedZeros},
                        {1023, 0.01, kPrices},  {1024, 0.0, kNormal},   {3000, 0.05, kTies},
                        {3000, 0.02, kNearTies}, {5000, 0.01, kNormal}, {40, 1.0, kNormal}};
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const Case& c : cases) {
    std::vector<double> row(c.size);
    for (double& x : row) {
      switch (c.kind) {
        case kNormal: x = normal(rng); break;
        case kPrices: x = 10.0 + 90.0 * u(rng); break;
        case kTies: x = std::floor(8.0 * u(rng)) - 4.0; break;
        // Neighbours a few units of 2^-55 apart: some within the tolerance, some not.
        case kNearTies: x = std::floor(64.0 * u(rng)) * 0x1p-55; break;
        case kSignedZeros: x = u(rng) < 0.5 ? (u(rng) < 0.5 ? -0.0 : 0.0) : normal(rng); break;
      }
      if (u(rng) < c.nan) x = NAN;
    }
    const std::vector<double> expect = gathered_ranks(row);
    cs::tolerant_row_ranks(row, kTolerance);
    for (size_t j = 0; j < c.size; ++j)
      ASSERT_EQ(std::bit_cast<uint64_t>(row[j]), std::bit_cast<uint64_t>(expect[j]))
          << "size " << c.size << " cell " << j << ": " << row[j] << " against " << expect[j];
  }
}

// CSScale worked in the row: the non-NaN cells over the sum of their magnitudes (summed in
// instrument order, as over a gathered copy), NaN cells kept bit for bit, NaN where the sum is 0.
TEST(CsRowScale, MatchesTheGatheredValues) {
  const uint64_t odd_nan = 0x7ff8000000000123ull;  // a NaN cell keeps its own bits
  struct Case {
    std::vector<double> row;
    double target;
  };
  const Case cases[] = {
      {{1.5, NAN, -2.0, 0.25, std::bit_cast<double>(odd_nan), 3.0}, 1.0},
      {{0.0, -0.0, NAN, 0.0}, 2.0},
      {{NAN, NAN}, 1.0},
      {{1e300, 1e300, -1e300, 7.0}, -0.5},
      {{INFINITY, 1.0, NAN}, 1.0}};
  for (const Case& c : cases) {
    std::vector<double> expect = c.row;
    double sum = 0.0;
    for (double x : c.row)
      if (!std::isnan(x)) sum += std::fabs(x);
    for (double& x : expect)
      if (!std::isnan(x)) x = sum == 0.0 ? NAN : x / sum * c.target;
    std::vector<double> row = c.row;
    cs::scale_row(row, c.target);
    for (size_t j = 0; j < row.size(); ++j)
      EXPECT_EQ(std::bit_cast<uint64_t>(row[j]), std::bit_cast<uint64_t>(expect[j])) << j;
  }
}

}  // namespace
}  // namespace vorel
