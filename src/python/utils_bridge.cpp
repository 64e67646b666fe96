/*
 * Moves Arrow data between Python objects and the engine's arrow types. Import takes the PyCapsule
 * route (__arrow_c_array__) or, when that attribute is missing, pyarrow.RecordBatch._export_to_c
 * into empty C structs; both end in from_struct, which accepts only a non-null struct array and
 * turns it into a RecordBatch. The column accessors then check each field's type and return typed
 * views into that batch, so the batch must outlive them. Export runs the other way: a fill
 * function writes an ArrowArray and ArrowSchema that pyarrow's _import_from_c takes over. Every
 * failure sets a Python exception and returns nullopt or null.
 */
#include "python/utils_bridge.h"

#include <fmt/format.h>

#include "python/arrow_bridge.h"
#include "python/errors.h"

namespace vorel::python {

namespace {

// Imports pyarrow on each call; an empty result leaves the import or attribute error set.
PyRef pyarrow_attr(const char* name) {
  PyRef pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return {};
  return PyRef::steal(PyObject_GetAttrString(pyarrow.get(), name));
}

// Pointers go to pyarrow as Python ints, the form _export_to_c and _import_from_c take.
PyRef address_of(const void* pointer) {
  return PyRef::steal(PyLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(pointer)));
}

// Used only for error text: any failure is cleared and '?' returned, so no stale exception sits
// under the TypeError raised afterwards.
std::string attr_text(PyObject* object, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  if (value && PyUnicode_Check(value.get())) {
    const char* text = PyUnicode_AsUTF8(value.get());
    if (text != nullptr) return text;
  }
  PyErr_Clear();
  return "?";
}

// An invalid owner means the producer already released the struct. A record batch travels as one
// struct array, so the top type must be Struct and the struct itself must hold no nulls; its
// children are not checked here.
std::optional<arrow::RecordBatch> from_struct(arrow::UniqueSchema schema, arrow::UniqueArray array) {
  if (!schema.valid() || !array.valid()) {
    raise(PyExc_ValueError, "Arrow import: the exported batch has already been released");
    return std::nullopt;
  }
  auto field = arrow::import_field(*schema.get());
  if (!field) {
    raise(PyExc_ValueError, fmt::format("Arrow import: {}", field.error().message));
    return std::nullopt;
  }
  if (field->type.id != arrow::TypeId::Struct) {
    raise(PyExc_TypeError, "Expected Struct type from __arrow_c_array.");
    return std::nullopt;
  }
  if (array->null_count > 0) {
    raise(PyExc_ValueError,
          "Cannot convert nullable StructArray to RecordBatch, see StructArray documentation");
    return std::nullopt;
  }
  auto batch = arrow::RecordBatch::import(std::move(schema), std::move(array));
  if (!batch) {
    raise(PyExc_ValueError, fmt::format("Arrow import: {}", batch.error().message));
    return std::nullopt;
  }
  return std::move(*batch);
}

std::optional<arrow::RecordBatch> from_capsules(PyObject* method) {
  PyRef result = PyRef::steal(PyObject_CallNoArgs(method));
  if (!result) return std::nullopt;
  // The protocol returns (schema capsule, array capsule), in that order.
  if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 2) {
    raise(PyExc_TypeError, "Expected __arrow_c_array__ to return a tuple.");
    return std::nullopt;
  }
  arrow::UniqueSchema schema;
  arrow::UniqueArray array;
  // The capsule names are the ones the Arrow PyCapsule protocol defines for a schema and an array.
  if (!take_capsule(PyTuple_GET_ITEM(result.get(), 0), "arrow_schema", schema)) return std::nullopt;
  if (!take_capsule(PyTuple_GET_ITEM(result.get(), 1), "arrow_array", array)) return std::nullopt;
  return from_struct(std::move(schema), std::move(array));
}

