/*
 * Copies each instrument's values out of a column whose rows come in table order, a tile of
 * neighbouring instruments at a time. TileLayout::build puts instruments into tiles in the chosen
 * reading order and records each tile's rows as segments of consecutive table rows that belong to
 * consecutive slots. values_of reuses the calling thread's held tile or gathers a new one into a
 * buffer from Buffers, which keeps up to 16 spare buffers and unmaps the rest. A Tile's destructor
 * returns its buffer through a weak pointer. With `whole`, later reads come from one block that
 * fill builds once from every tile.
 */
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

std::shared_ptr<const TileLayout> TileLayout::build(std::span<const std::span<const int32_t>> pieces,
                                                   std::span<const size_t> offsets,
                                                   std::span<const uint32_t> order) {
  auto layout = std::make_shared<TileLayout>();
  TileLayout& l = *layout;
  // offsets holds one more entry than there are instruments, so n is the instrument count and
  // offsets must not be empty.
  const size_t n = offsets.size() - 1;
  if (order.empty()) {
    l.order_.resize(n);
    std::iota(l.order_.begin(), l.order_.end(), 0u);
  } else {
    l.order_.assign(order.begin(), order.end());
  }
  l.position_.resize(n);
  l.tile_of_.resize(n);
  // start_ is a prefix sum over positions in order_: position i owns values [start_[i], start_[i +
  // 1]) of a block holding all instruments in order_.
  l.start_.assign(1, 0);
  std::vector<uint16_t> slot_of(n);
  size_t rows = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t k = l.order_[i];
    const size_t rows_k = offsets[k + 1] - offsets[k];
    l.start_.push_back(l.start_.back() + rows_k);
    // A new tile begins when the current one already has kTileInstruments instruments or would
    // pass kTileRows. The first instrument of a tile joins whatever its size: with rows 60000 then
    // 10000, 70000 > 65536 starts a new tile, but a lone 100000-row instrument still gets a tile
    // of its own.
    const bool full = !l.tile_first_.empty() &&
                      (i - l.tile_first_.back() == kTileInstruments || rows + rows_k > kTileRows);
    if (l.tile_first_.empty() || full) {
      l.tile_first_.push_back(i);
      rows = 0;
    }
    rows += rows_k;
    l.position_[k] = static_cast<uint32_t>(i);
    l.tile_of_[k] = static_cast<uint32_t>(l.tile_first_.size() - 1);
    // A slot is below kTileInstruments, so it fits in uint16_t and indexes fill's cursor array.
    slot_of[k] = static_cast<uint16_t>(i - l.tile_first_.back());
  }
  // Sentinel: tile t covers positions [tile_first_[t], tile_first_[t + 1]), which tiles() relies
  // on.
  l.tile_first_.push_back(n);

  // Each piece makes its tiles' segments on its own (a segment may end where a piece does):
  // first counted, then written where the counts say, tile after tile.
  const size_t tiles = l.tiles();
  // first_row[p] is the table-wide index of piece p's first row, so rows keep global numbers while
  // pieces are walked separately.
  std::vector<size_t> first_row(pieces.size() + 1, 0);
  for (size_t p = 0; p < pieces.size(); ++p) first_row[p + 1] = first_row[p] + pieces[p].size();
  std::vector<size_t> at(pieces.size() * tiles, 0);  // per piece and tile: segments, then where
  // A row extends its tile's open segment only if it directly follows that tile's previous row in
  // this piece and holds the next slot. next_slot starts at kTileInstruments, which no slot
  // equals, so each tile's first row in a piece always starts a segment. Rows 100, 101, 102 in
  // slots 0, 1, 2 give {100, 0, 3}; row 103 in slot 0 starts a new segment.
  auto segments_of = [&](size_t p, auto&& start, auto&& extend) {
    std::vector<uint32_t> last_row(tiles);
    std::vector<uint32_t> next_slot(tiles, kTileInstruments);  // none: no slot follows
    const std::span<const int32_t> instruments = pieces[p];
    for (size_t i = 0; i < instruments.size(); ++i) {
      const auto k = static_cast<size_t>(instruments[i]);
      const auto row = static_cast<uint32_t>(first_row[p] + i);
      const uint32_t t = l.tile_of_[k], slot = slot_of[k];
      if (slot == next_slot[t] && row == last_row[t] + 1) extend(t);
      else start(t, row, slot);
      last_row[t] = row;
      next_slot[t] = slot + 1;
    }
  };
  // First pass: only counts segments per piece and tile into `at`, so their total size is known
  // before anything is written.
  parallel_for_each_index(pieces.size(), [&](size_t p) {
    size_t* count = at.data() + p * tiles;
    segments_of(p, [&](uint32_t t, uint32_t, uint32_t) { ++count[t]; }, [](uint32_t) {});
  });
  // Exclusive prefix sum, tile-major and then piece order. Each tile's segments become contiguous,
  // with pieces in row order. Tile 0 with counts 3 and 2 from two pieces sends piece 0 to 0 and
  // piece 1 to 3, and segment_first_ becomes [0, 5, ...].
  l.segment_first_.assign(1, 0);
  for (size_t t = 0; t < tiles; ++t) {
    size_t total = l.segment_first_.back();
    for (size_t p = 0; p < pieces.size(); ++p) {
      const size_t count = at[p * tiles + t];
      at[p * tiles + t] = total;
      total += count;
    }
    l.segment_first_.push_back(total);
  }
  l.segments_.resize(l.segment_first_.back());
  // Second pass repeats the same walk, so it writes exactly the counted segments. Each piece and
  // tile writes a disjoint range, so the pieces run without locks.
  parallel_for_each_index(pieces.size(), [&](size_t p) {
    size_t* next = at.data() + p * tiles;
    Segment* segments = l.segments_.data();
    segments_of(
        p,
        [&](uint32_t t, uint32_t row, uint32_t slot) {
          segments[next[t]++] = {row, static_cast<uint16_t>(slot), 1};
        },
        [&](uint32_t t) { ++segments[next[t] - 1].count; });
  });
  return layout;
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

  // Takes the first spare buffer large enough, removing it by swapping with the last one. When
  // none fits, it maps a new buffer after releasing the lock.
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

  // Keeps at most kSpare buffers; any further buffer is unmapped outside the lock.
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
    // The length matches the mapping, because map reports capacity as the mapped bytes divided by
    // sizeof(double).
    munmap(b.values, b.capacity * sizeof(double));
