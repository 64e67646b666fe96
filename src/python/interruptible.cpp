#include "python/interruptible.h"

#include "python/errors.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <string>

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

void* run_job(void* arg) {
  Job& job = *static_cast<Job*>(arg);
  try {
    CancelScopeGuard scope(&job.token);
    (*job.work)(*job.queue);
  } catch (...) {
    job.error = std::current_exception();
  }
  {
    std::lock_guard lock(job.mutex);
    job.done = true;
  }
  job.wake.notify_all();
  return nullptr;
}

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
    for (auto& task : tasks) {
      try {
        task();
      } catch (...) {
        if (!failure_) failure_ = std::current_exception();
      }
    }
    tasks.clear();
    mutex_->lock();
  }
}

bool run_interruptible(const std::function<void(CallerQueue&)>& work) {
  ensure_worker_stack();
  Job job;
  CallerQueue queue;
  queue.mutex_ = &job.mutex;
  queue.wake_ = [&job] { job.wake.notify_all(); };
  job.work = &work;
  job.queue = &queue;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    // Only a lack of memory or of threads stops a thread from starting.
    raise(PyExc_MemoryError,
          std::string("cannot start a compute thread: ") + std::strerror(started));
    return false;
  }
  bool interrupted = false;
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
      const bool raised = PyErr_CheckSignals() < 0;
      lock.lock();
      if (raised) {
        // Keep serving posted tasks until the job has stopped; its result is dropped.
        interrupted = true;
        job.token.cancel();
      }
    }
  }
  pthread_join(thread, nullptr);
  if (interrupted) return false;  // the signal handler's exception is set
  if (queue.failure_) std::rethrow_exception(queue.failure_);
  if (job.error) std::rethrow_exception(job.error);
  return true;
}

}  // namespace vorel::python
