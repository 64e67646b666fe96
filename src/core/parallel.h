// The one place that decides how parallel loops run: oneTBB's process-wide work-stealing pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/collaborative_call_once.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>

#if defined(__SANITIZE_THREAD__)
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <thread>
#endif

namespace vorel {

// Evaluation recurses once per formula level (up to the parser's nesting limit), so workers get
// a generous stack. Set once, before the pool's first use, for the life of the process.
inline constexpr size_t kWorkerStackBytes = size_t{64} << 20;
inline void ensure_worker_stack() {
  static tbb::global_control stack(tbb::global_control::thread_stack_size, kWorkerStackBytes);
}

// Lets another thread stop a computation: parallel loops started under it skip their remaining
// work and throw LoopCancelled, and evaluation gives up at its next node.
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

// Thrown by a parallel loop that could not call its body for every index: its work was cancelled
// (by the token it runs under, or because another task of the group failed). Whatever the loop
// was filling is incomplete, so it is never handed back to be read.
struct LoopCancelled : std::exception {
  const char* what() const noexcept override { return "computation cancelled"; }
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

#if defined(__SANITIZE_THREAD__)
namespace detail {
// Under ThreadSanitizer the loops run on plain threads made for the call: Debian's oneTBB is not
// built for TSan, so the ordering its scheduler gives between threads would be invisible to it,
// while thread creation and join are ordering TSan understands. Same contract as below: every
// index once, the first exception rethrown on the caller, remaining work skipped once cancelled.
template <class Fn>
void run_on_plain_threads(size_t n, Fn& fn, size_t grain, CancelToken* token) {
  grain = std::max<size_t>(grain, 1);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    ScopeSwap swap({token, true});
    while (!failed.load() && !(token != nullptr && token->cancelled())) {
      const size_t begin = next.fetch_add(grain);
      if (begin >= n) return;
      for (size_t i = begin; i < std::min(n, begin + grain); ++i) {
        try {
          fn(i);
        } catch (...) {
          std::lock_guard lock(failure_mutex);
          if (!failure) failure = std::current_exception();
          failed = true;
          return;
        }
      }
    }
  };
  using Work = decltype(work);
  const size_t chunks = (n + grain - 1) / grain;
  const size_t helpers = std::min<size_t>(chunks, std::max(1u, std::thread::hardware_concurrency())) - 1;
  std::vector<pthread_t> threads;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  for (size_t k = 0; k < helpers; ++k) {
    pthread_t t;
    auto entry = [](void* w) -> void* {
      (*static_cast<Work*>(w))();
      return nullptr;
    };
    if (pthread_create(&t, &attr, entry, &work) == 0) threads.push_back(t);
  }
  pthread_attr_destroy(&attr);
  work();
  for (pthread_t t : threads) pthread_join(t, nullptr);
  if (failure) std::rethrow_exception(failure);
  if (token != nullptr && token->cancelled()) throw LoopCancelled();
}
}  // namespace detail
#endif

// Calls fn(i) for every i in [0, n) on the pool. An exception thrown by fn is rethrown on the
// calling thread once the loop has stopped. Under a cancelled token the remaining calls are
// skipped and LoopCancelled is thrown: the loop either calls fn for every index or throws.
template <class Fn>
void parallel_for_each_index(size_t n, Fn&& fn, size_t grain = 1) {
  if (n == 0) return;
  ensure_worker_stack();
  const detail::CancelScope outer = detail::t_cancel_scope;
  CancelToken* token = outer.token;
  if (token != nullptr && token->cancelled()) throw LoopCancelled();
  if (n == 1) {
    detail::ScopeSwap swap({token, true});
    fn(size_t{0});
    return;
  }
#if defined(__SANITIZE_THREAD__)
  detail::run_on_plain_threads(n, fn, grain, token);
  return;
#endif
  auto body = [&](const tbb::blocked_range<size_t>& r) {
    detail::ScopeSwap swap({token, true});
    for (size_t i = r.begin(); i != r.end(); ++i) {
      if (token != nullptr && token->cancelled()) return;
      fn(i);
    }
  };
  const tbb::blocked_range<size_t> range(0, n, grain);
  if (token != nullptr && !outer.in_task) {
    tbb::parallel_for(range, body, token->context());
    if (token->context().is_group_execution_cancelled()) throw LoopCancelled();
  } else {
    // Bound to the running task's group: a failure there skips our work too.
    tbb::task_group_context context;
    tbb::parallel_for(range, body, context);
    if (context.is_group_execution_cancelled()) throw LoopCancelled();
  }
  if (token != nullptr && token->cancelled()) throw LoopCancelled();
}

// Runs f() and g(), possibly at the same time, and returns when both are done (or throws as
// parallel_for_each_index does).
template <class F, class G>
void parallel_invoke(F&& f, G&& g) {
#if defined(__SANITIZE_THREAD__)
  parallel_for_each_index(2, [&](size_t i) { i == 0 ? f() : g(); });
#else
  const CancelToken* token = detail::t_cancel_scope.token;
  if (token != nullptr && token->cancelled()) throw LoopCancelled();
  tbb::task_group_context context;
  tbb::parallel_invoke(f, g, context);
  if (context.is_group_execution_cancelled() || (token != nullptr && token->cancelled()))
    throw LoopCancelled();
#endif
}

// A build done once, by the first thread that needs it, while the others wait: oneTBB's waiters
// help with the build's own parallel loops. Under ThreadSanitizer, where loops run on plain
// threads, a plain once flag.
#if defined(__SANITIZE_THREAD__)
using OnceFlag = std::once_flag;
template <class Fn>
void build_once(OnceFlag& flag, Fn&& fn) {
  std::call_once(flag, std::forward<Fn>(fn));
}
#else
using OnceFlag = tbb::collaborative_once_flag;
template <class Fn>
void build_once(OnceFlag& flag, Fn&& fn) {
  tbb::collaborative_call_once(flag, std::forward<Fn>(fn));
}
#endif

// Returns {fn(0), ..., fn(n-1)} in input order, computed on the pool.
template <class T, class Fn>
std::vector<T> parallel_map_ordered(size_t n, Fn&& fn, size_t grain = 1) {
  std::vector<T> out(n);
  parallel_for_each_index(n, [&](size_t i) { out[i] = fn(i); }, grain);
  return out;
}

}  // namespace vorel
