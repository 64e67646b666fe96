#include "stream/carry_bank.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "core/parallel.h"
#include "core/rolling_ops.h"

namespace vorel::stream {

namespace {

constexpr size_t kNoRow = std::numeric_limits<size_t>::max();
constexpr char kMagic[4] = {'V', 'F', 'C', 'B'};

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
  bool doubles(std::vector<double>& v, uint64_t n) {
    if (n > (in.size() - at) / sizeof(double)) return false;
    v.resize(n);
    if (n) std::memcpy(v.data(), in.data() + at, n * sizeof(double));
    at += n * sizeof(double);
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
  return any ? best : std::numeric_limits<double>::quiet_NaN();
}

// The number of non-NaN values of the window.
double present(const double* v, size_t len) {
  size_t n = 0;
  for (size_t j = 0; j < len; ++j) n += v[j] == v[j];
  return static_cast<double>(n);
}

}  // namespace

Result<std::unique_ptr<CarryBank>> CarryBank::make(std::string_view kind, int32_t window,
                                                   double span) {
  const std::string k(kind);
  const bool pairs = k == "Corr" || k == "Cov";
  const bool fit = k == "Slope" || k == "Resi" || k == "Rsquare";
  static const char* const kPure[] = {"Max", "Min", "Count", "Mad", "IdxMax", "IdxMin", "WMA",
                                      "Ref", "Delta"};
  const bool pure = std::find(std::begin(kPure), std::end(kPure), k) != std::end(kPure);
  if (pure) {
    if (window <= 0)
      return fail(FactorError::argument(k, "this kernel and window cannot be carried"));
    return std::unique_ptr<CarryBank>(new CarryBank(k, window, span, false, false, true));
  }
  std::unique_ptr<CarryBank> bank(
      new CarryBank(k, k == "EMA" ? 0 : window, span, pairs, fit, false));
  if (!bank->fresh(k == "EMA" ? 0 : window))
    return fail(FactorError::argument(k, "this kernel and window cannot be carried"));
  return bank;
}

std::unique_ptr<ResumableWindow> CarryBank::fresh(int32_t w) const {
  if (kind_ == "Mean" || kind_ == "Sum") return resumable_sum(kind_ == "Mean", w);
  if (kind_ == "Std" || kind_ == "Var") return resumable_variance(kind_ == "Std", w);
  if (pairs_) return resumable_pair(kind_ == "Corr", w);
  if (kind_ == "Slope") return resumable_fit(0, w);
  if (kind_ == "Resi") return resumable_fit(1, w);
  if (kind_ == "Rsquare") return resumable_fit(2, w);
  if (kind_ == "EMA") return resumable_ewm(span_);
  if (kind_ == "Rank") return resumable_rank(w);
  if (kind_ == "Med") return resumable_quantile(w, 0.5);
  if (kind_ == "Quantile") return resumable_quantile(w, span_);
  return nullptr;
}

Result<void> CarryBank::feed(std::span<const int64_t> instruments, std::span<const double> x,
                             std::span<const double> y, std::span<double> out) {
  const size_t n = instruments.size();
  if (x.size() != n || out.size() != n || (pairs_ && y.size() != n))
    return fail(FactorError::eval("carried rows and values differ in number"));
  // The instruments' runs of rows, journalled first; then each instrument steps on its own
  // entry, in parallel on the worker pool.
  struct Run {
    size_t first, count, id;
  };
  std::vector<Run> runs;
  const size_t journalled = journal_.size();
  for (size_t a = 0; a < n;) {
    const int64_t id = instruments[a];
    if (id < 0 || id >= (int64_t{1} << 31)) return fail(FactorError::eval("bad instrument index"));
    size_t b = a + 1;
    while (b < n && instruments[b] == id) ++b;
    if (static_cast<size_t>(id) >= entries_.size()) entries_.resize(static_cast<size_t>(id) + 1);
    runs.push_back({a, b - a, static_cast<size_t>(id)});
    a = b;
  }
  std::vector<bool> seen(entries_.size(), false);
  if (!pure_ && !runs.empty()) {
    const auto probe = entries_[runs.front().id].win.get();
    if (probe) journal_states_.reserve(journal_states_.size() + runs.size() * probe->state_size());
  }
  journal_.reserve(journal_.size() + runs.size());
  for (const Run& r : runs) {
    if (seen[r.id]) {
      rollback_from(journalled);
      return fail(FactorError::eval("an instrument's rows are not together"));
    }
    seen[r.id] = true;
    const Entry& e = entries_[r.id];
    journal_.push_back({r.id, e.x.size(), e.rows, e.win != nullptr, journal_states_.size()});
    if (e.win) {
      journal_states_.resize(journal_states_.size() + e.win->state_size());
      e.win->save(journal_states_.data() + journal_.back().state_at);
    }
  }
  std::atomic<bool> failed{false};
  parallel_for_each_index(
      runs.size(),
      [&](size_t k) {
        const Run& r = runs[k];
        if (!feed_one(entries_[r.id], r.count, x.data() + r.first,
                      pairs_ ? y.data() + r.first : nullptr, out.data() + r.first))
          failed.store(true, std::memory_order_relaxed);
      },
      64);
  if (failed.load()) return fail(FactorError::eval("carried kernel cannot start"));
  return {};
}

bool CarryBank::feed_one(Entry& e, size_t count, const double* x, const double* y,
                         double* out) {
  e.x.insert(e.x.end(), x, x + count);
  if (pairs_) e.y.insert(e.y.end(), y, y + count);
  const uint64_t first = e.rows;
  e.rows += count;
  const size_t w = static_cast<size_t>(window_);
  auto leaving = [&](size_t i) { return w > 0 && i >= w ? i - w : kNoRow; };
  if (pure_) {
    rerun(e, count, out);
    return true;
  }
  if (!e.win) {
    // Nothing trimmed yet: the buffers hold the whole series.
    if (fit_ && e.rows < w) {
      // The batch kernel fits a series shorter than its window over the series' own length,
      // which grows with every row: refit the whole (short) series.
      std::span<const double> all(e.x);
      const std::vector<double> v = kind_ == "Slope" ? window_slope(all, window_)
                                    : kind_ == "Resi" ? window_resi(all, window_)
                                                      : window_rsquare(all, window_);
      std::copy(v.end() - static_cast<std::ptrdiff_t>(count), v.end(), out);
      return true;
    }
    e.win = fresh(window_);
    if (!e.win) return false;
    const double* xp = e.x.data();
    const double* yp = pairs_ ? e.y.data() : nullptr;
    for (size_t i = 0; i < e.rows; ++i) {
      const double v = e.win->step(xp, yp, i, leaving(i));
      if (i >= first) out[i - first] = v;
    }
  } else {
    // Row i of the series sits at buffer position i - base.
    const double* xp = e.x.data() - e.base;
    const double* yp = pairs_ ? e.y.data() - e.base : nullptr;
    for (size_t i = first; i < e.rows; ++i) out[i - first] = e.win->step(xp, yp, i, leaving(i));
  }
  return true;
}

void CarryBank::rerun(const Entry& e, size_t count, double* out) const {
  const size_t size = e.x.size();
  const size_t w = static_cast<size_t>(window_);
  if (kind_ == "Ref" || kind_ == "Delta") {
    // Row i reads row i - w, when the series has it (as Ref / Delta of a positive period).
    for (size_t k = 0; k < count; ++k) {
      const size_t at = size - count + k;  // buffer position of the row
      const uint64_t row = e.base + at;
      if (row < w) {
        out[k] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      const double then = e.x[at - w];
      out[k] = kind_ == "Ref" ? then : e.x[at] - then;
    }
    return;
  }
  if (kind_ == "Max" || kind_ == "Min" || kind_ == "Count") {
    // Each new row's window read as it stands: extremes keep the older of equal values (+0 and
    // -0 are the only ones with different bits), as the batch kernels do.
    for (size_t k = 0; k < count; ++k) {
      const size_t at = size - count + k;
      const uint64_t row = e.base + at;
      const size_t len = static_cast<size_t>(std::min<uint64_t>(row + 1, w));
      const double* v = e.x.data() + at + 1 - len;
      out[k] = kind_ == "Max"   ? extreme<true>(v, len)
               : kind_ == "Min" ? extreme<false>(v, len)
                                : present(v, len);
    }
    return;
  }
  // The new rows' windows start w - 1 rows before the first of them (or at the series' first
  // row, which the buffer then holds): the kernel over those rows gives their values.
  const size_t from = size - count >= w - 1 ? size - count - (w - 1) : 0;
  const std::span<const double> x(e.x.data() + from, size - from);
  std::vector<double> v;
  if (kind_ == "Mad") v = window_mad(x, window_);
  else if (kind_ == "IdxMax") v = window_argmax(x, window_);
  else if (kind_ == "IdxMin") v = window_argmin(x, window_);
  else v = window_wma(x, window_);
  std::copy(v.end() - static_cast<std::ptrdiff_t>(count), v.end(), out);
}

void CarryBank::commit() {
  for (const Undo& u : journal_) trim(entries_[u.id]);
  journal_.clear();
  journal_states_.clear();
}

void CarryBank::rollback() { rollback_from(0); }

void CarryBank::rollback_from(size_t from) {
  // Latest first: an instrument fed twice goes back to what it held before the first feed.
  for (auto it = journal_.rbegin(); it != journal_.rend() - static_cast<std::ptrdiff_t>(from);
       ++it) {
    Entry& e = entries_[it->id];
    e.x.resize(it->size);
    if (pairs_) e.y.resize(it->size);
    e.rows = it->rows;
    if (!it->had_window) {
      e.win.reset();
    } else {
      if (!e.win) e.win = fresh(window_);
      e.win->load(journal_states_.data() + it->state_at);
    }
  }
  if (from < journal_.size()) journal_states_.resize(journal_[from].state_at);
  journal_.resize(from);
}

void CarryBank::trim(Entry& e) const {
  // The next row reads rows from (its number - window) on: keep the last `window` rows, and
  // move them to the front only once the buffer holds twice that.
  const size_t keep = std::max<size_t>(static_cast<size_t>(window_), 1);
  if ((!e.win && !pure_) || e.x.size() < 2 * keep + 16) return;
  const size_t drop = e.x.size() - keep;
  e.x.erase(e.x.begin(), e.x.begin() + static_cast<std::ptrdiff_t>(drop));
  if (pairs_) e.y.erase(e.y.begin(), e.y.begin() + static_cast<std::ptrdiff_t>(drop));
  e.base += drop;
  // A stream starts with the whole history fed at once: give back what it took.
  if (e.x.capacity() > 4 * (2 * keep + 16)) {
    e.x.shrink_to_fit();
    e.y.shrink_to_fit();
  }
}

// Saved after a commit: the journal is empty.
std::string CarryBank::save() const {
  std::string out(kMagic, sizeof kMagic);
  put<uint32_t>(out, static_cast<uint32_t>(kind_.size()));
  out += kind_;
  put<int32_t>(out, window_);
  put<double>(out, span_);
  const auto probe = fresh(window_);
  put<uint64_t>(out, probe ? probe->state_size() : 0);
  put<uint64_t>(out, entries_.size());
  std::vector<unsigned char> state(probe ? probe->state_size() : 0);
  for (const Entry& e : entries_) {
    put<uint8_t>(out, e.win ? 1 : 0);
    put<uint64_t>(out, e.base);
    put<uint64_t>(out, e.rows);
    put<uint64_t>(out, e.x.size());
    out.append(reinterpret_cast<const char*>(e.x.data()), e.x.size() * sizeof(double));
    if (pairs_)
      out.append(reinterpret_cast<const char*>(e.y.data()), e.y.size() * sizeof(double));
    if (e.win) {
      e.win->save(state.data());
      out.append(reinterpret_cast<const char*>(state.data()), state.size());
    }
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
  if (kind != kind_ || !r.get(window) || window != window_ || !r.get(span) ||
      !(span == span_ || (span != span && span_ != span_)) || !r.get(state_size) ||
      !r.get(count))
    return fail(unfit("another kernel"));
  const auto probe = fresh(window_);
  if ((probe ? probe->state_size() : 0) != state_size || (!probe && !pure_))
    return fail(unfit("another build's layout"));
  std::vector<Entry> entries;
  for (uint64_t k = 0; k < count; ++k) {
    Entry e;
    uint8_t has = 0;
    uint64_t size = 0;
    if (!r.get(has) || has > 1 || !r.get(e.base) || !r.get(e.rows) || !r.get(size) ||
        !r.doubles(e.x, size) || (pairs_ && !r.doubles(e.y, size)) || e.base + size != e.rows ||
        (!has && e.base != 0 && !pure_) || (has && pure_))
      return fail(unfit("truncated"));
    if (has) {
      if (state_size > bytes.size() - r.at) return fail(unfit("truncated"));
      e.win = fresh(window_);
      e.win->load(reinterpret_cast<const unsigned char*>(bytes.data() + r.at));
      r.at += state_size;
    }
    entries.push_back(std::move(e));
  }
  if (r.at != bytes.size()) return fail(unfit("trailing bytes"));
  entries_ = std::move(entries);
  return {};
}

size_t CarryBank::memory() const {
  size_t total = sizeof(*this) + entries_.capacity() * sizeof(Entry);
  for (const Entry& e : entries_) {
    total += (e.x.capacity() + e.y.capacity()) * sizeof(double);
    if (e.win) total += e.win->state_size() + sizeof(void*);
  }
  return total;
}

}  // namespace vorel::stream
