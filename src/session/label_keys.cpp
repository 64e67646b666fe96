#include "session/label_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "core/column.h"
#include "session/label_table.h"

namespace vorel {

namespace {

using arrow::ArrayView;
using arrow::TypeId;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Per instrument, its rows' keys as they come: while they are all one key only that key and
// a count are kept; at the first other key the instrument's rows are written out in a block
// of the table's size (pages only an instrument whose key changes ever touches) and every
// later row after them. A row is one compare and one count in a small table of the
// instruments (kept in the first level of cache).
class KeysByInstrument {
 public:
  explicit KeysByInstrument(std::span<const size_t> offsets)
      : offsets_(offsets), state_(offsets.size() - 1), rows_(offsets.size() - 1) {}

  // The next row of instrument k holds `key`.
  void put(size_t k, double key) {
    State& s = state_[k];
    if (std::bit_cast<uint64_t>(key) == s.first) [[likely]] ++s.seen;
    else put_other(k, key);
  }

  // put(instrument[j], keys[j]) for each of the n rows, every NaN key made one.
  void put_numbers(const int32_t* instrument, const double* keys, size_t n) {
    for (size_t j = 0; (j = count_same(state_.data(), instrument, keys, j, n)) < n; ++j)
      put_other(static_cast<size_t>(instrument[j]), std::bit_cast<double>(bits_of(keys[j])));
  }

  // Rows j, j + 1, ... of a text chunk put while each holds its instrument's last label (no
  // lookup: that label's number again); the first row that is null, holds another label, or
  // whose instrument has held another key so far (a null's NaN), or n. A loop of its own,
  // without calls.
  template <class Offset>
  [[gnu::noinline]] size_t put_same_labels(const int32_t* instrument, const Offset* offsets,
                                           const char* bytes, const ArrayView* nulls,
                                           size_t at, const LastLabels::Last* last, size_t j,
                                           size_t n) {
    for (; j < n; ++j) {
      if (nulls && !nulls->is_valid(static_cast<int64_t>(at + j))) break;
      const auto k = static_cast<size_t>(instrument[j]);
      const LastLabels::Last& l = last[k];
      __builtin_prefetch(bytes + offsets[j] + 1024);  // labels a few dozen rows on
      if (!l.matches(bytes + offsets[j], static_cast<size_t>(offsets[j + 1] - offsets[j]))) break;
      State& s = state_[k];
      const auto key = std::bit_cast<uint64_t>(l.code);
      if (s.first == key) {
        ++s.seen;
      } else if (s.first == kWritten) {
        rows_[k][s.seen++] = l.code;
      } else {
        break;
      }
    }
    return j;
  }

  // Rows j, j + 1, ... of a dictionary chunk put while each holds a key of the dictionary
  // whose label's number (`by_key`) is its instrument's one key so far, or any key of an
  // instrument whose rows are written out; the first row that does not, is null or holds a key
  // outside the dictionary, or n. A loop of its own, without calls.
  template <class Key>
  [[gnu::noinline]] size_t put_same_codes(const int32_t* instrument, const Key* key,
                                          const double* by_key, size_t size,
                                          const ArrayView* nulls, size_t at, size_t j,
                                          size_t n) {
    for (; j < n; ++j) {
      if (nulls && !nulls->is_valid(static_cast<int64_t>(at + j))) break;
      const auto value = static_cast<int64_t>(key[j]);
      if (value < 0 || static_cast<uint64_t>(value) >= size) break;
      const auto k = static_cast<size_t>(instrument[j]);
      const double code = by_key[value];
      State& s = state_[k];
      if (s.first == std::bit_cast<uint64_t>(code)) {
        ++s.seen;
      } else if (s.first == kWritten) {
        rows_[k][s.seen++] = code;
      } else {
        break;
      }
    }
    return j;
  }

  // Instrument k's keys: its rows in the block, or a view of a run of its one key shared
  // with the other instruments of that key (one run per key, as long as the longest of them).
  std::vector<FloatBuffer> finish() {
    const size_t instruments = state_.size();
    std::unordered_map<uint64_t, std::pair<size_t, size_t>> runs;  // key -> length, start
    for (size_t k = 0; k < instruments; ++k)
      if (state_[k].first != kWritten) {
        size_t& length = runs[state_[k].first].first;
        length = std::max(length, rows_of(k));
      }
    size_t total = 0;
    for (auto& [bits, run] : runs) {
      run.second = total;
      total += run.first;
    }
    auto shared = std::make_shared<DoubleColumn>(std::max<size_t>(total, 1));
    for (const auto& [bits, run] : runs)
      std::fill_n(shared->data() + run.second, run.first, std::bit_cast<double>(bits));
    std::vector<FloatBuffer> out(instruments);
    for (size_t k = 0; k < instruments; ++k) {
      const State& s = state_[k];
      out[k] = s.first == kWritten
                   ? FloatBuffer(block_, rows_[k], rows_of(k))
                   : FloatBuffer(shared, shared->data() + runs[s.first].second, rows_of(k));
    }
    return out;
  }

