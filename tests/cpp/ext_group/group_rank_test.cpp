// The group rank against its definition, counted member by member: (members below + (members
// equal, itself included, + 1) / 2) / group size, bit for bit. Group sizes on every route: many
// small groups and groups of over a thousand (the whole date sorted at once), groups sorted one
// by one in registers (up to 64, up to 128, blocks past 128) and by the byte passes (past 512);
// values distinct, tied, -0 next to +0, and distinct values that share the upper half of their
// order keys.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ext/group/kernels.h"

namespace vorel {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> counted_ranks(const std::vector<double>& x, const std::vector<int32_t>& group) {
  std::vector<double> want(x.size(), NaN);
  for (size_t i = 0; i < x.size(); ++i) {
    if (group[i] < 0) continue;
    size_t size = 0, below = 0, equal = 0;
    for (size_t j = 0; j < x.size(); ++j) {
      if (group[j] != group[i]) continue;
      ++size;
      below += x[j] < x[i];
      equal += x[j] == x[i];
    }
    want[i] = (static_cast<double>(below) + (static_cast<double>(equal) + 1.0) * 0.5) /
              static_cast<double>(size);
  }
  return want;
}

enum Kind { kNormal, kTies, kSignedZeros, kSharedUpperHalves, kAllEqual };
struct Case {
  size_t rows;
  size_t groups;
  Kind kind;
};

TEST(GroupRank, MatchesTheCountedRanksBitForBit) {
  const Case cases[] = {
      {7, 1, kNormal},          {40, 8, kTies},             {300, 60, kNormal},
      {300, 60, kTies},         {200, 10, kNormal},         {200, 10, kSignedZeros},
      {2000, 30, kNormal},      {2000, 30, kTies},          {2000, 30, kSharedUpperHalves},
      {2000, 30, kSignedZeros}, {1000, 9, kNormal},         {1000, 9, kTies},
      {1000, 4, kSharedUpperHalves}, {1500, 2, kNormal},    {1500, 2, kTies},
      {600, 1, kAllEqual},      {500, 40, kAllEqual},       {90, 3, kSharedUpperHalves},
      {2600, 2, kNormal},       {2600, 2, kTies}};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.groups << " groups, kind "
                                    << c.kind);
    std::vector<double> x(c.rows);
    std::vector<int32_t> group(c.rows);
    for (size_t i = 0; i < c.rows; ++i) {
      switch (c.kind) {
        case kNormal: x[i] = 10.0 + 90.0 * u(rng); break;
        case kTies: x[i] = std::floor(12.0 * u(rng)); break;
        case kSignedZeros: x[i] = u(rng) < 0.3 ? (u(rng) < 0.5 ? -0.0 : 0.0) : u(rng) - 0.5; break;
        // A few units in the last place apart: the upper halves of their keys are one.
        case kSharedUpperHalves: x[i] = 1.0 + std::floor(50.0 * u(rng)) * 0x1p-50; break;
        case kAllEqual: x[i] = 3.5; break;
      }
      group[i] = static_cast<int32_t>(rng() % c.groups);
      if (u(rng) < 0.05) group[i] = -1;  // a NaN x or key: no part
    }
    const std::vector<double> want = counted_ranks(x, group);
    std::vector<double> got(c.rows, -1.0), over = x;
    ext::group::group_rank({x, group, c.groups}, got);
    ext::group::group_rank({over, group, c.groups}, over);  // written over its x
    for (const std::vector<double>* result : {&got, &over})
      for (size_t i = 0; i < c.rows; ++i) {
        const double r = (*result)[i];
        if (std::isnan(want[i])) ASSERT_TRUE(std::isnan(r)) << i;
        else ASSERT_EQ(std::bit_cast<uint64_t>(r), std::bit_cast<uint64_t>(want[i]))
            << (result == &over ? "over its x, " : "") << i << ": " << r << " against " << want[i];
      }
  }
}

}  // namespace
}  // namespace vorel
