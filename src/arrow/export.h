// Export of results through the C interfaces. The exported structs own their memory: each
// release callback frees exactly what its struct holds, so a consumer may keep or move any child.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arrow/c_abi.h"
#include "arrow/error.h"

namespace vorel::arrow {

// Values exported in place: the consumer reads `values` until it releases the array, and
// `owner` keeps them alive until then. Nothing is copied.
template <class T>
struct ExportBuffer {
  std::shared_ptr<const void> owner;
  std::span<const T> values;

  // Takes a container of T (any allocator) over.
  template <class Container>
  static ExportBuffer own(Container container) {
    return share(std::make_shared<const Container>(std::move(container)));
  }
  // Shares a container that others may hold too.
  template <class Container>
  static ExportBuffer share(std::shared_ptr<const Container> container) {
    std::span<const T> values(container->data(), container->size());
    return {std::move(container), values};
  }
};

// A result batch: `dt` Timestamp(ns) and `symbol` Dictionary<Int32, Utf8>, both non-nullable,
// then one nullable Float64 column per name. No metadata.
struct ExportBatch {
  ExportBuffer<int64_t> dt;             // nanoseconds since the epoch, naive
  std::vector<std::string> dictionary;  // symbol values
  ExportBuffer<int32_t> keys;           // one per row, indices into `dictionary`
  std::vector<std::string> names;
  std::vector<ExportBuffer<double>> columns;  // one per name, each as long as `dt`
};

// Checks lengths and key ranges.
ArrowResult<void> validate(const ExportBatch& batch);

// Moves a validated batch into a stream that yields it once and then ends. `out` is written
// only on success.
ArrowResult<void> export_batch_stream(ExportBatch batch, ArrowArrayStream* out);

// One column of a plain record batch: fixed-width values (no nulls) exported in place.
struct ExportColumn {
  std::string name;
  std::string format;  // "g" Float64, "l" Int64, "tsn:" Timestamp(ns, naive)
  std::shared_ptr<const void> owner;
  const void* values = nullptr;
  size_t length = 0;

  static ExportColumn float64(std::string name, ExportBuffer<double> b) {
    return {std::move(name), "g", std::move(b.owner), b.values.data(), b.values.size()};
  }
  static ExportColumn int64(std::string name, ExportBuffer<int64_t> b) {
    return {std::move(name), "l", std::move(b.owner), b.values.data(), b.values.size()};
  }
  static ExportColumn timestamp_ns(std::string name, ExportBuffer<int64_t> b) {
    return {std::move(name), "tsn:", std::move(b.owner), b.values.data(), b.values.size()};
  }
};

// Moves columns of one length into a C Data struct array and its schema: a record batch whose
// fields are all nullable and hold no nulls. Fails, writing nothing, when the lengths differ.
ArrowResult<void> export_record_batch(std::vector<ExportColumn> columns, ArrowArray* out_array,
                                      ArrowSchema* out_schema);

// Moves one Float64 column (no nulls) into a C Data array and its schema (format "g", unnamed,
// nullable).
ArrowResult<void> export_float64_array(std::vector<double> values, ArrowArray* out_array,
                                       ArrowSchema* out_schema);
// The same for values kept alive by their owner (nothing is copied).
ArrowResult<void> export_float64_array(ExportBuffer<double> values, ArrowArray* out_array,
                                       ArrowSchema* out_schema);

}  // namespace vorel::arrow
