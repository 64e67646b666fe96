// Long native work off the calling thread, so that Ctrl-C can stop it.
#pragma once

#include <Python.h>

#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace vorel::python {

// Work that the running job hands back to the calling thread, which runs it with the interpreter
// lock held as soon as it wakes: releasing imported Arrow buffers, whose owners may be Python
// objects, must happen there.
class CallerQueue {
 public:
  void post(std::function<void()> task);

 private:
  friend bool run_interruptible(const std::function<void(CallerQueue&)>& work, bool release_gil);
  void run_posted();

  std::mutex* mutex_ = nullptr;
  std::function<void()> wake_;
  std::vector<std::function<void()>> tasks_;
  std::exception_ptr failure_;
  // While the caller waits without the interpreter lock: its thread state, to take the lock back
  // for posted tasks.
  PyThreadState* released_ = nullptr;
};

// Runs `work` on a thread of its own (with the workers' large stack, so deep formulas never
// depend on the caller's stack size) while the calling thread, which keeps the interpreter lock,
// checks for signals about every 100 ms. When a signal handler raises (Ctrl-C gives
// KeyboardInterrupt), the work is cancelled, the thread is waited for, and false is returned
// with that exception set. An exception thrown by `work` is rethrown on the calling thread.
// With `release_gil`, the caller lets the interpreter lock go while it waits (other Python
// threads keep running) and takes it only to run posted tasks and to check for signals.
bool run_interruptible(const std::function<void(CallerQueue&)>& work, bool release_gil = false);

}  // namespace vorel::python
