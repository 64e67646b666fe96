// Numeric group keys coded by instrument at intake: values kept as written (-0 stays -0), every
// NaN made one (so any NaN is one key, even one whose bits the coding keeps for itself), shared
// runs for instruments that keep theirs, rows read across chunk and piece boundaries.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "session/label_keys.h"

namespace vorel {
namespace {

TEST(NumericKeys, ValuesAsWrittenNaNsAsOneAndSharedRuns) {
  const double nan = std::nan("");
  const double all_ones = std::bit_cast<double>(~uint64_t{0});
  const double payload = std::bit_cast<double>(uint64_t{0x7FF8000000000123});
  const double almost_all_ones = std::bit_cast<double>(~uint64_t{1});
  // Rows by date: instruments 0..3 on three dates, then instrument 4 once; instrument 5 has no
  // row. 0 keeps 7; 1 holds NaNs of three kinds; 2 moves 7 -> 9 -> 7; 3 holds -0 throughout;
  // 4 holds 7.
  const std::vector<int32_t> instrument = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 4};
  const std::vector<double> first = {7, all_ones, 7, -0.0, 7};
  const std::vector<double> second = {payload, 9, -0.0, 7, almost_all_ones, 7, -0.0, 7};
  const std::vector<const double*> values = {first.data(), second.data()};
  const std::vector<size_t> starts = {0, first.size(), first.size() + second.size()};
  const std::vector<size_t> offsets = {0, 3, 6, 9, 12, 13, 13};
  const std::vector<LabelRows> pieces = {{0, std::span(instrument).subspan(0, 7)},
                                         {7, std::span(instrument).subspan(7)}};
  const auto keys = numeric_keys_of(values, starts, pieces, offsets);
  ASSERT_EQ(keys.size(), 6u);
  auto bits = [&](size_t k) {
    std::vector<uint64_t> out;
    for (double v : *keys[k]) out.push_back(std::bit_cast<uint64_t>(v));
    return out;
  };
  const uint64_t seven = std::bit_cast<uint64_t>(7.0), nine = std::bit_cast<uint64_t>(9.0);
  const uint64_t one_nan = std::bit_cast<uint64_t>(nan);
  const uint64_t minus_zero = std::bit_cast<uint64_t>(-0.0);
  EXPECT_EQ(bits(0), (std::vector<uint64_t>{seven, seven, seven}));
  EXPECT_EQ(bits(1), (std::vector<uint64_t>{one_nan, one_nan, one_nan}));
  EXPECT_EQ(bits(2), (std::vector<uint64_t>{seven, nine, seven}));
  EXPECT_EQ(bits(3), (std::vector<uint64_t>{minus_zero, minus_zero, minus_zero}));
  EXPECT_EQ(bits(4), (std::vector<uint64_t>{seven}));
  EXPECT_TRUE(keys[5]->empty());
  // Instruments 0 and 4 keep 7 throughout: views of one run; 2 is written out.
  EXPECT_EQ(keys[0]->data(), keys[4]->data());
  EXPECT_NE(keys[0]->data(), keys[2]->data());
}

}  // namespace
}  // namespace vorel
