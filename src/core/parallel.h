// The one place that decides how parallel loops run: oneTBB's process-wide work-stealing pool.
#pragma once

#include <cstddef>
#include <exception>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

namespace vorel {

// Evaluation recurses once per formula level (up to the parser's nesting limit), so workers get
// a generous stack. Set once, before the pool's first use, for the life of the process.
inline void ensure_worker_stack() {
  static tbb::global_control stack(tbb::global_control::thread_stack_size, size_t{64} << 20);
}

// Calls fn(i) for every i in [0, n) on the pool. An exception thrown by fn is rethrown on the
// calling thread once the loop has stopped.
template <class Fn>
void parallel_for_each_index(size_t n, Fn&& fn, size_t grain = 1) {
  if (n == 0) return;
  ensure_worker_stack();
  if (n == 1) {
    fn(size_t{0});
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) fn(i);
  });
}

// Returns {fn(0), ..., fn(n-1)} in input order, computed on the pool.
template <class T, class Fn>
std::vector<T> parallel_map_ordered(size_t n, Fn&& fn, size_t grain = 1) {
  std::vector<T> out(n);
  parallel_for_each_index(n, [&](size_t i) { out[i] = fn(i); }, grain);
  return out;
}

}  // namespace vorel