#else
    ::operator delete(b.values);
#endif
  }

 private:
  static constexpr size_t kSpare = 16;
  static constexpr size_t kGranule = size_t{64} << 10;  // bytes: near sizes share buffers

  static Buffer map(size_t n) {
    // Rounds up to whole 64 KiB granules, at least one even for n = 0. For 10000 doubles, 80000
    // bytes become 2 granules (131072 bytes), a capacity of 16384.
    const size_t bytes = std::max<size_t>(1, (n * sizeof(double) + kGranule - 1) / kGranule) * kGranule;
#if defined(__linux__)
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Mapping failure is reported as std::bad_alloc, the same as the operator new path.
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
  // Null values means the tile never received a buffer. If the column's Buffers is still alive the
  // buffer goes back to it, otherwise it is unmapped directly.
  if (!values) return;
  const Buffers::Buffer b{values, capacity};
  if (auto home = buffers.lock()) home->give(b);
  else Buffers::unmap(b);
}

GatheredColumn::GatheredColumn(std::vector<Chunk> chunks, std::shared_ptr<const TileLayout> layout,
                               bool whole)
    : chunks_(std::move(chunks)),
      buffers_(std::make_shared<Buffers>()),
      layout_(std::move(layout)),
      whole_(whole) {
  // chunk_starts_ holds the prefix sums of chunk row counts, ending with the table's total rows.
  chunk_starts_.push_back(0);
  for (const Chunk& c : chunks_) chunk_starts_.push_back(chunk_starts_.back() + c.rows);
}

