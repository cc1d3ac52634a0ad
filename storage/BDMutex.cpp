/*
 * Keeps two counts and a flag under one mutex, with a separate queue for each side, so a release
 * wakes whichever side may go next.
 */
#include "storage/BDMutex.h"

namespace zentrova {

void BDRWMutex::lock() {
  std::unique_lock<std::mutex> l(mu_);
  // Counted before the wait, so readers arriving meanwhile block and the present ones drain to
  // zero.
  ++writers_waiting_;
  writers_cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

bool BDRWMutex::try_lock() {
  std::lock_guard<std::mutex> l(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void BDRWMutex::unlock() {
  std::lock_guard<std::mutex> l(mu_);
  writer_ = false;
  // Queued writers first; readers only when none waits.
  if (writers_waiting_ > 0) {
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
}

void BDRWMutex::lock_shared() {
  std::unique_lock<std::mutex> l(mu_);
  readers_cv_.wait(l, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

bool BDRWMutex::try_lock_shared() {
  std::lock_guard<std::mutex> l(mu_);
  if (writer_ || writers_waiting_ > 0) return false;
  ++readers_;
  return true;
}

void BDRWMutex::unlock_shared() {
  std::lock_guard<std::mutex> l(mu_);
  // Of two readers, the first to leave brings readers_ to 1 and wakes nobody.
  if (--readers_ == 0 && writers_waiting_ > 0) writers_cv_.notify_one();
}

}  // namespace zentrova
