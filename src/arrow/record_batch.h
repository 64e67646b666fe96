// Record batches imported through the C interfaces, the C stream reader, and the zero-copy
// concatenation of batches that share one schema.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arrow/array_view.h"
#include "arrow/data_type.h"
#include "arrow/error.h"
#include "arrow/unique.h"

namespace vorel::arrow {

class RecordBatch {
 public:
  // `array` must be a struct array matching `schema` (one child per field).
  static ArrowResult<RecordBatch> make(std::shared_ptr<const Schema> schema, UniqueArray array);
  // From a C schema describing a struct and its array (as exported for a record batch).
  static ArrowResult<RecordBatch> import(UniqueSchema schema, UniqueArray array);

  const Schema& schema() const { return *schema_; }
  const std::shared_ptr<const Schema>& schema_ptr() const { return schema_; }
  int64_t num_rows() const { return num_rows_; }
  size_t num_columns() const { return schema_->fields.size(); }
  // A validated view of column `i`; valid while this batch (or a copy of it) lives.
  ArrowResult<ArrayView> column(size_t i) const;

 private:
  std::shared_ptr<const Schema> schema_;
  std::shared_ptr<UniqueArray> array_;  // shared: copies of a batch are cheap
  int64_t num_rows_ = 0;
};

enum class StreamStage { Open, Read };

struct StreamError {
  StreamStage stage;
  ArrowError error;
};

struct StreamContents {
  std::shared_ptr<const Schema> schema;
  std::vector<RecordBatch> batches;
};

// Reads the schema ("open") and then every batch ("read") of a C stream, releasing it at the end.
std::expected<StreamContents, StreamError> read_stream(UniqueArrayStream stream);

// Several batches read as one: columns are lists of per-batch views, nothing is copied.
class ChunkedBatch {
 public:
  // Fails when there are no batches or when a batch's schema differs from the first one's.
  static ArrowResult<ChunkedBatch> concatenate(std::vector<RecordBatch> batches);

  const Schema& schema() const { return batches_.front().schema(); }
  int64_t num_rows() const { return num_rows_; }
  size_t num_batches() const { return batches_.size(); }
  // One view per batch, in batch order.
  ArrowResult<std::vector<ArrayView>> column(size_t i) const;

 private:
  std::vector<RecordBatch> batches_;
  int64_t num_rows_ = 0;
};

}  // namespace vorel::arrow
