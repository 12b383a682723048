// Integer square roots and logarithm of the audio frontend.
//
// The square roots are the rounded integer roots of the classic bit-by-bit
// method: the floor root r with the remainder x - r^2, rounded up when the
// remainder exceeds r (x > r^2 + r means sqrt(x) > r + 1/2), except at the
// largest representable root. The logarithm takes the position of the
// top bit as the integer part of log2 and the following 16 bits as a first
// fraction, corrected by a 128-segment table of log2(1 + f) - f (Q16); the
// within-segment correction is scaled by 2^-16, a deliberately coarse term the
// feature values depend on. ln x = log2 x * 45426 / 65536 (45426 = ln 2, Q16).
#include "sonmira/math/frontend_math.h"

#include <cmath>

#include "sonmira/math/fixed_point.h"

namespace sonmira {

const uint16_t kFrontendLogTable[kFrontendLogTableSize] = {
    0,    224,  442,  654,  861,  1063, 1259, 1450, 1636, 1817, 1992, 2163, 2329, 2490, 2646,
    2797, 2944, 3087, 3224, 3358, 3487, 3611, 3732, 3848, 3960, 4068, 4172, 4272, 4368, 4460,
    4549, 4633, 4714, 4791, 4864, 4934, 5001, 5063, 5123, 5178, 5231, 5280, 5326, 5368, 5408,
    5444, 5477, 5507, 5533, 5557, 5578, 5595, 5610, 5622, 5631, 5637, 5640, 5641, 5638, 5633,
    5626, 5615, 5602, 5586, 5568, 5547, 5524, 5498, 5470, 5439, 5406, 5370, 5332, 5291, 5249,
    5203, 5156, 5106, 5054, 5000, 4944, 4885, 4825, 4762, 4697, 4630, 4561, 4490, 4416, 4341,
    4264, 4184, 4103, 4020, 3935, 3848, 3759, 3668, 3575, 3481, 3384, 3286, 3186, 3084, 2981,
    2875, 2768, 2659, 2549, 2437, 2323, 2207, 2090, 1971, 1851, 1729, 1605, 1480, 1353, 1224,
    1094, 963,  830,  695,  559,  421,  282,  142,  0,
};

// The bit-by-bit method yields floor(sqrt(x)) with the remainder x - r^2; the
// header's inline roots get the same floor root from the correctly rounded
// double square root (exact below 2^52; above, at most a step off, which the
// integer corrections here fix) and apply the same rounding, in a few cycles
// instead of up to 32 data-dependent branches.
uint32_t frontend_floor_sqrt_large(uint64_t x) {
  constexpr uint64_t kMax = 4294967295u;
  uint64_t r = static_cast<uint64_t>(sqrt(static_cast<double>(x)));
  if (r > kMax) r = kMax;
  while (r * r > x) --r;
  while (r < kMax && (r + 1) * (r + 1) <= x) ++r;
  return static_cast<uint32_t>(r);
}

uint32_t frontend_log(uint32_t x, uint32_t scale) {
  if (x == 0) return 0;  // outside the domain; callers pass x >= 2
  const int n = 31 - count_leading_zeros32(x);
  uint32_t frac = x - (1u << n);
  frac = n < 16 ? frac << (16 - n) : frac >> (n - 16);
  const uint32_t seg = frac >> 9;
  const int32_t c0 = kFrontendLogTable[seg];
  const int32_t c1 = kFrontendLogTable[seg + 1];
  // Signed product, arithmetic shift: c1 - c0 is negative in the table's upper half.
  const int32_t correction = ((c1 - c0) * static_cast<int32_t>(frac & 511)) >> 16;
  const uint32_t log2x = (static_cast<uint32_t>(n) << 16) + frac + static_cast<uint32_t>(c0 + correction);
  const uint32_t loge = static_cast<uint32_t>((static_cast<uint64_t>(log2x) * 45426 + 32768) >> 16);
  return (loge * scale + 32768) >> 16;
}

}  // namespace sonmira
