/*
 * Parses a frequency text such as "2W-FRI" into a Frequency. The trimmed text is split at its
 * first dash into base and anchor, the base at its first letter into an optional step and a unit
 * name, and the unit and anchor are matched case-insensitively against fixed tables. Each failure
 * returns an Eval error naming the bad piece and the trimmed text.
 */
#include "core/frequency.h"

#include <array>
#include <fmt/format.h>
#include <string>

#include "core/unicode.h"

namespace vorel {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only ASCII letters are folded; other bytes, UTF-8 sequences included, pass through unchanged and
// so never match a table entry.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Byte offset of the first letter of `base` (ASCII letters, or a non-ASCII letter/digit).
size_t first_letter(std::string_view base) {
  for (size_t i = 0; i < base.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(base[i]);
    if (c < 0x80) {
      if (is_ascii_letter(base[i])) return i;
      continue;
    }
    // Continuation bytes are skipped so each non-ASCII character is decoded once, from its lead
    // byte; four bytes is the longest UTF-8 sequence.
    if ((c >> 6) == 2) continue;  // continuation byte
    char32_t cp = unicode::decode_utf8(base.substr(i, 4)).front();
    if (unicode::is_field_name_char(cp)) return i;
  }
  // No letter: the whole base is taken as the step and the unit is empty, which fails the unit
  // lookup.
  return base.size();
}

struct UnitName {
  const char* name;
  FrequencyUnit unit;
};
// Matched after upper-casing, so "min", "Min" and "MIN" are all Minute, while "M" alone is Month.
// Example: "5min" splits at offset 1 into step "5" and unit "min", giving step 5, Minute.
constexpr UnitName kUnits[] = {
    {"T", FrequencyUnit::Minute}, {"MIN", FrequencyUnit::Minute}, {"H", FrequencyUnit::Hour},
    {"HR", FrequencyUnit::Hour},  {"D", FrequencyUnit::Day},      {"DAY", FrequencyUnit::Day},
    {"W", FrequencyUnit::Week},   {"WK", FrequencyUnit::Week},    {"M", FrequencyUnit::Month},
    {"MON", FrequencyUnit::Month}, {"Q", FrequencyUnit::Quarter}, {"QS", FrequencyUnit::Quarter},
    {"Y", FrequencyUnit::Year},   {"YEAR", FrequencyUnit::Year},
};
constexpr std::array<const char*, 7> kWeekdays = {"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"};

}  // namespace

Result<Frequency> parse_frequency(std::string_view text) {
  std::string_view s = unicode::trim_white_space(text);
  if (s.empty()) return fail(FactorError::eval("empty frequency string"));

  std::string_view base = s, anchor;
  bool has_anchor = false;
  // Only the first dash splits: "2W-FRI-X" leaves the anchor "FRI-X", which fails, and "-5D"
  // leaves an empty base, which fails as an unknown unit.
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    base = s.substr(0, dash);
    anchor = s.substr(dash + 1);
    has_anchor = true;
  }

  Frequency f;
  size_t letter = first_letter(base);
  std::string_view number = base.substr(0, letter);
  std::string_view unit = base.substr(letter);
  if (!number.empty()) {
    std::string_view digits = number;
    // One leading plus is allowed: "+3H" gives step 3, while "+" alone leaves no digits and fails.
    if (digits.front() == '+') digits.remove_prefix(1);
    bool ok = !digits.empty();
    uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') { ok = false; break; }
      value = value * 10 + static_cast<uint64_t>(c - '0');
      // Checked after every digit, so value never grows past ten times UINT32_MAX plus 9 and
      // cannot wrap; 4294967295 is the largest step accepted.
      if (value > UINT32_MAX) { ok = false; break; }
    }
    if (!ok)
      return fail(FactorError::eval(fmt::format("invalid step in frequency '{}': '{}'", s, number)));
    f.step = static_cast<uint32_t>(value);
  }

  std::string unit_upper = ascii_upper(unit);
  bool found = false;
  for (const UnitName& u : kUnits) {
    if (unit_upper == u.name) {
      f.unit = u.unit;
      found = true;
      break;
    }
  }
  if (!found)
    return fail(FactorError::eval(fmt::format("unknown time unit '{}' in frequency '{}'", unit, s)));

  if (has_anchor) {
    std::string anchor_upper = ascii_upper(anchor);
    found = false;
    for (size_t d = 0; d < kWeekdays.size(); ++d) {
      if (anchor_upper == kWeekdays[d]) {
        // The table's index is the anchor value: "FRI" gives 4.
        f.anchor = static_cast<uint8_t>(d);
        found = true;
        break;
      }
    }
    if (!found)
      return fail(FactorError::eval(
          fmt::format("unknown anchor weekday '{}' in frequency '{}'", anchor, s)));
  }
  return f;
}

}  // namespace vorel
