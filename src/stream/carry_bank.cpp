#include "stream/carry_bank.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/parallel.h"
#include "core/rolling_ops.h"

namespace vorel::stream {

namespace {

constexpr char kMagic[4] = {'V', 'F', 'C', 'B'};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

FactorError unfit(const std::string& what) {
  return FactorError::eval("carried state does not fit: " + what);
}

// Little readers and writers of the saved bank.
template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

struct Reader {
  std::string_view in;
  size_t at = 0;
  template <class T>
  bool get(T& v) {
    if (in.size() - at < sizeof v) return false;
    std::memcpy(&v, in.data() + at, sizeof v);
    at += sizeof v;
    return true;
  }
  bool bytes(void* out, size_t n) {
    if (in.size() - at < n) return false;
    if (n) std::memcpy(out, in.data() + at, n);
    at += n;
    return true;
  }
};

// The window's extreme (NaN-skipping; NaN when it has no value), older values winning ties.
template <bool Max>
double extreme(const double* v, size_t len) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double best = Max ? -kInf : kInf;
  bool any = false;
  for (size_t j = 0; j < len; ++j) {
    const double x = v[j];
    any |= x == x;
    best = (Max ? x > best : x < best) ? x : best;
  }
  return any ? best : kNaN;
}

// The number of non-NaN values of the window.
double present(const double* v, size_t len) {
  size_t n = 0;
  for (size_t j = 0; j < len; ++j) n += v[j] == v[j];
  return static_cast<double>(n);
}

// The percentile rank of the window's last value among its non-NaN values, from the counts
// below it and equal to it, as the batch kernel gives it (by counting or from its sorted
// window, the same counts).
double rank_last(const double* v, size_t len) {
  const double last = v[len - 1];
  if (last != last) return kNaN;
  int64_t below = 0, equal = 0, valid = 0;
  for (size_t j = 0; j < len; ++j) {
    below += v[j] < last;
    equal += v[j] == last;
    valid += v[j] == v[j];
  }
  return (static_cast<double>(below) + static_cast<double>(equal + 1) / 2.0) /
         static_cast<double>(valid);
}

}  // namespace

Result<CarriedKernel> CarriedKernel::make(std::string_view kind, int32_t window, double span) {
  CarriedKernel k;
  k.kind = std::string(kind);
  k.window = window;
  k.span = span;
  auto refuse = [&]() {
    return fail(FactorError::argument(k.kind, "this kernel and window cannot be carried"));
  };
  struct Pure {
    const char* name;
    CarryOp op;
  };
  static const Pure kPure[] = {
      {"Max", CarryOp::Max},       {"Min", CarryOp::Min},       {"Count", CarryOp::Count},
      {"Ref", CarryOp::Ref},       {"Delta", CarryOp::Delta},   {"Mad", CarryOp::Mad},
      {"IdxMax", CarryOp::IdxMax}, {"IdxMin", CarryOp::IdxMin}, {"WMA", CarryOp::WMA},
      {"Rank", CarryOp::Rank}};
  for (const Pure& p : kPure)
    if (k.kind == p.name) {
      if (window <= 0) return refuse();
      k.op = p.op;
      return k;
    }
  const std::string_view n = k.kind;
  if (n == "EMA") k.window = window = 0;
  else if (window <= 0) return refuse();
  if (n == "Mean" || n == "Sum") k.stepper = resumable_sum(n == "Mean", window);
  else if (n == "Std" || n == "Var") k.stepper = resumable_variance(n == "Std", window);
  else if (n == "Corr" || n == "Cov") k.stepper = resumable_pair(n == "Corr", window), k.pairs = true;
  else if (n == "Slope") k.stepper = resumable_fit(0, window), k.op = CarryOp::Fit;
  else if (n == "Resi") k.stepper = resumable_fit(1, window), k.op = CarryOp::Fit;
  else if (n == "Rsquare") k.stepper = resumable_fit(2, window), k.op = CarryOp::Fit;
  else if (n == "EMA") k.stepper = resumable_ewm(span);
  else if (n == "Med") k.stepper = resumable_quantile(window, 0.5);
  else if (n == "Quantile") k.stepper = resumable_quantile(window, span);
  if (!k.stepper) return refuse();
  return k;
}

