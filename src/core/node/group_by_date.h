// Group cross-sections on the date matrix: every argument laid out date-major, group keys
// numbered once per call, and the rule applied to each date's rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/date_index.h"
#include "core/panel.h"

namespace vorel {

class DateCrossSection;

// The rule over every date of `index`, whose layout DateMatrix::fits. Within a date the
// instruments come in `order` (each once; empty: index order). args[a][j]: argument a's rows of
// instrument j; out[j]: where its results go (it may be args[0][j]). A row takes part where no
// argument is NaN; the others get NaN. `one_key` (optional, for rules over numbered groups):
// per instrument, whether its group keys are all one value (keys_are_one), found while they
// were still in cache; empty: found here.
void group_cross_section_on_matrix(const DateCrossSection& rule, const DateIndex& index,
                                   std::span<const uint32_t> order,
                                   std::span<const std::vector<const double*>> args,
                                   std::span<double* const> out,
                                   std::span<const uint8_t> one_key = {});

// Whether n keys are all one value, bit for bit (NaN counting as one value).
bool keys_are_one(const double* keys, size_t n);

// An instrument's argument past the first as held until the date step: copied out, since a
// field read from a table by date is a view into the tile it was gathered in, and holding every
// instrument's tiles would fault in fresh pages. With `one_key` (group keys all one value), that
// value alone is kept there and nothing is returned.
FloatBuffer held_argument(const FloatBuffer& rows, double* one_key);

}  // namespace vorel
