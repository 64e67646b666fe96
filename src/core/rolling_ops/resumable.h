// Window kernels that go on where a series left off. A live stream receives an instrument's
// rows a few at a time; to give the bits a kernel run over the whole series gives, it keeps the
// kernel's own state (the same struct and step code as the batch kernels) and the last rows of
// its input, and steps on with the rows as they arrive.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace vorel {

class ResumableWindow {
 public:
  virtual ~ResumableWindow() = default;
  // Moves the window to end at row i of the series (rows counted from its first), `leaving`
  // being the row that drops out as in rolling_detail::drive; x (and y for pairs) are indexed
  // by those row numbers and hold at least rows leaving .. i.
  virtual double step(const double* x, const double* y, size_t i, size_t leaving) = 0;
  // The state as bytes (pointers into the series are not part of it).
  virtual size_t state_size() const = 0;
  virtual void save(unsigned char* out) const = 0;
  virtual void load(const unsigned char* in) = 0;
  // Steps rows first .. end-1 of a window of w rows (0: no row leaves) from the state held at
  // `state` (as save() writes it, 8-byte aligned), writing their values to out[0 .. end-first)
  // and the state back. Leaves this object as it was: one object serves many states, from
  // several threads.
  virtual void run(unsigned char* state, const double* x, const double* y, size_t first,
                   size_t end, size_t w, double* out) const = 0;

 protected:
  static size_t leaving_row(size_t i, size_t w) {
    return w > 0 && i >= w ? i - w : std::numeric_limits<size_t>::max();
  }
};

// A kernel struct behind the interface; `Rebind` points it at the series before each step.
template <class Window, class Rebind>
class ResumableAdapter final : public ResumableWindow {
  static_assert(std::is_trivially_copyable_v<Window>, "a carried state is copied as bytes");
  static_assert(alignof(Window) <= 8, "a carried state lies at an 8-byte boundary");

 public:
  explicit ResumableAdapter(Window win) : win_(win) {}
  double step(const double* x, const double* y, size_t i, size_t leaving) override {
    Rebind{}(win_, x, y);
    return win_.step(i, leaving);
  }
  size_t state_size() const override { return sizeof(Window); }
  void save(unsigned char* out) const override { std::memcpy(out, &win_, sizeof(Window)); }
  void load(const unsigned char* in) override { std::memcpy(&win_, in, sizeof(Window)); }
  void run(unsigned char* state, const double* x, const double* y, size_t first, size_t end,
           size_t w, double* out) const override {
    // Stepped where it lies: the bytes hold a Window (saved by save(), trivially copyable, at
    // an address suitably aligned), and a copy in and out would cost more than one row's step.
    Window& win = *std::launder(reinterpret_cast<Window*>(state));
    Rebind{}(win, x, y);
    for (size_t i = first; i < end; ++i) out[i - first] = win.step(i, leaving_row(i, w));
  }

 private:
  Window win_;
};

// A kernel struct whose state is a SortedBuffer `sorted` (the window's values in order) of at
// most `rows` + 1 values: saved as their count and the values, in a fixed room.
template <class Window>
class SortedResumable final : public ResumableWindow {
 public:
  SortedResumable(Window win, size_t rows)
      : win_(std::move(win)), rows_(rows), id_(next_id().fetch_add(1) + 1) {}
  double step(const double* x, const double*, size_t i, size_t leaving) override {
    win_.x = x;
    return win_.step(i, leaving);
  }
  size_t state_size() const override { return sizeof(uint64_t) + (rows_ + 1) * sizeof(double); }
  void save(unsigned char* out) const override { save_from(win_, out); }
  void load(const unsigned char* in) override { load_into(win_, in); }
  void run(unsigned char* state, const double* x, const double*, size_t first, size_t end,
           size_t w, double* out) const override {
    Window& win = scratch();
    load_into(win, state);
    win.x = x;
    for (size_t i = first; i < end; ++i) out[i - first] = win.step(i, leaving_row(i, w));
    save_from(win, state);
  }

 private:
  // A copy of the kernel per thread and object, made once while a thread runs a few such
  // objects by turns (a stream steps every kernel of an instrument before the next one): the
  // sorted buffer's memory is allocated neither per state nor per call.
  Window& scratch() const {
    struct Copy {
      uint64_t owner = 0;
      std::optional<Window> win;
    };
    thread_local std::array<Copy, 16> copies;
    thread_local size_t next = 0;
    for (Copy& c : copies)
      if (c.owner == id_) return *c.win;
    Copy& c = copies[next++ % copies.size()];
    c.win.emplace(win_);
    c.owner = id_;
    return *c.win;
  }

  void save_from(const Window& win, unsigned char* out) const {
    const uint64_t n = win.sorted.size();
    std::memcpy(out, &n, sizeof n);
    std::memcpy(out + sizeof n, win.sorted.data(), n * sizeof(double));
    std::memset(out + sizeof n + n * sizeof(double), 0, (rows_ + 1 - n) * sizeof(double));
  }
  static void load_into(Window& win, const unsigned char* in) {
    uint64_t n = 0;
    std::memcpy(&n, in, sizeof n);
    win.sorted.restore(in + sizeof n, n);
  }

  static std::atomic<uint64_t>& next_id() {
    static std::atomic<uint64_t> id{0};
    return id;
  }

  Window win_;
  size_t rows_;
  uint64_t id_;  // tells this object's copies apart from those of one freed at its address
};

// Rebinds of the kernel structs: the series pointer(s) of a one- or two-series window.
struct RebindX {
  template <class W>
  void operator()(W& w, const double* x, const double*) const { w.x = x; }
};
struct RebindXY {
  template <class W>
  void operator()(W& w, const double* x, const double* y) const {
    w.x = x;
    w.y = y;
  }
};

// The resumable forms of the running kernels, as the batch kernels choose them for a window of
// w rows (w > 0); null for a kernel without one. Defined beside each kernel.
std::unique_ptr<ResumableWindow> resumable_sum(bool mean, int32_t w);
std::unique_ptr<ResumableWindow> resumable_variance(bool sqrt, int32_t w);
std::unique_ptr<ResumableWindow> resumable_pair(bool corr, int32_t w);
// Regressions on row positions: `w` is the window after the batch kernel's clamp to the series
// length (see window_slope), so a series shorter than its window cannot resume.
std::unique_ptr<ResumableWindow> resumable_fit(int fit, int32_t w);  // 0 slope, 1 resi, 2 R²
std::unique_ptr<ResumableWindow> resumable_ewm(double span);
std::unique_ptr<ResumableWindow> resumable_quantile(int32_t w, double q);

}  // namespace vorel
