/*
 * Hands out aligned memory in two ways and releases it only as a whole. A heap arena records each
 * system block in a growing list, which arena_free_all walks; a fixed arena moves an offset
 * through the caller's buffer. The array builder works on either through arena_alloc. The state is
 * kept in plain fields without locking, so threads must not share an arena unguarded.
 */
#include "sonmira/support/arena.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "sonmira/support/log.h"

namespace sonmira {

namespace {

constexpr size_t kInitialBlockCapacity = 32;
constexpr char kPowerOfTwoMessage[] = "Padding/Alignment value should be a power of 2.\n";

// Remainder of `address` modulo `alignment`: masking for the usual powers of
// two, repeated subtraction otherwise (both give the plain remainder).
size_t address_remainder(uintptr_t address, size_t alignment) {
  switch (alignment) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
      return address & (alignment - 1);
    default: {
      if ((alignment & (alignment - 1)) == 0) return address & (alignment - 1);
      return address % alignment;
    }
  }
}

}  // namespace

StructArena arena_init_heap() {
  StructArena arena{};
  arena.mode = ARENA_HEAP;
  arena.block_capacity = kInitialBlockCapacity;
  arena.blocks = static_cast<void**>(malloc(kInitialBlockCapacity * sizeof(void*)));
  // With capacity 0 equal to the count of 0, the first arena_alloc tries to create the list again.
  if (arena.blocks == nullptr) arena.block_capacity = 0;
  return arena;
}

StructArena arena_init_fixed(void* buffer, size_t capacity) {
  StructArena arena{};
  arena.mode = ARENA_FIXED;
  arena.base = static_cast<uint8_t*>(buffer);
  arena.capacity = capacity;
  return arena;
}

void* arena_alloc(StructArena* arena, size_t alignment, size_t size, int zero_fill) {
  if (alignment == 0) return nullptr;
  if (arena->mode == ARENA_HEAP) {
    // The slot is secured before the block is allocated, so no block can exist that arena_free_all
    // would miss.
    if (arena->block_count == arena->block_capacity) {
      // A failed growth leaves the list as it was and refuses the request.
      size_t grown = arena->block_capacity ? arena->block_capacity * 2 : kInitialBlockCapacity;
      void** bigger = static_cast<void**>(realloc(arena->blocks, grown * sizeof(void*)));
      if (bigger == nullptr) return nullptr;
      arena->blocks = bigger;
      arena->block_capacity = grown;
    }
    // memalign needs a power of two of at least pointer size for its contract.
    size_t system_alignment = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    // A zero-byte request still takes one byte, so null means failure.
    void* block = memalign(system_alignment, size ? size : 1);
    if (block == nullptr) return nullptr;
    if (zero_fill == 1) memset(block, 0, size);
    arena->blocks[arena->block_count++] = block;
    arena->used += size;
    return block;
  }
  uintptr_t current = reinterpret_cast<uintptr_t>(arena->base) + arena->used;
  size_t remainder = address_remainder(current, alignment);
  size_t padding = remainder == 0 ? 0 : alignment - remainder;
  size_t need = padding + size;
  size_t avail = arena->capacity - arena->used;
  // With base on an 8-byte boundary, used 5, alignment 8 and size 10, padding is 3, need 13 and
  // used ends at 18. The last test catches a sum that wrapped around. A full buffer refuses even a
  // zero-byte request.
  if (avail == 0 || need > avail || need < size) {
    log_error("out of memory! size=%zu align_size=%zu avail=%zu need=%zu\n", size, alignment,
              avail, need);
    return nullptr;
  }
  uint8_t* result = arena->base + arena->used + padding;
  arena->used += need;
  if (zero_fill == 1) memset(result, 0, size);
  return result;
}

void arena_free_all(StructArena* arena) {
  // In fixed mode later requests reuse the same bytes, so earlier pointers must no longer be in
  // use.
  arena->used = 0;
  if (arena->mode != ARENA_HEAP) return;
  for (size_t i = 0; i < arena->block_count; ++i) free(arena->blocks[i]);
  free(arena->blocks);
  arena->blocks = nullptr;
  arena->block_count = 0;
  arena->block_capacity = 0;
}

bool alloc_aligned_array(size_t headroom, size_t count, size_t padding, size_t alignment,
                         size_t element_size, void** out, StructArena* arena) {
  if (count == 0) {
    *out = nullptr;
    return true;
  }
  uint16_t padding16 = static_cast<uint16_t>(padding);
  if (padding16 == 0 || (padding16 & (padding16 - 1)) != 0) {
    log_error("%s", kPowerOfTwoMessage);
    abort();
  }
  // The outer modulo keeps exact multiples unchanged: with padding 8, count 10 becomes 16 and 16
  // stays 16.
  size_t padded = count + ((padding16 - (count % padding16)) % padding16);
  size_t headroom_bytes = headroom * element_size;
  // The array starts right after the headroom, so the headroom must be a multiple of the
  // alignment: 3 elements of 4 bytes at alignment 16 grow from 12 to 16 bytes.
  if (alignment > 1 && headroom_bytes % alignment != 0) {
    headroom_bytes += alignment - headroom_bytes % alignment;
  }
  size_t total = headroom_bytes + padded * element_size;
  uint8_t* block = static_cast<uint8_t*>(arena_alloc(arena, alignment, total, 0));
  if (block == nullptr) return false;
  memset(block, 0, total);
  *out = block + headroom_bytes;
  return true;
}

}  // namespace sonmira