// The tile's segments in table order, each written out to its instruments' next values: in a
// table by date, a date's rows of the tile are read side by side.
void GatheredColumn::fill(size_t t, double* out) const {
  const TileLayout& l = *layout_;
  const size_t first = l.tile_first_[t], last = l.tile_first_[t + 1];
  double* next[TileLayout::kTileInstruments];
  // One write cursor per slot, set at that instrument's offset within the tile. A segment writes
  // its j-th value to slot seg.slot + j and advances that cursor. Segments ascend by row, so each
  // instrument's values arrive in table row order.
  for (size_t i = first; i < last; ++i) next[i - first] = out + (l.start_[i] - l.start_[first]);
  // The segments lie a date apart, too far for the hardware to guess: their lines are asked
  // for a few segments ahead.
  constexpr size_t kAhead = 8;
  const size_t end = l.segment_first_[t + 1];
  size_t c = 0;
  for (size_t s = l.segment_first_[t]; s < end; ++s) {
    const TileLayout::Segment seg = l.segments_[s];
    double** to = next + seg.slot;
    // The tile's rows ascend: the chunk only moves forward.
    while (seg.row >= chunk_starts_[c + 1]) ++c;
    // Prefetches the first and last value of the segment kAhead places on, but only when it lies
    // wholly inside the current chunk.
    if (s + kAhead < end) {
      const TileLayout::Segment ahead = l.segments_[s + kAhead];
      if (ahead.row + size_t{ahead.count} <= chunk_starts_[c + 1]) {
        const double* from = chunks_[c].values + (ahead.row - chunk_starts_[c]);
        __builtin_prefetch(from);
        __builtin_prefetch(from + ahead.count - 1);
      }
    }
    // Fast path: the whole segment is inside chunk c, so it reads one contiguous run.
    if (seg.row + size_t{seg.count} <= chunk_starts_[c + 1]) {
      const double* from = chunks_[c].values + (seg.row - chunk_starts_[c]);
      for (size_t j = 0; j < seg.count; ++j) *to[j]++ = from[j];
      continue;
    }
    for (size_t j = 0; j < seg.count; ++j) {  // across the end of a chunk
      const size_t row = seg.row + j;
      while (row >= chunk_starts_[c + 1]) ++c;
      *to[j]++ = chunks_[c].values[row - chunk_starts_[c]];
    }
  }
}

std::shared_ptr<const GatheredColumn::Tile> GatheredColumn::gather(size_t t) const {
  const TileLayout& l = *layout_;
  // starts is rebased so the tile's first instrument begins at 0; starts.back() is the tile's row
  // total and the buffer size requested.
  auto tile = std::make_shared<Tile>();
  const size_t first = l.tile_first_[t], last = l.tile_first_[t + 1];
  tile->index = t;
  tile->starts.assign(l.start_.begin() + first, l.start_.begin() + last + 1);
  for (size_t& s : tile->starts) s -= l.start_[first];
  const Buffers::Buffer buffer = buffers_->take(tile->starts.back());
  tile->values = buffer.values;
  tile->capacity = buffer.capacity;
  // A weak pointer, so a tile outliving its column unmaps its buffer instead of returning it.
  tile->buffers = buffers_;
  fill(t, tile->values);
  return tile;
}

FloatBuffer GatheredColumn::whole_values_of(size_t k) const {
  const TileLayout& l = *layout_;
  // Runs once; every tile fills its own range of the block, starting at start_[tile_first_[t]], so
  // the parallel fills never overlap.
  build_once(whole_built_, [&] {
    auto values = std::make_shared<DoubleColumn>(l.start_.back());
    parallel_for_each_index(l.tiles(), [&](size_t t) {
      fill(t, values->data() + l.start_[l.tile_first_[t]]);
    });
    whole_values_ = std::move(values);
  });
  return FloatBuffer(whole_values_, whole_values_->data() + l.start_[l.position_[k]], rows_of(k));
}

FloatBuffer GatheredColumn::values_of(size_t k) const {
  const TileLayout& l = *layout_;
  // reads_ counts calls. With 100 instruments, calls 1 to 100 gather tiles, and call 101 onward
  // reads the whole block, built on first use.
  if (whole_ && reads_.fetch_add(1, std::memory_order_relaxed) >= l.instruments())
    return whole_values_of(k);
  const size_t t = l.tile_of_[k];
  const std::thread::id me = std::this_thread::get_id();
  std::shared_ptr<const Tile> tile;
  {
    std::lock_guard lock(mutex_);
    // Only this thread's held tile is reused, and only when it is tile t.
    for (const Held& h : held_)
      if (h.thread == me && h.tile && h.tile->index == t) tile = h.tile;
  }
  if (!tile) {
    // Gathering happens outside the lock, so two threads may gather the same tile, each for
    // itself. Each thread holds one tile, and `previous` is destroyed after the lock guard, so the
    // old tile's buffer is returned without holding mutex_.
    tile = gather(t);
    std::shared_ptr<const Tile> previous;  // let go outside the lock
    std::lock_guard lock(mutex_);
    auto mine = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.thread == me; });
    if (mine == held_.end()) held_.push_back({me, tile});
    else previous = std::exchange(mine->tile, tile);
  }
  const double* values = tile->values + tile->starts[l.position_[k] - l.tile_first_[t]];
  // The FloatBuffer shares ownership of the tile, so the values stay valid after the thread
  // replaces its held tile.
  return FloatBuffer(tile, values, rows_of(k));
}

}  // namespace vorel
