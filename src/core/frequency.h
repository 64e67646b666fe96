// Calendar bucket frequencies for TResample ("5min", "1H", "D", "2W-FRI", "M", "Q", "Y").
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/expr.h"

namespace vorel {

enum class FrequencyUnit : uint8_t {
  Minute = 0, Hour = 1, Day = 2, Week = 3, Month = 4, Quarter = 5, Year = 6,
};

inline constexpr uint8_t kNoAnchor = 7;

struct Frequency {
  // Units per bucket as written (1 when no number is written). A step of 0 is kept as parsed
  // and behaves as 1: bucket arithmetic uses effective_step().
  uint32_t step = 1;
  FrequencyUnit unit = FrequencyUnit::Day;
  // Weekday a weekly bucket starts on: 0 Monday ... 6 Sunday, kNoAnchor (7) for none, which
  // buckets like Monday. Parsed for every unit, used by weekly buckets only.
  uint8_t anchor = kNoAnchor;

  uint32_t effective_step() const { return step == 0 ? 1 : step; }
  // The weekday offset of weekly buckets: the anchor, or 0 (Monday) without one.
  uint8_t week_offset() const { return anchor == kNoAnchor ? 0 : anchor; }

  bool operator==(const Frequency&) const = default;
};

// Parses a frequency text. Failures are Eval errors with the texts users see, e.g.
// "unknown time unit 'X' in frequency 'X'".
Result<Frequency> parse_frequency(std::string_view text);

// Aggregation codes of a TResample node.
enum class ResampleAggregation : uint8_t {
  Sum = 0, Mean = 1, Min = 2, Max = 3, First = 4, Last = 5, Count = 6, Var = 7, Std = 8,
  Median = 9, Prod = 10,
};

// Payload of a TResample node.
struct ResampleSpec {
  Frequency frequency;
  NodeIndex child = 0;
  uint8_t aggregation = 0;  // a ResampleAggregation value
};

}  // namespace vorel
