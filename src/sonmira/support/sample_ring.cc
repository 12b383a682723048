/*
 * Keeps 16-bit samples in a ring whose two indices stay below the capacity, with a flag that tells
 * empty from full when they are equal. Writing clears the flag, and dropping sets it once the read
 * index catches up; a read is a copy followed by a drop. A ring is configured, then allocated,
 * then used, and callers keep n within the free or held count.
 */
#include "sonmira/support/sample_ring.h"

#include <cstring>

namespace sonmira {

bool sample_ring_alloc(SampleRing* ring, StructArena* arena) {
  void* data = nullptr;
  if (!alloc_aligned_array(ring->headroom, static_cast<size_t>(ring->storage_length), 1, 16,
                           sizeof(int16_t), &data, arena)) {
    return false;
  }
  ring->data = static_cast<int16_t*>(data);
  ring->read_index = 0;
  ring->write_index = 0;
  ring->empty = 1;
  return true;
}

void sample_ring_reset(SampleRing* ring) {
  ring->read_index = 0;
  ring->write_index = 0;
  ring->empty = 1;
  if (ring->data != nullptr) {
    // data points behind the headroom, so clearing starts that many values earlier.
    memset(ring->data - ring->headroom, 0,
           (static_cast<size_t>(ring->storage_length) + ring->headroom) * sizeof(int16_t));
  }
}

uint64_t sample_ring_held(const SampleRing* ring) {
  const int32_t d = static_cast<int32_t>(ring->write_index - ring->read_index);
  if (d > 0) return static_cast<uint64_t>(d);
  // A negative difference means the writer has wrapped: with capacity 8, read index 6 and write
  // index 2, it is -4 and 4 values are held.
  if (d < 0) return ring->capacity + static_cast<int64_t>(d);
  return ring->empty ? 0 : ring->capacity;
}

uint64_t sample_ring_contiguous(const SampleRing* ring) {
  if (sample_ring_held(ring) == 0) return 0;
  if (ring->write_index > ring->read_index) return ring->write_index - ring->read_index;
  // The count stops at capacity even for a mirrored ring.
  return ring->capacity - ring->read_index;
}

void sample_ring_write(SampleRing* ring, const int16_t* values, uint64_t n) {
  if (n == 0) return;
  const uint64_t w = ring->write_index;
  if (sample_ring_is_mirrored(ring)) {
    // Primary copy at w … w + n - 1 (may run into the mirror half), second copy
    // capacity further on, wrapping at 2 * capacity.
    const uint64_t storage = 2 * ring->capacity;
    // With capacity 4, w = 3 and n = 2, the first pass fills slots 3 and 4, and the second fills
    // slot 7 and wraps to slot 0.
    for (int copy = 0; copy < 2; ++copy) {
      const uint64_t start = copy == 0 ? w : w + ring->capacity;
      const uint64_t at = start >= storage ? start - storage : start;
      const uint64_t first = n < storage - at ? n : storage - at;
      memcpy(ring->data + at, values, first * sizeof(int16_t));
      if (first < n) memcpy(ring->data, values + first, (n - first) * sizeof(int16_t));
    }
  } else {
    const uint64_t first = n < ring->capacity - w ? n : ring->capacity - w;
    memcpy(ring->data + w, values, first * sizeof(int16_t));
    if (first < n) memcpy(ring->data, values + first, (n - first) * sizeof(int16_t));
  }
  ring->write_index = sample_ring_advance(ring, w, n);
  // A write that fills the ring makes the indices equal, and this marks that state as full.
  ring->empty = 0;
}

void sample_ring_drop(SampleRing* ring, uint64_t n) {
  // Dropping nothing must not turn a full ring (equal indices) into an empty one.
  if (n == 0) return;
  ring->read_index = sample_ring_advance(ring, ring->read_index, n);
  if (ring->read_index == ring->write_index) ring->empty = 1;
}

void sample_ring_read(SampleRing* ring, int16_t* out, uint64_t n) {
  const uint64_t r = ring->read_index;
  const uint64_t first = n < ring->capacity - r ? n : ring->capacity - r;
  memcpy(out, ring->data + r, first * sizeof(int16_t));
  if (first < n) memcpy(out + first, ring->data, (n - first) * sizeof(int16_t));
  sample_ring_drop(ring, n);
}

}  // namespace sonmira
