#include "tflite/malloc_counter_testing.h"

#include <cerrno>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define SONMIRA_NO_MALLOC_COUNTER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SONMIRA_NO_MALLOC_COUNTER 1
#endif
#endif

namespace {
thread_local bool counting = false;
thread_local size_t calls = 0;
}  // namespace

#if !defined(SONMIRA_NO_MALLOC_COUNTER) && defined(__GLIBC__)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
  if (counting) ++calls;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  if (counting) ++calls;
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  if (counting) ++calls;
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  if (counting) ++calls;
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  if (counting) ++calls;
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (counting) ++calls;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}
#define SONMIRA_MALLOC_COUNTER_ACTIVE 1
#endif

namespace sonmira::tflite::testing {

MallocCounter::MallocCounter() {
  calls = 0;
  counting = true;
}

MallocCounter::~MallocCounter() { counting = false; }

size_t MallocCounter::count() const { return calls; }

bool MallocCounter::available() {
#if defined(SONMIRA_MALLOC_COUNTER_ACTIVE)
  return true;
#else
  return false;
#endif
}

}  // namespace sonmira::tflite::testing
