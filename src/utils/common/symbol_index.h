// Which rows of a record batch belong to which instrument, and the check that a batch is sorted
// by (dt, symbol). Both read the symbol column in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/column.h"
#include "utils/common/error.h"

namespace vorel::utils {

// Row positions are 32-bit: a batch has fewer than 2^32 rows (check_row_count).
using RowIndex = uint32_t;

// Fails with a clear error for a batch of 2^32 rows or more.
UtilsResult<void> check_row_count(size_t rows);

// A Utf8 column read in place: `offsets` holds length + 1 entries (already shifted by the
// array's offset) into `data`.
struct StringColumn {
  const int32_t* offsets = nullptr;
  const char* data = nullptr;
  size_t length = 0;

  std::string_view at(size_t i) const {
    return {data + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
  }
};

// The `symbol` column: Utf8 texts, or Int32 keys into a Utf8 dictionary.
struct SymbolColumn {
  StringColumn strings;           // the texts, or the dictionary's values
  const int32_t* keys = nullptr;  // dictionary columns only, `length` of them
  size_t length = 0;
  bool dictionary_encoded = false;

  static SymbolColumn utf8(StringColumn texts) { return {texts, nullptr, texts.length, false}; }
  static SymbolColumn dictionary(const int32_t* keys, size_t length, StringColumn values) {
    return {values, keys, length, true};
  }
  size_t size() const { return length; }
};

// What a symbol index holds besides each row's group number and the group sizes.
enum class IndexContent {
  rows,           // each group's row list as well
  group_numbers,  // no row lists: for a caller that walks the rows in order
};

// Groups of row indices, one per instrument, stored flat: group g is
// rows[starts[g] .. starts[g + 1]), ascending.
class SymbolIndex {
 public:
  size_t num_groups() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  size_t num_rows() const { return group_of_.size(); }
  size_t group_size(size_t g) const { return starts_[g + 1] - starts_[g]; }
  // Only for an index built with its row lists.
  std::span<const RowIndex> group(size_t g) const {
    return {rows_.data() + starts_[g], rows_.data() + starts_[g + 1]};
  }
  // Each row's group number, in row order.
  std::span<const uint32_t> group_of() const { return group_of_; }

 private:
  friend UtilsResult<SymbolIndex> build_symbol_index(const SymbolColumn& symbols,
                                                     IndexContent content);
  BulkVector<RowIndex> rows_;  // fully written by the build; large ones reuse huge-page mappings
  std::vector<RowIndex> starts_;
  BulkVector<uint32_t> group_of_;
};

// Utf8: groups in order of first appearance, compared by bytes. Dictionary: one group per key
// that occurs, in key order (the same text under two keys makes two groups). A key outside the
// dictionary fails rather than being read.
UtilsResult<SymbolIndex> build_symbol_index(const SymbolColumn& symbols,
                                           IndexContent content = IndexContent::rows);

// Sorted by dt, then by symbol bytes within a dt; equal (dt, symbol) pairs are accepted.
UtilsResult<void> check_sorted_by_date_and_symbol(std::span<const int64_t> dt,
                                                  const SymbolColumn& symbols);

}  // namespace vorel::utils
