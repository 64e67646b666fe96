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

// Moves one Float64 column (no nulls) into a C Data array and its schema (format "g", unnamed,
// nullable).
ArrowResult<void> export_float64_array(std::vector<double> values, ArrowArray* out_array,
                                       ArrowSchema* out_schema);
// The same for values kept alive by their owner (nothing is copied).
ArrowResult<void> export_float64_array(ExportBuffer<double> values, ArrowArray* out_array,
                                       ArrowSchema* out_schema);

}  // namespace vorel::arrow
