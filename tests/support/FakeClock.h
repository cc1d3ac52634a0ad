#pragma once
// A ClockSource whose time moves only when the test says so: a sleeper really blocks until
// Advance has carried the monotonic time to its deadline. Safe to share between threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "app/Clock.h"

namespace zentrova {

class FakeClock : public ClockSource {
 public:
  MonoTime MonotonicNow() override;
  int64_t WallNowMs() override;
  void SleepUntil(MonoTime deadline) override;

  // Moves the monotonic and the wall clock on by d (the wall clock in whole milliseconds).
  void Advance(std::chrono::nanoseconds d);
  // Steps the wall clock alone, as a clock setting does.
  void JumpWall(int64_t ms);
  // True once n threads sleep (waits up to 5 s of real time).
  bool AwaitSleepers(int n);
  // True once more than n sleeps have begun and one is in progress (waits up to 5 s).
  bool AwaitSleepsAbove(int n);
  // Sleeps begun so far.
  int sleeps();

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  MonoTime mono_ = MonoTime{} + std::chrono::hours(1000);
  int64_t wall_ms_ = 1600000000000;
  int sleeps_ = 0;
  int sleeping_ = 0;
};

}  // namespace zentrova
