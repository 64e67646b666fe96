// What this machine's memory and a plain hand-written loop cost, as a yardstick for the engine.
//
//   yardstick stream  --mib 512 --threads 1     STREAM copy / scale / add / triad, GB/s
//   yardstick sweep   --threads 1               triad over arrays from 16 KiB to --mib, GB/s
//   yardstick kernels --instruments 500 --days 600
//                                               ns per element of the loops a factor plan runs
//
// Standalone on purpose (links nothing of the engine): bench/bench_yardstick.py compiles it with
// the compiler's best flags for this processor and reads the JSON lines it prints. Every figure
// is the best of several repetitions (the least disturbed by the other processes on the machine).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The calling thread's CPU seconds: on a machine shared with other work, time slices spent on
// other processes do not count (their cache and memory traffic still does).
double thread_cpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Keeps the optimiser from dropping a result nobody reads.
volatile double g_sink = 0;
void keep(const double* p, size_t n) { g_sink = g_sink + p[0] + p[n / 2] + p[n - 1]; }

double* alloc_doubles(size_t n) {
  void* p = std::aligned_alloc(64, ((n * sizeof(double) + 63) / 64) * 64);
  if (p == nullptr) {
    std::fprintf(stderr, "out of memory for %zu doubles\n", n);
    std::exit(2);
  }
  return static_cast<double*>(p);
}

struct Times {
  double wall = 1e30, cpu = 1e30;  // cpu: the slowest thread's own CPU time
  void best_of(const Times& t) { wall = std::min(wall, t.wall), cpu = std::min(cpu, t.cpu); }
};

// Runs body(first, last) over [0, n) split between `threads` threads.
Times run_split(size_t n, int threads, const std::function<void(size_t, size_t)>& body) {
  std::vector<double> cpu(std::max(threads, 1));
  auto timed = [&body, &cpu](int t, size_t a, size_t b) {
    double c0 = thread_cpu();
    body(a, b);
    cpu[t] = thread_cpu() - c0;
  };
  auto t0 = Clock::now();
  if (threads <= 1) {
    timed(0, 0, n);
  } else {
    std::vector<std::thread> pool;
    size_t step = (n + threads - 1) / threads;
    for (int t = 0; t < threads; ++t) {
      size_t a = std::min(n, t * step), b = std::min(n, a + step);
      pool.emplace_back(timed, t, a, b);
    }
    for (auto& th : pool) th.join();
  }
  Times out;
  out.wall = seconds_since(t0);
  out.cpu = *std::max_element(cpu.begin(), cpu.end());
  return out;
}

// ----------------------------------------------------------------------------------------------
// STREAM: bytes counted the way STREAM counts them (reads + writes, no write-allocate traffic).

struct Stream {
  size_t n;
  int threads;
  double *a, *b, *c;

  Stream(size_t n_, int threads_) : n(n_), threads(threads_) {
    a = alloc_doubles(n);
    b = alloc_doubles(n);
    c = alloc_doubles(n);
    // First touch by the thread that will use the pages.
    run_split(n, threads, [this](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) a[i] = 1.0, b[i] = 2.0, c[i] = 0.0;
    });
  }
  ~Stream() { std::free(a), std::free(b), std::free(c); }

  Times best(int reps, const std::function<void(size_t, size_t)>& body) {
    Times t;
    for (int r = 0; r < reps; ++r) t.best_of(run_split(n, threads, body));
    return t;
  }
};