double CarriedKernel::rerun(const double* x, uint64_t i) const {
  const auto w = static_cast<uint64_t>(window);
  switch (op) {
    case CarryOp::Ref:
    case CarryOp::Delta: {
      // Row i reads row i - w, when the series has it (as Ref / Delta of a positive period).
      if (i < w) return kNaN;
      const double then = x[i - w];
      return op == CarryOp::Ref ? then : x[i] - then;
    }
    case CarryOp::Max:
    case CarryOp::Min:
    case CarryOp::Count:
    case CarryOp::Rank: {
      // The window read as it stands: extremes keep the older of equal values (+0 and -0 are
      // the only ones with different bits), as the batch kernels do.
      const size_t len = static_cast<size_t>(std::min<uint64_t>(i + 1, w));
      const double* v = x + i + 1 - len;
      return op == CarryOp::Max   ? extreme<true>(v, len)
             : op == CarryOp::Min ? extreme<false>(v, len)
             : op == CarryOp::Rank ? rank_last(v, len)
                                  : present(v, len);
    }
    default: break;
  }
  // The row's window starts w - 1 rows before it (or at the series' first row): the kernel
  // over those rows gives its value last.
  const uint64_t from = i + 1 >= w ? i + 1 - w : 0;
  const std::span<const double> rows(x + from, i + 1 - from);
  const std::vector<double> v = op == CarryOp::Mad      ? window_mad(rows, window)
                                : op == CarryOp::IdxMax ? window_argmax(rows, window)
                                : op == CarryOp::IdxMin ? window_argmin(rows, window)
                                                        : window_wma(rows, window);
  return v.back();
}

void CarriedKernel::refit(std::span<const double> x, size_t count, double* out) const {
  const std::vector<double> v = kind == "Slope" ? window_slope(x, window)
                                : kind == "Resi" ? window_resi(x, window)
                                                 : window_rsquare(x, window);
  std::copy(v.end() - static_cast<std::ptrdiff_t>(count), v.end(), out);
}

Result<std::unique_ptr<CarryBank>> CarryBank::make(std::string_view kind, int32_t window,
                                                   double span) {
  auto kernel = CarriedKernel::make(kind, window, span);
  if (!kernel) return fail(kernel.error());
  return std::unique_ptr<CarryBank>(new CarryBank(std::move(*kernel)));
}

CarryBank::CarryBank(CarriedKernel kernel) : kernel_(std::move(kernel)) {
  keep_ = static_cast<size_t>(std::max(kernel_.window, 1));
  room_ = keep_ + 16;
  const size_t state = kernel_.stepper ? kernel_.stepper->state_size() : 0;
  state_room_ = (state + 7) / 8 * 8;
  stride_ = sizeof(Header) + state_room_ + room_ * sizeof(double) * (kernel_.pairs ? 2 : 1);
  initial_.assign(state_room_, 0);
  if (kernel_.stepper) kernel_.stepper->save(initial_.data());
}

void CarryBank::add_instruments(size_t count) {
  arena_.resize((instruments_ + count) * stride_);
  for (size_t id = instruments_; id < instruments_ + count; ++id) {
    unsigned char* r = record(id);
    std::memset(r, 0, stride_);
    if (state_room_) std::memcpy(r + sizeof(Header), initial_.data(), state_room_);
  }
  instruments_ += count;
}

