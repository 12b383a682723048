// SSE2 kernels of the frontend's real FFT: four complex int16 points per
// register, the library's arithmetic lane for lane. A Q15 product with
// rounding is (hi << 1) + bit 15 + bit 14 of the 32-bit product split into
// its mulhi/mullo halves; complex products come from pmaddwd on (re, im)
// pairs; the halved sums of the real split are formed as floor((a ± b) / 2)
// from the halves of a and b, so no lane leaves 16 bits. Stages whose
// blocks are too short for a register fall back to the scalar butterflies.
#include "sonmira/frontend/real_fft_kernels.h"

#if defined(__SSE2__)

#include <emmintrin.h>

namespace sonmira {

namespace {

inline __m128i load(const FftComplex16* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(FftComplex16* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// (x * c + 2^14) >> 15 per int16 lane, wrapped.
inline __m128i q15_scale(__m128i x, __m128i c) {
  const __m128i hi = _mm_mulhi_epi16(x, c);
  const __m128i lo = _mm_mullo_epi16(x, c);
  const __m128i carry = _mm_add_epi16(_mm_srli_epi16(lo, 15),
                                      _mm_and_si128(_mm_srli_epi16(lo, 14), _mm_set1_epi16(1)));
  return _mm_add_epi16(_mm_slli_epi16(hi, 1), carry);
}

// Swaps the real and imaginary parts of each point.
inline __m128i swap_parts(__m128i v) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
}

inline __m128i imag_mask() { return _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u)); }
inline __m128i real_mask() { return _mm_set1_epi32(0x0000FFFF); }

// Negates the imaginary parts (wrapping, as an int16 store of -x does):
// (v ^ -1) - (-1) = -v in the imaginary lanes, v elsewhere.
inline __m128i conjugate(__m128i v) {
  return _mm_sub_epi16(_mm_xor_si128(v, imag_mask()), imag_mask());
}

// C_MUL of four points by four twiddles (whose parts are never -32768).
inline __m128i cmul4(__m128i a, __m128i tw) {
  const __m128i for_real = conjugate(tw);       // (br, -bi)
  const __m128i for_imag = swap_parts(tw);      // (bi, br)
  const __m128i half = _mm_set1_epi32(1 << 14);
  const __m128i re = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(a, for_real), half), 15);
  const __m128i im = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(a, for_imag), half), 15);
  return _mm_or_si128(_mm_and_si128(re, real_mask()), _mm_slli_epi32(im, 16));
}

// Real parts from a, imaginary parts from b.
inline __m128i real_imag(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(a, real_mask()), _mm_and_si128(b, imag_mask()));
}

// One radix-4 butterfly on each lane: f0 … f3 in, results in place.
inline void butterfly4(__m128i* f0, __m128i* f1, __m128i* f2, __m128i* f3, __m128i tw1,
                       __m128i tw2, __m128i tw3) {
  const __m128i quarter = _mm_set1_epi16(32767 / 4);
  __m128i a0 = q15_scale(*f0, quarter);
  const __m128i a1 = q15_scale(*f1, quarter);
  const __m128i a2 = q15_scale(*f2, quarter);
  const __m128i a3 = q15_scale(*f3, quarter);
  const __m128i s0 = cmul4(a1, tw1);
  const __m128i s1 = cmul4(a2, tw2);
  const __m128i s2 = cmul4(a3, tw3);
  const __m128i s5 = _mm_sub_epi16(a0, s1);
  a0 = _mm_add_epi16(a0, s1);
  const __m128i s3 = _mm_add_epi16(s0, s2);
  const __m128i s4 = swap_parts(_mm_sub_epi16(s0, s2));  // (s4.i, s4.r)
  const __m128i plus = _mm_add_epi16(s5, s4);            // (s5.r + s4.i, s5.i + s4.r)
  const __m128i minus = _mm_sub_epi16(s5, s4);           // (s5.r - s4.i, s5.i - s4.r)
  *f2 = _mm_sub_epi16(a0, s3);
  *f0 = _mm_add_epi16(a0, s3);
  *f1 = real_imag(plus, minus);
  *f3 = real_imag(minus, plus);
}

