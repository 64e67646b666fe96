#include "stream/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/parallel.h"

namespace vorel::stream {

namespace {

constexpr char kMagic[4] = {'V', 'F', 'S', 'R'};
constexpr size_t kLine = 64;
// Row counts a record may hold: far beyond any series, and far from wrapping.
constexpr uint64_t kMaxRows = uint64_t{1} << 48;

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Copies whole lines (both ends at line boundaries) past the cache: the journal is written
// once per update and read back only by a rollback, so its lines need not be read in first.
void copy_lines(unsigned char* to, const unsigned char* from, size_t bytes) {
#if defined(__x86_64__)
  for (size_t at = 0; at < bytes; at += sizeof(__m128i))
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + at),
                     _mm_load_si128(reinterpret_cast<const __m128i*>(from + at)));
#else
  std::memcpy(to, from, bytes);
#endif
}

// Makes the copies above visible before the loop's end publishes them.
void copies_done() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

// Row i's series, by row number: x[j] is row j for i - room < j <= i.
inline double* row_view(unsigned char* record, size_t at, uint64_t room, uint64_t i) {
  return reinterpret_cast<double*>(record + at) + (i & (room - 1)) + room - i;
}

}  // namespace

void Records::Free::operator()(unsigned char* p) const { std::free(p); }

