#include "python/arrow_bridge.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/error.h"
#include "python/errors.h"

namespace vorel::python {

namespace {

PyRef record_batch_reader_type() {
  PyRef pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return {};
  return PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"));
}

PyRef address_of(const void* pointer) {
  return PyRef::steal(PyLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(pointer)));
}

}  // namespace

std::optional<arrow::StreamContents> import_table(PyObject* table) {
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
  PyRef address = address_of(stream.get());
  if (!address) return std::nullopt;
  PyRef done = PyRef::steal(PyObject_CallMethod(reader.get(), "_export_to_c", "O", address.get()));
  if (!done) return std::nullopt;

  auto contents = arrow::read_stream(std::move(stream));
  if (!contents) {
    const char* prefix = contents.error().stage == arrow::StreamStage::Open ? "Arrow FFI" : "Arrow read";
    raise(PyExc_RuntimeError, fmt::format("{}: {}", prefix, contents.error().error.message));
    return std::nullopt;
  }
  return std::move(*contents);
}

PyObject* export_table(arrow::ExportBatch batch) {
  arrow::UniqueArrayStream stream;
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
  return PyObject_CallMethod(reader.get(), "read_all", nullptr);
}

}  // namespace vorel::python