// Transposes four rows of four points.
inline void transpose4(__m128i* r0, __m128i* r1, __m128i* r2, __m128i* r3) {
  const __m128i t0 = _mm_unpacklo_epi32(*r0, *r1);
  const __m128i t1 = _mm_unpacklo_epi32(*r2, *r3);
  const __m128i t2 = _mm_unpackhi_epi32(*r0, *r1);
  const __m128i t3 = _mm_unpackhi_epi32(*r2, *r3);
  *r0 = _mm_unpacklo_epi64(t0, t1);
  *r1 = _mm_unpackhi_epi64(t0, t1);
  *r2 = _mm_unpacklo_epi64(t2, t3);
  *r3 = _mm_unpackhi_epi64(t2, t3);
}

// floor((a + b) / 2) and floor((a - b) / 2) per int16 lane, from the halves.
inline __m128i half_sum(__m128i a, __m128i b) {
  const __m128i both_odd = _mm_and_si128(_mm_and_si128(a, b), _mm_set1_epi16(1));
  return _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(a, 1), _mm_srai_epi16(b, 1)), both_odd);
}
inline __m128i half_difference(__m128i a, __m128i b) {
  const __m128i borrow = _mm_and_si128(_mm_andnot_si128(a, b), _mm_set1_epi16(1));
  return _mm_sub_epi16(_mm_sub_epi16(_mm_srai_epi16(a, 1), _mm_srai_epi16(b, 1)), borrow);
}

inline __m128i reverse_points(__m128i v) { return _mm_shuffle_epi32(v, 0x1B); }

}  // namespace

void fft_stage_sse2(const FrontendFftStage* stage, int32_t n, FftComplex16* data) {
  const int32_t m = stage->m;
  if (stage->radix == 4 && m % 4 == 0) {
    const FftComplex16* tw1 = stage->twiddles;
    const FftComplex16* tw2 = tw1 + m;
    const FftComplex16* tw3 = tw2 + m;
    for (int32_t start = 0; start < n; start += 4 * m) {
      FftComplex16* f = data + start;
      for (int32_t k = 0; k < m; k += 4) {
        __m128i f0 = load(f + k), f1 = load(f + k + m), f2 = load(f + k + 2 * m),
                f3 = load(f + k + 3 * m);
        butterfly4(&f0, &f1, &f2, &f3, load(tw1 + k), load(tw2 + k), load(tw3 + k));
        store(f + k, f0);
        store(f + k + m, f1);
        store(f + k + 2 * m, f2);
        store(f + k + 3 * m, f3);
      }
    }
    return;
  }
  if (stage->radix == 4 && m == 1 && n % 16 == 0) {
    // Blocks of four points, four blocks per step: transpose so that each
    // register holds the same point of four blocks.
    const __m128i tw = _mm_set1_epi32(*reinterpret_cast<const int32_t*>(stage->twiddles));
    for (int32_t start = 0; start < n; start += 16) {
      __m128i r0 = load(data + start), r1 = load(data + start + 4), r2 = load(data + start + 8),
              r3 = load(data + start + 12);
      transpose4(&r0, &r1, &r2, &r3);
      butterfly4(&r0, &r1, &r2, &r3, tw, tw, tw);
      transpose4(&r0, &r1, &r2, &r3);
      store(data + start, r0);
      store(data + start + 4, r1);
      store(data + start + 8, r2);
      store(data + start + 12, r3);
    }
    return;
  }
  fft_stage_scalar(stage, n, data);
}

void fft_real_split_sse2(const FrontendFftPlan* plan, FftComplex16* data) {
  const int32_t n = plan->n;
  const FftComplex16 dc = fixdiv(data[0], 2);
  data[0] = FftComplex16{wrap16(dc.real + dc.imag), 0};
  data[n] = FftComplex16{wrap16(dc.real - dc.imag), 0};
  const __m128i half = _mm_set1_epi16(32767 / 2);
  int32_t k = 1;
  // Bins k … k + 3 and their mirrors n - k - 3 … n - k: disjoint while k + 3 < n / 2.
  for (; k + 4 <= n / 2; k += 4) {
    const __m128i fpk = q15_scale(load(data + k), half);
    const __m128i fpnk = q15_scale(conjugate(reverse_points(load(data + n - k - 3))), half);
    const __m128i f1k = _mm_add_epi16(fpk, fpnk);
    const __m128i f2k = _mm_sub_epi16(fpk, fpnk);
    const __m128i tw = cmul4(f2k, load(plan->super_twiddles + k - 1));
    store(data + k, half_sum(f1k, tw));
    const __m128i mirror = real_imag(half_difference(f1k, tw), half_difference(tw, f1k));
    store(data + n - k - 3, reverse_points(mirror));
  }
  fft_real_split_scalar(plan, data, k, false);
}

}  // namespace sonmira

#endif  // __SSE2__
