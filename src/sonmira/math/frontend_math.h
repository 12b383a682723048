// Integer square roots and the Q16 natural logarithm of the audio frontend.
// The square roots are also used by the input gain control and by speaker
// verification.
#pragma once

#include <cmath>
#include <cstdint>

namespace sonmira {

// Entries of the log2 correction table: entry i is
// round(65536 * (log2(1 + i / 128) - i / 128)).
inline constexpr int kFrontendLogTableSize = 129;
extern const uint16_t kFrontendLogTable[kFrontendLogTableSize];

// Square root of x rounded to the nearest integer (a remainder above the root
// rounds up), never above 65535. frontend_sqrt32(0) is 0.
inline uint16_t frontend_sqrt32(uint32_t x) {
  // Below 2^52 the truncated double root is the exact floor root.
  uint32_t r = static_cast<uint32_t>(std::sqrt(static_cast<double>(x)));
  if (x - r * r > r && r != 65535) ++r;
  return static_cast<uint16_t>(r);
}

// The floor root of x >= 2^52, where the double root may be one off.
uint32_t frontend_floor_sqrt_large(uint64_t x);

// Square root of a 64-bit x rounded the same way, never above 4294967295.
// Below 2^32 it equals frontend_sqrt32.
inline uint32_t frontend_sqrt64(uint64_t x) {
  if (x < (uint64_t{1} << 32)) return frontend_sqrt32(static_cast<uint32_t>(x));
  const uint64_t r = x < (uint64_t{1} << 52)
                         ? static_cast<uint64_t>(std::sqrt(static_cast<double>(static_cast<int64_t>(x))))
                         : frontend_floor_sqrt_large(x);
  return static_cast<uint32_t>(x - r * r > r && r != 4294967295u ? r + 1 : r);
}

// ln(x) * scale / 65536 for x >= 1, from a Q16 log2 with a piecewise-linear
// correction table; frontend_log(1, s) is 0 and frontend_log(2, 65536) is
// 45426 (ln 2 in Q16). The final product is a 32-bit unsigned product, so a
// scale large enough to overflow it wraps.
uint32_t frontend_log(uint32_t x, uint32_t scale);

}  // namespace sonmira
