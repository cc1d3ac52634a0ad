#pragma once
// Internal to this folder (the engine); storage/kv/DB.h is its interface.
// Asks the kernel to back fresh memory with pages in one call. Where page faults are dear (on
// virtual machines each one traps to the host), a large transaction spent most of its time in
// faults on the memory it was about to fill; one call per megabyte costs a fraction of that.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace zentrova::kv {

// The pages of [p, p+n) become present and writable; a kernel without the call leaves them
// to fault in as before. Memory outside the range shares a page only with memory that is
// already mapped and writable (an allocator's heap), and its content is untouched.
inline void prefault(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  if (n == 0) return;
  constexpr uintptr_t kPage = 4096;
  uintptr_t a = reinterpret_cast<uintptr_t>(p) & ~(kPage - 1);
  uintptr_t b = (reinterpret_cast<uintptr_t>(p) + n + kPage - 1) & ~(kPage - 1);
  (void)::madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace zentrova::kv