void print_stream(Stream& s, int reps, const char* mode) {
  const double q = 3.0;
  double* a = s.a;
  double* b = s.b;
  double* c = s.c;
  struct Op {
    const char* name;
    int arrays;  // arrays touched per element
    std::function<void(size_t, size_t)> body;
  };
  Op ops[] = {
      {"copy", 2, [=](size_t lo, size_t hi) { for (size_t i = lo; i < hi; ++i) c[i] = a[i]; }},
      {"scale", 2, [=](size_t lo, size_t hi) { for (size_t i = lo; i < hi; ++i) b[i] = q * c[i]; }},
      {"add", 3, [=](size_t lo, size_t hi) { for (size_t i = lo; i < hi; ++i) c[i] = a[i] + b[i]; }},
      {"triad", 3,
       [=](size_t lo, size_t hi) { for (size_t i = lo; i < hi; ++i) a[i] = b[i] + q * c[i]; }},
  };
  for (auto& op : ops) {
    Times t = s.best(reps, op.body);
    double bytes = double(op.arrays) * sizeof(double) * double(s.n);
    std::printf(
        "{\"kind\": \"%s\", \"op\": \"%s\", \"threads\": %d, \"bytes_per_array\": %.0f, "
        "\"seconds\": %.6g, \"gb_per_s\": %.4g, \"gb_per_s_cpu\": %.4g}\n",
        mode, op.name, s.threads, double(s.n) * sizeof(double), t.wall, bytes / t.wall / 1e9,
        bytes / t.cpu / 1e9);
  }
  keep(a, s.n), keep(b, s.n), keep(c, s.n);
}

// ----------------------------------------------------------------------------------------------
// Compute yardsticks over an instruments x days panel held instrument-major (one instrument's
// days contiguous), as a plan's per-instrument columns are; cross-sections work date-major.

struct Panel {
  size_t instruments, days, rows;
  std::vector<double> x, y;
  Panel(size_t i, size_t d) : instruments(i), days(d), rows(i * d), x(rows), y(rows) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> step(0.0, 1.0);
    for (size_t k = 0; k < instruments; ++k) {
      double px = 30, py = 1e6;
      for (size_t t = 0; t < days; ++t) {
        px *= std::exp(0.02 * step(rng));
        py = std::exp(13.8 + 0.5 * step(rng));
        x[k * days + t] = px;
        y[k * days + t] = py;
      }
    }
  }
};

// Best CPU time over reps of fn(), in ns per element of `elements`.
double ns_per(size_t elements, int reps, const std::function<void()>& fn) {
  double t = 1e30;
  for (int r = 0; r < reps; ++r) {
    double t0 = thread_cpu();
    fn();
    t = std::min(t, thread_cpu() - t0);
  }
  return t / double(elements) * 1e9;
}

void elementwise(const Panel& p, double* out) {
  const double* a = p.x.data();
  const double* b = p.y.data();
  for (size_t i = 0; i < p.rows; ++i) out[i] = a[i] * b[i];
}

// Three element-wise steps in one pass: what a fused chain costs per step.
void chain3(const Panel& p, double* out) {
  const double* a = p.x.data();
  const double* b = p.y.data();
  for (size_t i = 0; i < p.rows; ++i) out[i] = (a[i] - b[i]) / (a[i] + 1.0) * b[i];
}

// Per instrument: sum of the last w rows, NaN until the window fills (running add / subtract).
void rolling_sum(const Panel& p, size_t w, double* out) {
  for (size_t k = 0; k < p.instruments; ++k) {
    const double* x = p.x.data() + k * p.days;
    double* o = out + k * p.days;
    double s = 0;
    for (size_t t = 0; t < p.days; ++t) {
      s += x[t];
      if (t >= w) s -= x[t - w];
      o[t] = t + 1 >= w ? s : NAN;
    }
  }
}

void rolling_std(const Panel& p, size_t w, double* out) {
  for (size_t k = 0; k < p.instruments; ++k) {
    const double* x = p.x.data() + k * p.days;
    double* o = out + k * p.days;
    double s = 0, ss = 0;
    for (size_t t = 0; t < p.days; ++t) {
      s += x[t], ss += x[t] * x[t];
      if (t >= w) s -= x[t - w], ss -= x[t - w] * x[t - w];
      double m = s / double(w);
      o[t] = t + 1 >= w ? std::sqrt(std::max(0.0, (ss - m * s) / double(w - 1))) : NAN;
    }
  }
}

