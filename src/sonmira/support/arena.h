// StructArena: the allocator from which every engine instance takes all of its
// memory while it is created, and the zeroed aligned arrays built on it.
//
// Heap mode hands out one aligned system block per request and frees them all
// together. Fixed mode bump-allocates inside a caller's buffer; over a null
// buffer of capacity 0 it refuses every request, which lets a struct reader
// prove that a read needs no allocation at all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonmira {

enum ArenaMode : int32_t {
  ARENA_FIXED = 0,
  ARENA_HEAP = 1,
};

struct StructArena {
  int32_t mode;            // ARENA_HEAP or ARENA_FIXED
  uint8_t* base;           // fixed: start of the caller's buffer; heap: null
  size_t capacity;         // fixed: buffer size in bytes; heap: 0
  size_t used;             // fixed: offset of the first free byte; heap: bytes handed out
  void** blocks;           // heap: every block handed out, in order
  size_t block_count;      // heap: entries in blocks
  size_t block_capacity;   // heap: room of blocks
};

// A heap-tracking arena with room for 32 block pointers.
StructArena arena_init_heap();

// A fixed arena over `buffer` (may be null with capacity 0).
StructArena arena_init_fixed(void* buffer, size_t capacity);

// `size` bytes aligned to `alignment`, zeroed when zero_fill is 1; null when
// the alignment is 0 or the arena cannot satisfy the request (fixed mode logs
// its out-of-memory message). Any positive alignment works in fixed mode.
void* arena_alloc(StructArena* arena, size_t alignment, size_t size, int zero_fill);

// Heap mode frees every block and the block list; fixed mode frees nothing.
// Either way `used` returns to 0.
void arena_free_all(StructArena* arena);

// A zeroed array of `count` elements rounded up to a multiple of `padding`
// (a power of two; anything else aborts), starting on an `alignment` boundary,
// with at least `headroom` zeroed elements in front of it. Count 0 stores null
// and takes nothing. Returns false (leaving *out untouched) on arena failure.
bool alloc_aligned_array(size_t headroom, size_t count, size_t padding, size_t alignment,
                         size_t element_size, void** out, StructArena* arena);

// Typed convenience over alloc_aligned_array.
template <typename T>
inline bool arena_alloc_array(T** out, size_t count, StructArena* arena, size_t padding = 1,
                              size_t alignment = 16, size_t headroom = 0) {
  void* p = nullptr;
  if (!alloc_aligned_array(headroom, count, padding, alignment, sizeof(T), &p, arena)) return false;
  *out = static_cast<T*>(p);
  return true;
}

// A record of type T from the arena (alignment 16), or `storage` when given.
template <typename T>
inline T* arena_new(StructArena* arena, T* storage = nullptr, int zero_fill = 1) {
  if (storage != nullptr) return storage;
  return static_cast<T*>(arena_alloc(arena, 16, sizeof(T), zero_fill));
}

// Rounds `value` up to a multiple of `multiple` (a power of two).
constexpr size_t round_up_pow2(size_t value, size_t multiple) {
  return (value + multiple - 1) & ~(multiple - 1);
}

}  // namespace sonmira
