// Naive date-times with nanosecond resolution.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorel {

inline constexpr int64_t kNanosPerDay = 86'400'000'000'000;

// Days since 1970-01-01 (proleptic Gregorian), seconds of the day, nanoseconds of the second.
struct DateTime {
  int64_t days = 0;
  int32_t seconds = 0;
  int32_t nanos = 0;

  auto operator<=>(const DateTime&) const = default;
  bool operator==(const DateTime&) const = default;

  // Splits a count of `unit_nanos`-sized ticks since the epoch (floor division, so times
  // before 1970 keep seconds and nanos non-negative).
  static DateTime from_ticks(int64_t ticks, int64_t unit_nanos);
  static DateTime from_unix_nanos(int64_t ns) { return from_ticks(ns, 1); }
  // Nanoseconds since the epoch; 0 when the value does not fit in 64 bits.
  int64_t to_unix_nanos() const;

  // Civil calendar helpers.
  static int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
  void to_civil(int64_t& y, unsigned& m, unsigned& d) const;

  // "%Y-%m-%d" and "%Y-%m-%d %H:%M:%S".
  std::string format_date() const;
  std::string format_datetime() const;
  static std::optional<DateTime> parse(std::string_view text);
};

}  // namespace vorel
