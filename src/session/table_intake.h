// Turns one (concatenated) input batch into the per-instrument panels of a Workspace.
// No Python here: the entry points call it with the interpreter lock held.
#pragma once

#include "arrow/record_batch.h"
#include "core/error.h"
#include "core/panel.h"

#include <memory>
#include <string>
#include <vector>

namespace vorel {

// The fields a call's formulas read, as they write them (`$close`), and those of them read
// only as group keys.
struct FieldsRead {
  std::vector<std::string> fields;
  std::vector<std::string> keys_only;
};

// Reads `dt` (a timestamp of any unit and zone) and `symbol` (Utf8 or LargeUtf8), casts every
// numeric column to Float64 and groups the rows by instrument in order of first appearance,
// keeping the input row order inside each instrument. Failures are `Eval` errors.
// `read`: the fields the call's formulas read: only those columns are taken in (the others are
// still checked for names that clash). Null: every one. A numeric column read only as group
// keys is taken in as text labels are (see label_keys.h), unless its rows come grouped by
// instrument (read in place then); a formula reading it as a number would not find it.
// `input_owner`: what keeps the batch's buffers alive; fields whose rows come grouped by
// instrument are then read in place, the others gathered from it when read, and both hold it.
// Null: every field is copied.
Result<Workspace> build_workspace(const arrow::ChunkedBatch& batch,
                                  const FieldsRead* read = nullptr,
                                  std::shared_ptr<const void> input_owner = nullptr);

// What the last intake of this process took in, for tests: the fields (names as in the table),
// how many of their values were copied (converted, or laid out by instrument), how many are
// read in place, and how many are gathered by instrument when a formula reads them.
struct IntakeStats {
  std::vector<std::string> fields;
  size_t copied_values = 0;
  size_t viewed_values = 0;
  size_t gathered_values = 0;
};
IntakeStats last_intake_stats();

}  // namespace vorel
