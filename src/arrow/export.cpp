/*
 * Exports results through the Arrow C Data and C Stream interfaces without copying values. Each
 * exported schema, array or stream struct points into its own heap private block, and its release
 * callback releases that block's children and dictionary and then deletes it. Every array node of
 * one export also holds a shared_ptr to one BatchStorage, which keeps the caller's buffers and the
 * built dictionary alive until the last node is released, in whatever order the consumer releases
 * them.
 */
#include "arrow/export.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace vorel::arrow {

namespace {

// A valid, aligned address for empty buffers: some consumers refuse null data pointers.
alignas(64) const int64_t kEmpty[2] = {0, 0};

// Gives every exported data buffer a non-null address; `n` is only tested for zero, so callers
// pass an element count.
const void* or_empty(const void* p, size_t n) { return n == 0 || p == nullptr ? kEmpty : p; }

// ---- schemas ----

struct SchemaPrivate {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_ptrs;
  std::unique_ptr<ArrowSchema> dictionary;
};

// Children a consumer has moved out carry a null release and are skipped; nulling this node's own
// release makes a second call return at once.
void release_schema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  auto* priv = static_cast<SchemaPrivate*>(schema->private_data);
  for (auto& child : priv->children)
    if (child.release != nullptr) child.release(&child);
  if (priv->dictionary && priv->dictionary->release != nullptr)
    priv->dictionary->release(priv->dictionary.get());
  delete priv;
  schema->release = nullptr;
}

// Fills `out` with a leaf schema; children and dictionary are attached afterwards.
SchemaPrivate* init_schema(ArrowSchema* out, std::string format, std::string name, int64_t flags,
                           size_t n_children) {
  // Held by unique_ptr until the throwing steps are done, so a bad_alloc frees the block and
  // leaves `out` untouched; the zeroed children stay released until they are filled.
  auto priv = std::make_unique<SchemaPrivate>();
  priv->format = std::move(format);
  priv->name = std::move(name);
  priv->children.resize(n_children);
  for (auto& child : priv->children) std::memset(&child, 0, sizeof(ArrowSchema));
  for (auto& child : priv->children) priv->child_ptrs.push_back(&child);
  out->format = priv->format.c_str();
  out->name = priv->name.c_str();
  out->metadata = nullptr;
  out->flags = flags;
  out->n_children = static_cast<int64_t>(n_children);
  out->children = n_children ? priv->child_ptrs.data() : nullptr;
  out->dictionary = nullptr;
  out->release = release_schema;
  out->private_data = priv.get();
  return priv.release();
}

// Mirrors ExportBatch: a struct of `dt` (naive nanosecond timestamp), then `symbol` (int32 keys
// with a utf8 dictionary owned by the symbol node's block), then one nullable float64 child per
// name, so names {"a","b"} give 4 children.
void export_batch_schema(const ExportBatch& batch, ArrowSchema* out) {
  auto* root = init_schema(out, "+s", "", 0, 2 + batch.names.size());
  init_schema(&root->children[0], "tsn:", "dt", 0, 0);
  auto* symbol = init_schema(&root->children[1], "i", "symbol", 0, 0);
  symbol->dictionary = std::make_unique<ArrowSchema>();
  init_schema(symbol->dictionary.get(), "u", "", ARROW_FLAG_NULLABLE, 0);
  root->children[1].dictionary = symbol->dictionary.get();
  for (size_t k = 0; k < batch.names.size(); ++k)
    init_schema(&root->children[2 + k], "g", batch.names[k], ARROW_FLAG_NULLABLE, 0);
}

// ---- arrays ----

// What an exported array's buffers point into; shared by every node of one export.
struct BatchStorage {
  ExportBatch batch;
  // Holds one more entry than the dictionary: {"AB","C"} gives dict_data "ABC" and offsets
  // {0,2,3}.
  std::vector<int32_t> dict_offsets;
  std::string dict_data;
  std::shared_ptr<const void> single;  // export_float64_array
  std::vector<ExportColumn> columns;   // export_record_batch
};

struct ArrayPrivate {
  std::shared_ptr<const BatchStorage> storage;
  std::vector<const void*> buffers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_ptrs;
  std::unique_ptr<ArrowArray> dictionary;
};

// Deleting the block drops one reference to BatchStorage, so the buffers stay valid while any
// other node of the export is unreleased.
void release_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* priv = static_cast<ArrayPrivate*>(array->private_data);
  for (auto& child : priv->children)
    if (child.release != nullptr) child.release(&child);
  if (priv->dictionary && priv->dictionary->release != nullptr)
    priv->dictionary->release(priv->dictionary.get());
  delete priv;
  array->release = nullptr;
}

