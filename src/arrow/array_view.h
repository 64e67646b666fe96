// Validated, non-owning views of imported arrays. A view reads the producer's buffers in place
// and honours the array's offset (and any slice applied by a parent struct); it is valid while
// the owner of the underlying ArrowArray lives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "arrow/c_abi.h"
#include "arrow/data_type.h"
#include "arrow/error.h"

namespace vorel::arrow {

class ArrayView {
 public:
  // Checks the buffers this layer reads for `type` (buffer count, null pointers, string offsets,
  // children, dictionary) and returns a view of rows [offset, offset + length) of `array`, where
  // `offset` is added to the array's own offset (a parent struct's slice).
  static ArrowResult<ArrayView> make(const ArrowArray& array, const DataType& type,
                                     int64_t offset = 0, std::optional<int64_t> length = {});

  const DataType& type() const { return *type_; }
  // Rows [offset, offset + length) of this view; the caller keeps them inside length().
  ArrayView slice(int64_t offset, int64_t length) const {
    ArrayView out = *this;
    out.offset_ += offset;
    out.length_ = length;
    return out;
  }
  int64_t length() const { return length_; }

  // Values of a fixed-width array, starting at this view's first row.
  template <class T>
  const T* values() const {
    return static_cast<const T*>(array_->buffers[1]) + offset_;
  }
  template <class T>
  std::span<const T> span() const {
    return length_ == 0 ? std::span<const T>() : std::span<const T>(values<T>(), length_);
  }

  bool has_validity() const { return validity_ != nullptr; }
  bool is_valid(int64_t i) const {
    if (validity_ == nullptr) return true;
    int64_t bit = offset_ + i;
    return (validity_[bit >> 3] >> (bit & 7)) & 1;
  }
  // Nulls among this view's rows (counted from the bitmap when the producer did not say).
  int64_t null_count() const;

  // Utf8 / LargeUtf8 / Binary / LargeBinary only.
  std::string_view string_at(int64_t i) const {
    if (large_offsets_) {
      const auto* offsets = static_cast<const int64_t*>(array_->buffers[1]) + offset_;
      return {data_ + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
    }
    const auto* offsets = static_cast<const int32_t*>(array_->buffers[1]) + offset_;
    return {data_ + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
  }

  // Utf8 / Binary only: the data buffer that string_at reads.
  const char* string_data() const { return data_; }

  // Dictionary arrays: the dictionary's values.
  const ArrayView* dictionary() const { return dictionary_.get(); }

 private:
  static ArrowResult<ArrayView> make_at(const ArrowArray& array, const DataType& type,
                                        int64_t offset, std::optional<int64_t> length, int depth);

  const ArrowArray* array_ = nullptr;
  const DataType* type_ = nullptr;
  int64_t offset_ = 0;  // absolute row of this view's first value in the buffers
  int64_t length_ = 0;
  const uint8_t* validity_ = nullptr;
  const char* data_ = nullptr;  // string data
  bool large_offsets_ = false;
  std::shared_ptr<const ArrayView> dictionary_;
};

// Validates the integer keys of a dictionary view against its dictionary's length.
ArrowResult<void> check_dictionary_keys(const ArrayView& view);

}  // namespace vorel::arrow
