// The window kernels of a stream program, carried per instrument in one record: the
// instrument's row count, every kernel's state side by side, then one ring per input series
// holding the last rows that series' kernels read. Kernels reading the same series (16 of the
// 32-factor workload's read `$close`) share its ring, and an update steps all of an
// instrument's kernels while its record is in cache, instruments one after another in the
// order of their records.
//
// A ring of `room` rows (a power of two) writes row i at i % room and again at i % room +
// room: the room - 1 rows before the latest are then always contiguous, as the kernels read
// them (by row number, from a pointer that places row i at its slot).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "stream/carry_bank.h"

namespace vorel::stream {

class Records {
 public:
  // A kernel (as CarriedKernel::make makes it) over the values of steps x (and y for pairs),
  // stepped in `round` (after the steps it reads); returns its number. Layout is fixed by the
  // first update, save or load: kernels are added before.
  Result<size_t> add(std::string_view kind, int32_t window, double span, uint32_t x, uint32_t y,
                     int round);
  bool pairs(size_t kernel) const { return kernels_[kernel].k.pairs; }
  int rounds() const { return static_cast<int>(by_round_.size()); }
  bool empty() const { return kernels_.empty(); }

  // An update's rows: per row its instrument, an instrument's rows together and in time order.
  // Checks them and makes room for new instruments; nothing is stepped yet.
  Result<void> begin(std::span<const int64_t> instruments);
  // Steps the kernels of `round` over the rows begun: columns[s] holds step s's values on
  // the rows, outs[k] receives kernel k's. Each instrument's record is journalled before its
  // first change, so that rollback() puts it back.
  void step(int round, std::span<const double* const> columns, std::span<double* const> outs);
  void commit();
  void rollback();

  std::string save() const;
  Result<void> load(std::string_view bytes);
  size_t memory() const;

 private:
  struct Kernel {
    CarriedKernel k;
    uint32_t x = 0, y = 0;  // series read
    int round = 0;
    size_t state_at = 0;    // bytes into a record
  };
  struct Series {
    uint32_t step = 0;
    int round = 0;
    uint64_t back = 0;      // rows before the latest its kernels read
    uint64_t room = 0;      // a power of two above `back`
    size_t at = 0;          // bytes into a record (2 * room values)
  };
  struct Run {
    size_t first, count, id;
    uint64_t rows;  // the instrument's rows before the update
  };
  struct Undo {
    size_t id, at, size;
    uint8_t done;  // the record was copied (before its first change)
  };
  struct Free {
    void operator()(unsigned char* p) const;
  };
  using Buffer = std::unique_ptr<unsigned char[], Free>;

  static Buffer allocate(size_t bytes, bool huge);
  void lay_out();
  std::string layout() const;
  unsigned char* record(size_t id) const { return arena_.get() + id * stride_; }
  void grow(size_t instruments);
  void step_run(int round, size_t k, std::span<const double* const> columns,
                std::span<double* const> outs);
  void prefetch(int round, const Run& run) const;

  std::vector<Kernel> kernels_;
  std::vector<Series> series_;
  std::vector<std::vector<uint32_t>> by_round_;         // kernels of each round
  std::vector<std::vector<uint32_t>> series_by_round_;  // series written in each round
  bool laid_out_ = false;
  size_t states_end_ = 0;  // header and states: what an update of one row per instrument changes
  size_t stride_ = 0;
  Buffer initial_;         // a fresh record
  Buffer arena_;
  size_t instruments_ = 0;
  size_t capacity_ = 0;
  // The update under way, and the journal since the last commit.
  std::vector<Run> runs_;
  std::vector<uint8_t> seen_;
  std::vector<Undo> journal_;
  size_t journal_begun_ = 0;  // journal entries of the update under way start here
  Buffer journal_bytes_;
  size_t journal_size_ = 0;
  size_t journal_room_ = 0;
};

}  // namespace vorel::stream
