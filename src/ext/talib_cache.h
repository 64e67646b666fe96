// The per-thread cache that lets the several outputs of one multi-output indicator (MACD line,
// signal and histogram; the three Bollinger bands; slow %K and %D; Aroon up and down; MAMA and
// FAMA), asked for by separate operators, cost one computation per instrument.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/panel.h"
#include "core/value.h"

namespace vorel::ext {

// One input series of a cached computation. An array input is known by its buffer, which the
// entry keeps alive so that no other series can take its address while the entry exists; a
// different buffer with the same bits is the same input too. Scalars are known by value.
class SeriesIdentity {
 public:
  SeriesIdentity() = default;
  static SeriesIdentity of(const Value& v);

  // Same rows, bit for bit.
  bool same_rows(const SeriesIdentity& other) const;

 private:
  uint64_t content_hash() const;

  Value::Kind kind_ = Value::Kind::Scalar;
  size_t len_ = 0;
  uint64_t scalar_bits_ = 0;
  std::shared_ptr<const void> buffer_;  // Array or BoolArray storage
  const void* data_ = nullptr;
  size_t bytes_ = 0;
  mutable uint64_t hash_ = 0;  // of the buffer's bytes, once needed
  mutable bool hashed_ = false;
};

// Everything a family's outputs depend on: the family, its input series and the exact
// parameter values it computes with.
struct IndicatorKey {
  static constexpr size_t kMaxInputs = 3;
  static constexpr size_t kMaxParams = 6;

  std::string_view family;
  std::array<SeriesIdentity, kMaxInputs> inputs{};
  size_t input_count = 0;
  std::array<uint64_t, kMaxParams> params{};  // integers as is, reals by their bits
  size_t param_count = 0;

  void add_input(const Value& v) { inputs[input_count++] = SeriesIdentity::of(v); }
  void add_param(uint64_t p) { params[param_count++] = p; }
  void add_real(double p);
  bool same_as(const IndicatorKey& other) const;
};

using IndicatorOutputs = std::vector<FloatBuffer>;

class IndicatorCache {
 public:
  // This thread's cache.
  static IndicatorCache& local();

  // Output `index` of the computation under `key`: from an entry when one matches, otherwise
  // from `compute` (the family's outputs at full length), which is then stored. While the cache
  // is in use (a computation that re-enters it) the call computes without it.
  FloatBuffer get_or_compute(IndicatorKey key, size_t index,
                             const std::function<IndicatorOutputs()>& compute);

  // Drops every entry (the session does so before each instrument).
  void clear();
  size_t size() const { return entries_.size(); }

  // Family computations run through any cache of the process (for tests).
  static uint64_t computations();

 private:
  struct Entry {
    IndicatorKey key;
    IndicatorOutputs outputs;
  };
  // A formula list rarely asks for more distinct computations per instrument; beyond that the
  // oldest entry gives way (recomputing is always correct).
  static constexpr size_t kMaxEntries = 32;

  std::vector<Entry> entries_;
  size_t next_victim_ = 0;
  bool in_use_ = false;
};

}  // namespace vorel::ext
