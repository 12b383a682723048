// Integer square roots and the Q16 natural logarithm of the audio frontend.
// The square roots are also used by the input gain control and by speaker
// verification.
#pragma once

#include <cstdint>

namespace sonmira {

// Entries of the log2 correction table: entry i is
// round(65536 * (log2(1 + i / 128) - i / 128)).
inline constexpr int kFrontendLogTableSize = 129;
extern const uint16_t kFrontendLogTable[kFrontendLogTableSize];

// Square root of x rounded to the nearest integer (a remainder above the root
// rounds up), never above 65535. frontend_sqrt32(0) is 0.
uint16_t frontend_sqrt32(uint32_t x);

// Square root of a 64-bit x rounded the same way, never above 4294967295.
// Below 2^32 it equals frontend_sqrt32.
uint32_t frontend_sqrt64(uint64_t x);

// ln(x) * scale / 65536 for x >= 1, from a Q16 log2 with a piecewise-linear
// correction table; frontend_log(1, s) is 0 and frontend_log(2, 65536) is
// 45426 (ln 2 in Q16). The final product is a 32-bit unsigned product, so a
// scale large enough to overflow it wraps.
uint32_t frontend_log(uint32_t x, uint32_t scale);

}  // namespace sonmira
