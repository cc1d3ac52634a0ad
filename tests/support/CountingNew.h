#pragma once
// Replaces the global operator new of the binary with one that counts allocations while
// counting is on: of every thread (counting_new::everyThread) or of the threads that turned it
// on for themselves (counting_new::thisThread). Include it in exactly one source of a binary:
// the replacement is defined here, not declared. Off, counting costs one relaxed load and one
// thread-local read per allocation.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zentrova {

namespace counting_new {
inline std::atomic<bool> everyThread{false};
inline thread_local bool thisThread = false;
inline std::atomic<int64_t> allocs{0};
}  // namespace counting_new

}  // namespace zentrova

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (zentrova::counting_new::thisThread || zentrova::counting_new::everyThread.load(std::memory_order_relaxed))
    zentrova::counting_new::allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