// Pearson correlation over the last w rows: five running sums, a square root and a division.
void rolling_corr(const Panel& p, size_t w, double* out) {
  for (size_t k = 0; k < p.instruments; ++k) {
    const double* x = p.x.data() + k * p.days;
    const double* y = p.y.data() + k * p.days;
    double* o = out + k * p.days;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    const double n = double(w);
    for (size_t t = 0; t < p.days; ++t) {
      sx += x[t], sy += y[t], sxx += x[t] * x[t], syy += y[t] * y[t], sxy += x[t] * y[t];
      if (t >= w) {
        const double a = x[t - w], b = y[t - w];
        sx -= a, sy -= b, sxx -= a * a, syy -= b * b, sxy -= a * b;
      }
      if (t + 1 < w) {
        o[t] = NAN;
        continue;
      }
      double cov = sxy - sx * sy / n, vx = sxx - sx * sx / n, vy = syy - sy * sy / n;
      double d = std::sqrt(vx * vy);
      o[t] = d > 0 ? std::min(1.0, std::max(-1.0, cov / d)) : NAN;
    }
  }
}

// Rank of the newest value within the last w rows (count of smaller values, ties halved).
void ts_rank(const Panel& p, size_t w, double* out) {
  for (size_t k = 0; k < p.instruments; ++k) {
    const double* x = p.x.data() + k * p.days;
    double* o = out + k * p.days;
    for (size_t t = 0; t < p.days; ++t) {
      if (t + 1 < w) {
        o[t] = NAN;
        continue;
      }
      const double v = x[t];
      double less = 0, equal = 0;
      for (size_t j = t + 1 - w; j <= t; ++j) less += x[j] < v, equal += x[j] == v;
      o[t] = (less + (equal + 1) / 2) / double(w);
    }
  }
}

// Maximum of the last w rows: block prefix and suffix maxima (van Herk / Gil-Werman), about
// three comparisons per row whatever the window.
void rolling_max(const Panel& p, size_t w, double* out) {
  std::vector<double> pre(p.days), suf(p.days);
  for (size_t k = 0; k < p.instruments; ++k) {
    const double* x = p.x.data() + k * p.days;
    double* o = out + k * p.days;
    for (size_t b = 0; b < p.days; b += w) {
      const size_t e = std::min(p.days, b + w);
      pre[b] = x[b];
      for (size_t t = b + 1; t < e; ++t) pre[t] = std::max(pre[t - 1], x[t]);
      suf[e - 1] = x[e - 1];
      for (size_t t = e - 1; t-- > b;) suf[t] = std::max(suf[t + 1], x[t]);
    }
    for (size_t t = 0; t < p.days; ++t)
      o[t] = t + 1 >= w ? std::max(suf[t + 1 - w], pre[t]) : NAN;
  }
}

// Instrument-major to date-major and back, in 8 x 8 tiles: a cross-section's layout cost.
void transpose(const double* in, size_t rows_in, size_t cols_in, double* out) {
  constexpr size_t B = 8;
  for (size_t r0 = 0; r0 < rows_in; r0 += B)
    for (size_t c0 = 0; c0 < cols_in; c0 += B)
      for (size_t r = r0; r < std::min(rows_in, r0 + B); ++r)
        for (size_t c = c0; c < std::min(cols_in, c0 + B); ++c) out[c * rows_in + r] = in[r * cols_in + c];
}

// Per date (values contiguous), the average rank in [0, 1] of each value: sort value/position
// pairs, sweep the ties, scatter the ranks back.
void cs_rank(const double* by_date, size_t dates, size_t n, double* out) {
  std::vector<std::pair<double, uint32_t>> keys(n);
  for (size_t d = 0; d < dates; ++d) {
    const double* v = by_date + d * n;
    double* o = out + d * n;
    for (size_t i = 0; i < n; ++i) keys[i] = {v[i], uint32_t(i)};
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && keys[j].first == keys[i].first) ++j;
      const double r = (double(i + j - 1) / 2 + 1) / double(n);
      for (size_t k = i; k < j; ++k) o[keys[k].second] = r;
      i = j;
    }
  }
}

