// Builds WideDynamicTables. Each octave [x0, 2 x0) gets the quadratic
// y0 + a1 t + a2 t^2 (t in [0, 1)) through g at x0, 1.5 x0 and 2 x0; the lookup
// evaluates it in fixed point with a 10-bit t, so the coefficients must fit in
// int16. The last octave ends at 2^32 - 1, the largest input.
#include "sonmira/math/wide_dynamic_function.h"

#include <cstdint>

#include "sonmira/support/check.h"

namespace sonmira {

int16_t* wide_dynamic_table_build(WideDynamicFunction function, const void* arg, int16_t* storage,
                                  int32_t storage_size, StructArena* arena) {
  int16_t* table = storage;
  if (table != nullptr) {
    if (storage_size < kWideDynamicTableSize) return nullptr;
  } else if (!arena_alloc_array(&table, kWideDynamicTableSize, arena)) {
    return nullptr;
  }
  table[0] = static_cast<int16_t>(function(0, arg));
  table[1] = static_cast<int16_t>(function(1, arg));
  for (int i = 0; i <= 30; ++i) {
    const uint32_t x0 = 1u << (i + 1);
    const int32_t y0 = function(x0, arg);
    const int32_t y1 = function(x0 + x0 / 2, arg);
    const int32_t y2 = function(i == 30 ? UINT32_MAX : 2 * x0, arg);
    // Formed in 64 bits so that no function value can overflow them.
    const int64_t a1 = 4 * int64_t{y1} - 3 * int64_t{y0} - y2;
    const int64_t a2 = y2 - int64_t{y0} - a1;
    if (!VERIFY_INT_GE(a1, INT16_MIN) || !VERIFY_INT_LE(a1, INT16_MAX) ||
        !VERIFY_INT_GE(a2, INT16_MIN) || !VERIFY_INT_LE(a2, INT16_MAX)) {
      return nullptr;
    }
    table[4 * i + 2] = static_cast<int16_t>(y0);
    table[4 * i + 3] = static_cast<int16_t>(a1);
    table[4 * i + 4] = static_cast<int16_t>(a2);
  }
  return table;
}

}  // namespace sonmira
