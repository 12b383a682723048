// WideDynamicTable: a piecewise-quadratic approximation of a function of a
// 32-bit unsigned input, one quadratic per octave, for functions whose input
// spans the full 32-bit range (the PCAN gain of the noise estimate).
#pragma once

#include <cstdint>

#include "sonmira/support/arena.h"

namespace sonmira {

// Entries of a table: g(0), g(1), then per octave i = 0 … 30 the triple
// (y0, a1, a2) at 4i + 2, 4i + 3, 4i + 4. Entries 4i + 5 (i < 30) are unused.
inline constexpr int32_t kWideDynamicTableSize = 125;

// The function a table approximates: its value at x, given the opaque `arg`.
using WideDynamicFunction = int32_t (*)(uint32_t x, const void* arg);

// Builds the table of `function` into `storage` (which must hold at least
// kWideDynamicTableSize entries, `storage_size` giving its room) or, when
// storage is null, into kWideDynamicTableSize int16 values taken from the
// arena. Octave i spans [x0, 2 x0) with x0 = 2^(i+1) (the last one ends at
// 2^32 - 1); from y0 = g(x0), y1 = g(1.5 x0) and y2 = g(2 x0) it stores
// y0, a1 = 4 y1 - 3 y0 - y2 and a2 = y2 - y0 - a1, the coefficients of the
// quadratic through the three points. Returns the table, or null when the
// storage is too small, the arena is exhausted, or a coefficient does not fit
// in int16 (that case logs the check line naming the coefficient).
int16_t* wide_dynamic_table_build(WideDynamicFunction function, const void* arg, int16_t* storage,
                                  int32_t storage_size, StructArena* arena);

// The table's value at x: the entry itself for x <= 2, else the quadratic of
// x's octave at the 10-bit fraction of x within it, rounded, kept to 16 bits.
inline int16_t wide_dynamic_lookup(uint32_t x, const int16_t* table) {
  if (x <= 2) return table[x];
  const int32_t n = 32 - __builtin_clz(x);
  const int32_t base = 4 * n - 6;
  const int32_t frac =
      static_cast<int32_t>((n < 11 ? x << (11 - n) : x >> (n - 11)) & 1023);
  const int32_t r = ((frac * table[base + 2]) >> 5) + table[base + 1] * 32;
  return static_cast<int16_t>(table[base] + ((r * frac + 16384) >> 15));
}

}  // namespace sonmira
