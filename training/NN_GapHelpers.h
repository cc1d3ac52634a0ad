#pragma once
// Internal to this folder.
// Idle generation workers lent to the gap searches of the rows still being made. Each curve
// shape's run of a gap search depends on the window and the starting state alone, so the runs
// of one row can go to several threads and be merged in shape order into exactly the result a
// single thread gives. Safe to share between the workers of one generation.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>

#include "app/Mutex.h"

namespace zentrova {

class NNGapHelpers {
 public:
  // Whether a helper is waiting for work now: without one, Run on this thread alone is cheaper.
  bool Idle() const { return idle_.load(std::memory_order_relaxed) > 0; }

  // Calls run(j) once for every j < count, on this thread and on any helpers that come to it;
  // returns when every call has returned. Any number of threads may run at once.
  void Run(int count, const std::function<void(int)>& run);

  // Takes part in the runs of others until Close; a worker with nothing left of its own calls it.
  void Serve();

  // Serve returns once the runs it may still take part in are handed out.
  void Close();

 private:
  struct Job {
    const std::function<void(int)>* run;
    int count, next, pending;
  };
  // The next call of the job at the front; the job leaves the queue with its last call.
  int TakeLocked(Job* job) REQUIRES(mu_);

  // Also guards every queued job's next and pending (an annotation on Job would name the
  // job's own member).
  Mutex mu_;
  std::condition_variable_any work_, over_;
  std::deque<Job*> jobs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<int> idle_{0};
};

}  // namespace zentrova
