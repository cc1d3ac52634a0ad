#pragma once
// A reader/writer lock that lets a waiting writer go before readers that arrive after it,
// so a steady stream of readers cannot starve the writer. Not recursive: a thread that
// holds it in either mode must not take it again. Meets SharedMutex, so std::shared_lock
// and std::unique_lock work with it. Safe to share between any number of threads.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zentrova {

class BDRWMutex {
 public:
  BDRWMutex() = default;
  BDRWMutex(const BDRWMutex&) = delete;
  BDRWMutex& operator=(const BDRWMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int64_t readers_ = 0;          // shared holders now
  int64_t writers_waiting_ = 0;  // writers queued for the lock
  bool writer_ = false;          // an exclusive holder now
};

}  // namespace zentrova
