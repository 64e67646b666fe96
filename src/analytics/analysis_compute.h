// The analysis compute: a factor and a label evaluated for every instrument of a session, kept
// per row rather than assembled into an output table.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/column.h"
#include "core/error.h"
#include "session/root_mode.h"
#include "session/session.h"

namespace vorel::analytics {

// Columns over the session's output rows (instrument blocks in symbol order, each in its input
// row order): instrument k owns rows offsets()[k] to offsets()[k + 1] - 1.
struct ComputeResult {
  std::vector<std::string> names;  // normalised formula texts, distinct, in formula order
  std::vector<DoubleColumn> columns;

  // The column of a normalised text; null when there is none.
  const DoubleColumn* column(const std::string& name) const;
};

// A bare name ("close") stands for the field of that name ("$close"); any other text is used
// as it is.
std::string normalise_formula(const std::string& text);

// Compiles and evaluates each formula for every instrument. A formula whose evaluation fails
// for an instrument gives NaN there; an outermost cross-section is applied date by date over
// one value per instrument (its last row at that date-time), and the result is written to all
// of the instrument's rows at that date-time. Compile errors fail the call.
Result<ComputeResult> compute_by_instrument(Session& session,
                                            std::span<const std::string> formulas);

// The statistic of a formula's outermost cross-section over one date's values, in place.
void apply_cross_section(const RootMode& mode, std::span<double> values);
// The same over the values of one date that are not NaN, in place; NaN stay. `present` is
// scratch.
void apply_cross_section_present(const RootMode& mode, std::span<double> values,
                                 std::vector<double>& present);

// Applies a formula's outermost cross-section to its column date by date, as
// compute_by_instrument does after evaluating what lies below it.
void complete_cross_section(const Session& session, const RootMode& mode, DoubleColumn& column);

}  // namespace vorel::analytics
