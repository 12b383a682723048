// SSE2 half-band cores, eight outputs at a time, bit-identical to the scalar
// forms in decimation/halfband.cc.
//
// A 2:1 filter's output j reads the sample pairs (x[2j + 2t], x[2j + 2t + 1]),
// which are the 32-bit words j + t of the input; one unaligned load at x + 2t
// therefore feeds four consecutive outputs, and _mm_madd_epi16 multiplies
// each pair by its two taps and adds them in 32 bits. The last tap is taken
// from the load at x + 2t - 1 with the taps swapped, so no load reaches past
// the last sample the scalar form reads. The rational core computes H at
// eight consecutive positions (pairing the taps at equal distance from the
// centre) and then picks the positions its accumulator selects. Integer sums
// do not overflow, so the order of additions does not change any result;
// truncation toward zero adds 2^s - 1 to negative sums before the shift, and
// the pack saturates before the symmetric clamp at -32767.
#include "sonmira/decimation/halfband.h"

#if defined(SONMIRA_DECIMATION_HAVE_SSE2)

#include <emmintrin.h>

namespace sonmira {

namespace {

inline __m128i load8(const int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store8(int16_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Two taps (a for the even sample of a pair, b for the odd one) in every lane.
inline __m128i tap_pair(int16_t a, int16_t b) {
  const uint32_t word = static_cast<uint32_t>(static_cast<uint16_t>(a)) |
                       (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16);
  return _mm_set1_epi32(static_cast<int32_t>(word));
}

// Four 32-bit sums divided by 2^shift toward zero.
template <int shift>
inline __m128i divide_toward_zero(__m128i s) {
  const __m128i bias = _mm_and_si128(_mm_srai_epi32(s, 31), _mm_set1_epi32((1 << shift) - 1));
  return _mm_srai_epi32(_mm_add_epi32(s, bias), shift);
}

// Eight quotients to int16 in -32767..32767.
inline __m128i pack_symmetric(__m128i low, __m128i high) {
  return _mm_max_epi16(_mm_packs_epi32(low, high), _mm_set1_epi16(-32767));
}

// Four sums of the 15-tap filter, outputs at x, x + 2, x + 4, x + 6.
inline __m128i halfband15_sums4(const int16_t* x) {
  __m128i s = _mm_madd_epi16(load8(x + 0), tap_pair(-8, 0));
  s = _mm_add_epi32(s, _mm_madd_epi16(load8(x + 2), tap_pair(16, 0)));
  s = _mm_add_epi32(s, _mm_madd_epi16(load8(x + 4), tap_pair(-25, 0)));
  s = _mm_add_epi32(s, _mm_madd_epi16(load8(x + 6), tap_pair(81, 128)));
  s = _mm_add_epi32(s, _mm_madd_epi16(load8(x + 8), tap_pair(81, 0)));
  s = _mm_add_epi32(s, _mm_madd_epi16(load8(x + 10), tap_pair(-25, 0)));
  s = _mm_add_epi32(s, _mm_madd_epi16(load8(x + 12), tap_pair(16, 0)));
  return _mm_add_epi32(s, _mm_madd_epi16(load8(x + 13), tap_pair(0, -8)));
}

// Four sums of H at stride 2, outputs at x, x + 2, x + 4, x + 6.
inline __m128i halfband7_halve_sums4(const int16_t* x) {
  __m128i s = _mm_madd_epi16(load8(x + 0), tap_pair(-258, 0));
  s = _mm_add_epi32(s, _mm_madd_epi16(load8(x + 2), tap_pair(2325, 4057)));
  s = _mm_add_epi32(s, _mm_madd_epi16(load8(x + 4), tap_pair(2325, 0)));
  return _mm_add_epi32(s, _mm_madd_epi16(load8(x + 5), tap_pair(0, -258)));
}

// H at the eight consecutive positions x .. x + 7 (reads x[0 .. 14)).
inline __m128i halfband7_dense8(const int16_t* x) {
  const __m128i outer_a = load8(x);
  const __m128i outer_b = load8(x + 6);
  const __m128i inner_a = load8(x + 2);
  const __m128i inner_b = load8(x + 4);
  const __m128i centre = load8(x + 3);
  const __m128i zero = _mm_setzero_si128();
  const __m128i outer_taps = tap_pair(-258, -258);
  const __m128i inner_taps = tap_pair(2325, 2325);
  const __m128i centre_taps = tap_pair(4057, 0);
  __m128i low = _mm_madd_epi16(_mm_unpacklo_epi16(outer_a, outer_b), outer_taps);
  __m128i high = _mm_madd_epi16(_mm_unpackhi_epi16(outer_a, outer_b), outer_taps);
  low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(inner_a, inner_b), inner_taps));
  high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(inner_a, inner_b), inner_taps));
  low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(centre, zero), centre_taps));
  high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(centre, zero), centre_taps));
  return pack_symmetric(divide_toward_zero<13>(low), divide_toward_zero<13>(high));
}

}  // namespace

void halfband15_filter_sse2(const int16_t* x, int32_t count, int16_t* out) {
  int32_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const int16_t* p = x + 2 * j;
    const __m128i low = divide_toward_zero<8>(halfband15_sums4(p));
    const __m128i high = divide_toward_zero<8>(halfband15_sums4(p + 8));
    store8(out + j, pack_symmetric(low, high));
  }
  if (j < count) halfband15_filter_scalar(x + 2 * j, count - j, out + j);
}

void halfband7_halve_sse2(const int16_t* x, int32_t count, int16_t* out) {
  int32_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const int16_t* p = x + 2 * j;
    // All sixteen input pairs are read before the eight outputs are stored,
    // which keeps the in-place use of the cascade safe.
    const __m128i low = divide_toward_zero<13>(halfband7_halve_sums4(p));
    const __m128i high = divide_toward_zero<13>(halfband7_halve_sums4(p + 8));
    store8(out + j, pack_symmetric(low, high));
  }
  if (j < count) halfband7_halve_scalar(x + 2 * j, count - j, out + j);
}

int32_t halfband7_rational_sse2(const int16_t* x, int32_t n, int32_t m, int32_t denominator,
                                int32_t excess, int32_t* accumulator, int16_t* out,
                                int32_t* consumed) {
  if (n < 7 || m <= 0) {
    *consumed = 0;
    return 0;
  }
  int32_t i = 0;
  int32_t k = 0;
  int32_t acc = *accumulator;
  alignas(16) int16_t dense[8];
  while (k < m && i + 14 <= n) {
    _mm_store_si128(reinterpret_cast<__m128i*>(dense), halfband7_dense8(x + i));
    int32_t d = 0;
    while (d < 8 && k < m) {
      out[k++] = dense[d];
      acc += excess;
      if (acc >= denominator) {
        acc -= denominator;
        d += 2;
      } else {
        d += 1;
      }
    }
    i += d;
  }
  *accumulator = acc;
  int32_t tail_consumed = 0;
  if (k < m && i + 7 <= n) {
    k += halfband7_rational_scalar(x + i, n - i, m - k, denominator, excess, accumulator, out + k,
                                   &tail_consumed);
  }
  *consumed = i + tail_consumed;
  return k;
}

}  // namespace sonmira

#endif  // SONMIRA_DECIMATION_HAVE_SSE2
