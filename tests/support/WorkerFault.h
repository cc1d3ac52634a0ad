#pragma once
// Workers that fail, and threads that cannot be made.

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <utility>

#include "app/Platform.h"
#include "app/WorkerPool.h"

namespace zentrova {

// While it lives, the nth worker started under one name (counted from 1), in any pool of the
// process, throws std::bad_alloc before its work, as a worker out of memory does; every other
// worker does its own. One at a time; the job it fails must have ended before it goes.
class WorkerFault {
 public:
  explicit WorkerFault(std::string name, int nth = 1) : name_(std::move(name)), nth_(nth) {
    SetWorkerStartHook([this](const std::string& n) {
      if (n != name_ || ++seen_ != nth_) return;
      failed_.store(true);
      throw std::bad_alloc();
    });
  }
  ~WorkerFault() { SetWorkerStartHook(nullptr); }
  WorkerFault(const WorkerFault&) = delete;
  WorkerFault& operator=(const WorkerFault&) = delete;

  // Whether the failing worker has started.
  bool failed() const { return failed_.load(); }

 private:
  const std::string name_;
  const int nth_;
  std::atomic<int> seen_{0};
  std::atomic<bool> failed_{false};
};

// No thread can be made under one name: StartThread refuses it, as a system out of threads does.
class NoThreadEnv : public EnvWrapper {
 public:
  explicit NoThreadEnv(std::string name) : EnvWrapper(RealEnv()), name_(std::move(name)) {}
  Status StartThread(const std::string& name, std::function<void()> fn) override {
    if (name == name_) return Status::Error("Resource temporarily unavailable");
    return EnvWrapper::StartThread(name, std::move(fn));
  }

 private:
  const std::string name_;
};

}  // namespace zentrova
