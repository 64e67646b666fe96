// The one place that decides how parallel loops run: oneTBB's process-wide work-stealing pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>

// oneTBB's scheduler is a library built without ThreadSanitizer, so the ordering it gives between
// a loop's caller and the loop's bodies is invisible to TSan. Under TSan the loops below state it
// with these annotations; elsewhere they compile to nothing.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define VOREL_HAPPENS_BEFORE(addr) __tsan_release(addr)
#define VOREL_HAPPENS_AFTER(addr) __tsan_acquire(addr)
#else
#define VOREL_HAPPENS_BEFORE(addr) ((void)(addr))
#define VOREL_HAPPENS_AFTER(addr) ((void)(addr))
#endif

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

// Fork and join edges of one parallel call: the caller's work before the call happens before
// every body, and every body (even one that returns early or throws) before the caller resumes.
struct ForkJoin {
  char fork = 0, join = 0;
  ForkJoin() { VOREL_HAPPENS_BEFORE(&fork); }
  ~ForkJoin() { VOREL_HAPPENS_AFTER(&join); }
  ForkJoin(const ForkJoin&) = delete;
  ForkJoin& operator=(const ForkJoin&) = delete;
  struct Body {
    ForkJoin& sync;
    explicit Body(ForkJoin& s) : sync(s) { VOREL_HAPPENS_AFTER(&sync.fork); }
    ~Body() { VOREL_HAPPENS_BEFORE(&sync.join); }
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
  };
};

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
  detail::ForkJoin sync;
  auto body = [&](const tbb::blocked_range<size_t>& r) {
    detail::ForkJoin::Body edges(sync);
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

// Runs f() and g(), possibly at the same time, and returns when both are done.
template <class F, class G>
void parallel_invoke(F&& f, G&& g) {
  detail::ForkJoin sync;
  tbb::parallel_invoke([&] { detail::ForkJoin::Body edges(sync); f(); },
                       [&] { detail::ForkJoin::Body edges(sync); g(); });
}

// Returns {fn(0), ..., fn(n-1)} in input order, computed on the pool.
template <class T, class Fn>
std::vector<T> parallel_map_ordered(size_t n, Fn&& fn, size_t grain = 1) {
  std::vector<T> out(n);
  parallel_for_each_index(n, [&](size_t i) { out[i] = fn(i); }, grain);
  return out;
}

}  // namespace vorel
