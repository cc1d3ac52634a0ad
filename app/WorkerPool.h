#pragma once
// The worker threads of one job: started through an Env, stopped and joined on every way out,
// and a worker's failure made the job's error instead of the end of the process.
//
// A worker that throws ends there: its exception becomes the pool's Status ("<name>: <what>",
// the first failure is kept) and the job's stop, given at construction, runs once, so that the
// other workers and the job's own thread are released from their channels and return. The job
// reads the failure with status() or Join() and returns it; the pool logs nothing.
//
// The destructor runs the stop (unless every worker has already ended) and waits for every
// worker: none outlives the pool. Declare the pool after what its workers use, so that it is
// left first on every way out.
//
// Threads: Start is called by the job's own thread. Stop, Join, status() and failed() may be
// called from any thread, a worker of another pool included (a feeder waiting for its workers).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "app/Mutex.h"
#include "app/Platform.h"
#include "app/Status.h"

namespace zentrova {

class WorkerPool {
 public:
  // stop makes every worker of the job return soon (closes its channels, sets its flag); it may
  // run on a worker's thread. env: where the threads come from; the process's Env when null.
  explicit WorkerPool(std::function<void()> stop = {}, Env* env = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts fn on a worker named name. When no thread can be made: the error ("<name>: <reason>"),
  // fn never runs, and the job is left to return it (the destructor stops the workers started).
  Status Start(const std::string& name, std::function<void()> fn);
  // Starts n workers, the k-th running fn(k); the first error as Start gives it (no more start).
  Status Start(const std::string& name, int64_t n, const std::function<void(int64_t)>& fn);

  // Runs the job's stop, once whoever asks.
  void Stop();
  // Waits until every worker started so far has ended; the first failure, OK when none.
  Status Join();
  // The first failure so far, OK when none.
  Status status() const;
  bool failed() const { return failed_.load(); }

 private:
  // A worker's last touch of the pool: after it the pool may go.
  void Finished(Status result);

  std::function<void()> stop_;
  Env* env_;
  std::once_flag stopped_;
  std::atomic<bool> failed_{false};
  mutable Mutex mu_;
  std::condition_variable_any ended_;
  int64_t running_ GUARDED_BY(mu_) = 0;
  Status status_ GUARDED_BY(mu_);
};

// For tests: runs at the start of every worker of every pool, on the worker's thread and under
// the failure rule, with the worker's name; what it throws is that worker's failure. The
// program sets none.
void SetWorkerStartHook(std::function<void(const std::string& name)> hook);

}  // namespace zentrova
