// What every `utils` function shares: importing one record batch, column look-ups and type
// checks with their messages, running a kernel without the interpreter lock, and handing a
// Float64 result back as a `pyarrow.Array`. Each function that fails has raised the Python error
// and returns an empty value.
#pragma once

#include "python/py_ref.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "arrow/export.h"
#include "core/column.h"
#include "arrow/record_batch.h"
#include "utils/common/error.h"
#include "utils/common/gather_scatter.h"
#include "utils/common/symbol_index.h"

namespace vorel::python {

// One record batch from an object with `__arrow_c_array__` (a struct array), or else from a
// `pyarrow.RecordBatch`. The batch keeps the producer's buffers alive; views read them in place.
std::optional<arrow::RecordBatch> import_record_batch(PyObject* object);

// The index of each named column, looked up in the given order; the first one missing raises
// ValueError "missing '{}' column".
std::optional<std::vector<size_t>> find_columns(const arrow::RecordBatch& batch,
                                                std::initializer_list<std::string_view> names);

// Typed reads of column `index`, raising the ValueError of a wrong type:
// "{name} column must be Float64";
std::optional<utils::ValueColumn> float64_column(const arrow::RecordBatch& batch, size_t index);
// "dt column must be Int64";
std::optional<std::span<const int64_t>> dt_column(const arrow::RecordBatch& batch, size_t index);
// "{name} column must be Int64";
std::optional<std::span<const int64_t>> int64_column(const arrow::RecordBatch& batch,
                                                     size_t index);
// "symbol column must be Utf8 or Dictionary<Int32,Utf8>, got {type}".
std::optional<utils::SymbolColumn> symbol_column(const arrow::RecordBatch& batch, size_t index);

// Raises ValueError with the error's text; returns null.
PyObject* raise_utils_error(const utils::UtilsError& error);

// Runs `fn` with the interpreter lock released; the lock is taken back before returning, also
// when `fn` throws. `fn` must not touch Python objects.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

template <class Fn>
decltype(auto) without_gil(Fn&& fn) {
  GilRelease released;
  return fn();
}

// A Float64 column without nulls as a `pyarrow.Array`; null with a Python error set on failure.
PyObject* export_float64(std::vector<double> values);
PyObject* export_float64(DoubleColumn values);

// Columns of one length as a `pyarrow.RecordBatch`, their values read in place; null with a
// Python error set on failure.
PyObject* export_record_batch(std::vector<arrow::ExportColumn> columns);

// The usual ending of a weight function: the column as a `pyarrow.Array`, or the error raised.
PyObject* return_column(utils::UtilsResult<DoubleColumn> result);

}  // namespace vorel::python