std::optional<arrow::RecordBatch> from_pyarrow_batch(PyObject* object) {
  PyRef batch_type = pyarrow_attr("RecordBatch");
  if (!batch_type) return std::nullopt;
  // -1 means the check itself failed and its error is already set.
  int is_batch = PyObject_IsInstance(object, batch_type.get());
  if (is_batch < 0) return std::nullopt;
  if (is_batch == 0) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    raise(PyExc_TypeError, fmt::format("Expected instance of {}.{}, got {}.{}",
                                       attr_text(batch_type.get(), "__module__"),
                                       attr_text(batch_type.get(), "__qualname__"),
                                       attr_text(type, "__module__"),
                                       attr_text(type, "__qualname__")));
    return std::nullopt;
  }
  arrow::UniqueSchema schema;
  arrow::UniqueArray array;
  // pyarrow writes the exported batch into these two empty structs; the array's address goes first
  // and the schema's second, as _export_to_c takes them.
  PyRef array_address = address_of(array.get());
  PyRef schema_address = address_of(schema.get());
  if (!array_address || !schema_address) return std::nullopt;
  PyRef done = PyRef::steal(PyObject_CallMethod(object, "_export_to_c", "OO", array_address.get(),
                                                schema_address.get()));
  if (!done) return std::nullopt;
  return from_struct(std::move(schema), std::move(array));
}

std::optional<arrow::ArrayView> column_view(const arrow::RecordBatch& batch, size_t index) {
  auto view = batch.column(index);
  if (!view) {
    raise(PyExc_ValueError, fmt::format("Arrow import: {}", view.error().message));
    return std::nullopt;
  }
  return std::move(*view);
}

// An empty column returns an empty StringColumn without touching the offset or data buffers;
// otherwise offsets are read as int32, as Utf8 stores them.
utils::StringColumn strings_of(const arrow::ArrayView& view) {
  if (view.length() == 0) return {};
  return {view.values<int32_t>(), view.string_data(), static_cast<size_t>(view.length())};
}

}  // namespace

// The capsule route wins when present; only an AttributeError falls back to pyarrow, and any other
// error from the look-up propagates.
std::optional<arrow::RecordBatch> import_record_batch(PyObject* object) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(object, "__arrow_c_array__"));
  if (method) return from_capsules(method.get());
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
  PyErr_Clear();
  return from_pyarrow_batch(object);
}

// Looks names up in order and stops at the first missing one; e.g. a schema (dt, symbol, close)
// asked for {symbol, close, dt} yields [1, 2, 0].
std::optional<std::vector<size_t>> find_columns(const arrow::RecordBatch& batch,
                                                std::initializer_list<std::string_view> names) {
  std::vector<size_t> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    auto index = batch.schema().find(name);
    if (!index) {
      raise(PyExc_ValueError, fmt::format("missing '{}' column", name));
      return std::nullopt;
    }
    out.push_back(*index);
  }
  return out;
}

// Only an exact Float64 field is accepted, with no cast; the null count goes along with the
// values.
std::optional<utils::ValueColumn> float64_column(const arrow::RecordBatch& batch, size_t index) {
  const arrow::Field& field = batch.schema().fields[index];
  if (field.type.id != arrow::TypeId::Float64) {
    raise(PyExc_ValueError, fmt::format("{} column must be Float64", field.name));
    return std::nullopt;
  }
  auto view = column_view(batch, index);
  if (!view) return std::nullopt;
  return utils::ValueColumn{view->span<double>(), view->null_count()};
}

std::optional<std::span<const int64_t>> int64_column(const arrow::RecordBatch& batch,
                                                     size_t index) {
  const arrow::Field& field = batch.schema().fields[index];
  if (field.type.id != arrow::TypeId::Int64) {
    raise(PyExc_ValueError, fmt::format("{} column must be Int64", field.name));
    return std::nullopt;
  }
  auto view = column_view(batch, index);
  if (!view) return std::nullopt;
  return view->span<int64_t>();
}