Result<void> CarryBank::feed(std::span<const int64_t> instruments, std::span<const double> x,
                             std::span<const double> y, std::span<double> out) {
  const size_t n = instruments.size();
  if (x.size() != n || out.size() != n || (kernel_.pairs && y.size() != n))
    return fail(FactorError::eval("carried rows and values differ in number"));
  // The instruments' runs of rows, checked and journalled first; then each instrument steps on
  // its own record, in parallel on the worker pool.
  struct Run {
    size_t first, count, id;
  };
  std::vector<Run> runs;
  runs.reserve(n);
  size_t top = 0;
  for (size_t a = 0; a < n;) {
    const int64_t id = instruments[a];
    if (id < 0 || id >= (int64_t{1} << 31)) return fail(FactorError::eval("bad instrument index"));
    size_t b = a + 1;
    while (b < n && instruments[b] == id) ++b;
    runs.push_back({a, b - a, static_cast<size_t>(id)});
    top = std::max(top, static_cast<size_t>(id) + 1);
    a = b;
  }
  std::vector<bool> seen(top, false);
  for (const Run& r : runs) {
    if (seen[r.id]) return fail(FactorError::eval("an instrument's rows are not together"));
    seen[r.id] = true;
  }
  if (top > instruments_) add_instruments(top - instruments_);
  // Each instrument journals what it held as it steps (its record is read once, there): its
  // header and state in a slot of its own, its rows too when the feed moves the record on.
  const size_t slot = sizeof(Header) + state_room_;
  const size_t journal_at = journal_size_;
  reserve_journal(journal_at + runs.size() * slot);
  journal_size_ += runs.size() * slot;
  journal_.reserve(journal_.size() + runs.size());
  for (size_t k = 0; k < runs.size(); ++k) journal_.push_back({runs[k].id, journal_at + k * slot});
  // Rows of the records a feed moves on (rare: a feed of more rows than a record has room
  // for), by run, kept with the journal once the feed is done.
  std::vector<std::pair<size_t, std::vector<double>>> moved;
  std::mutex moved_mutex;
  std::atomic<bool> failed{false};
  // Blocks of runs, each stepped in order by one worker, which reads ahead within its block.
  constexpr size_t kBlock = 512;
  parallel_for_each_index((runs.size() + kBlock - 1) / kBlock, [&](size_t block) {
    const size_t end = std::min(runs.size(), (block + 1) * kBlock);
    for (size_t k = block * kBlock; k < end; ++k) {
      const Run& r = runs[k];
      // Records further on are read from memory while this one steps: the header and state
      // of the one four ahead, then, once its header is in, the rows the one two ahead will
      // read (where its new row goes, and the row leaving its window).
      if (k + 4 < end) {
        const unsigned char* far = record(runs[k + 4].id);
        for (size_t line = 0; line < sizeof(Header) + state_room_; line += 64)
          __builtin_prefetch(far + line);
      }
      if (k + 2 < end) {
        const unsigned char* near = record(runs[k + 2].id);
        Header nh;
        std::memcpy(&nh, near, sizeof nh);
        const double* rows = xs(const_cast<unsigned char*>(near));
        const size_t at = nh.size < room_ ? nh.size : keep_;
        for (size_t series = 0; series < (kernel_.pairs ? 2u : 1u); ++series) {
          __builtin_prefetch(rows + series * room_ + at, 1);
          if (at >= keep_) __builtin_prefetch(rows + series * room_ + at - keep_);
        }
      }
      unsigned char* rec = record(r.id);
      std::memcpy(journal_bytes_.get() + journal_at + k * slot, rec, slot);
      Header h;
      std::memcpy(&h, rec, sizeof h);
      if (h.size + r.count > room_) {
        const double* held = xs(rec);
        std::vector<double> rows(held, held + h.size);
        if (kernel_.pairs) rows.insert(rows.end(), held + room_, held + room_ + h.size);
        const std::lock_guard lock(moved_mutex);
        moved.emplace_back(journal_.size() - runs.size() + k, std::move(rows));
      }
      if (!feed_one(rec, r.count, x.data() + r.first, kernel_.pairs ? y.data() + r.first : nullptr,
                    out.data() + r.first))
        failed.store(true, std::memory_order_relaxed);
    }
  });
  std::sort(moved.begin(), moved.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& m : moved) moved_.push_back(std::move(m));
  if (failed.load()) return fail(FactorError::eval("carried kernel cannot start"));
  return {};
}

