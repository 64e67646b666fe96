// Export of results through the C interfaces. The exported structs own their memory: each
// release callback frees exactly what its struct holds, so a consumer may keep or move any child.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrow/c_abi.h"
#include "arrow/error.h"

namespace vorel::arrow {

// A result batch: `dt` Timestamp(ns) and `symbol` Dictionary<Int32, Utf8>, both non-nullable,
// then one nullable Float64 column per name. No metadata.
struct ExportBatch {
  std::vector<int64_t> dt;              // nanoseconds since the epoch, naive
  std::vector<std::string> dictionary;  // symbol values
  std::vector<int32_t> keys;            // one per row, indices into `dictionary`
  std::vector<std::string> names;
  std::vector<std::vector<double>> columns;  // one per name, each as long as `dt`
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

}  // namespace vorel::arrow
