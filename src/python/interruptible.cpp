#include "python/interruptible.h"

#include "python/errors.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel.h"

namespace vorel::python {

namespace {

constexpr auto kSignalPoll = std::chrono::milliseconds(100);

struct Job {
  const std::function<void(CallerQueue&)>* work = nullptr;
  CallerQueue* queue = nullptr;
  CancelToken token;
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
};

void run_job(Job& job) {
  try {
    CancelScopeGuard scope(&job.token);
    (*job.work)(*job.queue);
  } catch (...) {
    job.error = std::current_exception();
  }
  // Notified under the lock: once the caller sees `done` it may destroy the job at once.
  std::lock_guard lock(job.mutex);
  job.done = true;
  job.wake.notify_all();
}

// Threads that run jobs, kept for the life of the process and reused: a thread per call would
// cost its start-up and leave the memory it freed scattered over allocator arenas. A call made
// while every thread is busy (from a signal handler, or from several Python threads) gets a
// new one.
class ComputeThread {
 public:
  // An idle thread, or a new one; null with `error` set when none can be started.
  static ComputeThread* acquire(int& error) {
    {
      std::lock_guard lock(idle_mutex());
      if (!idle().empty()) {
        ComputeThread* t = idle().back();
        idle().pop_back();
        return t;
      }
    }
    auto* t = new ComputeThread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    error = pthread_create(&thread, &attr, &ComputeThread::main, t);
    pthread_attr_destroy(&attr);
    if (error != 0) {
      delete t;
      return nullptr;
    }
    return t;
  }

  void start(Job* job) {
    std::lock_guard lock(mutex_);
    job_ = job;
    ready_.notify_one();
  }

 private:
  static std::mutex& idle_mutex() {
    static auto* m = new std::mutex;  // never destroyed: threads may outlive static destructors
    return *m;
  }
  static std::vector<ComputeThread*>& idle() {
    static auto* v = new std::vector<ComputeThread*>;
    return *v;
  }

  static void* main(void* arg) {
    auto* self = static_cast<ComputeThread*>(arg);
    while (true) {
      Job* job;
      {
        std::unique_lock lock(self->mutex_);
        self->ready_.wait(lock, [&] { return self->job_ != nullptr; });
        job = std::exchange(self->job_, nullptr);
      }
      run_job(*job);
      std::lock_guard lock(idle_mutex());
      idle().push_back(self);
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  Job* job_ = nullptr;
};

}  // namespace

void CallerQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(*mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_();
}

// Called with the job's mutex held; runs the tasks without it.
void CallerQueue::run_posted() {
  while (!tasks_.empty()) {
    std::vector<std::function<void()>> tasks = std::move(tasks_);
    tasks_.clear();
    mutex_->unlock();
    if (released_ != nullptr) PyEval_RestoreThread(released_);
    for (auto& task : tasks) {
      try {
        task();
      } catch (...) {
        if (!failure_) failure_ = std::current_exception();
      }
    }
    tasks.clear();
    if (released_ != nullptr) released_ = PyEval_SaveThread();
    mutex_->lock();
  }
}

bool run_interruptible(const std::function<void(CallerQueue&)>& work, bool release_gil) {
  ensure_worker_stack();
  Job job;
  CallerQueue queue;
  queue.mutex_ = &job.mutex;
  queue.wake_ = [&job] { job.wake.notify_all(); };
  job.work = &work;
  job.queue = &queue;

  int error = 0;
  ComputeThread* thread = ComputeThread::acquire(error);
  if (thread == nullptr) {
    // Only a lack of memory or of threads stops a thread from starting.
    raise(PyExc_MemoryError, std::string("cannot start a compute thread: ") + std::strerror(error));
    return false;
  }
  thread->start(&job);
  bool interrupted = false;
  if (release_gil) queue.released_ = PyEval_SaveThread();
  {
    std::unique_lock lock(job.mutex);
    while (true) {
      queue.run_posted();
      if (job.done) break;
      if (job.wake.wait_for(lock, kSignalPoll,
                            [&] { return job.done || !queue.tasks_.empty(); }))
        continue;
      if (interrupted) continue;
      lock.unlock();
      if (queue.released_ != nullptr) PyEval_RestoreThread(queue.released_);
      const bool raised = PyErr_CheckSignals() < 0;
      if (queue.released_ != nullptr) queue.released_ = PyEval_SaveThread();
      lock.lock();
      if (raised) {
        // Keep serving posted tasks until the job has stopped; its result is dropped.
        interrupted = true;
        job.token.cancel();
      }
    }
  }
  if (queue.released_ != nullptr) PyEval_RestoreThread(std::exchange(queue.released_, nullptr));
  if (interrupted) return false;  // the signal handler's exception is set
  if (queue.failure_) std::rethrow_exception(queue.failure_);
  if (job.error) std::rethrow_exception(job.error);
  return true;
}

}  // namespace vorel::python