// The same ranks from an LSD radix sort of order-preserving 64-bit keys, one byte a pass,
// skipping the passes where every key of the date has the same byte (the sign and most of the
// exponent, for values of one kind).
void cs_rank_radix(const double* by_date, size_t dates, size_t n, double* out) {
  std::vector<uint64_t> key(n), key2(n);
  std::vector<uint32_t> idx(n), idx2(n);
  for (size_t d = 0; d < dates; ++d) {
    const double* v = by_date + d * n;
    double* o = out + d * n;
    size_t count[8][256] = {};
    for (size_t i = 0; i < n; ++i) {
      uint64_t u;
      std::memcpy(&u, &v[i], 8);
      u = (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
      key[i] = u, idx[i] = uint32_t(i);
      for (int b = 0; b < 8; ++b) ++count[b][(u >> (8 * b)) & 255];
    }
    for (int b = 0; b < 8; ++b) {
      if (count[b][(key[0] >> (8 * b)) & 255] == n) continue;
      size_t pos[256], sum = 0;
      for (int c = 0; c < 256; ++c) pos[c] = sum, sum += count[b][c];
      for (size_t i = 0; i < n; ++i) {
        const size_t at = pos[(key[i] >> (8 * b)) & 255]++;
        key2[at] = key[i], idx2[at] = idx[i];
      }
      key.swap(key2), idx.swap(idx2);
    }
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && key[j] == key[i]) ++j;
      const double r = (double(i + j - 1) / 2 + 1) / double(n);
      for (size_t k = i; k < j; ++k) o[idx[k]] = r;
      i = j;
    }
  }
}

// The same ranks from a shorter key: each value rounded to float (rounding keeps the order,
// though it may make neighbours equal), its order-preserving 32 bits above the position in one
// 64-bit word, sorted by the key's bytes only; runs of equal keys are then put in order by
// their doubles (rare for continuous values) before the tie sweep. Exact, and about half the
// passes of the 64-bit key.
void cs_rank_float_key(const double* by_date, size_t dates, size_t n, double* out) {
  std::vector<uint64_t> word(n), word2(n);
  for (size_t d = 0; d < dates; ++d) {
    const double* v = by_date + d * n;
    double* o = out + d * n;
    size_t count[4][256] = {};
    for (size_t i = 0; i < n; ++i) {
      const float f = static_cast<float>(v[i]);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      u = (u >> 31) ? ~u : (u | (uint32_t(1) << 31));
      word[i] = (uint64_t(u) << 32) | i;
      for (int b = 0; b < 4; ++b) ++count[b][(u >> (8 * b)) & 255];
    }
    for (int b = 0; b < 4; ++b) {
      const int shift = 32 + 8 * b;
      if (count[b][(word[0] >> shift) & 255] == n) continue;
      size_t pos[256], sum = 0;
      for (int c = 0; c < 256; ++c) pos[c] = sum, sum += count[b][c];
      for (size_t i = 0; i < n; ++i) word2[pos[(word[i] >> shift) & 255]++] = word[i];
      word.swap(word2);
    }
    auto value = [&](size_t i) { return v[word[i] & 0xffffffffu]; };
    for (size_t i = 1; i < n; ++i) {  // equal float keys: order by the doubles
      if ((word[i] >> 32) != (word[i - 1] >> 32)) continue;
      for (size_t j = i; j > 0 && (word[j] >> 32) == (word[j - 1] >> 32) && value(j) < value(j - 1); --j)
        std::swap(word[j], word[j - 1]);
    }
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && value(j) == value(i)) ++j;
      const double r = (double(i + j - 1) / 2 + 1) / double(n);
      for (size_t k = i; k < j; ++k) o[word[k] & 0xffffffffu] = r;
      i = j;
    }
  }
}

// Per date: each value over the sum of the absolute values (CSScale).
void cs_scale(const double* by_date, size_t dates, size_t n, double* out) {
  for (size_t d = 0; d < dates; ++d) {
    const double* v = by_date + d * n;
    double* o = out + d * n;
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += std::fabs(v[i]);
    const double inv = 1.0 / s;
    for (size_t i = 0; i < n; ++i) o[i] = v[i] * inv;
  }
}

void print_kernel(const char* name, double ns, size_t instruments, size_t days) {
  std::printf(
      "{\"kind\": \"kernel\", \"op\": \"%s\", \"instruments\": %zu, \"days\": %zu, "
      "\"ns_per_element\": %.4g}\n",
      name, instruments, days, ns);
}

