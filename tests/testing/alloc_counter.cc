/*
 * Replaces the C allocation functions with ones that forward to glibc's __libc_ entry points and,
 * while a counter is alive on the calling thread, add one to a per-thread total. A counter notes
 * that total at construction, and count() returns the growth since then. Under AddressSanitizer,
 * or with the opt-out macro defined, nothing is replaced and available() returns false.
 */
#include "testing/alloc_counter.h"

#include <cerrno>
#include <cstdint>

namespace {
thread_local size_t allocations = 0;
thread_local int counting = 0;
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(SONMIRA_ADDRESS_SANITIZER) && \
    !defined(SONMIRA_NO_MALLOC_INTERPOSE)

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t size) {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  if (counting) ++allocations;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  if (counting) ++allocations;
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t alignment, size_t size) {
  if (counting) ++allocations;
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  if (counting) ++allocations;
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (counting) ++allocations;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace sonmira::testing {
bool AllocationCounter::available() { return true; }
}  // namespace sonmira::testing

#else

namespace sonmira::testing {
bool AllocationCounter::available() { return false; }
}  // namespace sonmira::testing

#endif

namespace sonmira::testing {

// The total is not reset, so counters can nest: an outer one starting at 0 and an inner one
// starting at 2 report 3 and 1 once the total is 3.
AllocationCounter::AllocationCounter() : start_(allocations) { ++counting; }

AllocationCounter::~AllocationCounter() { --counting; }

size_t AllocationCounter::count() const { return allocations - start_; }

}  // namespace sonmira::testing
