// Arrow data between pyarrow objects and the Arrow layer, through the C Stream interface.
#pragma once

#include "python/py_ref.h"

#include <optional>

#include "arrow/export.h"
#include "arrow/record_batch.h"

namespace vorel::python {

// Imports every record batch of a table-like object (`to_batches()`, `schema`) through
// `pyarrow.RecordBatchReader`. Empty with a Python error set on failure.
std::optional<arrow::StreamContents> import_table(PyObject* table);

// Hands a result batch to pyarrow as a `pyarrow.Table`. Null with a Python error set on failure.
PyObject* export_table(arrow::ExportBatch batch);

}  // namespace vorel::python
