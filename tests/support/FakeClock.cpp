/*
 * Keeps a hand-moved time under one mutex, with one condition variable for both directions:
 * sleepers wait for the time to move, tests wait for the sleep counters to change.
 */
#include "tests/support/FakeClock.h"

namespace zentrova {

ClockSource::MonoTime FakeClock::MonotonicNow() {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

int64_t FakeClock::WallNowMs() {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_ms_;
}

void FakeClock::SleepUntil(MonoTime deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  ++sleeps_;
  ++sleeping_;
  // Wakes a test in AwaitSleepers or AwaitSleepsAbove, which watches the counters just raised.
  cv_.notify_all();
  cv_.wait(lock, [&] { return mono_ >= deadline; });
  --sleeping_;
  cv_.notify_all();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  mono_ += d;
  // Each call drops its own part of a millisecond: two steps of 1.5 ms move the wall clock by 2.
  wall_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  cv_.notify_all();
}

void FakeClock::JumpWall(int64_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ms_ += ms;
}

bool FakeClock::AwaitSleepers(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return sleeping_ >= n; });
}

bool FakeClock::AwaitSleepsAbove(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return sleeps_ > n && sleeping_ > 0; });
}

int FakeClock::sleeps() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

}  // namespace zentrova
