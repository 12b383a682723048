// SampleRing: the int16 ring buffer shared by the frontend, the echo canceller
// and the endpointer.
//
// A mirrored ring stores every value twice, at slot k and k + capacity, so that
// any `capacity` consecutive values from the read index lie contiguously in
// `data`: framing code can then read a whole window without wrapping.
#pragma once

#include <cstdint>

#include "sonmira/support/arena.h"

namespace sonmira {

struct SampleRing {
  uint64_t capacity;       // value slots in use
  uint64_t read_index;     // next slot to read, in [0, capacity)
  uint64_t write_index;    // next slot to write, in [0, capacity)
  int32_t empty;           // 1: equal indices mean empty; 0: they mean full
  int32_t storage_length;  // values allocated: 2 * capacity when mirrored, else capacity
  int16_t* data;           // storage_length slots
  uint8_t headroom;        // zeroed values allocated in front of data
};

// Sets the sizes of a plain or mirrored ring (before sample_ring_alloc).
inline void sample_ring_configure(SampleRing* ring, uint64_t capacity, bool mirrored,
                                  uint8_t headroom = 0) {
  ring->capacity = capacity;
  ring->storage_length = static_cast<int32_t>(mirrored ? 2 * capacity : capacity);
  ring->headroom = headroom;
}

inline bool sample_ring_is_mirrored(const SampleRing* ring) {
  return static_cast<uint64_t>(ring->storage_length) == 2 * ring->capacity && ring->capacity > 0;
}

// Allocates `data` for the ring's storage_length and headroom; false on arena
// failure. The ring is left reset.
bool sample_ring_alloc(SampleRing* ring, StructArena* arena);

// Both indices 0, empty, every slot (and the headroom) zeroed.
void sample_ring_reset(SampleRing* ring);

// Values buffered.
uint64_t sample_ring_held(const SampleRing* ring);

// Values that can still be written.
inline uint64_t sample_ring_free(const SampleRing* ring) {
  return ring->capacity - sample_ring_held(ring);
}

// Held values readable from read_index without wrapping.
uint64_t sample_ring_contiguous(const SampleRing* ring);

// Appends n values (n <= free).
void sample_ring_write(SampleRing* ring, const int16_t* values, uint64_t n);

// Copies out and consumes n values (n <= held).
void sample_ring_read(SampleRing* ring, int16_t* out, uint64_t n);

// Consumes n values (n <= held).
void sample_ring_drop(SampleRing* ring, uint64_t n);

// The index `index` advanced by n (0 <= n <= capacity), wrapping once.
inline uint64_t sample_ring_advance(const SampleRing* ring, uint64_t index, uint64_t n) {
  uint64_t next = index + n;
  if (next >= ring->capacity) next -= ring->capacity;
  return next;
}

}  // namespace sonmira