std::optional<std::span<const int64_t>> dt_column(const arrow::RecordBatch& batch, size_t index) {
  // Checks Int64 here too, so a wrong dt type gets its own message rather than int64_column's
  // generic one.
  if (batch.schema().fields[index].type.id != arrow::TypeId::Int64) {
    raise(PyExc_ValueError, "dt column must be Int64");
    return std::nullopt;
  }
  return int64_column(batch, index);
}

std::optional<utils::SymbolColumn> symbol_column(const arrow::RecordBatch& batch, size_t index) {
  const arrow::DataType& type = batch.schema().fields[index].type;
  const bool utf8 = type.id == arrow::TypeId::Utf8;
  // Dictionary symbols count only with Int32 keys and Utf8 values; e.g. Dictionary<Int8,Utf8> is
  // refused.
  const bool dictionary = type.id == arrow::TypeId::Dictionary &&
                          type.index == arrow::TypeId::Int32 && type.value &&
                          type.value->type.id == arrow::TypeId::Utf8;
  if (!utf8 && !dictionary) {
    raise(PyExc_ValueError,
          fmt::format("symbol column must be Utf8 or Dictionary<Int32,Utf8>, got {}",
                      type.to_string()));
    return std::nullopt;
  }
  auto view = column_view(batch, index);
  if (!view) return std::nullopt;
  if (utf8) return utils::SymbolColumn::utf8(strings_of(*view));
  // A dictionary-typed view without its dictionary cannot be read.
  if (view->dictionary() == nullptr) {
    raise(PyExc_ValueError, "symbol dict downcast failed");
    return std::nullopt;
  }
  // With no rows the keys buffer is not read, and a null pointer goes along with length 0.
  const int32_t* keys = view->length() == 0 ? nullptr : view->values<int32_t>();
  return utils::SymbolColumn::dictionary(keys, static_cast<size_t>(view->length()),
                                         strings_of(*view->dictionary()));
}

PyObject* raise_utils_error(const utils::UtilsError& error) {
  return raise(PyExc_ValueError, error.display());
}

namespace {

// `pyarrow.{type}._import_from_c` over what `fill` exported into an array and its schema.
template <class Fill>
PyObject* hand_to_pyarrow(const char* type, Fill fill) {
  arrow::UniqueArray array;
  arrow::UniqueSchema schema;
  if (auto ok = fill(array.get(), schema.get()); !ok)
    return raise(PyExc_RuntimeError, fmt::format("Arrow export: {}", ok.error().message));
  PyRef array_type = pyarrow_attr(type);
  if (!array_type) return nullptr;
  PyRef array_address = address_of(array.get());
  PyRef schema_address = address_of(schema.get());
  if (!array_address || !schema_address) return nullptr;
  // pyarrow takes both structs over on success; otherwise our owners release them.
  return PyObject_CallMethod(array_type.get(), "_import_from_c", "OO", array_address.get(),
                             schema_address.get());
}

PyObject* export_buffer(arrow::ExportBuffer<double> values) {
  return hand_to_pyarrow("Array", [&](ArrowArray* array, ArrowSchema* schema) {
    return arrow::export_float64_array(std::move(values), array, schema);
  });
}

}  // namespace

// Both overloads hand the values to ExportBuffer::own by move.
PyObject* export_float64(std::vector<double> values) {
  return export_buffer(arrow::ExportBuffer<double>::own(std::move(values)));
}

PyObject* export_float64(DoubleColumn values) {
  return export_buffer(arrow::ExportBuffer<double>::own(std::move(values)));
}

// The columns are moved into one exported struct that pyarrow reads back as a RecordBatch.
PyObject* export_record_batch(std::vector<arrow::ExportColumn> columns) {
  return hand_to_pyarrow("RecordBatch", [&](ArrowArray* array, ArrowSchema* schema) {
    return arrow::export_record_batch(std::move(columns), array, schema);
  });
}

// A UtilsError becomes a ValueError through raise_utils_error; a value is moved into a pyarrow
// Array.
PyObject* return_column(utils::UtilsResult<DoubleColumn> result) {
  if (!result) return raise_utils_error(result.error());
  return export_float64(std::move(*result));
}

}  // namespace vorel::python
