#pragma once
// The one way a test waits for what another thread does: the condition decides, the deadline
// only bounds a run that has already gone wrong, so it is generous.

#include <chrono>
#include <functional>
#include <thread>

namespace zentrova {

// True once cond holds, looked at every 2 ms for up to deadline; false if it never did.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zentrova
