/*
 * Checks parse_frequency against two tables: accepted strings, each compared as a whole Frequency
 * of step, unit and anchor, and refused strings, each compared as an exact evaluation error. The
 * accepted cases show that surrounding spaces are trimmed, unit aliases match in any case, a
 * leading '+' is allowed, the step may reach the uint32 maximum, and a '-DAY' suffix gives the
 * weekday index from Monday 0 to Sunday 6.
 */
#include <gtest/gtest.h>

#include "core/frequency.h"

namespace vorel {
namespace {

TEST(Frequency, Parses) {
  struct Case {
    std::string text;
    uint32_t step;
    FrequencyUnit unit;
    uint8_t anchor;
  };
  const Case cases[] = {
      {"5min", 5, FrequencyUnit::Minute, kNoAnchor},
      {"15T", 15, FrequencyUnit::Minute, kNoAnchor},
      {"1H", 1, FrequencyUnit::Hour, kNoAnchor},
      {"2hr", 2, FrequencyUnit::Hour, kNoAnchor},
      {"D", 1, FrequencyUnit::Day, kNoAnchor},
      {" 1d ", 1, FrequencyUnit::Day, kNoAnchor},
      {"day", 1, FrequencyUnit::Day, kNoAnchor},
      {"+3D", 3, FrequencyUnit::Day, kNoAnchor},
      {"0D", 0, FrequencyUnit::Day, kNoAnchor},
      {"W", 1, FrequencyUnit::Week, kNoAnchor},
      {"wk", 1, FrequencyUnit::Week, kNoAnchor},
      {"2W-FRI", 2, FrequencyUnit::Week, 4},
      {"W-mon", 1, FrequencyUnit::Week, 0},
      {"W-SUN", 1, FrequencyUnit::Week, 6},
      {"M", 1, FrequencyUnit::Month, kNoAnchor},
      {"mon", 1, FrequencyUnit::Month, kNoAnchor},
      {"Q", 1, FrequencyUnit::Quarter, kNoAnchor},
      {"2QS", 2, FrequencyUnit::Quarter, kNoAnchor},
      {"Y", 1, FrequencyUnit::Year, kNoAnchor},
      {"year", 1, FrequencyUnit::Year, kNoAnchor},
      {"D-TUE", 1, FrequencyUnit::Day, 1},  // anchors parse for every unit
      {"4294967295min", 4294967295u, FrequencyUnit::Minute, kNoAnchor},
  };
  for (const Case& c : cases) {
    auto f = parse_frequency(c.text);
    // The streamed message is only built when the assertion fails, so f.error() is read only when
    // f holds no Frequency.
    ASSERT_TRUE(f.has_value()) << c.text << ": " << f.error().display();
    EXPECT_EQ(*f, (Frequency{c.step, c.unit, c.anchor})) << c.text;
  }
  // A zero step is stored as 0, but effective_step reports 1.
  EXPECT_EQ(parse_frequency("0D")->effective_step(), 1u);
  EXPECT_EQ(parse_frequency("W")->week_offset(), 0);
  // week_offset is 0 without an anchor and otherwise follows the weekday index, so SAT gives 5.
  EXPECT_EQ(parse_frequency("W-SAT")->week_offset(), 5);
}

TEST(Frequency, Refuses) {
  struct Case {
    std::string text, message;
  };
  // One past the uint32 maximum is refused as an invalid step. Messages quote the trimmed text, so
  // ' 5s ' is reported as '5s'. A leading '-' is reported as an empty unit, while a lone '+' is an
  // invalid step.
  const Case cases[] = {
      {"", "empty frequency string"},
      {" \t", "empty frequency string"},
      {"x", "unknown time unit 'x' in frequency 'x'"},
      {"5", "unknown time unit '' in frequency '5'"},
      {" 5s ", "unknown time unit 's' in frequency '5s'"},
      {"+D", "invalid step in frequency '+D': '+'"},
      {"1.5H", "invalid step in frequency '1.5H': '1.5'"},
      {"4294967296D", "invalid step in frequency '4294967296D': '4294967296'"},
      {"W-XYZ", "unknown anchor weekday 'XYZ' in frequency 'W-XYZ'"},
      {"W-", "unknown anchor weekday '' in frequency 'W-'"},
      {"-5D", "unknown time unit '' in frequency '-5D'"},
  };
  for (const Case& c : cases) {
    auto f = parse_frequency(c.text);
    ASSERT_FALSE(f.has_value()) << c.text;
    EXPECT_EQ(f.error(), FactorError::eval(c.message)) << c.text;
  }
}

}  // namespace
}  // namespace vorel
