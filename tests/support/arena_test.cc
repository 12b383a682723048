/*
 * Pins down the arena's two modes: a heap arena that keeps a growing list of blocks, and a fixed
 * arena that carves space from a caller's buffer. The tests make allocations and then read the
 * arena's own fields, since `used` counts padding and headroom as well as payload. Expected totals
 * build on the earlier calls in the same test, so adding or reordering allocations changes them.
 * The last test checks the allocation counter itself against a single malloc.
 */
#include "sonmira/support/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "testing/alloc_counter.h"
#include "testing/log_capture.h"

namespace sonmira {
namespace {

bool all_zero(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST(Arena, HeapArraysAreAlignedZeroedAndPadded) {
  StructArena arena = arena_init_heap();
  EXPECT_EQ(arena.mode, ARENA_HEAP);
  EXPECT_EQ(arena.block_capacity, 32u);

  // Starting from a non-null value makes the null stored for count 0 visible.
  void* out = reinterpret_cast<void*>(1);
  ASSERT_TRUE(alloc_aligned_array(0, 0, 1, 16, 2, &out, &arena));
  EXPECT_EQ(out, nullptr) << "count 0 stores null";
  EXPECT_EQ(arena.block_count, 0u) << "count 0 takes nothing";

  // Count 5, padding 8, element size 2: room for 8 elements.
  ASSERT_TRUE(alloc_aligned_array(0, 5, 8, 16, 2, &out, &arena));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(out) % 16, 0u);
  EXPECT_EQ(arena.used, 16u);
  EXPECT_TRUE(all_zero(out, 16));

  // Headroom 3 of 2-byte elements at alignment 16: 16 bytes in front.
  void* with_headroom = nullptr;
  // The headroom needs 3 * 2 = 6 bytes, rounded up to 16 so that the array itself stays aligned.
  // The 4 elements add 8, giving a 24-byte block whose start is not the pointer handed out.
  ASSERT_TRUE(alloc_aligned_array(3, 4, 1, 16, 2, &with_headroom, &arena));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(with_headroom) % 16, 0u);
  EXPECT_EQ(arena.used, 16u + 16u + 8u);
  EXPECT_EQ(static_cast<uint8_t*>(with_headroom) - 16,
            static_cast<uint8_t*>(arena.blocks[arena.block_count - 1]));
  EXPECT_TRUE(all_zero(static_cast<uint8_t*>(with_headroom) - 16, 24));

  // The block list grows past its initial 32 entries.
  for (int i = 0; i < 40; ++i) ASSERT_NE(arena_alloc(&arena, 16, 8, 1), nullptr);
  EXPECT_EQ(arena.block_count, 42u);
  EXPECT_EQ(arena.block_capacity, 64u);
  EXPECT_EQ(arena_alloc(&arena, 0, 8, 1), nullptr) << "alignment 0 returns null";
  arena_free_all(&arena);
  EXPECT_EQ(arena.used, 0u);
}

TEST(Arena, FixedModeRefusals) {
  // In the messages, avail is capacity minus used, and need is the size plus the padding that
  // reaches the alignment. In the last case offset 20 takes 12 bytes to reach 32, so need is 20 +
  // 12 = 32 against 12 available.
  struct Case {
    const char* label;
    size_t capacity;
    size_t used;
    size_t size;
    const char* message;
  };
  const Case cases[] = {
      {"null buffer", 0, 0, 1, "out of memory! size=1 align_size=16 avail=0 need=1\n"},
      {"0 bytes left refuses 0 bytes", 64, 64, 0,
       "out of memory! size=0 align_size=16 avail=0 need=0\n"},
      {"padding counts", 32, 20, 20, "out of memory! size=20 align_size=16 avail=12 need=32\n"},
  };
  // The expected padding holds only if the buffer itself starts on a 16-byte boundary.
  alignas(16) uint8_t buffer[64];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StructArena arena = arena_init_fixed(c.capacity ? buffer : nullptr, c.capacity);
    arena.used = c.used;
    testing::LogCapture log;
    EXPECT_EQ(arena_alloc(&arena, 16, c.size, 1), nullptr);
    EXPECT_EQ(log.text(), c.message);
    EXPECT_EQ(arena.used, c.used);
  }
}

TEST(Arena, FixedModeAlignsAbsoluteAddresses) {
  alignas(16) uint8_t buffer[96];
  // The fill pattern tells bytes the arena zeroed from bytes it left alone.
  memset(buffer, 0xAB, sizeof(buffer));
  // Start 4 bytes past a 16-byte boundary: a 16-aligned request pads by 12.
  StructArena arena = arena_init_fixed(buffer + 4, 64);
  uint8_t* p = static_cast<uint8_t*>(arena_alloc(&arena, 16, 16, 1));
  ASSERT_EQ(p, buffer + 16);
  EXPECT_EQ(arena.used, 12u + 16u);
  EXPECT_EQ(buffer[4], 0xAB) << "padding bytes are never touched";
  EXPECT_TRUE(all_zero(p, 16));
  // A non-power-of-two alignment works by plain remainder.
  uint8_t* q = static_cast<uint8_t*>(arena_alloc(&arena, 3, 1, 0));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 3, 0u);
  // Only zero_fill == 1 zeroes.
  uint8_t* r = static_cast<uint8_t*>(arena_alloc(&arena, 1, 4, 2));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r[0], 0xAB);
  arena_free_all(&arena);
  EXPECT_EQ(arena.used, 0u) << "a fixed arena is reusable after free_all";
}

TEST(ArenaDeathTest, PaddingMustBeAPowerOfTwo) {
  for (size_t padding : {size_t{0}, size_t{6}}) {
    SCOPED_TRACE(padding);
    // The statement runs in a child process, so its arena needs no cleanup here.
    EXPECT_DEATH(
        {
          StructArena arena = arena_init_heap();
          void* out = nullptr;
          alloc_aligned_array(0, 4, padding, 16, 2, &out, &arena);
        },
        "Padding/Alignment value should be a power of 2.");
  }
}

}  // namespace
}  // namespace sonmira

namespace sonmira {
namespace {

// The counter used by the allocation-free tests sees the system allocator.
TEST(AllocationCounter, SeesTheAllocator) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "sanitizer build";
  testing::AllocationCounter counter;
  // The volatile pointer keeps the compiler from dropping the otherwise unused malloc and free
  // pair. Only the malloc adds to the count.
  void* volatile p = malloc(24);
  free(p);
  EXPECT_EQ(counter.count(), 1u);
}

}  // namespace
}  // namespace sonmira