// Line-aligned memory; a large arena in huge pages where the system gives them on request, so
// that stepping every instrument's record does not miss the address cache at each record.
Records::Buffer Records::allocate(size_t bytes, bool huge) {
  constexpr size_t kHuge = size_t{2} << 20;
  const bool in_huge = huge && bytes >= 2 * kHuge;
  const size_t align = in_huge ? kHuge : kLine;
  bytes = round_up(std::max<size_t>(bytes, 1), align);
  Buffer p(static_cast<unsigned char*>(std::aligned_alloc(align, bytes)));
  if (!p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (in_huge) (void)madvise(p.get(), bytes, MADV_HUGEPAGE);
#endif
  return p;
}

Result<size_t> Records::add(std::string_view kind, int32_t window, double span, uint32_t x,
                            uint32_t y, int round) {
  if (laid_out_) panic("stream kernels added after their layout");
  auto made = CarriedKernel::make(kind, window, span);
  if (!made) return fail(made.error());
  Kernel kernel;
  kernel.k = std::move(*made);
  kernel.round = round;
  // The rows before the latest that the kernel reads: its window (a Ref's period) at most.
  const uint64_t back = static_cast<uint64_t>(std::max(kernel.k.window, 1));
  auto series_of = [&](uint32_t step) {
    auto it = std::find_if(series_.begin(), series_.end(),
                           [&](const Series& s) { return s.step == step && s.round == round; });
    if (it == series_.end()) {
      series_.push_back({step, round, 0, 0, 0});
      it = series_.end() - 1;
    }
    it->back = std::max(it->back, back);
    it->room = std::bit_ceil(it->back + 1);
    return static_cast<uint32_t>(it - series_.begin());
  };
  kernel.x = series_of(x);
  kernel.y = kernel.k.pairs ? series_of(y) : kernel.x;
  kernels_.push_back(std::move(kernel));
  return kernels_.size() - 1;
}

void Records::lay_out() {
  if (laid_out_) return;
  laid_out_ = true;
  size_t at = sizeof(uint64_t);  // the row count
  for (Kernel& k : kernels_) {
    if (!k.k.stepper) continue;
    k.state_at = at;
    at += round_up(k.k.stepper->state_size(), 8);
  }
  states_end_ = round_up(at, kLine);  // journalled in whole lines
  at = states_end_;
  for (Series& s : series_) {
    s.at = at;
    at += 2 * s.room * sizeof(double);
  }
  stride_ = round_up(at, kLine);
  for (uint32_t k = 0; k < kernels_.size(); ++k) {
    const auto r = static_cast<size_t>(kernels_[k].round);
    if (by_round_.size() <= r) by_round_.resize(r + 1);
    by_round_[r].push_back(k);
  }
  series_by_round_.resize(by_round_.size());
  for (uint32_t s = 0; s < series_.size(); ++s)
    series_by_round_[static_cast<size_t>(series_[s].round)].push_back(s);
  initial_ = allocate(stride_, false);
  std::memset(initial_.get(), 0, stride_);
  for (const Kernel& k : kernels_)
    if (k.k.stepper) k.k.stepper->save(initial_.get() + k.state_at);
}

void Records::grow(size_t instruments) {
  if (instruments <= instruments_) return;
  if (instruments > capacity_) {
    const size_t capacity = std::max(instruments, capacity_ + capacity_ / 2);
    Buffer grown = allocate(capacity * stride_, true);
    if (instruments_) std::memcpy(grown.get(), arena_.get(), instruments_ * stride_);
    arena_ = std::move(grown);
    capacity_ = capacity;
  }
  for (size_t id = instruments_; id < instruments; ++id)
    std::memcpy(record(id), initial_.get(), stride_);
  instruments_ = instruments;
}

Result<void> Records::begin(std::span<const int64_t> instruments) {
  lay_out();
  const size_t n = instruments.size();
  runs_.clear();
  size_t top = instruments_;
  bool several = false;
  for (size_t a = 0; a < n;) {
    const int64_t id = instruments[a];
    if (id < 0 || id >= (int64_t{1} << 31)) return fail(FactorError::eval("bad instrument index"));
    size_t b = a + 1;
    while (b < n && instruments[b] == id) ++b;
    runs_.push_back({a, b - a, static_cast<size_t>(id), 0});
    several |= b - a > 1;
    top = std::max(top, static_cast<size_t>(id) + 1);
    a = b;
  }
  seen_.assign(top, 0);
  for (const Run& r : runs_) {
    if (seen_[r.id]) return fail(FactorError::eval("an instrument's rows are not together"));
    seen_[r.id] = 1;
  }
  grow(top);
  // A record keeps the last rows of its series past one more row: an update of one row per
  // instrument changes only its header and states; one of several rows may write over rows
  // the record held, and journals it whole. So does an update following another not yet
  // committed: its row may land on a row the first kept, which a rollback must put back.
  const size_t slot = several || !journal_.empty() ? stride_ : states_end_;
  const size_t need = journal_size_ + runs_.size() * slot;
  if (need > journal_room_) {
    const size_t room = std::max(need, 2 * journal_room_);
    Buffer grown = allocate(room, false);
    if (journal_size_) std::memcpy(grown.get(), journal_bytes_.get(), journal_size_);
    journal_bytes_ = std::move(grown);
    journal_room_ = room;
  }
  journal_begun_ = journal_.size();
  for (const Run& r : runs_) {
    journal_.push_back({r.id, journal_size_, slot, 0});
    journal_size_ += slot;
  }
  return {};
}

void Records::step(int round, std::span<const double* const> columns,
                   std::span<double* const> outs) {
  if (round >= rounds() || by_round_[static_cast<size_t>(round)].empty()) return;
  // Blocks of instruments, each stepped in order by one worker.
  constexpr size_t kBlock = 256;
  parallel_for_each_index((runs_.size() + kBlock - 1) / kBlock, [&](size_t block) {
    const size_t end = std::min(runs_.size(), (block + 1) * kBlock);
    for (size_t k = block * kBlock; k < end; ++k) {
      // What the records ahead read is fetched from memory while this one steps: the header
      // and states of the fourth, and once its header is in, the rows the second reads.
      if (k + 4 < end) {
        const unsigned char* far = record(runs_[k + 4].id);
        for (size_t line = 0; line < states_end_; line += kLine) __builtin_prefetch(far + line);
      }
      if (k + 2 < end) prefetch(round, runs_[k + 2]);
      step_run(round, k, columns, outs);
    }
    copies_done();
  });
}

// Per series of the round, the slots the record's next row goes to and the rows before it
// that its kernels read.
void Records::prefetch(int round, const Run& run) const {
  const unsigned char* rec = record(run.id);
  uint64_t rows = 0;
  std::memcpy(&rows, rec, sizeof rows);
  for (const uint32_t s : series_by_round_[static_cast<size_t>(round)]) {
    const Series& sr = series_[s];
    const double* ring = reinterpret_cast<const double*>(rec + sr.at);
    const size_t p = (rows & (sr.room - 1)) + sr.room;
    __builtin_prefetch(ring + p - sr.room, 1);
    for (size_t back = 0; back < sr.back + 8; back += 8)
      __builtin_prefetch(ring + p - std::min<size_t>(back, sr.back), 1);
  }
}

void Records::step_run(int round, size_t k, std::span<const double* const> columns,
                       std::span<double* const> outs) {
  Run& run = runs_[k];
  unsigned char* rec = record(run.id);
  Undo& undo = journal_[journal_begun_ + k];
  if (!undo.done) {
    copy_lines(journal_bytes_.get() + undo.at, rec, undo.size);
    undo.done = 1;
    std::memcpy(&run.rows, rec, sizeof run.rows);
    const uint64_t rows = run.rows + run.count;
    std::memcpy(rec, &rows, sizeof rows);
  }
  const auto& kernels = by_round_[static_cast<size_t>(round)];
  const auto& series = series_by_round_[static_cast<size_t>(round)];
  const uint64_t total = run.rows + run.count;
  for (size_t j = 0; j < run.count; ++j) {
    const uint64_t i = run.rows + j;  // the row's number in the instrument's series
    const size_t r = run.first + j;
    for (const uint32_t s : series) {
      const Series& sr = series_[s];
      double* ring = reinterpret_cast<double*>(rec + sr.at);
      const size_t p = i & (sr.room - 1);
      ring[p] = ring[p + sr.room] = columns[sr.step][r];
    }
    for (const uint32_t kk : kernels) {
      const Kernel& kn = kernels_[kk];
      const Series& sx = series_[kn.x];
      const double* x = row_view(rec, sx.at, sx.room, i);
      double* out = outs[kk] + r;
      if (!kn.k.stepper) {
        *out = kn.k.rerun(x, i);
        continue;
      }
      const Series& sy = series_[kn.y];
      const double* y = kn.k.pairs ? row_view(rec, sy.at, sy.room, i) : nullptr;
      unsigned char* state = rec + kn.state_at;
      const auto w = static_cast<uint64_t>(kn.k.window);
      if (kn.k.op == CarryOp::Fit && run.rows < w) {
        // The batch kernel fits a series shorter than its window over the series' own
        // length, so the rows depend on how long the series is after this update: a series
        // still short is refitted whole (its values written once its last row is in); one
        // reaching the window starts the kernel over the rows it held first.
        if (total < w) {
          if (j + 1 == run.count) kn.k.refit({x, total}, run.count, outs[kk] + run.first);
          continue;
        }
        if (j == 0 && run.rows > 0) {
          std::vector<double> skipped(run.rows);
          kn.k.stepper->run(state, x, y, 0, run.rows, w, skipped.data());
        }
      }
      kn.k.stepper->run(state, x, y, i, i + 1, w, out);
    }
  }
}

void Records::commit() {
  journal_.clear();
  journal_size_ = 0;
  journal_begun_ = 0;
  // A stream starts with its whole history fed in pieces: give back what its journal took
  // beyond what an update of a row per instrument needs.
  if (journal_room_ > 2 * instruments_ * states_end_) {
    journal_bytes_.reset();
    journal_room_ = 0;
  }
}

void Records::rollback() {
  // Latest first: an instrument changed twice goes back to what it held before the first.
  for (size_t j = journal_.size(); j-- > 0;) {
    const Undo& u = journal_[j];
    if (u.done) std::memcpy(record(u.id), journal_bytes_.get() + u.at, u.size);
  }
  journal_.clear();
  journal_size_ = 0;
  journal_begun_ = 0;
}

// What a saved state must match: every kernel and series and where the record holds it.
std::string Records::layout() const {
  std::string out;
  put<uint64_t>(out, kernels_.size());
  for (const Kernel& k : kernels_) {
    put<uint32_t>(out, static_cast<uint32_t>(k.k.kind.size()));
    out += k.k.kind;
    put<int32_t>(out, k.k.window);
    put<double>(out, k.k.span);
    put<uint64_t>(out, k.k.stepper ? k.k.stepper->state_size() : 0);
    put<uint64_t>(out, k.state_at);
    put<uint32_t>(out, k.x);
    put<uint32_t>(out, k.y);
  }
  put<uint64_t>(out, series_.size());
  for (const Series& s : series_) {
    put<uint32_t>(out, s.step);
    put<int32_t>(out, s.round);
    put<uint64_t>(out, s.room);
    put<uint64_t>(out, s.at);
  }
  put<uint64_t>(out, stride_);
  return out;
}

// Saved after a commit: the journal is empty.
std::string Records::save() const {
  const_cast<Records*>(this)->lay_out();
  std::string out(kMagic, sizeof kMagic);
  const std::string shape = layout();
  put<uint64_t>(out, shape.size());
  out += shape;
  put<uint64_t>(out, instruments_);
  if (instruments_) out.append(reinterpret_cast<const char*>(arena_.get()), instruments_ * stride_);
  return out;
}

Result<void> Records::load(std::string_view bytes) {
  lay_out();
  auto unfit = [](const char* what) {
    return fail(FactorError::eval(std::string("carried state does not fit: ") + what));
  };
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return unfit("not a stream program's state");
  size_t at = sizeof kMagic;
  auto get = [&](uint64_t& v) {
    if (bytes.size() - at < sizeof v) return false;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    at += sizeof v;
    return true;
  };
  uint64_t shape_size = 0, count = 0;
  if (!get(shape_size) || shape_size > bytes.size() - at) return unfit("truncated");
  if (bytes.substr(at, shape_size) != layout()) return unfit("another program's kernels");
  at += shape_size;
  if (!get(count) || count > (bytes.size() - at) / stride_) return unfit("truncated");
  if (count * stride_ != bytes.size() - at) return unfit("trailing bytes");
  for (uint64_t id = 0; id < count; ++id) {
    uint64_t rows = 0;
    std::memcpy(&rows, bytes.data() + at + id * stride_, sizeof rows);
    if (rows > kMaxRows) return unfit("damaged");
  }
  Buffer arena;
  if (count) {
    arena = allocate(count * stride_, true);
    std::memcpy(arena.get(), bytes.data() + at, count * stride_);
  }
  arena_ = std::move(arena);
  instruments_ = capacity_ = count;
  journal_.clear();
  journal_size_ = 0;
  journal_begun_ = 0;
  return {};
}

size_t Records::memory() const {
  size_t total = sizeof(*this) + capacity_ * stride_ + journal_room_ + (initial_ ? stride_ : 0) +
                 journal_.capacity() * sizeof(Undo) + runs_.capacity() * sizeof(Run) +
                 seen_.capacity();
  for (const Kernel& k : kernels_)
    total += sizeof(Kernel) + (k.k.stepper ? k.k.stepper->state_size() : 0);
  return total + series_.capacity() * sizeof(Series);
}

}  // namespace vorel::stream
