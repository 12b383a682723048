// Processing allocates nothing: this test program replaces the C allocator
// entry points (which operator new also reaches) with counting forwards to
// glibc's own, and counts the calls made while decimator_process runs, in
// every mode, over streams that exercise windows, buffers and room limits.
// Sanitizer builds keep their own allocator, and the test is skipped there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decimation/decimator_testing.h"
#include "sonmira/decimation/decimator.h"
#include "testing/random.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SONMIRA_COUNT_ALLOCATIONS 0
#else
#define SONMIRA_COUNT_ALLOCATIONS 1
#endif

#if SONMIRA_COUNT_ALLOCATIONS

namespace {
// Calls into the allocator while counting is on.
volatile bool counting = false;
volatile long allocation_calls = 0;

inline void note_call() {
  if (counting) allocation_calls = allocation_calls + 1;
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size) {
  note_call();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  note_call();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  note_call();
  return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
  note_call();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  note_call();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  note_call();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void* valloc(size_t size) {
  note_call();
  return __libc_valloc(size);
}
void* pvalloc(size_t size) {
  note_call();
  return __libc_pvalloc(size);
}
void free(void* pointer) {
  note_call();
  __libc_free(pointer);
}
}  // extern "C"

#endif  // SONMIRA_COUNT_ALLOCATIONS

namespace sonmira {
namespace {

TEST(DecimatorAllocation, ProcessingAllocatesNothing) {
#if !SONMIRA_COUNT_ALLOCATIONS
  GTEST_SKIP() << "the sanitizer runtime owns the allocator";
#else
  // The counter itself works.
  counting = true;
  void* probe = malloc(16);
  free(probe);
  counting = false;
  ASSERT_EQ(allocation_calls, 2);
  allocation_calls = 0;

  testing::SeededRandom random;
  const struct {
    int32_t in, out;
  } conversions[] = {{16000, 8000}, {24000, 16000}, {44100, 16000}, {48000, 16000},
                     {44100, 8000}, {48000, 8000},  {48000, 24000}};
  for (const auto& c : conversions) {
    SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out);
    testing::TestDecimator d(c.in, c.out, 441);
    const std::vector<int16_t> x = random.int16_values(20000);
    std::vector<int16_t> out(4096);
    int32_t offset = 0;
    long calls = 0;
    int32_t rooms[] = {0, 1, 5, 64, 4096};
    for (int step = 0; offset < static_cast<int32_t>(x.size()); ++step) {
      const int32_t n = std::min<int32_t>(448, static_cast<int32_t>(x.size()) - offset);
      const int32_t m = rooms[step % 5];
      int32_t consumed = 0;
      int32_t produced = 0;
      allocation_calls = 0;
      counting = true;
      decimator_process(x.data() + offset, n, d.data(), d.state(), &consumed, out.data(), m,
                        &produced);
      counting = false;
      calls += allocation_calls;
      offset += consumed;
      if (consumed == 0 && produced == 0 && m == 4096) break;  // the tail it cannot use
    }
    EXPECT_EQ(calls, 0);
  }
#endif
}

}  // namespace
}  // namespace sonmira
