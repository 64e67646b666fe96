/*
 * Imports record batches from C Data structs and C streams, and groups batches that share one
 * schema. A RecordBatch holds a shared Schema and its owned struct array behind a shared_ptr, so
 * copies share one array that is released with the last copy, and column views are built from its
 * children on demand. read_stream gives every batch the same Schema pointer, which lets
 * ChunkedBatch::concatenate skip the field comparison for batches of one stream.
 */
#include "arrow/record_batch.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace vorel::arrow {

ArrowResult<RecordBatch> RecordBatch::make(std::shared_ptr<const Schema> schema,
                                           UniqueArray array) {
  if (!schema) return arrow_fail("record batch has no schema");
  if (!array.valid()) return arrow_fail("record batch array has already been released");
  // The array is checked once against a struct type built from the schema's fields; an error from
  // that check is returned unchanged.
  DataType struct_type;
  struct_type.id = TypeId::Struct;
  struct_type.format = "+s";
  for (const auto& field : schema->fields)
    struct_type.children.push_back(std::make_shared<const Field>(field));
  auto view = ArrayView::make(*array.get(), struct_type);
  if (!view) return std::unexpected(view.error());
  // Refused because column() reads the children directly and never consults the struct's validity
  // bitmap.
  if (view->null_count() != 0) return arrow_fail("record batch array has top-level nulls");

  RecordBatch batch;
  batch.schema_ = std::move(schema);
  batch.num_rows_ = array->length;
  batch.array_ = std::make_shared<UniqueArray>(std::move(array));
  return batch;
}

ArrowResult<RecordBatch> RecordBatch::import(UniqueSchema schema, UniqueArray array) {
  if (!schema.valid()) return arrow_fail("record batch schema has already been released");
  // The C schema is only read; its Unique releases it when this function returns.
  auto imported = import_schema(*schema.get());
  if (!imported) return std::unexpected(imported.error());
  return make(std::make_shared<const Schema>(std::move(*imported)), std::move(array));
}

ArrowResult<ArrayView> RecordBatch::column(size_t i) const {
  if (i >= num_columns())
    return arrow_fail(fmt::format("column {} is outside a batch of {} columns", i, num_columns()));
  const ArrowArray* parent = array_->get();
  // Passing the struct's offset and length makes a sliced batch yield the same slice of each
  // child.
  auto view = ArrayView::make(*parent->children[i], schema_->fields[i].type, parent->offset,
                              parent->length);
  if (!view)
    return arrow_fail(fmt::format("column '{}': {}", schema_->fields[i].name,
                                  view.error().message));
  return view;
}

namespace {

// Prefers a non-empty producer message; otherwise names the operation, the numeric code and
// strerror's text for it.
std::string stream_error_text(ArrowArrayStream* stream, int code, const char* what) {
  const char* text = stream->get_last_error ? stream->get_last_error(stream) : nullptr;
  if (text != nullptr && *text != '\0') return text;
  return fmt::format("{} failed with code {} ({})", what, code, std::strerror(code));
}

}  // namespace

std::expected<StreamContents, StreamError> read_stream(UniqueArrayStream stream) {
  auto open_fail = [](std::string message) {
    return std::unexpected(StreamError{StreamStage::Open, ArrowError{std::move(message)}});
  };
  auto read_fail = [](std::string message) {
    return std::unexpected(StreamError{StreamStage::Read, ArrowError{std::move(message)}});
  };
  // Failures up to the schema import are tagged Open and later ones Read, so a caller can tell a
  // bad stream from a bad batch.
  if (!stream.valid()) return open_fail("stream has already been released");
  if (stream->get_schema == nullptr || stream->get_next == nullptr)
    return open_fail("stream has no get_schema or get_next callback");

  UniqueSchema c_schema;
  int code = stream->get_schema(stream.get(), c_schema.get());
  if (code != 0) return open_fail(stream_error_text(stream.get(), code, "get_schema"));
  if (!c_schema.valid()) return open_fail("get_schema returned a released schema");
  auto schema = import_schema(*c_schema.get());
  if (!schema) return open_fail(schema.error().message);

  StreamContents contents;
  contents.schema = std::make_shared<const Schema>(std::move(*schema));
  // Ends when get_next yields an array with a null release; on every return, errors included, the
  // Unique destructor releases the stream, while batches already read keep their own arrays.
  for (;;) {
    UniqueArray array;
    code = stream->get_next(stream.get(), array.get());
    if (code != 0) return read_fail(stream_error_text(stream.get(), code, "get_next"));
    if (!array.valid()) break;  // end of stream
    auto batch = RecordBatch::make(contents.schema, std::move(array));
    if (!batch) return read_fail(batch.error().message);
    contents.batches.push_back(std::move(*batch));
  }
  return contents;
}

ArrowResult<ChunkedBatch> ChunkedBatch::concatenate(std::vector<RecordBatch> batches) {
  if (batches.empty()) return arrow_fail("no batches to concatenate");
  const Schema& first = batches.front().schema();
  ChunkedBatch out;
  for (size_t b = 0; b < batches.size(); ++b) {
    const Schema& schema = batches[b].schema();
    // Batches from one stream, and the first batch itself, pass by pointer; otherwise the detail
    // names the column count mismatch or the first differing field.
    if (batches[b].schema_ptr() != batches.front().schema_ptr() && !schema_equals(schema, first)) {
      std::string detail;
      if (schema.fields.size() != first.fields.size()) {
        detail = fmt::format("{} columns instead of {}", schema.fields.size(), first.fields.size());
      } else {
        for (size_t i = 0; i < schema.fields.size(); ++i) {
          if (!field_equals(schema.fields[i], first.fields[i])) {
            detail = fmt::format("column {} is '{}: {}' instead of '{}: {}'", i,
                                 schema.fields[i].name, schema.fields[i].type.to_string(),
                                 first.fields[i].name, first.fields[i].type.to_string());
            break;
          }
        }
      }
      return arrow_fail(
          fmt::format("batch {} has a schema different from the first batch: {}", b, detail));
    }
    out.num_rows_ += batches[b].num_rows();
  }
  out.batches_ = std::move(batches);
  return out;
}

// Returns the first failing batch's error and never a partial list.
ArrowResult<std::vector<ArrayView>> ChunkedBatch::column(size_t i) const {
  std::vector<ArrayView> chunks;
  chunks.reserve(batches_.size());
  for (const auto& batch : batches_) {
    auto view = batch.column(i);
    if (!view) return std::unexpected(view.error());
    chunks.push_back(std::move(*view));
  }
  return chunks;
}

}  // namespace vorel::arrow
