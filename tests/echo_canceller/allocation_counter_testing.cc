/*
 * Puts forwarding versions of the C allocator's entry points in front of glibc's __libc_ functions
 * and adds to a per-thread tally on the way through. The tally moves while a counter object exists
 * on the calling thread, tracked as a nesting depth that the constructor raises and the destructor
 * lowers, so other threads and code outside a counter leave it alone.
 */
#include "echo_canceller/allocation_counter_testing.h"

#include <cerrno>
#include <cstdint>

namespace {

// Plain thread-local words: no constructor, so reading them from inside the
// allocator cannot allocate.
__thread int counting_depth;
__thread size_t allocations;

inline void note_allocation() {
  if (counting_depth > 0) ++allocations;
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

void* malloc(size_t size) {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  note_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  note_allocation();
  return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
void* valloc(size_t size) {
  note_allocation();
  return __libc_valloc(size);
}
void* pvalloc(size_t size) {
  note_allocation();
  return __libc_pvalloc(size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  note_allocation();
  // With 8-byte pointers an alignment of 24 passes the multiple test but fails the power-of-two
  // one, since 24 & 23 is 16. A failed call leaves *out untouched and has still been counted.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}  // extern "C"

#endif

namespace sonmira::testing {

bool allocation_counting_available() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

AllocationCounter::AllocationCounter() {
  // Nested counters share one tally, so an inner one must not clear what the outer one has
  // gathered.
  if (counting_depth++ == 0) allocations = 0;
}

AllocationCounter::~AllocationCounter() { --counting_depth; }

size_t AllocationCounter::count() const { return allocations; }

}  // namespace sonmira::testing
