#include "core/gathered_column.h"

#include <algorithm>
#include <numeric>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/parallel.h"

namespace vorel {

namespace {

// Runs of rows at one distance, greedily: fn(first, distance, count) for each; how many.
template <class Fn>
size_t for_each_run(std::span<const uint32_t> rows, Fn&& fn) {
  size_t runs = 0;
  for (size_t i = 0; i < rows.size();) {
    size_t j = i + 1;
    const uint32_t stride = j < rows.size() ? rows[j] - rows[i] : 1;
    while (j < rows.size() && rows[j] - rows[j - 1] == stride) ++j;
    fn(rows[i], stride, static_cast<uint32_t>(j - i));
    ++runs;
    i = j;
  }
  return runs;
}

}  // namespace

std::shared_ptr<const RowLayout> RowLayout::compress(BulkVector<uint32_t> rows,
                                                     std::span<const size_t> offsets) {
  auto layout = std::make_shared<RowLayout>();
  const size_t n = offsets.size() - 1;
  layout->offsets_.assign(offsets.begin(), offsets.end());
  layout->entries_.resize(n);
  auto rows_of = [&](size_t k) {
    return std::span<const uint32_t>(rows.data() + offsets[k], offsets[k + 1] - offsets[k]);
  };
  // Runs take three words each: listed rows take less where runs are short.
  parallel_for_each_index(n, [&](size_t k) {
    const size_t runs = for_each_run(rows_of(k), [](uint32_t, uint32_t, uint32_t) {});
    layout->entries_[k].runs = 3 * runs < rows_of(k).size() ? static_cast<uint32_t>(runs) : 0;
  }, 16);
  size_t words = 0;
  for (size_t k = 0; k < n; ++k) {
    Entry& e = layout->entries_[k];
    e.begin = words;
    words += e.runs ? 3 * size_t{e.runs} : rows_of(k).size();
  }
  if (2 * words > rows.size()) {  // little to save: every instrument's rows as they are
    for (size_t k = 0; k < n; ++k) layout->entries_[k] = {offsets[k], 0};
    layout->words_ = std::move(rows);
    return layout;
  }
  layout->words_.resize(words);
  parallel_for_each_index(n, [&](size_t k) {
    const Entry& e = layout->entries_[k];
    uint32_t* out = layout->words_.data() + e.begin;
    if (e.runs == 0) {
      std::copy(rows_of(k).begin(), rows_of(k).end(), out);
      return;
    }
    for_each_run(rows_of(k), [&](uint32_t first, uint32_t stride, uint32_t count) {
      *out++ = first;
      *out++ = stride;
      *out++ = count;
    });
  }, 16);
  return layout;
}

RowLayout::Reader::Reader(const RowLayout& layout, size_t k)
    : words_(layout.words_.data() + layout.entries_[k].begin),
      left_(layout.rows_of(k)),
      listed_(layout.entries_[k].runs == 0) {}

const uint32_t* RowLayout::Reader::next(uint32_t* scratch, size_t max, size_t& n) {
  n = std::min(max, left_);
  left_ -= n;
  if (listed_) {
    const uint32_t* rows = words_;
    words_ += n;
    return rows;
  }
  uint32_t* out = scratch;
  for (size_t i = 0; i < n; ++i) {
    if (in_run_ == 0) {
      row_ = words_[0];
      stride_ = words_[1];
      in_run_ = words_[2];
      words_ += 3;
    }
    out[i] = row_;
    row_ += stride_;
    --in_run_;
  }
  return scratch;
}

// Tiles' values: mapped on their own, so that memory let go leaves the process at once (a
// nested cross-section holds every instrument's field for a moment), and reused while the
// column lives, so that gathering faults in no fresh pages once the first tiles are made.
class GatheredColumn::Buffers {
 public:
  struct Buffer {
    double* values = nullptr;
    size_t capacity = 0;
  };

  ~Buffers() {
    for (const Buffer& b : spare_) unmap(b);
  }

  Buffer take(size_t n) {
    {
      std::lock_guard lock(mutex_);
      for (size_t i = 0; i < spare_.size(); ++i)
        if (spare_[i].capacity >= n) {
          const Buffer b = spare_[i];
          spare_[i] = spare_.back();
          spare_.pop_back();
          return b;
        }
    }
    return map(n);
  }

  void give(Buffer b) {
    {
      std::lock_guard lock(mutex_);
      if (spare_.size() < kSpare) {
        spare_.push_back(b);
        return;
      }
    }
    unmap(b);
  }

  static void unmap(Buffer b) {
#if defined(__linux__)
    munmap(b.values, b.capacity * sizeof(double));
#else
    ::operator delete(b.values);
#endif
  }

 private:
  static constexpr size_t kSpare = 16;
  static constexpr size_t kGranule = size_t{64} << 10;  // bytes: near sizes share buffers

  static Buffer map(size_t n) {
    const size_t bytes = std::max<size_t>(1, (n * sizeof(double) + kGranule - 1) / kGranule) * kGranule;
#if defined(__linux__)
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#else
    void* p = ::operator new(bytes);
#endif
    return {static_cast<double*>(p), bytes / sizeof(double)};
  }

