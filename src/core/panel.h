// One instrument's panel (`FactorData`) and the set of all instruments of a call (`Workspace`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vorel {

// The values a SharedColumn points at, read-only.
template <class T>
class ColumnSpan {
 public:
  ColumnSpan() = default;
  ColumnSpan(const T* data, size_t size) : data_(data), size_(size) {}
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }
  operator std::span<const T>() const { return {data_, size_}; }

 private:
  const T* data_ = nullptr;
  size_t size_ = 0;
};

// Immutable, shared column: a vector of its own, or rows of memory that `owner` keeps alive
// (an instrument's rows of an input buffer or of a block laid out at intake), so that a column
// read in place costs no copy. Read like a pointer to the values.
template <class T>
class SharedColumn {
 public:
  SharedColumn() = default;
  SharedColumn(std::nullptr_t) {}
  SharedColumn(std::shared_ptr<const void> owner, const T* data, size_t size)
      : owner_(std::move(owner)), span_(data, size) {}

  const ColumnSpan<T>* operator->() const { return &span_; }
  const ColumnSpan<T>& operator*() const { return span_; }
  explicit operator bool() const { return owner_ != nullptr; }
  bool operator==(std::nullptr_t) const { return owner_ == nullptr; }
  // What keeps the values alive.
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  ColumnSpan<T> span_;
};

using FloatSpan = ColumnSpan<double>;
using FloatBuffer = SharedColumn<double>;
// Timestamps as nanoseconds since the epoch (naive), as Arrow's Timestamp(ns) holds them.
using TimeBuffer = SharedColumn<int64_t>;

template <class T>
SharedColumn<T> make_shared_column(std::vector<T> values) {
  auto owned = std::make_shared<const std::vector<T>>(std::move(values));
  const T* data = owned->data();
  const size_t size = owned->size();
  return SharedColumn<T>(std::move(owned), data, size);
}

inline FloatBuffer make_float_buffer(std::vector<double> values) {
  return make_shared_column(std::move(values));
}

// The key a field is found by, from its name as a formula writes it (`$close`, ` $$Close `,
// `close`): without blanks around it or its `$` / `$$`, letter case folded.
std::string field_key(std::string_view written);

class GatheredColumn;

class FactorData {
 public:
  FactorData() = default;

  // `dates`: one timestamp per row, nanoseconds since the epoch (naive). Fails with an Argument
  // error when a field's length differs from the number of dates.
  static Result<FactorData> create(TimeBuffer dates,
                                   std::vector<std::pair<std::string, FloatBuffer>> fields);
  static Result<FactorData> create(std::vector<int64_t> dates,
                                   std::vector<std::pair<std::string, std::vector<double>>> fields);

  size_t rows() const { return dates_->size(); }
  // Nanoseconds since the epoch, one per row.
  std::span<const int64_t> dates() const { return *dates_; }
  // What holds them, to share them further (a result's `dt` column).
  const TimeBuffer& date_buffer() const { return dates_; }
  // Case-insensitive lookup; nothing when absent. A field whose rows lie in another order in
  // the table (see add_gathered) is gathered now.
  std::optional<FloatBuffer> field(std::string_view name) const;
  bool has_field(std::string_view name) const;
  // Field names in the order given at creation, then those added.
  const std::vector<std::string>& field_names() const { return names_; }

  // A field read from rows of `column`, instrument `instrument`'s, when a formula asks for it.
  // Its row count must be this panel's.
  void add_gathered(const std::string& name, std::shared_ptr<const GatheredColumn> column,
                    uint32_t instrument);

  // Text columns of the table, one code per distinct label (NaN for a missing one), read only
  // by group arguments: a formula reading them as numbers does not find them.
  void add_group_keys(const std::string& name, FloatBuffer codes);
  // Case-insensitive lookup; nothing when absent.
  std::optional<FloatBuffer> group_keys(std::string_view name) const;

 private:
  // Values held, or where to gather them from.
  struct Slot {
    FloatBuffer values;
    std::shared_ptr<const GatheredColumn> gathered;
    uint32_t instrument = 0;
    FloatBuffer read() const;
  };
  static Slot gathered_slot(size_t rows, std::shared_ptr<const GatheredColumn> column,
                            uint32_t instrument);

  TimeBuffer dates_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, Slot> by_folded_name_;
  std::unordered_map<std::string, Slot> group_keys_;  // by folded name
};

struct DateIndex;

class Workspace {
 public:
  Workspace();

  // A symbol inserted again exactly as written replaces its panel. Symbols that differ only in
  // letter case are distinct instruments; a look-up that cannot tell them apart fails.
  void insert(std::string symbol, std::shared_ptr<const FactorData> data);
  // The instrument whose symbol equals `symbol` ignoring case: InstrumentNotFound when none,
  // an Eval error naming every candidate when several.
  Result<const FactorData*> get(std::string_view symbol) const;
  // Fails like get() when `symbol` names several instruments; succeeds otherwise.
  Result<void> check_unambiguous(std::string_view symbol) const;
  // Position in entries() of the instrument whose panel is `data`; -1 when it is none of them.
  int32_t index_of(const FactorData* data) const;
  size_t size() const { return entries_.size(); }
  // Symbols as written, with their panels, in insertion order.
  const std::vector<std::pair<std::string, std::shared_ptr<const FactorData>>>& entries() const {
    return entries_;
  }
  // The instruments' rows numbered by date, instruments in entries() order: built on first use,
  // once, and read by every loop over dates (cross-sections, the IC analysis).
  const DateIndex& date_index() const;
  struct DateIndexSlot;

 private:
  Result<void> ambiguity(std::string_view symbol, const std::string& folded) const;

  std::vector<std::pair<std::string, std::shared_ptr<const FactorData>>> entries_;
  std::unordered_map<std::string, size_t> exact_;   // symbol as written -> entries_ index
  std::unordered_map<std::string, size_t> folded_;  // folded symbol -> its first entries_ index
  // Folded symbols shared by several instruments -> all of their entries_ indices.
  std::unordered_map<std::string, std::vector<size_t>> collisions_;
  std::unordered_map<const FactorData*, size_t> by_data_;
  std::shared_ptr<DateIndexSlot> date_index_;  // made anew by every insert
};

}  // namespace vorel