void kernels(size_t instruments, size_t days, int reps) {
  Panel p(instruments, days);
  std::vector<double> out(p.rows), by_date(p.rows), ranked(p.rows);
  double* o = out.data();
  auto run = [&](const char* name, const std::function<void()>& fn) {
    fn();  // warm the caches and fault the pages in
    print_kernel(name, ns_per(p.rows, reps, fn), instruments, days);
    keep(o, p.rows);
  };
  run("elementwise", [&] { elementwise(p, o); });
  run("chain3", [&] { chain3(p, o); });
  run("rolling_sum20", [&] { rolling_sum(p, 20, o); });
  run("rolling_std20", [&] { rolling_std(p, 20, o); });
  run("rolling_corr20", [&] { rolling_corr(p, 20, o); });
  run("ts_rank10", [&] { ts_rank(p, 10, o); });
  run("rolling_max20", [&] { rolling_max(p, 20, o); });
  run("date_matrix", [&] {  // there and back: a cross-section's values in and its results out
    transpose(p.x.data(), p.instruments, p.days, by_date.data());
    transpose(by_date.data(), p.days, p.instruments, o);
  });
  transpose(p.x.data(), p.instruments, p.days, by_date.data());
  run("cs_rank_sort", [&] { cs_rank(by_date.data(), p.days, p.instruments, o); });
  std::vector<double> check(o, o + p.rows);
  run("cs_rank_radix", [&] { cs_rank_radix(by_date.data(), p.days, p.instruments, o); });
  if (!std::equal(check.begin(), check.end(), o)) std::fprintf(stderr, "radix ranks differ\n");
  run("cs_rank_float_key", [&] { cs_rank_float_key(by_date.data(), p.days, p.instruments, o); });
  if (!std::equal(check.begin(), check.end(), o)) std::fprintf(stderr, "float-key ranks differ\n");
  run("cs_scale", [&] { cs_scale(by_date.data(), p.days, p.instruments, o); });
}

// Triad over arrays of growing size: where the caches end.
void sweep(size_t max_mib, int threads, int reps) {
  for (size_t kib = 16; kib <= max_mib * 1024; kib *= 4) {
    size_t n = kib * 1024 / sizeof(double);
    Stream s(n, threads);
    // Enough repetitions of the small sizes for a measurable time.
    size_t inner = std::max<size_t>(1, (size_t(64) << 20) / (n * sizeof(double)));
    const double q = 3.0;
    double *a = s.a, *b = s.b, *c = s.c;
    Times t = s.best(reps, [=](size_t lo, size_t hi) {
      for (size_t r = 0; r < inner; ++r) {
        for (size_t i = lo; i < hi; ++i) a[i] = b[i] + q * c[i];
        g_sink = g_sink + a[lo];
      }
    });
    double bytes = 3.0 * sizeof(double) * double(n) * double(inner);
    std::printf("{\"kind\": \"sweep\", \"op\": \"triad\", \"threads\": %d, \"kib_per_array\": %zu, "
                "\"gb_per_s\": %.4g, \"gb_per_s_cpu\": %.4g}\n",
                threads, kib, bytes / t.wall / 1e9, bytes / t.cpu / 1e9);
  }
}

size_t arg(int argc, char** argv, const char* name, size_t fallback) {
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int threads = int(arg(argc, argv, "--threads", 1));
  int reps = int(arg(argc, argv, "--reps", 5));
  if (mode == "stream") {
    Stream s(arg(argc, argv, "--mib", 512) * (size_t(1) << 20) / sizeof(double), threads);
    print_stream(s, reps, "stream");
  } else if (mode == "sweep") {
    sweep(arg(argc, argv, "--mib", 256), threads, reps);
  } else if (mode == "kernels") {
    kernels(arg(argc, argv, "--instruments", 500), arg(argc, argv, "--days", 600), reps);
  } else {
    std::fprintf(stderr, "usage: yardstick stream|sweep|kernels [--threads N] [--mib M] "
                         "[--instruments I --days D] [--reps R]\n");
    return 2;
  }
  return 0;
}
