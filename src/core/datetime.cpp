/*
 * Converts between tick counts since 1970, split day/second/nanosecond values, civil dates and two
 * fixed text forms. from_ticks and to_unix_nanos go between a signed count and the three fields,
 * flooring so that times before the epoch keep seconds and nanos non-negative. days_from_civil and
 * to_civil map the day count to year, month and day and back; format_date, format_datetime and
 * parse are built on them.
 */
#include "core/datetime.h"

#include <fmt/format.h>

#include <charconv>

namespace vorel {

namespace {
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity where / truncates toward zero: floor_div(-1, 86400) is -1, not
// 0, so one second before the epoch lands on day -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

DateTime DateTime::from_ticks(int64_t ticks, int64_t unit_nanos) {
  // unit_nanos is one of 1, 1e3, 1e6, 1e9.
  int64_t ticks_per_second = kNanosPerSecond / unit_nanos;
  int64_t total_seconds = floor_div(ticks, ticks_per_second);
  // The remainder directly: total_seconds * ticks_per_second can overflow near INT64_MIN.
  int64_t sub = ticks % ticks_per_second;
  // Example: ticks -1500 at unit_nanos 1e6 gives ticks_per_second 1000, total_seconds -2, sub -500
  // + 1000 = 500; then days -1, seconds 86398, nanos 500000000.
  if (sub < 0) sub += ticks_per_second;
  DateTime dt;
  dt.days = floor_div(total_seconds, kSecondsPerDay);
  dt.seconds = static_cast<int32_t>(total_seconds - dt.days * kSecondsPerDay);
  dt.nanos = static_cast<int32_t>(sub * unit_nanos);
  return dt;
}

int64_t DateTime::to_unix_nanos() const {
  // In 128 bits: the last second before the earliest representable instant has seconds that
  // overflow on their own while the full value (with its non-negative nanos) still fits.
  const __int128 ns =
      (static_cast<__int128>(days) * kSecondsPerDay + seconds) * kNanosPerSecond + nanos;
  if (ns < INT64_MIN || ns > INT64_MAX) return 0;
  return static_cast<int64_t>(ns);
}

// Howard Hinnant's civil-date algorithms.
int64_t DateTime::days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that February and its leap day end the year; the era is
  // floored for negative years by subtracting 399, and 719468 moves the origin from 0000-03-01 to
  // 1970-01-01. Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 584388
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse: doe lies in 0..146096, the yoe formula removes the cycle's leap days before
// dividing by 365, mp counts months from March (0..11), and January and February move back to the
// next civil year.
void DateTime::to_civil(int64_t& y, unsigned& m, unsigned& d) const {
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string DateTime::format_date() const {
  int64_t y;
  unsigned m, d;
  to_civil(y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string DateTime::format_datetime() const {
  // Nanos are not printed. Example: seconds 45296 gives 12, 754 % 60 = 34 and 56, so "12:34:56".
  return fmt::format("{} {:02}:{:02}:{:02}", format_date(), seconds / 3600, seconds / 60 % 60,
                     seconds % 60);
}

std::optional<DateTime> DateTime::parse(std::string_view text) {
  // Fixed-width fields of digits only: a sign or any other byte fails here, so from_chars always
  // sees a plain digit run and its result needs no check.
  auto number = [&](size_t pos, size_t len, int64_t& out) {
    if (pos + len > text.size()) return false;
    for (size_t i = pos; i < pos + len; ++i)
      if (text[i] < '0' || text[i] > '9') return false;
    std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return true;
  };
  int64_t y, mo, d, h = 0, mi = 0, s = 0;
  if (!number(0, 4, y) || text.size() < 10 || text[4] != '-' || !number(5, 2, mo) ||
      text[7] != '-' || !number(8, 2, d))
    return std::nullopt;
  // Only exactly 10 characters (a date) or exactly 19 (date, a space, a time) are accepted.
  if (text.size() != 10) {
    if (text.size() != 19 || text[10] != ' ' || !number(11, 2, h) || text[13] != ':' ||
        !number(14, 2, mi) || text[16] != ':' || !number(17, 2, s))
      return std::nullopt;
  }
  // February allows 29 here; the leap test below rejects it in common years, using the Gregorian
  // rule (2000 leap, 1900 not).
  static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap))
    return std::nullopt;
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  DateTime dt;
  dt.days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Parsed times have whole seconds, so nanos stay 0.
  dt.seconds = static_cast<int32_t>(h * 3600 + mi * 60 + s);
  return dt;
}

}  // namespace vorel
