// The one place that decides how parallel loops run: oneTBB's process-wide work-stealing pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

namespace vorel {

// Evaluation recurses once per formula level (up to the parser's nesting limit), so workers get
// a generous stack. Set once, before the pool's first use, for the life of the process.
inline constexpr size_t kWorkerStackBytes = size_t{64} << 20;
inline void ensure_worker_stack() {
  static tbb::global_control stack(tbb::global_control::thread_stack_size, kWorkerStackBytes);
}

// Lets another thread stop a computation: parallel loops started under it skip their remaining
// work, and evaluation gives up at its next node.
class CancelToken {
 public:
  void cancel() {
    flag_.store(true, std::memory_order_relaxed);
    context_.cancel_group_execution();
  }
  bool cancelled() const { return flag_.load(std::memory_order_relaxed); }
  tbb::task_group_context& context() { return context_; }

 private:
  std::atomic<bool> flag_{false};
  tbb::task_group_context context_;
};

namespace detail {
// The token the current thread works under. `in_task` is set inside a loop body: a nested loop
// then runs in a context bound to the running task, so it is cancelled with it.
struct CancelScope {
  CancelToken* token = nullptr;
  bool in_task = false;
};
inline thread_local CancelScope t_cancel_scope;

class ScopeSwap {
 public:
  explicit ScopeSwap(CancelScope next) : saved_(t_cancel_scope) { t_cancel_scope = next; }
  ~ScopeSwap() { t_cancel_scope = saved_; }
  ScopeSwap(const ScopeSwap&) = delete;
  ScopeSwap& operator=(const ScopeSwap&) = delete;

 private:
  CancelScope saved_;
};
}  // namespace detail

// Runs the current thread's work under `token` for the guard's lifetime.
class CancelScopeGuard {
 public:
  explicit CancelScopeGuard(CancelToken* token) : swap_({token, false}) {}

 private:
  detail::ScopeSwap swap_;
};

// True when the work running on this thread has been cancelled.
inline bool cancellation_requested() {
  const CancelToken* token = detail::t_cancel_scope.token;
  return token != nullptr && token->cancelled();
}

// Calls fn(i) for every i in [0, n) on the pool. An exception thrown by fn is rethrown on the
// calling thread once the loop has stopped. Under a cancelled token the remaining calls are
// skipped.
template <class Fn>
void parallel_for_each_index(size_t n, Fn&& fn, size_t grain = 1) {
  if (n == 0) return;
  ensure_worker_stack();
  const detail::CancelScope outer = detail::t_cancel_scope;
  CancelToken* token = outer.token;
  if (token != nullptr && token->cancelled()) return;
  if (n == 1) {
    detail::ScopeSwap swap({token, true});
    fn(size_t{0});
    return;
  }
  auto body = [&](const tbb::blocked_range<size_t>& r) {
    detail::ScopeSwap swap({token, true});
    for (size_t i = r.begin(); i != r.end(); ++i) {
      if (token != nullptr && token->cancelled()) return;
      fn(i);
    }
  };
  const tbb::blocked_range<size_t> range(0, n, grain);
  if (token != nullptr && !outer.in_task)
    tbb::parallel_for(range, body, token->context());
  else
    tbb::parallel_for(range, body);
}

// Returns {fn(0), ..., fn(n-1)} in input order, computed on the pool.
template <class T, class Fn>
std::vector<T> parallel_map_ordered(size_t n, Fn&& fn, size_t grain = 1) {
  std::vector<T> out(n);
  parallel_for_each_index(n, [&](size_t i) { out[i] = fn(i); }, grain);
  return out;
}

}  // namespace vorel