size_t CarryBank::append(unsigned char* r, Header& h, size_t count, const double* x,
                         const double* y) {
  double* bx = xs(r);
  double* by = ys(r);
  if (h.size == room_) {
    // The next rows read at most the last keep_ rows before them.
    const size_t drop = h.size - keep_;
    std::memmove(bx, bx + drop, keep_ * sizeof(double));
    if (kernel_.pairs) std::memmove(by, by + drop, keep_ * sizeof(double));
    h.base += drop;
    h.size = static_cast<uint32_t>(keep_);
  }
  const size_t n = std::min(count, room_ - h.size);
  if (n == 0) return 0;
  std::memcpy(bx + h.size, x, n * sizeof(double));
  if (kernel_.pairs) std::memcpy(by + h.size, y, n * sizeof(double));
  h.size += static_cast<uint32_t>(n);
  h.rows += n;
  return n;
}

bool CarryBank::feed_one(unsigned char* r, size_t count, const double* x, const double* y,
                         double* out) {
  Header h;
  std::memcpy(&h, r, sizeof h);
  unsigned char* state = r + sizeof(Header);
  const auto w = static_cast<size_t>(kernel_.window);
  size_t done = 0;
  if (kernel_.op == CarryOp::Fit && !h.started && h.rows + count < w) {
    // The batch kernel fits a series shorter than its window over the series' own length,
    // which grows with every row: refit the whole (short) series, which the record holds.
    append(r, h, count, x, y);
    kernel_.refit({xs(r), h.size}, count, out);
  } else if (kernel_.stepper) {
    if (!h.started) {
      // The kernel starts at the series' first row: a fit's short series, held whole, steps
      // first (its values were given by the refits).
      h.started = 1;
      if (h.rows > 0) {
        std::vector<double> skipped(h.rows);
        kernel_.stepper->run(state, xs(r), kernel_.pairs ? ys(r) : nullptr, 0, h.rows, w, skipped.data());
      }
    }
    while (done < count) {
      const size_t n = append(r, h, count - done, x + done, kernel_.pairs ? y + done : nullptr);
      // Row i of the series sits at record position i - base.
      kernel_.stepper->run(state, xs(r) - h.base, kernel_.pairs ? ys(r) - h.base : nullptr, h.rows - n, h.rows,
                    w, out + done);
      done += n;
    }
  } else {
    while (done < count) {
      const size_t n = append(r, h, count - done, x + done, nullptr);
      // Row i of the series sits at record position i - base.
      for (size_t k = 0; k < n; ++k) out[done + k] = kernel_.rerun(xs(r) - h.base, h.rows - n + k);
      done += n;
    }
  }
  std::memcpy(r, &h, sizeof h);
  return true;
}

void CarryBank::reserve_journal(size_t bytes) {
  if (bytes <= journal_room_) return;
  const size_t room = std::max(bytes, 2 * journal_room_);
  std::unique_ptr<unsigned char[]> grown(new unsigned char[room]);  // written before it is read
  if (journal_size_) std::memcpy(grown.get(), journal_bytes_.get(), journal_size_);
  journal_bytes_ = std::move(grown);
  journal_room_ = room;
}

void CarryBank::commit() {
  journal_.clear();
  moved_.clear();
  journal_size_ = 0;
  // A stream starts with the whole history fed at once: give back what its journal took.
  if (journal_room_ > (size_t{1} << 22)) {
    journal_bytes_.reset();
    journal_room_ = 0;
  }
}

void CarryBank::rollback() {
  // Latest first: an instrument fed twice goes back to what it held before the first feed.
  auto rows = moved_.rbegin();
  for (size_t j = journal_.size(); j-- > 0;) {
    const Undo& u = journal_[j];
    unsigned char* rec = record(u.id);
    std::memcpy(rec, journal_bytes_.get() + u.at, sizeof(Header) + state_room_);
    if (rows == moved_.rend() || rows->first != j) continue;
    const std::vector<double>& held = rows->second;
    const size_t size = kernel_.pairs ? held.size() / 2 : held.size();
    std::copy_n(held.data(), size, xs(rec));
    if (kernel_.pairs) std::copy_n(held.data() + size, size, ys(rec));
    ++rows;
  }
  moved_.clear();
  journal_.clear();
  journal_size_ = 0;
}

