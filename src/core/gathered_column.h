// A column whose rows come in another order than instrument after instrument (a table by date):
// each instrument's values are gathered from it when a formula reads them, a few instruments
// at a time, instead of the whole column being laid out again before the first formula runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/column.h"
#include "core/panel.h"
#include "core/parallel.h"

namespace vorel {

// Where each instrument's rows lie among the rows of a table, kept for gathering them a tile of
// neighbouring instruments at a time: per tile, its rows in table order, as segments of
// consecutive rows that belong to consecutive instruments of the tile. A table by date whose
// dates list the instruments in reading order holds one segment per tile and date, which is
// read as a block; shuffled rows make a segment per row.
class TileLayout {
 public:
  // A tile holds at most kTileInstruments instruments and, unless it is one instrument,
  // kTileRows rows.
  static constexpr size_t kTileInstruments = 16;
  static constexpr size_t kTileRows = size_t{1} << 16;

  struct Segment {
    uint32_t row;    // its first row
    uint16_t slot;   // that row's instrument's place in the tile
    uint16_t count;  // rows: those of the instruments in places slot, slot + 1, ...
  };

  // `pieces`: per row of the table, its instrument, in row order (the table's rows cut into
  // pieces); instrument k has offsets[k + 1] - offsets[k] rows. `order`: the instruments in
  // the order they are usually read (a session's, by symbol): neighbours in it share a tile.
  // Empty: instrument order.
  static std::shared_ptr<const TileLayout> build(std::span<const std::span<const int32_t>> pieces,
                                                 std::span<const size_t> offsets,
                                                 std::span<const uint32_t> order = {});

  size_t instruments() const { return order_.size(); }
  size_t rows_of(size_t k) const { return start_[position_[k] + 1] - start_[position_[k]]; }
  size_t tiles() const { return tile_first_.size() - 1; }
  // The memory the segments take, for tests and accounts.
  size_t bytes() const { return segments_.size() * sizeof(Segment); }

 private:
  friend class GatheredColumn;
  std::vector<uint32_t> order_;
  std::vector<uint32_t> position_;    // per instrument, where order_ lists it
  std::vector<size_t> start_;         // per position in order_: its first value in a block of all
  std::vector<uint32_t> tile_of_;     // per instrument
  std::vector<size_t> tile_first_;    // per tile, in order_; order_.size() at the end
  std::vector<size_t> segment_first_;  // tile t: segments_[segment_first_[t] .. [t + 1])
  BulkVector<Segment> segments_;
};

class GatheredColumn {
 public:
  // Values of the table's rows, chunk after chunk; `owner` keeps a chunk's values alive.
  struct Chunk {
    const double* values;
    size_t rows;
    std::shared_ptr<const void> owner;
  };
  // `whole`: once the instruments are read again (a second walk over them: each nested
  // cross-section and then the formulas read the fields anew), every instrument's values are
  // gathered into one block kept while the column lives. For a small table, whose block no one
  // would miss; read once, a field is better gathered a tile at a time, next to its use.
  GatheredColumn(std::vector<Chunk> chunks, std::shared_ptr<const TileLayout> layout,
                 bool whole = false);

  size_t rows_of(size_t k) const { return layout_->rows_of(k); }
  // Instrument k's values, in its row order. Safe to call from several threads at once.
  FloatBuffer values_of(size_t k) const;

 private:
  // Neighbouring instruments are gathered together, a tile at a time: in a table by date their
  // rows share cache lines and pages, and the thread's next instruments find theirs ready.
  class Buffers;
  struct Tile {
    size_t index = 0;
    std::vector<size_t> starts;  // its i-th instrument: values[starts[i] .. starts[i + 1])
    double* values = nullptr;
    size_t capacity = 0;
    std::weak_ptr<Buffers> buffers;  // where the values go back to
    ~Tile();
  };
  std::shared_ptr<const Tile> gather(size_t tile) const;
  // The values of tile t's instruments, one after the other in order_, into `out`.
  void fill(size_t t, double* out) const;
  FloatBuffer whole_values_of(size_t k) const;

  std::vector<Chunk> chunks_;
  std::shared_ptr<Buffers> buffers_;
  std::vector<size_t> chunk_starts_;  // chunk c holds rows [chunk_starts_[c], chunk_starts_[c + 1])
  std::shared_ptr<const TileLayout> layout_;
  // Each thread's last tile: the instruments a thread evaluates next are usually its
  // neighbours. Let go with the column.
  struct Held {
    std::thread::id thread;
    std::shared_ptr<const Tile> tile;
  };
  mutable std::mutex mutex_;
  mutable std::vector<Held> held_;
  // Every instrument's values, when the column is gathered whole.
  bool whole_ = false;
  mutable std::atomic<size_t> reads_{0};
  mutable OnceFlag whole_built_;
  mutable std::shared_ptr<const DoubleColumn> whole_values_;
};

}  // namespace vorel