 private:
  // NaNs no code, null or numeric key is given (every NaN key is the one quiet NaN).
  static constexpr uint64_t kUnset = ~uint64_t{0};
  static constexpr uint64_t kWritten = ~uint64_t{1};  // the rows are in the block

  struct State {
    uint64_t first = kUnset;
    uint32_t seen = 0;  // the table has fewer than 2^32 rows
  };

  size_t rows_of(size_t k) const { return offsets_[k + 1] - offsets_[k]; }

  // A number's key bits: its own, or the one quiet NaN's.
  static uint64_t bits_of(double key) {
    const auto bits = std::bit_cast<uint64_t>(key);
    constexpr uint64_t kInfinity = 0x7FF0000000000000;
    return (bits & ~(uint64_t{1} << 63)) > kInfinity ? std::bit_cast<uint64_t>(kNaN) : bits;
  }

  // Rows j, j + 1, ... counted while each holds its instrument's one key; the first that does
  // not, or n. A loop of its own, without calls, that keeps everything in registers.
  [[gnu::noinline]] static size_t count_same(State* state, const int32_t* instrument,
                                             const double* keys, size_t j, size_t n) {
    for (; j < n; ++j) {
      State& s = state[instrument[j]];
      if (bits_of(keys[j]) != s.first) break;
      ++s.seen;
    }
    return j;
  }

  // A row whose key is not its instrument's one key: the instrument's first row, or its rows
  // written out from the first other key on.
  [[gnu::noinline]] void put_other(size_t k, double key) {
    State& s = state_[k];
    if (s.first == kUnset) {
      s.first = std::bit_cast<uint64_t>(key);
      s.seen = 1;
      return;
    }
    if (s.first != kWritten) {
      if (!block_) block_ = std::make_shared<DoubleColumn>(offsets_.back());
      rows_[k] = block_->data() + offsets_[k];
      std::fill_n(rows_[k], s.seen, std::bit_cast<double>(s.first));
      s.first = kWritten;
    }
    rows_[k][s.seen++] = key;
  }

