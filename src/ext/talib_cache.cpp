/*
 * Keeps, per thread, a bounded list of computed indicator outputs keyed by family, parameter bits
 * and input series, so a repeated request returns a stored buffer instead of recomputing.
 * get_or_compute scans the entries in order with IndicatorKey::same_as, which compares family and
 * parameters first and then each input through SeriesIdentity::same_rows. On a miss it runs the
 * supplied computation, stores all its outputs and, once the list is full, overwrites slots
 * round-robin. A flag held by InUse makes a re-entrant call compute directly without touching the
 * entries.
 */
#include "ext/talib_cache.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

namespace vorel::ext {

namespace {

// Tally of family computations from every thread's cache; relaxed ordering is enough because it is
// only counted and read back by computations().
std::atomic<uint64_t> g_computations{0};

// Holds the in-use flag for one cache operation and drops it on every way out, a panic
// included, so one failure cannot leave the cache disabled for the rest of the thread.
class InUse {
 public:
  explicit InUse(bool& flag) : flag_(flag) { flag_ = true; }
  ~InUse() { flag_ = false; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  bool& flag_;
};

}  // namespace

SeriesIdentity SeriesIdentity::of(const Value& v) {
  SeriesIdentity id;
  id.kind_ = v.kind();
  id.len_ = v.len();
  switch (v.kind()) {
    case Value::Kind::Array:
      id.buffer_ = v.float_buffer().owner();
      id.data_ = v.float_buffer()->data();
      id.bytes_ = v.float_buffer()->size() * sizeof(double);
      break;
    case Value::Kind::BoolArray:
      id.buffer_ = v.bool_buffer();
      id.data_ = v.bool_buffer()->data();
      id.bytes_ = v.bool_buffer()->size();
      break;
    case Value::Kind::Scalar:
    case Value::Kind::BoolScalar:
      // Scalars compare by bit pattern, so 0.0 and -0.0 are different inputs while two NaNs with
      // identical bits match.
      id.scalar_bits_ = std::bit_cast<uint64_t>(v.scalar_value());
      break;
  }
  return id;
}

uint64_t SeriesIdentity::content_hash() const {
  if (!hashed_) {
    // Computed at most once per identity and only when two array identities have different
    // addresses but equal kind, length and byte count.
    hash_ = std::hash<std::string_view>{}(
        std::string_view(static_cast<const char*>(data_), bytes_));
    hashed_ = true;
  }
  return hash_;
}

bool SeriesIdentity::same_rows(const SeriesIdentity& other) const {
  if (kind_ != other.kind_ || len_ != other.len_) return false;
  if (!buffer_) return scalar_bits_ == other.scalar_bits_;
  // The entry holds its buffer alive, so an equal address is the same series.
  if (data_ == other.data_) return true;
  if (bytes_ != other.bytes_ || content_hash() != other.content_hash()) return false;
  // The hash only rules out mismatches; memcmp decides equality, and a zero-byte buffer has
  // nothing to compare.
  return bytes_ == 0 || std::memcmp(data_, other.data_, bytes_) == 0;
}

void IndicatorKey::add_real(double p) { add_param(std::bit_cast<uint64_t>(p)); }

bool IndicatorKey::same_as(const IndicatorKey& other) const {
  if (family != other.family || input_count != other.input_count ||
      param_count != other.param_count)
    return false;
  for (size_t i = 0; i < param_count; ++i)
    if (params[i] != other.params[i]) return false;
  for (size_t i = 0; i < input_count; ++i)
    if (!inputs[i].same_rows(other.inputs[i])) return false;
  return true;
}

IndicatorCache& IndicatorCache::local() {
  thread_local IndicatorCache cache;
  return cache;
}

FloatBuffer IndicatorCache::get_or_compute(IndicatorKey key, size_t index,
                                           const std::function<IndicatorOutputs()>& compute) {
  if (in_use_) {
    g_computations.fetch_add(1, std::memory_order_relaxed);
    // A re-entrant call neither reads nor stores entries, so the vector cannot grow or be
    // overwritten while the outer call is still scanning it.
    return compute().at(index);
  }
  InUse hold(in_use_);
  for (const Entry& e : entries_)
    if (e.key.same_as(key)) return e.outputs.at(index);
  IndicatorOutputs outputs = compute();
  g_computations.fetch_add(1, std::memory_order_relaxed);
  FloatBuffer wanted = outputs.at(index);
  if (entries_.size() < kMaxEntries) {
    entries_.push_back(Entry{std::move(key), std::move(outputs)});
  } else {
    entries_[next_victim_] = Entry{std::move(key), std::move(outputs)};
    // With 32 entries full, the 33rd new key replaces slot 0, the 34th slot 1, and after slot 31
    // it wraps to 0 again.
    next_victim_ = (next_victim_ + 1) % kMaxEntries;
  }
  return wanted;
}

void IndicatorCache::clear() {
  // Never from inside an operation of this cache: its entries are in use there.
  if (in_use_) return;
  entries_.clear();
  next_victim_ = 0;
}

uint64_t IndicatorCache::computations() { return g_computations.load(std::memory_order_relaxed); }

}  // namespace vorel::ext