// Every node gets offset 0 and null_count 0, and each caller passes a null validity bitmap first,
// so exported arrays hold no nulls; n_buffers follows the list: 1 for a struct, 2 for fixed width,
// 3 for utf8.
ArrayPrivate* init_array(ArrowArray* out, std::shared_ptr<const BatchStorage> storage,
                         int64_t length, std::vector<const void*> buffers, size_t n_children) {
  auto priv = std::make_unique<ArrayPrivate>();
  priv->storage = std::move(storage);
  priv->buffers = std::move(buffers);
  priv->children.resize(n_children);
  for (auto& child : priv->children) std::memset(&child, 0, sizeof(ArrowArray));
  for (auto& child : priv->children) priv->child_ptrs.push_back(&child);
  out->length = length;
  out->null_count = 0;
  out->offset = 0;
  out->n_buffers = static_cast<int64_t>(priv->buffers.size());
  out->n_children = static_cast<int64_t>(n_children);
  out->buffers = priv->buffers.data();
  out->children = n_children ? priv->child_ptrs.data() : nullptr;
  out->dictionary = nullptr;
  out->release = release_array;
  out->private_data = priv.get();
  return priv.release();
}

void export_batch_array(const std::shared_ptr<const BatchStorage>& storage, ArrowArray* out) {
  const ExportBatch& batch = storage->batch;
  const std::span<const int64_t> dt = batch.dt.values;
  const std::span<const int32_t> keys = batch.keys.values;
  const auto rows = static_cast<int64_t>(dt.size());
  auto* root = init_array(out, storage, rows, {nullptr}, 2 + batch.columns.size());
  init_array(&root->children[0], storage, rows,
             {nullptr, or_empty(dt.data(), dt.size())}, 0);
  auto* symbol = init_array(&root->children[1], storage, rows,
                            {nullptr, or_empty(keys.data(), keys.size())}, 0);
  symbol->dictionary = std::make_unique<ArrowArray>();
  // Its length is the string count, not the row count; the offsets buffer always holds at least
  // the leading 0, so it needs no or_empty.
  init_array(symbol->dictionary.get(), storage, static_cast<int64_t>(batch.dictionary.size()),
             {nullptr, storage->dict_offsets.data(),
              or_empty(storage->dict_data.data(), storage->dict_data.size())},
             0);
  root->children[1].dictionary = symbol->dictionary.get();
  for (size_t k = 0; k < batch.columns.size(); ++k) {
    const std::span<const double> column = batch.columns[k].values;
    init_array(&root->children[2 + k], storage, rows,
               {nullptr, or_empty(column.data(), column.size())}, 0);
  }
}

// ---- the stream ----

struct StreamPrivate {
  std::shared_ptr<const BatchStorage> storage;
  // Set only after a successful export, so a get_next that failed with ENOMEM can be called again.
  bool delivered = false;
  std::string last_error;
};

// Builds a fresh schema on each call; bad_alloc becomes ENOMEM, with a message kept for
// get_last_error.
int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* priv = static_cast<StreamPrivate*>(stream->private_data);
  try {
    export_batch_schema(priv->storage->batch, out);
    return 0;
  } catch (const std::bad_alloc&) {
    priv->last_error = "out of memory while exporting the schema";
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* priv = static_cast<StreamPrivate*>(stream->private_data);
  if (priv->delivered) {
    std::memset(out, 0, sizeof(ArrowArray));  // release == nullptr marks the end
    return 0;
  }
  try {
    export_batch_array(priv->storage, out);
    priv->delivered = true;
    return 0;
  } catch (const std::bad_alloc&) {
    priv->last_error = "out of memory while exporting the batch";
    return ENOMEM;
  }
}

// The text lives in the private block, so it stays readable until the stream is released or
// another call fails.
const char* stream_get_last_error(ArrowArrayStream* stream) {
  auto* priv = static_cast<StreamPrivate*>(stream->private_data);
  return priv->last_error.empty() ? nullptr : priv->last_error.c_str();
}