  std::mutex mutex_;
  std::vector<Buffer> spare_;
};

GatheredColumn::Tile::~Tile() {
  if (!values) return;
  const Buffers::Buffer b{values, capacity};
  if (auto home = buffers.lock()) home->give(b);
  else Buffers::unmap(b);
}

GatheredColumn::GatheredColumn(std::vector<Chunk> chunks, std::shared_ptr<const RowLayout> layout,
                               std::span<const uint32_t> order, bool whole)
    : chunks_(std::move(chunks)),
      buffers_(std::make_shared<Buffers>()),
      layout_(std::move(layout)),
      whole_(whole) {
  chunk_starts_.push_back(0);
  for (const Chunk& c : chunks_) chunk_starts_.push_back(chunk_starts_.back() + c.rows);
  const size_t n = layout_->instruments();
  if (order.empty()) {
    order_.resize(n);
    std::iota(order_.begin(), order_.end(), 0u);
  } else {
    order_.assign(order.begin(), order.end());
  }
  position_.resize(n);
  tile_of_.resize(n);
  start_.assign(1, 0);
  size_t rows = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t k = order_[i];
    start_.push_back(start_.back() + layout_->rows_of(k));
    const bool full = !tile_first_.empty() &&
                      (i - tile_first_.back() == kTileInstruments ||
                       rows + layout_->rows_of(k) > kTileRows);
    if (tile_first_.empty() || full) {
      tile_first_.push_back(i);
      rows = 0;
    }
    rows += layout_->rows_of(k);
    position_[k] = static_cast<uint32_t>(i);
    tile_of_[k] = static_cast<uint32_t>(tile_first_.size() - 1);
  }
  tile_first_.push_back(n);
}

// The tile's instruments take turns, a few rows each: in a table by date the rows they read
// together lie on the same few pages and cache lines.
void GatheredColumn::fill(size_t t, double* out) const {
  const size_t first = tile_first_[t], last = tile_first_[t + 1];

  // Each instrument's next rows are looked up, and their lines asked for, a round ahead of
  // being read: an instrument's rows lie a date's width apart, too far for the hardware to
  // guess.
  constexpr size_t kStep = 32;
  struct Cursor {
    RowLayout::Reader rows;
    double* out;
    size_t chunk = 0;
    size_t n = 0;
    const double* from[kStep];
  };
  // Neighbours in the tile usually have their rows of a date side by side: a line the previous
  // instrument asked for is not asked for again (each request holds a slot until it arrives).
  auto look_up = [&](Cursor& c, const Cursor* previous) {
    uint32_t scratch[kStep];
    const uint32_t* rows = c.rows.next(scratch, kStep, c.n);
    const size_t shared = previous ? std::min(c.n, previous->n) : 0;
    for (size_t i = 0; i < c.n; ++i) {
      // An instrument's rows ascend: its chunk only moves forward.
      while (rows[i] >= chunk_starts_[c.chunk + 1]) ++c.chunk;
      c.from[i] = chunks_[c.chunk].values + (rows[i] - chunk_starts_[c.chunk]);
      const auto line = reinterpret_cast<uintptr_t>(c.from[i]) >> 6;
      if (i >= shared || reinterpret_cast<uintptr_t>(previous->from[i]) >> 6 != line)
        __builtin_prefetch(c.from[i]);
    }
  };
  std::vector<Cursor> cursors;
  cursors.reserve(last - first);
  for (size_t i = first; i < last; ++i) {
    cursors.push_back({RowLayout::Reader(*layout_, order_[i]), out + (start_[i] - start_[first])});
    look_up(cursors.back(), i > first ? &cursors[i - first - 1] : nullptr);
  }
  for (bool more = true; more;) {
    more = false;
    const Cursor* previous = nullptr;
    for (Cursor& c : cursors) {
      if (c.n == 0) continue;
      more = true;
      for (size_t i = 0; i < c.n; ++i) c.out[i] = *c.from[i];
      c.out += c.n;
      look_up(c, previous);
      previous = &c;
    }
  }
}

std::shared_ptr<const GatheredColumn::Tile> GatheredColumn::gather(size_t t) const {
  auto tile = std::make_shared<Tile>();
  const size_t first = tile_first_[t], last = tile_first_[t + 1];
  tile->index = t;
  tile->starts.assign(start_.begin() + first, start_.begin() + last + 1);
  for (size_t& s : tile->starts) s -= start_[first];
  const Buffers::Buffer buffer = buffers_->take(tile->starts.back());
  tile->values = buffer.values;
  tile->capacity = buffer.capacity;
  tile->buffers = buffers_;
  fill(t, tile->values);
  return tile;
}

FloatBuffer GatheredColumn::whole_values_of(size_t k) const {
  build_once(whole_built_, [&] {
    auto values = std::make_shared<DoubleColumn>(start_.back());
    parallel_for_each_index(tile_first_.size() - 1, [&](size_t t) {
      fill(t, values->data() + start_[tile_first_[t]]);
    });
    whole_values_ = std::move(values);
  });
  return FloatBuffer(whole_values_, whole_values_->data() + start_[position_[k]], rows_of(k));
}

FloatBuffer GatheredColumn::values_of(size_t k) const {
  if (whole_ && reads_.fetch_add(1, std::memory_order_relaxed) >= order_.size())
    return whole_values_of(k);
  const size_t t = tile_of_[k];
  const std::thread::id me = std::this_thread::get_id();
  std::shared_ptr<const Tile> tile;
  {
    std::lock_guard lock(mutex_);
    for (const Held& h : held_)
      if (h.thread == me && h.tile && h.tile->index == t) tile = h.tile;
  }
  if (!tile) {
    tile = gather(t);
    std::shared_ptr<const Tile> previous;  // let go outside the lock
    std::lock_guard lock(mutex_);
    auto mine = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.thread == me; });
    if (mine == held_.end()) held_.push_back({me, tile});
    else previous = std::exchange(mine->tile, tile);
  }
  const double* values = tile->values + tile->starts[position_[k] - tile_first_[t]];
  return FloatBuffer(tile, values, rows_of(k));
}

}  // namespace vorel
