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

class CarryBank {
 public:
  // `kind`: a running kernel (Mean, Sum, Std, Var, Corr, Cov, Slope, Resi, Rsquare, Rank, Med,
  // Quantile of `span`; EMA of `span`), whose state is carried, or a kernel of the window's
  // values alone (Max, Min, Count, Mad, IdxMax, IdxMin, WMA; Ref and Delta of period `window`),
  // which is run again over the last rows; `window` its rows. An error names a kind or window
  // that cannot be carried.
  static Result<std::unique_ptr<CarryBank>> make(std::string_view kind, int32_t window,
                                                 double span);

  bool pairs() const { return pairs_; }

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
  struct Entry {
    std::unique_ptr<ResumableWindow> win;  // null until the series is long enough to resume
    std::vector<double> x, y;              // rows base .. rows-1 of the input
    uint64_t base = 0;
    uint64_t rows = 0;
  };
  CarryBank(std::string kind, int32_t window, double span, bool pairs, bool fit, bool pure)
      : kind_(std::move(kind)), window_(window), span_(span), pairs_(pairs), fit_(fit),
        pure_(pure) {}
  // A kernel of the window's values over the last rows of a series (rows first .. the end).
  void rerun(const Entry& e, size_t count, double* out) const;
  std::unique_ptr<ResumableWindow> fresh(int32_t w) const;
  bool feed_one(Entry& e, size_t count, const double* x, const double* y, double* out);
  void trim(Entry& e) const;
  void rollback_from(size_t journalled);

  std::string kind_;
  int32_t window_;
  double span_;
  bool pairs_;
  bool fit_;  // regressions: a series shorter than the window is fitted over its own length
  bool pure_;  // no state: a row's value is a function of its window's values
  std::vector<Entry> entries_;
  // Since the last commit: per instrument fed, what it held before.
  struct Undo {
    size_t id;
    size_t size;
    uint64_t rows;
    bool had_window;
    size_t state_at;  // in journal_states_
  };
  std::vector<Undo> journal_;
  std::vector<unsigned char> journal_states_;
};

}  // namespace vorel::stream
