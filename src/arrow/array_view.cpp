/*
 * Validates imported C data interface arrays before any buffer is read, and builds views that read
 * them in place. `ArrayView::make` defers to `make_at`, which carries a depth counter so that
 * dictionaries, validated recursively, cannot nest without limit. `make_at` checks the array's
 * general fields and the requested slice, then the buffer layout for the type. It stores the
 * absolute offset (the array's own offset plus the slice), the validity bitmap when nulls are
 * declared or unknown, the string data and a shared dictionary view. Dictionary keys are not
 * checked there; `check_dictionary_keys` is a separate pass over a built view.
 */
#include "arrow/array_view.h"

#include <fmt/format.h>

#include <bit>

namespace vorel::arrow {

namespace {

constexpr int kMaxDepth = 64;

// `first` is an absolute row that already includes the array's offset. The loop reads length + 1
// offsets. Example: offsets [0, 3, 3, 7] with first 0 and length 3 pass, and because 7 > 0 they
// require a data buffer.
template <class Offset>
ArrowResult<void> check_offsets(const ArrowArray& array, int64_t first, int64_t length) {
  const auto* offsets = static_cast<const Offset*>(array.buffers[1]);
  if (offsets == nullptr) {
    // A missing offsets buffer is accepted only for an empty slice.
    if (length == 0) return {};
    return arrow_fail("string array has a null offsets buffer");
  }
  // Only the first offset is tested for sign; the increasing check then keeps every later one at
  // or above it.
  if (offsets[first] < 0) return arrow_fail("string array has a negative offset");
  for (int64_t i = first; i < first + length; ++i)
    if (offsets[i + 1] < offsets[i]) return arrow_fail("string array offsets are not increasing");
  // A null data buffer is allowed when every string in the slice is empty.
  if (offsets[first + length] > offsets[first] && array.buffers[2] == nullptr)
    return arrow_fail("string array has a null data buffer");
  return {};
}

}  // namespace

ArrowResult<ArrayView> ArrayView::make(const ArrowArray& array, const DataType& type,
                                       int64_t offset, std::optional<int64_t> length) {
  return make_at(array, type, offset, length, 0);
}

namespace {

// Each type requires an exact buffer count, not a minimum.
ArrowResult<void> expect_buffers(const ArrowArray& array, int64_t n, const DataType& type) {
  if (array.n_buffers != n)
    return arrow_fail(fmt::format("{} array has {} buffers, expected {}", type.to_string(),
                                  array.n_buffers, n));
  return {};
}

}  // namespace

ArrowResult<ArrayView> ArrayView::make_at(const ArrowArray& array, const DataType& type,
                                          int64_t offset, std::optional<int64_t> length,
                                          int depth) {
  // Checked before anything else, so recursion stops even on malformed input.
  if (depth > kMaxDepth) return arrow_fail("array nesting is too deep");
  // By the C data interface convention, a released array has a null release callback.
  if (array.release == nullptr) return arrow_fail("array has already been released");
  // A null count of -1 is the C data interface's "unknown", so it is allowed.
  if (array.length < 0 || array.offset < 0 || array.n_buffers < 0 || array.n_children < 0 ||
      array.null_count < -1)
    return arrow_fail("array has a negative length, offset, null count or count of buffers");
  if (array.n_buffers > 0 && array.buffers == nullptr)
    return arrow_fail("array declares buffers but has no buffers pointer");
  if (array.n_children > 0 && array.children == nullptr)
    return arrow_fail("array declares children but has no children pointer");

  // Without a length, the view covers the rest of the array after `offset`. For example, length 10
  // with offset 4 gives 6 rows.
  int64_t len = length.value_or(array.length - offset);
  if (offset < 0 || len < 0 || offset + len > array.length)
    return arrow_fail(fmt::format("slice [{}, {}) is outside an array of length {}", offset,
                                  offset + len, array.length));

  ArrayView view;
  view.array_ = &array;
  view.type_ = &type;
  // `offset_` is absolute, so `is_valid`, `values` and `string_at` index the producer's buffers
  // directly.
  view.offset_ = array.offset + offset;
  view.length_ = len;

  // Types without a validity buffer.
  if (type.id == TypeId::Null || type.id == TypeId::Other) return view;

  if (array.n_buffers < 1) return arrow_fail(fmt::format("{} array has no buffers", type.to_string()));
  // If the producer declares no nulls, the bitmap is dropped. If the count is unknown (-1) and a
  // bitmap exists, it is kept and read.
  view.validity_ = static_cast<const uint8_t*>(array.buffers[0]);
  if (view.validity_ == nullptr && array.null_count > 0)
    return arrow_fail(fmt::format("array declares {} nulls but has no validity bitmap",
                                  array.null_count));
  if (array.null_count == 0) view.validity_ = nullptr;  // no nulls: never read the bitmap

  switch (type.id) {
    case TypeId::Boolean:
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
    case TypeId::Float16: case TypeId::Float32: case TypeId::Float64:
    case TypeId::Date32: case TypeId::Date64: case TypeId::Timestamp: {
      // This case covers the fixed-width types, including the bit-packed Boolean. They take
      // validity plus values, and the values buffer may be null only for an empty slice.
      if (auto ok = expect_buffers(array, 2, type); !ok) return std::unexpected(ok.error());
      if (len > 0 && array.buffers[1] == nullptr)
        return arrow_fail(fmt::format("{} array has a null values buffer", type.to_string()));
      return view;
    }
    case TypeId::Utf8: case TypeId::Binary:
    case TypeId::LargeUtf8: case TypeId::LargeBinary: {
      if (auto ok = expect_buffers(array, 3, type); !ok) return std::unexpected(ok.error());
      // The large variants carry 64-bit offsets; the others carry 32-bit offsets.
      view.large_offsets_ = type.id == TypeId::LargeUtf8 || type.id == TypeId::LargeBinary;
      auto ok = view.large_offsets_ ? check_offsets<int64_t>(array, view.offset_, len)
                                    : check_offsets<int32_t>(array, view.offset_, len);
      if (!ok) return std::unexpected(ok.error());
      view.data_ = static_cast<const char*>(array.buffers[2]);
      return view;
    }
    case TypeId::Struct: {
      if (auto ok = expect_buffers(array, 1, type); !ok) return std::unexpected(ok.error());
      if (array.n_children != static_cast<int64_t>(type.children.size()))
        return arrow_fail(fmt::format("struct array has {} children but its type has {}",
                                      array.n_children, type.children.size()));
      for (int64_t i = 0; i < array.n_children; ++i) {
        const ArrowArray* child = array.children[i];
        if (child == nullptr) return arrow_fail(fmt::format("struct child {} is null", i));
        // Children are addressed with the parent's absolute offset, so each must reach at least
        // `offset_ + len` rows. Only the children's lengths and pointers are checked here.
        if (child->length < view.offset_ + len)
          return arrow_fail(fmt::format("struct child {} is shorter than its parent", i));
      }
      return view;
    }
    case TypeId::Dictionary: {
      if (auto ok = expect_buffers(array, 2, type); !ok) return std::unexpected(ok.error());
      if (len > 0 && array.buffers[1] == nullptr)
        return arrow_fail("dictionary array has a null indices buffer");
      if (array.dictionary == nullptr || !type.value)
        return arrow_fail("dictionary array has no dictionary");
      // The dictionary is validated whole, from offset 0 to its full length, one level deeper. The
      // `shared_ptr` lets copies and slices of this view share it.
      auto dict = make_at(*array.dictionary, type.value->type, 0, std::nullopt, depth + 1);
      if (!dict) return std::unexpected(dict.error());
      view.dictionary_ = std::make_shared<const ArrayView>(std::move(*dict));
      return view;
    }
    default:
      // Any remaining type ids pass with only the general and validity checks above.
      return view;
  }
}

namespace {

// Keys are read from the view's first row, and null rows are skipped. An unsigned key above the
// int64 range turns negative in the cast and is rejected. Example: with a dictionary of 3, key 3
// fails.
template <class T>
ArrowResult<void> check_keys(const ArrayView& view, int64_t size) {
  const T* keys = view.values<T>();
  for (int64_t i = 0; i < view.length(); ++i) {
    if (!view.is_valid(i)) continue;
    auto key = static_cast<int64_t>(keys[i]);
    if (key < 0 || key >= size)
      return arrow_fail(fmt::format("dictionary key {} at row {} is outside a dictionary of {}",
                                    key, i, size));
  }
  return {};
}

}  // namespace

// Counts unset bits over this view's rows with one pass per call. It returns 0 whenever no bitmap
// was kept, including when the producer declared zero nulls.
int64_t ArrayView::null_count() const {
  if (validity_ == nullptr) return 0;
  int64_t valid = 0;
  for (int64_t i = 0; i < length_; ++i) valid += is_valid(i);
  return length_ - valid;
}

ArrowResult<void> check_dictionary_keys(const ArrayView& view) {
  if (view.type().id != TypeId::Dictionary || view.dictionary() == nullptr)
    return arrow_fail("not a dictionary array");
  int64_t size = view.dictionary()->length();
  // The index type is the integer type recorded when the schema was imported.
  switch (view.type().index) {
    case TypeId::Int8: return check_keys<int8_t>(view, size);
    case TypeId::Int16: return check_keys<int16_t>(view, size);
    case TypeId::Int32: return check_keys<int32_t>(view, size);
    case TypeId::Int64: return check_keys<int64_t>(view, size);
    case TypeId::UInt8: return check_keys<uint8_t>(view, size);
    case TypeId::UInt16: return check_keys<uint16_t>(view, size);
    case TypeId::UInt32: return check_keys<uint32_t>(view, size);
    case TypeId::UInt64: return check_keys<uint64_t>(view, size);
    default: return arrow_fail("dictionary index type is not an integer type");
  }
}

}  // namespace vorel::arrow
