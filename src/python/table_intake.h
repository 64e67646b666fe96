// Turns one (concatenated) input batch into the per-instrument panels of a Workspace.
// No Python here: the entry points call it with the interpreter lock held.
#pragma once

#include "arrow/record_batch.h"
#include "core/error.h"
#include "core/panel.h"

namespace vorel::python {

// Reads `dt` (a timestamp of any unit and zone) and `symbol` (Utf8 or LargeUtf8), casts every
// numeric column to Float64 and groups the rows by instrument in order of first appearance,
// keeping the input row order inside each instrument. Failures are `Eval` errors.
Result<Workspace> build_workspace(const arrow::ChunkedBatch& batch);

}  // namespace vorel::python
