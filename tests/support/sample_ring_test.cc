/*
 * Checks the sample ring's index arithmetic, mirroring and headroom by driving writes, reads,
 * drops and resets and then looking straight at the ring's fields. Equal read and write indices
 * can mean full or empty, so the `empty` flag decides between the two. A mirrored ring stores its
 * samples twice, one capacity apart, so that a run crossing the wrap can still be read in one
 * piece. Ring storage comes from the fixture's arena and lives until the test ends.
 */
#include "sonmira/support/sample_ring.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/alloc_counter.h"
#include "testing/random.h"

namespace sonmira {
namespace {

class SampleRingTest : public ::testing::Test {
 protected:
  void TearDown() override { arena_free_all(&arena_); }
  SampleRing make(uint64_t capacity, bool mirrored, uint8_t headroom = 0) {
    SampleRing ring{};
    sample_ring_configure(&ring, capacity, mirrored, headroom);
    EXPECT_TRUE(sample_ring_alloc(&ring, &arena_));
    return ring;
  }
  StructArena arena_ = arena_init_heap();
};

TEST_F(SampleRingTest, FillDrainAndIndices) {
  SampleRing ring = make(8, false);
  EXPECT_EQ(sample_ring_held(&ring), 0u);
  EXPECT_EQ(sample_ring_free(&ring), 8u);
  const int16_t values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sample_ring_write(&ring, values, 8);
  // Eight samples in eight slots bring the write index back to the read index; only `empty` being
  // 0 tells this full ring from a drained one.
  EXPECT_EQ(ring.read_index, ring.write_index);
  EXPECT_EQ(ring.empty, 0);
  EXPECT_EQ(sample_ring_held(&ring), 8u);
  EXPECT_EQ(sample_ring_free(&ring), 0u);
  sample_ring_drop(&ring, 0);
  EXPECT_EQ(sample_ring_held(&ring), 8u) << "dropping nothing keeps a full ring full";
  int16_t out[8];
  sample_ring_read(&ring, out, 8);
  EXPECT_EQ(out[7], 8);
  EXPECT_EQ(ring.empty, 1);
  EXPECT_EQ(sample_ring_held(&ring), 0u);

  // Reading leaves samples in storage, so indices set by hand expose them again: held is 2 - 6 + 8
  // = 4, two of them before the end, and the read takes slots 6, 7, 0, 1.
  ring.read_index = 6;
  ring.write_index = 2;
  ring.empty = 0;
  EXPECT_EQ(sample_ring_held(&ring), 4u);
  EXPECT_EQ(sample_ring_contiguous(&ring), 2u);
  sample_ring_read(&ring, out, 4);  // wraps
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(ring.empty, 1);

  sample_ring_reset(&ring);
  EXPECT_EQ(ring.read_index, 0u);
  EXPECT_EQ(sample_ring_free(&ring), 8u);
  EXPECT_EQ(ring.data[3], 0);
}

TEST_F(SampleRingTest, MirroredCopiesAndHeadroom) {
  SampleRing ring = make(4, true, 1);
  EXPECT_EQ(ring.storage_length, 8);
  ring.write_index = 3;
  ring.read_index = 3;
  const int16_t values[3] = {10, 11, 12};
  sample_ring_write(&ring, values, 3);
  // Writing at index 3 wraps: 10, 11, 12 land in slots 3, 0, 1 and again one capacity higher, in
  // 7, 4, 5.
  const int16_t expected[8] = {11, 12, 0, 10, 11, 12, 0, 10};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ring.data[i], expected[i]) << "slot " << i;
  // Four values from read_index 3 lie contiguously in slots 3 … 6.
  EXPECT_EQ(ring.data[3], 10);
  EXPECT_EQ(ring.data[5], 12);
  EXPECT_EQ(sample_ring_held(&ring), 3u);
  ring.data[-1] = 99;
  sample_ring_reset(&ring);
  EXPECT_EQ(ring.data[-1], 0) << "reset zeroes the headroom";
}

TEST_F(SampleRingTest, MirrorInvariantUnderRandomTraffic) {
  SampleRing ring = make(37, true);
  testing::SeededRandom random;
  int16_t next = 0;
  int16_t expected_next = 0;
  // Counting starts after make(), so the ring's own storage is not counted and the traffic below
  // must add nothing.
  testing::AllocationCounter counter;
  for (int step = 0; step < 2000; ++step) {
    const uint64_t n = static_cast<uint64_t>(random.uniform(0, static_cast<int64_t>(sample_ring_free(&ring))));
    int16_t values[37];
    for (uint64_t i = 0; i < n; ++i) values[i] = next++;
    sample_ring_write(&ring, values, n);
    for (uint64_t k = 0; k < 37; ++k) ASSERT_EQ(ring.data[k], ring.data[k + 37]);
    const uint64_t held = sample_ring_held(&ring);
    for (uint64_t i = 0; i < held; ++i) {
      ASSERT_EQ(ring.data[ring.read_index + i], static_cast<int16_t>(expected_next + i));
    }
    const uint64_t m = static_cast<uint64_t>(random.uniform(0, static_cast<int64_t>(held)));
    sample_ring_drop(&ring, m);
    expected_next = static_cast<int16_t>(expected_next + m);
  }
  if (testing::AllocationCounter::available()) {
    EXPECT_EQ(counter.count(), 0u);
  }
}

}  // namespace
}  // namespace sonmira
