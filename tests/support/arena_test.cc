#include "sonmira/support/arena.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "testing/log_capture.h"

namespace sonmira {
namespace {

TEST(Arena, ZeroCountArrayTakesNothing) {
  StructArena arena = arena_init_heap();
  void* out = reinterpret_cast<void*>(1);
  ASSERT_TRUE(alloc_aligned_array(0, 0, 1, 16, 2, &out, &arena));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(arena.block_count, 0u);
  arena_free_all(&arena);
}
}  // namespace
}  // namespace sonmira