// Arrays already handed out keep their own reference to the storage, so they outlive the stream.
void stream_release(ArrowArrayStream* stream) {
  if (stream == nullptr || stream->release == nullptr) return;
  delete static_cast<StreamPrivate*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

// Rows are counted from `dt`; keys must lie in [0, dictionary size), so with 3 strings a key of 3
// or -1 fails naming its row, and the total text must fit the int32 offsets of a utf8 array.
ArrowResult<void> validate(const ExportBatch& batch) {
  const std::span<const int32_t> keys = batch.keys.values;
  const size_t rows = batch.dt.values.size();
  if (keys.size() != rows)
    return arrow_fail(fmt::format("symbol keys have {} rows, dt has {}", keys.size(), rows));
  if (batch.names.size() != batch.columns.size())
    return arrow_fail(fmt::format("{} column names for {} columns", batch.names.size(),
                                  batch.columns.size()));
  for (size_t k = 0; k < batch.columns.size(); ++k)
    if (batch.columns[k].values.size() != rows)
      return arrow_fail(fmt::format("column '{}' has {} rows, dt has {}", batch.names[k],
                                    batch.columns[k].values.size(), rows));
  const auto dict_size = static_cast<int64_t>(batch.dictionary.size());
  for (size_t i = 0; i < rows; ++i)
    if (keys[i] < 0 || keys[i] >= dict_size)
      return arrow_fail(fmt::format("symbol key {} at row {} is outside a dictionary of {}",
                                    keys[i], i, dict_size));
  size_t bytes = 0;
  for (const auto& s : batch.dictionary) bytes += s.size();
  if (bytes > static_cast<size_t>(INT32_MAX))
    return arrow_fail("symbol dictionary exceeds 2 GiB of text");
  return {};
}

// Validation and the dictionary build come before any write, so on failure `out` is untouched.
ArrowResult<void> export_batch_stream(ExportBatch batch, ArrowArrayStream* out) {
  if (auto ok = validate(batch); !ok) return ok;
  auto storage = std::make_shared<BatchStorage>();
  storage->dict_offsets.reserve(batch.dictionary.size() + 1);
  storage->dict_offsets.push_back(0);
  // The int32 casts cannot overflow because validate bounded the total text; the batch is moved
  // only after this loop has read its dictionary.
  for (const auto& s : batch.dictionary) {
    storage->dict_data += s;
    storage->dict_offsets.push_back(static_cast<int32_t>(storage->dict_data.size()));
  }
  storage->batch = std::move(batch);

  auto priv = std::make_unique<StreamPrivate>();
  priv->storage = std::move(storage);
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_get_last_error;
  out->release = stream_release;
  out->private_data = priv.release();
  return {};
}

// The buffer's owner moves into the storage that the array node holds, so the values live until
// the array is released; a single column needs no length check.
ArrowResult<void> export_float64_array(ExportBuffer<double> values, ArrowArray* out_array,
                                       ArrowSchema* out_schema) {
  auto storage = std::make_shared<BatchStorage>();
  storage->single = std::move(values.owner);
  const auto rows = static_cast<int64_t>(values.values.size());
  const void* data = or_empty(values.values.data(), values.values.size());
  init_schema(out_schema, "g", "", ARROW_FLAG_NULLABLE, 0);
  init_array(out_array, std::move(storage), rows, {nullptr, data}, 0);
  return {};
}

ArrowResult<void> export_record_batch(std::vector<ExportColumn> columns, ArrowArray* out_array,
                                      ArrowSchema* out_schema) {
  // Rows come from the first column, and with no columns the result is a zero-row struct without
  // children; all lengths are checked before anything is allocated, so a mismatch writes neither
  // output.
  const size_t rows = columns.empty() ? 0 : columns[0].length;
  for (const ExportColumn& c : columns)
    if (c.length != rows)
      return arrow_fail(fmt::format("column '{}' has {} rows, '{}' has {}", c.name, c.length,
                                    columns[0].name, rows));
  auto storage = std::make_shared<BatchStorage>();
  storage->columns = std::move(columns);
  const std::vector<ExportColumn>& kept = storage->columns;
  auto* schema = init_schema(out_schema, "+s", "", 0, kept.size());
  for (size_t k = 0; k < kept.size(); ++k)
    init_schema(&schema->children[k], kept[k].format, kept[k].name, ARROW_FLAG_NULLABLE, 0);
  auto* root = init_array(out_array, storage, static_cast<int64_t>(rows), {nullptr}, kept.size());
  // The value pointers stay valid because each column's owner now lives in the storage that every
  // child holds.
  for (size_t k = 0; k < kept.size(); ++k)
    init_array(&root->children[k], storage, static_cast<int64_t>(rows),
               {nullptr, or_empty(kept[k].values, rows)}, 0);
  return {};
}

ArrowResult<void> export_float64_array(std::vector<double> values, ArrowArray* out_array,
                                       ArrowSchema* out_schema) {
  // ExportBuffer::own moves the vector into a shared owner, so its values are exported in place.
  return export_float64_array(ExportBuffer<double>::own(std::move(values)), out_array, out_schema);
}

}  // namespace vorel::arrow
