// Carried kernel states of a live stream: for one running-window node (a Mean, Std, Corr,
// Slope, EMA... of given window), per instrument, the kernel's state after the instrument's last
// row and the last rows of its input, so that new rows step on from there and give the bits
// the kernel run over the whole series gives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/rolling_ops/resumable.h"

namespace vorel::stream {

// How a carried kernel steps: a running kernel whose state is carried (a regression's too, once
// its series reaches the window), or a kernel of the window's values, run again over the last
// rows.
enum class CarryOp : uint8_t {
  Running, Fit, Max, Min, Count, Rank, Ref, Delta, Mad, IdxMax, IdxMin, WMA,
};

// A window kernel as a stream carries it. `kind`: a running kernel (Mean, Sum, Std, Var, Corr,
// Cov, Slope, Resi, Rsquare, Med, Quantile of `span`; EMA of `span`), whose state is carried,
// or a kernel of the window's values alone (Max, Min, Count, Rank, Mad, IdxMax, IdxMin, WMA;
// Ref and Delta of period `window`); `window` its rows (0 for EMA).
struct CarriedKernel {
  std::string kind;
  CarryOp op = CarryOp::Running;
  int32_t window = 0;
  double span = 0;
  bool pairs = false;
  std::unique_ptr<ResumableWindow> stepper;  // running kernels and regressions

  // An error names a kind or window that cannot be carried.
  static Result<CarriedKernel> make(std::string_view kind, int32_t window, double span);
  // A kernel of the window's values at row i, `x` indexed by row number and holding the rows
  // of its window.
  double rerun(const double* x, uint64_t i) const;
  // A regression over a series shorter than its window: the batch kernel fits it over the
  // series' own length. `x` holds the whole series; its values are written to `out`.
  void refit(std::span<const double> x, size_t count, double* out) const;
};

class CarryBank {
 public:
  // A bank of the kernel CarriedKernel::make makes of these.
  static Result<std::unique_ptr<CarryBank>> make(std::string_view kind, int32_t window,
                                                 double span);

  bool pairs() const { return kernel_.pairs; }

  // New rows: per row its instrument (rows of one instrument together, in time order), its
  // input value(s); writes each row's value into `out`. What a feed changes stays undone until
  // commit(): rollback() puts the instruments fed back as they were.
  Result<void> feed(std::span<const int64_t> instruments, std::span<const double> x,
                    std::span<const double> y, std::span<double> out);
  void commit();
  void rollback();

  // The whole bank as bytes, and back (refused when the bytes do not fit this kind).
  std::string save() const;
  Result<void> load(std::string_view bytes);
  size_t memory() const;

 private:
  // One instrument's record in the arena: this header, the kernel's state (state_room_ bytes),
  // then the last rows of x (and of y for pairs), `room_` values each: rows base .. rows-1.
  // A record is moved on to its last `keep_` rows only when it is full, so what a feed appends
  // never overwrites what a rollback puts back, unless the journal saved it first.
  struct Header {
    uint64_t base;
    uint64_t rows;
    uint32_t size;
    uint32_t started;  // the kernel's state is live (running kernels; a fit once its series
                       // reaches the window)
  };
  explicit CarryBank(CarriedKernel kernel);
  unsigned char* record(size_t id) { return arena_.data() + id * stride_; }
  const unsigned char* record(size_t id) const { return arena_.data() + id * stride_; }
  double* xs(unsigned char* r) const {
    return reinterpret_cast<double*>(r + sizeof(Header) + state_room_);
  }
  double* ys(unsigned char* r) const { return xs(r) + room_; }
  void add_instruments(size_t count);
  void reserve_journal(size_t bytes);
  // Steps one instrument's new rows; false when its kernel cannot start.
  bool feed_one(unsigned char* r, size_t count, const double* x, const double* y, double* out);
  // Appends up to `count` rows, moving the record on first when full; returns how many.
  size_t append(unsigned char* r, Header& h, size_t count, const double* x, const double* y);

  CarriedKernel kernel_;
  size_t keep_;        // rows a record keeps before its next row
  size_t room_;        // rows a record holds
  size_t state_room_;  // bytes of state, a multiple of 8
  size_t stride_;
  std::vector<unsigned char> initial_;  // a fresh kernel's state
  std::vector<unsigned char> arena_;
  size_t instruments_ = 0;
  // Since the last commit: per instrument fed, its header and state before, and its rows when
  // the feed moves the record on.
  struct Undo {
    size_t id;
    size_t at;  // of its header and state in journal_bytes_
  };
  std::vector<Undo> journal_;
  // For the journal entries whose feed moved the record on: the rows it held, x then y.
  std::vector<std::pair<size_t, std::vector<double>>> moved_;
  std::unique_ptr<unsigned char[]> journal_bytes_;
  size_t journal_size_ = 0;
  size_t journal_room_ = 0;
};

}  // namespace vorel::stream