  std::span<const size_t> offsets_;
  std::vector<State> state_;
  std::vector<double*> rows_;  // per instrument whose key changes: its rows in the block
  std::shared_ptr<DoubleColumn> block_;
};

std::vector<size_t> starts_of(const std::vector<ArrayView>& chunks) {
  std::vector<size_t> starts{0};
  for (const auto& chunk : chunks)
    starts.push_back(starts.back() + static_cast<size_t>(chunk.length()));
  return starts;
}

// fn(chunk, row in the chunk, instruments) for the pieces' rows, a run within one chunk at a
// time, in the pieces' order. Chunk c holds rows [starts[c], starts[c + 1]).
template <class Fn>
Result<void> for_each_run(std::span<const size_t> starts, std::span<const LabelRows> pieces,
                          Fn&& fn) {
  size_t c = 0;
  for (const LabelRows& piece : pieces) {
    const size_t n = piece.instrument.size();
    for (size_t i = 0; i < n;) {
      const size_t row = piece.first_row + i;
      if (row < starts[c]) c = 0;
      while (row >= starts[c + 1]) ++c;
      const size_t run = std::min(n - i, starts[c + 1] - row);
      if (auto ok = fn(c, row - starts[c], piece.instrument.subspan(i, run)); !ok) return ok;
      i += run;
    }
  }
  return {};
}

// Text rows [at, at + instrument.size()) of a chunk: each compared with its instrument's last
// label first, and looked up in the table only when it differs.
template <class Offset>
void put_text_rows(const ArrayView& chunk, size_t at, std::span<const int32_t> instrument,
                   LastLabels& last, LabelTable& table, KeysByInstrument& keys) {
  const Offset* offsets = chunk.values<Offset>() + at;
  const char* bytes = chunk.string_data();
  const ArrayView* nulls = chunk.has_validity() ? &chunk : nullptr;
  const size_t n = instrument.size();
  for (size_t j = 0;
       (j = keys.put_same_labels(instrument.data(), offsets, bytes, nulls, at, last.data(), j,
                                 n)) < n;
       ++j) {
    const auto k = static_cast<size_t>(instrument[j]);
    if (nulls && !chunk.is_valid(static_cast<int64_t>(at + j))) {
      keys.put(k, kNaN);
      continue;
    }
    const std::string_view label(bytes + offsets[j],
                                 static_cast<size_t>(offsets[j + 1] - offsets[j]));
    keys.put(k, last.code_of(k, label, table));
  }
}

// Dictionary rows [at, at + instrument.size()) of a chunk whose dictionary's labels are coded
// in `by_key`. A key outside the dictionary fails the call.
template <class Key>
Result<void> put_dictionary_rows(const ArrayView& chunk, size_t at,
                                 std::span<const int32_t> instrument,
                                 const std::vector<double>& by_key, KeysByInstrument& keys) {
  const Key* key = chunk.values<Key>() + at;
  const ArrayView* nulls = chunk.has_validity() ? &chunk : nullptr;
  const size_t size = by_key.size(), n = instrument.size();
  for (size_t j = 0;
       (j = keys.put_same_codes(instrument.data(), key, by_key.data(), size, nulls, at, j, n)) < n;
       ++j) {
    if (nulls && !chunk.is_valid(static_cast<int64_t>(at + j))) {
      keys.put(static_cast<size_t>(instrument[j]), kNaN);
      continue;
    }
    const auto value = static_cast<int64_t>(key[j]);
    if (value < 0 || static_cast<uint64_t>(value) >= size) [[unlikely]]
      return fail(FactorError::eval(fmt::format(
          "dictionary key {} at row {} is outside a dictionary of {}", value, at + j, size)));
    keys.put(static_cast<size_t>(instrument[j]), by_key[static_cast<size_t>(value)]);
  }
  return {};
}

}  // namespace

Result<std::vector<FloatBuffer>> label_keys_of(const std::vector<ArrayView>& chunks,
                                               std::span<const LabelRows> pieces,
                                               std::span<const size_t> offsets) {
  KeysByInstrument keys(offsets);
  LabelTable table;
  if (chunks.empty() || chunks.front().type().id != TypeId::Dictionary) {
    LastLabels last(offsets.size() - 1);
    auto ok = for_each_run(starts_of(chunks), pieces, [&](size_t c, size_t at, auto instrument) -> Result<void> {
      if (chunks[c].type().id == TypeId::LargeUtf8)
        put_text_rows<int64_t>(chunks[c], at, instrument, last, table, keys);
      else
        put_text_rows<int32_t>(chunks[c], at, instrument, last, table, keys);
      return {};
    });
    if (!ok) return fail(std::move(ok.error()));
    return keys.finish();
  }
  // Each chunk's dictionary coded once, in chunk order, then the rows through it.
  std::vector<std::vector<double>> by_key(chunks.size());
  for (size_t c = 0; c < chunks.size(); ++c) {
    if (!arrow::is_integer(chunks[c].type().index))
      return fail(FactorError::eval("dictionary index type is not an integer type"));
    const ArrayView& labels = *chunks[c].dictionary();
    by_key[c].resize(static_cast<size_t>(labels.length()));
    for (int64_t d = 0; d < labels.length(); ++d)
      by_key[c][static_cast<size_t>(d)] =
          labels.is_valid(d) ? table.code_of(labels.string_at(d)) : kNaN;
  }
  auto ok = for_each_run(starts_of(chunks), pieces, [&](size_t c, size_t at, auto instrument) -> Result<void> {
    const std::vector<double>& codes = by_key[c];
    switch (chunks[c].type().index) {
      case TypeId::Int8: return put_dictionary_rows<int8_t>(chunks[c], at, instrument, codes, keys);
      case TypeId::Int16: return put_dictionary_rows<int16_t>(chunks[c], at, instrument, codes, keys);
      case TypeId::Int32: return put_dictionary_rows<int32_t>(chunks[c], at, instrument, codes, keys);
      case TypeId::Int64: return put_dictionary_rows<int64_t>(chunks[c], at, instrument, codes, keys);
      case TypeId::UInt8: return put_dictionary_rows<uint8_t>(chunks[c], at, instrument, codes, keys);
      case TypeId::UInt16: return put_dictionary_rows<uint16_t>(chunks[c], at, instrument, codes, keys);
      case TypeId::UInt32: return put_dictionary_rows<uint32_t>(chunks[c], at, instrument, codes, keys);
      default: return put_dictionary_rows<uint64_t>(chunks[c], at, instrument, codes, keys);
    }
  });
  if (!ok) return fail(std::move(ok.error()));
  return keys.finish();
}

std::vector<FloatBuffer> numeric_keys_of(std::span<const double* const> values,
                                         std::span<const size_t> starts,
                                         std::span<const LabelRows> pieces,
                                         std::span<const size_t> offsets) {
  KeysByInstrument keys(offsets);
  // Every NaN made one key: every NaN is no group.
  (void)for_each_run(starts, pieces, [&](size_t c, size_t at, auto instrument) -> Result<void> {
    keys.put_numbers(instrument.data(), values[c] + at, instrument.size());
    return {};
  });
  return keys.finish();
}

}  // namespace vorel
