#pragma once

#include <shared_mutex>

namespace zentrova {

// A reader-writer lock kept inside a record. A copy of the record gets a lock of its own:
// copying, storing and sending a record never carry its lock.
class RecordLock {
 public:
  RecordLock() = default;
  RecordLock(const RecordLock&) {}
  RecordLock& operator=(const RecordLock&) { return *this; }
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  void lock_shared() { mu_.lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

}  // namespace zentrova
