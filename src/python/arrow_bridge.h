// Arrow data between Python objects and the Arrow layer, through the C Stream interface.
#pragma once

#include "python/py_ref.h"

#include <optional>
#include <string_view>

#include "arrow/export.h"
#include "arrow/record_batch.h"

namespace vorel::python {

void raise_capsule_name_error(const char* expected, const char* actual);

// Imports every record batch of `table`: any producer of the Arrow PyCapsule stream interface
// (`__arrow_c_stream__`: pyarrow tables and readers, polars, pandas, DuckDB, nanoarrow), else a
// single batch through `__arrow_c_array__`, or else a table-like object (`to_batches()`,
// `schema`) through `pyarrow.RecordBatchReader`. Empty with a Python error set on failure.
std::optional<arrow::StreamContents> import_table(PyObject* table);

// Moves the C struct out of a capsule of the Arrow PyCapsule interface named `name`
// ("arrow_schema", "arrow_array", "arrow_array_stream"); the capsule's destructor then finds it
// released. False with ValueError "Expected name '{}' in PyCapsule, instead got '{}'" set when
// the object is not such a capsule.
template <class T>
bool take_capsule(PyObject* capsule, const char* name, arrow::Unique<T>& out) {
  const char* actual = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : nullptr;
  if (actual == nullptr || std::string_view(actual) != name) {
    PyErr_Clear();
    raise_capsule_name_error(name, actual);
    return false;
  }
  auto* pointer = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (pointer == nullptr) return false;
  out = arrow::Unique<T>(pointer);
  return true;
}

// Hands a result batch to pyarrow as a `pyarrow.Table`. Null with a Python error set on failure.
PyObject* export_table(arrow::ExportBatch batch);

}  // namespace vorel::python
