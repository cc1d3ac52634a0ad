#pragma once
// Mutexes whose holds the compiler checks (see app/ThreadAnnotations.h): the standard ones with
// annotations, and scoped holds that take them. std::unique_lock and std::shared_lock still
// work on them, but what they hold is unseen by the check; code that touches a GUARDED_BY
// field takes one of the holds below. Each type is safe to share between threads as its
// standard twin is.

#include <mutex>
#include <shared_mutex>

#include "app/ThreadAnnotations.h"

namespace zentrova {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// A reader/writer mutex: the write side is the capability itself, the read side its shared hold.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex, or the write side of a SharedMutex, for its scope. unlock() and lock() let
// it go and take it again (std::condition_variable_any waits on it that way).
template <class M>
class SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~BasicMutexLock() RELEASE() {
    if (held_) m_.unlock();
  }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;
  void unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  M& m_;
  bool held_ = true;
};
using MutexLock = BasicMutexLock<Mutex>;
using WriterLock = BasicMutexLock<SharedMutex>;

// Holds the read side of a SharedMutex for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace zentrova
