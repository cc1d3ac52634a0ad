/*
 * Runs each worker's function inside a catch-all, so that an exception becomes a Status, which
 * Finished records before counting the worker out. Start raises running_, Finished lowers it, and
 * Join sleeps until it is 0. A failure also calls Stop, which runs the job's callback outside mu_,
 * so the callback may itself call status().
 */
#include "app/WorkerPool.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

namespace zentrova {

namespace {

Mutex gStartHookMu;
std::function<void(const std::string&)> gStartHook GUARDED_BY(gStartHookMu);

void RunStartHook(const std::string& name) {
  std::function<void(const std::string&)> hook;
  {
    MutexLock lock(gStartHookMu);
    // Copied so that the hook runs without the lock and may take its time or be replaced
    // meanwhile.
    hook = gStartHook;
  }
  if (hook) hook(name);
}

Status RunCaught(const std::string& name, const std::function<void()>& fn) {
  try {
    RunStartHook(name);
    fn();
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Error(fmt::format("{}: {}", name, e.what()));
  } catch (...) {
    return Status::Error(fmt::format("{}: unknown exception", name));
  }
}

}  // namespace

void SetWorkerStartHook(std::function<void(const std::string& name)> hook) {
  MutexLock lock(gStartHookMu);
  gStartHook = std::move(hook);
}

WorkerPool::WorkerPool(std::function<void()> stop, Env* env)
    : stop_(std::move(stop)), env_(env ? env : PosixEnv()) {}

WorkerPool::~WorkerPool() {
  bool busy;
  {
    MutexLock lock(mu_);
    busy = running_ > 0;
  }
  if (busy) Stop();
  Join().IgnoreError();  // the job has read the failure it wanted, or is leaving anyway
}

Status WorkerPool::Start(const std::string& name, std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    // Counted before the thread exists, so a fast worker cannot take the count below 0.
    ++running_;
  }
  Status st = env_->StartThread(name, [this, name, fn = std::move(fn)]() mutable {
    Status result = RunCaught(name, fn);
    fn = nullptr;  // what fn holds goes on this thread while the pool is still there
    Finished(std::move(result));
  });
  if (st.ok()) return st;
  // Takes the count back; OK leaves status_ and the stop untouched, as the caller gets the error.
  Finished(Status::OK());
  return Status::Error(fmt::format("{}: {}", name, st.message()));
}

Status WorkerPool::Start(const std::string& name, int64_t n, const std::function<void(int64_t)>& fn) {
  // With n = 3 and a failure at k = 1, worker 0 keeps running and k = 2 is never tried.
  for (int64_t k = 0; k < n; ++k) {
    Status st = Start(name, [fn, k] { fn(k); });
    if (!st.ok()) return st;
  }
  return Status::OK();
}

void WorkerPool::Stop() {
  std::call_once(stopped_, [this] {
    if (stop_) stop_();
  });
}

Status WorkerPool::Join() {
  MutexLock lock(mu_);
  ended_.wait(lock, [&]() REQUIRES(mu_) { return running_ == 0; });
  return status_;
}

Status WorkerPool::status() const {
  MutexLock lock(mu_);
  return status_;
}

void WorkerPool::Finished(Status result) {
  if (!result.ok()) {
    {
      MutexLock lock(mu_);
      if (status_.ok()) status_ = std::move(result);
    }
    failed_.store(true);
    // Comes before the count drops, so Join cannot return while this worker is still in stop_.
    Stop();
  }
  MutexLock lock(mu_);
  // Woken under the lock: the waiter may destroy the pool as soon as it sees 0.
  if (--running_ == 0) ended_.notify_all();
}

}  // namespace zentrova
