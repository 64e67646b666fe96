// Date-time conversions at the ends of the nanosecond range and before 1970.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <tuple>

#include "core/datetime.h"

namespace vorel {
namespace {

// from_unix_nanos keeps seconds and nanos non-negative, so a negative instant such as -1 ns falls
// on the previous day at 23:59:59 with 999,999,999 nanos; every value here, including both int64
// ends, must convert back exactly.
TEST(DateTime, NanosRoundTripOverTheWholeRange) {
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  constexpr int64_t hi = std::numeric_limits<int64_t>::max();
  for (int64_t ns : {lo, lo + 1, lo + 999'999'999, int64_t{-1}, int64_t{0}, int64_t{1},
                     int64_t{-86'400'000'000'001}, hi - 1, hi}) {
    const DateTime t = DateTime::from_unix_nanos(ns);
    EXPECT_GE(t.seconds, 0) << ns;
    EXPECT_GE(t.nanos, 0) << ns;
    EXPECT_EQ(t.to_unix_nanos(), ns) << ns;
  }
  // Beyond 64 bits of nanoseconds the value reads as the epoch.
  EXPECT_EQ((DateTime{int64_t{1} << 40, 0, 0}.to_unix_nanos()), 0);
  EXPECT_EQ((DateTime{-(int64_t{1} << 40), 0, 0}.to_unix_nanos()), 0);
}

// Each text is parsed back and compared on days and seconds only, since the text carries whole
// seconds.
TEST(DateTime, CivilDatesAroundTheEpochAndTheRangeEnds) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {std::numeric_limits<int64_t>::min(), "1677-09-21 00:12:43"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11 23:47:16"},
      {-1, "1969-12-31 23:59:59"},
      {-86'400'000'000'000, "1969-12-31 00:00:00"},
      {951'782'400'000'000'000, "2000-02-29 00:00:00"},
  };
  for (const auto& c : cases) {
    const DateTime t = DateTime::from_unix_nanos(c.ns);
    EXPECT_EQ(t.format_datetime(), c.text) << c.ns;
    auto back = DateTime::parse(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->days, t.days) << c.text;
    EXPECT_EQ(back->seconds, t.seconds) << c.text;
  }
  int64_t y;
  unsigned m, d;
  // days_from_civil and to_civil must round-trip far outside the nanosecond range, including year
  // 1 and the negative year -400.
  DateTime{DateTime::days_from_civil(1, 1, 1), 0, 0}.to_civil(y, m, d);
  EXPECT_EQ((std::tuple{y, m, d}), (std::tuple{int64_t{1}, 1u, 1u}));
  DateTime{DateTime::days_from_civil(-400, 3, 1), 0, 0}.to_civil(y, m, d);
  EXPECT_EQ((std::tuple{y, m, d}), (std::tuple{int64_t{-400}, 3u, 1u}));
}

}  // namespace
}  // namespace vorel