// Saved after a commit: the journal is empty.
std::string CarryBank::save() const {
  std::string out(kMagic, sizeof kMagic);
  put<uint32_t>(out, static_cast<uint32_t>(kernel_.kind.size()));
  out += kernel_.kind;
  put<int32_t>(out, kernel_.window);
  put<double>(out, kernel_.span);
  put<uint64_t>(out, state_room_);
  put<uint64_t>(out, instruments_);
  for (size_t id = 0; id < instruments_; ++id) {
    const unsigned char* r = record(id);
    Header h;
    std::memcpy(&h, r, sizeof h);
    put<uint64_t>(out, h.base);
    put<uint64_t>(out, h.rows);
    put<uint32_t>(out, h.size);
    put<uint32_t>(out, h.started);
    out.append(reinterpret_cast<const char*>(r + sizeof(Header)), state_room_);
    const auto* x = reinterpret_cast<const char*>(r + sizeof(Header) + state_room_);
    out.append(x, h.size * sizeof(double));
    if (kernel_.pairs) out.append(x + room_ * sizeof(double), h.size * sizeof(double));
  }
  return out;
}

Result<void> CarryBank::load(std::string_view bytes) {
  Reader r{bytes};
  char magic[4];
  uint32_t kind_size = 0;
  if (!r.get(magic) || std::memcmp(magic, kMagic, 4) != 0 || !r.get(kind_size) ||
      kind_size > bytes.size() - r.at)
    return fail(unfit("not a carried state"));
  const std::string_view kind = bytes.substr(r.at, kind_size);
  r.at += kind_size;
  int32_t window = 0;
  double span = 0;
  uint64_t state_size = 0, count = 0;
  if (kind != kernel_.kind || !r.get(window) || window != kernel_.window || !r.get(span) ||
      !(span == kernel_.span || (span != span && kernel_.span != kernel_.span)) || !r.get(state_size) ||
      !r.get(count))
    return fail(unfit("another kernel"));
  if (state_size != state_room_) return fail(unfit("another build's layout"));
  // Every record takes at least its header's bytes: a count beyond that is a damaged file.
  if (count > (bytes.size() - r.at) / (2 * sizeof(uint64_t) + 2 * sizeof(uint32_t)))
    return fail(unfit("truncated"));
  std::vector<unsigned char> arena(count * stride_, 0);
  const auto w = static_cast<uint64_t>(kernel_.window);
  for (uint64_t id = 0; id < count; ++id) {
    unsigned char* rec = arena.data() + id * stride_;
    Header h{};
    if (!r.get(h.base) || !r.get(h.rows) || !r.get(h.size) || !r.get(h.started))
      return fail(unfit("truncated"));
    const bool fit = kernel_.op == CarryOp::Fit;
    const bool sound =
        h.size <= room_ && h.base + h.size == h.rows && h.started <= 1 &&
        (h.size >= std::min<uint64_t>(h.rows, keep_)) &&  // the rows the next one reads
        (kernel_.stepper ? (h.started || (fit ? h.base == 0 && h.rows < w : h.rows == 0))
                  : !h.started);
    if (!sound) return fail(unfit("damaged"));
    std::memcpy(rec, &h, sizeof h);
    double* x = reinterpret_cast<double*>(rec + sizeof(Header) + state_room_);
    if (!r.bytes(rec + sizeof(Header), state_room_) || !r.bytes(x, h.size * sizeof(double)) ||
        (kernel_.pairs && !r.bytes(x + room_, h.size * sizeof(double))))
      return fail(unfit("truncated"));
    if (!h.started && state_room_) std::memcpy(rec + sizeof(Header), initial_.data(), state_room_);
  }
  if (r.at != bytes.size()) return fail(unfit("trailing bytes"));
  arena_ = std::move(arena);
  instruments_ = count;
  journal_.clear();
  moved_.clear();
  journal_size_ = 0;
  return {};
}

size_t CarryBank::memory() const {
  return sizeof(*this) + arena_.capacity() + journal_room_ +
         journal_.capacity() * sizeof(Undo) + initial_.capacity();
}

}  // namespace vorel::stream
