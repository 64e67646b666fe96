/*
 * Moves Arrow tabular data between Python objects and the library's Arrow stream types.
 * import_table tries three routes in order: the PyCapsule stream protocol, then a single batch
 * through __arrow_c_array__, then pyarrow's RecordBatchReader built from to_batches and schema.
 * The first and last routes end in read_all, which drains the C stream into StreamContents.
 * export_table goes the other way: it exports a batch to a C stream, lets pyarrow import that
 * stream by address, and reads it into a table. Failures leave a Python exception set and return
 * nullopt or null.
 */
#include "python/arrow_bridge.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/error.h"
#include "python/errors.h"
#include "python/utils_bridge.h"

namespace vorel::python {

namespace {

// Imports pyarrow on each call. If pyarrow is not installed, the result is null and the import
// error stays pending.
PyRef record_batch_reader_type() {
  PyRef pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return {};
  return PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"));
}

// pyarrow's _export_to_c and _import_from_c take the C struct's address as a Python int.
PyRef address_of(const void* pointer) {
  return PyRef::steal(PyLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(pointer)));
}

std::optional<arrow::StreamContents> read_all(arrow::UniqueArrayStream stream) {
  auto contents = arrow::read_stream(std::move(stream));
  if (!contents) {
    // Failures while opening the stream are labelled "Arrow FFI", and later failures are labelled
    // "Arrow read".
    const char* prefix = contents.error().stage == arrow::StreamStage::Open ? "Arrow FFI" : "Arrow read";
    raise(PyExc_RuntimeError, fmt::format("{}: {}", prefix, contents.error().error.message));
    return std::nullopt;
  }
  return std::move(*contents);
}

// The public protocol: the producer hands over a C stream in a capsule, zero copy.
std::optional<arrow::StreamContents> import_capsule_stream(PyObject* method) {
  // Calls __arrow_c_stream__ without requesting a schema.
  PyRef capsule = PyRef::steal(PyObject_CallNoArgs(method));
  if (!capsule) return std::nullopt;
  arrow::UniqueArrayStream stream;
  if (!take_capsule(capsule.get(), "arrow_array_stream", stream)) return std::nullopt;
  return read_all(std::move(stream));
}

// Table-like objects without the protocol go through pyarrow's reader.
std::optional<arrow::StreamContents> import_batches(PyObject* table) {
  PyRef reader_type = record_batch_reader_type();
  if (!reader_type) return std::nullopt;
  PyRef batches = PyRef::steal(PyObject_CallMethod(table, "to_batches", nullptr));
  if (!batches) return std::nullopt;
  PyRef schema = PyRef::steal(PyObject_GetAttrString(table, "schema"));
  if (!schema) return std::nullopt;
  PyRef reader = PyRef::steal(PyObject_CallMethod(reader_type.get(), "from_batches", "OO",
                                                  schema.get(), batches.get()));
  if (!reader) return std::nullopt;

  arrow::UniqueArrayStream stream;
  // pyarrow writes the exported stream into the struct at this address, so `stream` must stay
  // alive until read_all.
  PyRef address = address_of(stream.get());
  if (!address) return std::nullopt;
  PyRef done = PyRef::steal(PyObject_CallMethod(reader.get(), "_export_to_c", "O", address.get()));
  if (!done) return std::nullopt;
  return read_all(std::move(stream));
}

}  // namespace

void raise_capsule_name_error(const char* expected, const char* actual) {
  raise(PyExc_ValueError, fmt::format("Expected name '{}' in PyCapsule, instead got '{}'", expected,
                                      actual != nullptr ? actual : ""));
}

std::optional<arrow::StreamContents> import_table(PyObject* table) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(table, "__arrow_c_stream__"));
  if (method) return import_capsule_stream(method.get());
  // Any error other than a missing attribute, such as one raised inside a property, is propagated
  // instead of trying the fallbacks.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
  PyErr_Clear();
  if (PyObject_HasAttrString(table, "__arrow_c_array__")) {
    // One record batch handed over as a struct array.
    auto batch = import_record_batch(table);
    if (!batch) return std::nullopt;
    // The schema comes from the single batch, and that batch becomes the only entry.
    arrow::StreamContents contents{batch->schema_ptr(), {}};
    contents.batches.push_back(std::move(*batch));
    return contents;
  }
  return import_batches(table);
}

PyObject* export_table(arrow::ExportBatch batch) {
  arrow::UniqueArrayStream stream;
  // The export error is raised as a FactorError evaluation error.
  if (auto ok = arrow::export_batch_stream(std::move(batch), stream.get()); !ok)
    return raise_factor_error(FactorError::eval(fmt::format("Arrow error: {}", ok.error().message)));
  PyRef reader_type = record_batch_reader_type();
  if (!reader_type) return nullptr;
  PyRef address = address_of(stream.get());
  if (!address) return nullptr;
  // On success pyarrow takes the stream over and leaves ours released; otherwise `stream`
  // releases it here.
  PyRef reader = PyRef::steal(
      PyObject_CallMethod(reader_type.get(), "_import_from_c", "O", address.get()));
  if (!reader) return nullptr;
  // Returns pyarrow's read_all result as a new reference, or null with its exception set.
  return PyObject_CallMethod(reader.get(), "read_all", nullptr);
}

}  // namespace vorel::python
