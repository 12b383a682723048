// Portable half-band cores: the reference forms of the 15-tap 2:1 filter and
// of the 7-tap filter H of the generic cascade. Both filters are symmetric, so
// each pair of taps at equal distance from the centre is added before it is
// multiplied; all sums fit in 32 bits (at most 388 * 32768 and 9223 * 32768).
// Quotients are truncated toward zero and clamped to -32767..32767, the
// symmetric range, so full-scale negative input never yields -32768.
#include "sonmira/decimation/halfband.h"

#include "sonmira/math/fixed_point.h"

namespace sonmira {

namespace {

// 15 taps on x[0..14], centre x[7]; odd offsets from the centre are 0; sum 256.
inline int16_t halfband15_one(const int16_t* x) {
  const int32_t s = 128 * x[7] + 81 * (x[6] + x[8]) - 25 * (x[4] + x[10]) +
                    16 * (x[2] + x[12]) - 8 * (x[0] + x[14]);
  return saturate_int16_symmetric(shift_right_toward_zero(s, 8));
}

// H: 7 taps on x[0..6], centre x[3]; x[1] and x[5] are 0; sum 8191.
inline int16_t halfband7_one(const int16_t* x) {
  const int32_t s = 4057 * x[3] + 2325 * (x[2] + x[4]) - 258 * (x[0] + x[6]);
  return saturate_int16_symmetric(shift_right_toward_zero(s, 13));
}

}  // namespace

void halfband15_filter_scalar(const int16_t* x, int32_t count, int16_t* out) {
  for (int32_t j = 0; j < count; ++j) out[j] = halfband15_one(x + 2 * j);
}

void halfband7_halve_scalar(const int16_t* x, int32_t count, int16_t* out) {
  for (int32_t j = 0; j < count; ++j) out[j] = halfband7_one(x + 2 * j);
}

int32_t halfband7_rational_scalar(const int16_t* x, int32_t n, int32_t m, int32_t denominator,
                                  int32_t excess, int32_t* accumulator, int16_t* out,
                                  int32_t* consumed) {
  int32_t i = 0;
  int32_t k = 0;
  if (n >= 7) {
    int32_t acc = *accumulator;
    while (k < m && i + 7 <= n) {
      out[k++] = halfband7_one(x + i);
      acc += excess;
      if (acc >= denominator) {
        acc -= denominator;
        i += 2;
      } else {
        i += 1;
      }
    }
    *accumulator = acc;
  }
  *consumed = i;
  return k;
}

}  // namespace sonmira
