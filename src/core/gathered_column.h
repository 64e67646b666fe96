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

// Where each instrument's rows lie among the rows of a table. Instrument k's rows ascend; they
// are kept as runs of rows at a fixed distance (a table by date that holds every instrument on
// every date: one run per instrument), or listed one by one where runs would take more room.
class RowLayout {
 public:
  // rows[offsets[k] .. offsets[k + 1]): instrument k's rows, ascending. Kept as they are when
  // runs would save little.
  static std::shared_ptr<const RowLayout> compress(BulkVector<uint32_t> rows,
                                                   std::span<const size_t> offsets);

  size_t instruments() const { return offsets_.size() - 1; }
  size_t rows_of(size_t k) const { return offsets_[k + 1] - offsets_[k]; }
  // The memory the layout takes, for tests and accounts.
  size_t bytes() const { return words_.size() * sizeof(uint32_t); }

  // Reads one instrument's rows a few at a time.
  class Reader {
   public:
    Reader(const RowLayout& layout, size_t k);
    // Up to `max` next rows, how many in `n` (0 once every row is read): listed rows read in
    // place, runs written out into `scratch` (room for `max`).
    const uint32_t* next(uint32_t* scratch, size_t max, size_t& n);

   private:
    const uint32_t* words_;
    size_t left_;       // rows not read yet
    bool listed_;       // rows listed one by one
    uint32_t row_ = 0;  // runs: the next row, the distance, the rows left in this run
    uint32_t stride_ = 0;
    uint32_t in_run_ = 0;
  };

 private:
  struct Entry {
    size_t begin;   // in words_
    uint32_t runs;  // 0: rows_of(k) rows listed; else that many (first, distance, count)
  };
  std::vector<size_t> offsets_;
  std::vector<Entry> entries_;
  BulkVector<uint32_t> words_;
};

class GatheredColumn {
 public:
  // Values of the table's rows, chunk after chunk; `owner` keeps a chunk's values alive.
  struct Chunk {
    const double* values;
    size_t rows;
    std::shared_ptr<const void> owner;
  };
  // `order`: the instruments in the order they are usually read (a session's, by symbol): the
  // neighbours gathered together are neighbours in it. Empty: instrument order.
  // `whole`: once the instruments are read again (a second walk over them: each nested
  // cross-section and then the formulas read the fields anew), every instrument's values are
  // gathered into one block kept while the column lives. For a small table, whose block no one
  // would miss; read once, a field is better gathered a tile at a time, next to its use.
  GatheredColumn(std::vector<Chunk> chunks, std::shared_ptr<const RowLayout> layout,
                 std::span<const uint32_t> order = {}, bool whole = false);

  size_t rows_of(size_t k) const { return layout_->rows_of(k); }
  // Instrument k's values, in its row order. Safe to call from several threads at once.
  FloatBuffer values_of(size_t k) const;

 private:
  // Neighbouring instruments are gathered together, a tile at a time: in a table by date their
  // rows share cache lines and pages, and the thread's next instruments find theirs ready.
  // A tile holds at most kTileInstruments instruments and, unless it is one instrument,
  // kTileRows rows: instruments order_[tile_first_[t] .. tile_first_[t + 1]).
  static constexpr size_t kTileInstruments = 16;
  static constexpr size_t kTileRows = size_t{1} << 16;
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
  std::shared_ptr<const RowLayout> layout_;
  std::vector<uint32_t> order_;
  std::vector<uint32_t> position_;     // per instrument, where order_ lists it
  std::vector<size_t> start_;          // per position in order_: its first value in a block of all
  std::vector<uint32_t> tile_of_;      // per instrument
  std::vector<size_t> tile_first_;     // per tile, in order_; order_.size() at the end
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
