// The AVX2 kernels of the aligner's transforms: eight complex int16 points
// per register. Complex products come from pmaddwd with the twiddles stored
// as (re, -im) and (im, re), rounded and wrapped per 32-bit lane; C_FIXDIV's
// Q15 scaling, (x c + 2^14) >> 15 per int16 lane, is pmulhrsw; the halved
// sums of the real split are floor((a +- b) / 2) formed from the halves of a
// and b, so no lane leaves 16 bits. Every lane computes what the library's
// macros compute.
//
// The innermost stages, whose blocks are shorter than eight points, run on
// eight blocks at once: the input permutation gathers point e of eight
// consecutive blocks into one register, every butterfly of those stages is
// then a lane-wise operation with a broadcast twiddle, and a transpose puts
// the blocks back in order for the stages above.
//
// Every function here is compiled for AVX2 (the target attribute, which GCC
// and clang both take), and they are only called when the CPU has it.
#if defined(__x86_64__)

#include <immintrin.h>
#include <string.h>

#include "sonmira/echo_canceller/aligner/aligner_fft.h"

#define SM_AVX2 __attribute__((target("avx2")))

namespace sonmira {

namespace {

SM_AVX2 inline __m256i load(const FftComplex16* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
SM_AVX2 inline void store(FftComplex16* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
SM_AVX2 inline int32_t point_bits(const FftComplex16* p) {
  int32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

SM_AVX2 inline __m256i imag_mask() { return _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u)); }

// Negates the imaginary parts (wrapping, as an int16 store of -x does).
SM_AVX2 inline __m256i conjugate(__m256i v) {
  return _mm256_sub_epi16(_mm256_xor_si256(v, imag_mask()), imag_mask());
}

SM_AVX2 inline __m256i swap_parts(__m256i v) {
  return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0xB1), 0xB1);
}

// Real parts from a, imaginary parts from b.
SM_AVX2 inline __m256i real_imag(__m256i a, __m256i b) { return _mm256_blend_epi16(a, b, 0xAA); }

// C_MUL of eight points by eight twiddles given as (re, -im) and (im, re).
SM_AVX2 inline __m256i cmul8(__m256i a, __m256i tw_conjugate, __m256i tw_swapped) {
  const __m256i half = _mm256_set1_epi32(1 << 14);
  const __m256i re =
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(a, tw_conjugate), half), 15);
  const __m256i im =
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(a, tw_swapped), half), 15);
  return _mm256_blend_epi16(re, _mm256_slli_epi32(im, 16), 0xAA);
}

SM_AVX2 inline __m256i fixdiv4(__m256i v) {
  return _mm256_mulhrs_epi16(v, _mm256_set1_epi16(32767 / 4));
}
SM_AVX2 inline __m256i fixdiv2(__m256i v) {
  return _mm256_mulhrs_epi16(v, _mm256_set1_epi16(32767 / 2));
}

struct Twiddles3 {
  __m256i c1, s1, c2, s2, c3, s3;  // (re, -im) and (im, re) of tw1, tw2, tw3
};

// kf_bfly4 in each lane, in place.
template <bool kInverse>
SM_AVX2 inline void butterfly4(__m256i* f0, __m256i* f1, __m256i* f2, __m256i* f3,
                               const Twiddles3& tw) {
  __m256i a0 = fixdiv4(*f0);
  const __m256i a1 = fixdiv4(*f1);
  const __m256i a2 = fixdiv4(*f2);
  const __m256i a3 = fixdiv4(*f3);
  const __m256i s0 = cmul8(a1, tw.c1, tw.s1);
  const __m256i s1 = cmul8(a2, tw.c2, tw.s2);
  const __m256i s2 = cmul8(a3, tw.c3, tw.s3);
  const __m256i s5 = _mm256_sub_epi16(a0, s1);
  a0 = _mm256_add_epi16(a0, s1);
  const __m256i s3 = _mm256_add_epi16(s0, s2);
  const __m256i s4 = swap_parts(_mm256_sub_epi16(s0, s2));  // (s4.i, s4.r)
  const __m256i plus = _mm256_add_epi16(s5, s4);            // (s5.r + s4.i, s5.i + s4.r)
  const __m256i minus = _mm256_sub_epi16(s5, s4);           // (s5.r - s4.i, s5.i - s4.r)
  *f2 = _mm256_sub_epi16(a0, s3);
  *f0 = _mm256_add_epi16(a0, s3);
  if (kInverse) {
    *f1 = real_imag(minus, plus);
    *f3 = real_imag(plus, minus);
  } else {
    *f1 = real_imag(plus, minus);
    *f3 = real_imag(minus, plus);
  }
}

// kf_bfly2 in each lane, in place.
SM_AVX2 inline void butterfly2(__m256i* f0, __m256i* f1, __m256i c, __m256i s) {
  const __m256i a = fixdiv2(*f0);
  const __m256i t = cmul8(fixdiv2(*f1), c, s);
  *f1 = _mm256_sub_epi16(a, t);
  *f0 = _mm256_add_epi16(a, t);
}

SM_AVX2 inline void transpose8(__m256i* r) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

SM_AVX2 inline __m256i half_sum(__m256i a, __m256i b) {
  const __m256i both_odd = _mm256_and_si256(_mm256_and_si256(a, b), _mm256_set1_epi16(1));
  return _mm256_add_epi16(_mm256_add_epi16(_mm256_srai_epi16(a, 1), _mm256_srai_epi16(b, 1)),
                          both_odd);
}
SM_AVX2 inline __m256i half_difference(__m256i a, __m256i b) {
  const __m256i borrow = _mm256_and_si256(_mm256_andnot_si256(a, b), _mm256_set1_epi16(1));
  return _mm256_sub_epi16(_mm256_sub_epi16(_mm256_srai_epi16(a, 1), _mm256_srai_epi16(b, 1)),
                          borrow);
}

SM_AVX2 inline __m256i reverse_points(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// Broadcast twiddles of one leaf stage, [k][j - 1] as (re, -im), (im, re).
struct LeafTwiddles {
  __m256i c[4][3];
  __m256i s[4][3];
};

SM_AVX2 void leaf_twiddles(const AlignerFftStage* stage, LeafTwiddles* tw) {
  for (int32_t k = 0; k < stage->m; ++k) {
    for (int32_t j = 1; j < stage->radix; ++j) {
      const int32_t slot = (j - 1) * stage->m + k;
      tw->c[k][j - 1] = _mm256_set1_epi32(point_bits(stage->conjugates + slot));
      tw->s[k][j - 1] = _mm256_set1_epi32(point_bits(stage->swapped + slot));
    }
  }
}

// One leaf stage over the registers of eight blocks of kBlock points.
template <bool kInverse, int kBlock, int kRadix, int kM>
SM_AVX2 inline void leaf_stage(__m256i* v, const LeafTwiddles& tw) {
  for (int q = 0; q < kBlock; q += kRadix * kM) {
    for (int k = 0; k < kM; ++k) {
      if (kRadix == 4) {
        const Twiddles3 t{tw.c[k][0], tw.s[k][0], tw.c[k][1], tw.s[k][1], tw.c[k][2], tw.s[k][2]};
        butterfly4<kInverse>(&v[q + k], &v[q + k + kM], &v[q + k + 2 * kM], &v[q + k + 3 * kM], t);
      } else {
        butterfly2(&v[q + k], &v[q + k + kM], tw.c[k][0], tw.s[k][0]);
      }
    }
  }
}

// The permuted points in interleaved order (plan->leaf_gather), the two
// leaf stages on eight blocks at a time, and the blocks transposed back in
// place. Blocks of 8 points come from a radix-2 then a radix-4 stage (odd
// powers of two), blocks of 16 from two radix-4 stages.
template <bool kInverse, int kBlock>
SM_AVX2 void gather_and_leaves(const AlignerFftData* plan, const FftComplex16* points,
                       FftComplex16* data) {
  const int32_t n = plan->n;
  const int* base = reinterpret_cast<const int*>(points);
  for (int32_t i = 0; i < n; i += 8) {
    const __m256i index =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan->leaf_gather + i));
    store(data + i, _mm256_i32gather_epi32(base, index, 4));
  }
  constexpr int kInnerRadix = kBlock == 8 ? 2 : 4;
  constexpr int kOuterM = kBlock / 4;
  LeafTwiddles inner, outer;
  leaf_twiddles(&plan->stages[plan->num_stages - 1], &inner);
  leaf_twiddles(&plan->stages[plan->num_stages - 2], &outer);
  __m256i v[kBlock];
  for (int32_t start = 0; start < n; start += 8 * kBlock) {
    for (int e = 0; e < kBlock; ++e) v[e] = load(data + start + 8 * e);
    leaf_stage<kInverse, kBlock, kInnerRadix, 1>(v, inner);
    leaf_stage<kInverse, kBlock, 4, kOuterM>(v, outer);
    // Register e holds point e of blocks 0 … 7; block l goes to l x kBlock.
    transpose8(v);
    if (kBlock == 16) transpose8(v + 8);
    for (int l = 0; l < 8; ++l) {
      store(data + start + l * kBlock, v[l]);
      if (kBlock == 16) store(data + start + l * kBlock + 8, v[8 + l]);
    }
  }
}

template <bool kInverse>
SM_AVX2 void permute_and_leaves(const AlignerFftData* plan, const FftComplex16* points,
                        FftComplex16* data) {
  if (plan->leaf_block == 8) {
    gather_and_leaves<kInverse, 8>(plan, points, data);
  } else {
    gather_and_leaves<kInverse, 16>(plan, points, data);
  }
}

// The stages above the leaves, each as far as `needed` complex outputs of
// the whole transform require.
template <bool kInverse>
SM_AVX2 void upper_stages(const AlignerFftData* plan, FftComplex16* data, int32_t needed) {
  const int32_t n = plan->n;
  for (int32_t s = plan->num_stages - plan->leaf_stages - 1; s >= 0; --s) {
    const AlignerFftStage* stage = &plan->stages[s];
    const int32_t m = stage->m;  // a multiple of 8; the stage is radix 4
    const int32_t count = needed < m ? (needed + 7) / 8 * 8 : m;
    for (int32_t start = 0; start < n; start += 4 * m) {
      FftComplex16* f = data + start;
      for (int32_t k = 0; k < count; k += 8) {
        const Twiddles3 tw{load(stage->conjugates + k),         load(stage->swapped + k),
                           load(stage->conjugates + m + k),     load(stage->swapped + m + k),
                           load(stage->conjugates + 2 * m + k), load(stage->swapped + 2 * m + k)};
        __m256i f0 = load(f + k), f1 = load(f + k + m), f2 = load(f + k + 2 * m),
                f3 = load(f + k + 3 * m);
        butterfly4<kInverse>(&f0, &f1, &f2, &f3, tw);
        store(f + k, f0);
        store(f + k + m, f1);
        store(f + k + 2 * m, f2);
        store(f + k + 3 * m, f3);
      }
    }
  }
}

}  // namespace

SM_AVX2 void aligner_fft_forward_avx2(const AlignerFftData* plan, const int16_t* input,
                              FftComplex16* output) {
  const int32_t n = plan->n;
  permute_and_leaves<false>(plan, reinterpret_cast<const FftComplex16*>(input), output);
  upper_stages<false>(plan, output, n);
  // The real split: bins k … k + 7 and their mirrors n - k - 7 … n - k,
  // disjoint while k + 7 < n / 2.
  const FftComplex16 dc = output[0];
  int32_t k = 1;
  for (; k + 8 <= n / 2; k += 8) {
    const __m256i fpk = fixdiv2(load(output + k));
    const __m256i fpnk = fixdiv2(conjugate(reverse_points(load(output + n - k - 7))));
    const __m256i f1k = _mm256_add_epi16(fpk, fpnk);
    const __m256i f2k = _mm256_sub_epi16(fpk, fpnk);
    const __m256i tw = cmul8(f2k, load(plan->super_conjugates + k - 1),
                             load(plan->super_swapped + k - 1));
    store(output + k, half_sum(f1k, tw));
    const __m256i mirror = real_imag(half_difference(f1k, tw), half_difference(tw, f1k));
    store(output + n - k - 7, reverse_points(mirror));
  }
  aligner_fft_split_portable(plan, output, k);
  // DC and Nyquist from the packed transform of even and odd samples.
  const int32_t scale = 32767 / 2;
  const int16_t r = static_cast<int16_t>((dc.real * scale + (1 << 14)) >> 15);
  const int16_t i = static_cast<int16_t>((dc.imag * scale + (1 << 14)) >> 15);
  output[0] = FftComplex16{static_cast<int16_t>(r + i), 0};
  output[n] = FftComplex16{static_cast<int16_t>(r - i), 0};
}

SM_AVX2 void aligner_fft_inverse_avx2(const AlignerFftData* plan, const FftComplex16* input,
                              int16_t* output, int32_t needed, FftComplex16* work) {
  const int32_t n = plan->n;
  // The fold: work[k … k + 7] and the mirrors work[n - k - 7 … n - k].
  int32_t k = 1;
  for (; k + 8 <= n / 2; k += 8) {
    const __m256i fk = fixdiv2(load(input + k));
    const __m256i fnkc = fixdiv2(conjugate(reverse_points(load(input + n - k - 7))));
    const __m256i fek = _mm256_add_epi16(fk, fnkc);
    const __m256i tmp = _mm256_sub_epi16(fk, fnkc);
    const __m256i fok = cmul8(tmp, load(plan->super_conjugates + k - 1),
                              load(plan->super_swapped + k - 1));
    store(work + k, _mm256_add_epi16(fek, fok));
    store(work + n - k - 7, reverse_points(conjugate(_mm256_sub_epi16(fek, fok))));
  }
  aligner_fft_fold_portable(plan, input, work, k);
  {
    const int32_t scale = 32767 / 2;
    const int16_t r = static_cast<int16_t>(input[0].real + input[n].real);
    const int16_t i = static_cast<int16_t>(input[0].real - input[n].real);
    work[0] = FftComplex16{static_cast<int16_t>((r * scale + (1 << 14)) >> 15),
                           static_cast<int16_t>((i * scale + (1 << 14)) >> 15)};
  }
  FftComplex16* points = reinterpret_cast<FftComplex16*>(output);
  permute_and_leaves<true>(plan, work, points);
  const int32_t complex_needed = needed >= plan->fft_size ? n : (needed + 1) / 2;
  upper_stages<true>(plan, points, complex_needed);
}

namespace {

// Re = madd(R, S); Im = R.im S.re - R.re S.im = madd(swap(R), (S.re, ~S.im)) + R.re,
// since -S.im = ~S.im + 1 (and ~S.im, unlike -S.im, is always an int16).
SM_AVX2 inline void cross_parts(const FftComplex16* r, const FftComplex16* s, __m256i* re,
                             __m256i* im) {
  const __m256i a = load(r);
  const __m256i b = load(s);
  *re = _mm256_madd_epi16(a, b);
  const __m256i a_real = _mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16);
  *im = _mm256_add_epi32(_mm256_madd_epi16(swap_parts(a), _mm256_xor_si256(b, imag_mask())),
                         a_real);
}

// |y| of sixteen lags with |-32768| as 32767.
SM_AVX2 inline __m256i magnitudes16(const int16_t* y) {
  return _mm256_min_epu16(_mm256_abs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y))),
                          _mm256_set1_epi16(32767));
}

inline int32_t magnitude(int16_t v) { return v < 0 ? (v == -32768 ? 32767 : -v) : v; }

}  // namespace

SM_AVX2 int32_t aligner_cross_spectrum_avx2(const FftComplex16* r, const FftComplex16* s,
                                         int32_t bins, FftComplex16* out) {
  const int32_t whole = bins / 8 * 8;
  __m256i largest = _mm256_setzero_si256();
  for (int32_t k = 0; k < whole; k += 8) {
    __m256i re, im;
    cross_parts(r + k, s + k, &re, &im);
    largest =
        _mm256_max_epi32(largest, _mm256_max_epi32(_mm256_abs_epi32(re), _mm256_abs_epi32(im)));
  }
  int32_t lanes[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), largest);
  int32_t top = 0;
  for (int32_t lane : lanes) top = lane > top ? lane : top;
  for (int32_t k = whole; k < bins; ++k) {
    const int32_t re = r[k].real * s[k].real + r[k].imag * s[k].imag;
    const int32_t im = r[k].imag * s[k].real - r[k].real * s[k].imag;
    const int32_t are = re < 0 ? -re : re;
    const int32_t aim = im < 0 ? -im : im;
    if (are > top) top = are;
    if (aim > top) top = aim;
  }
  const int32_t shift = top == 0 ? -14 : 32 - __builtin_clz(static_cast<uint32_t>(top)) - 14;
  const __m128i right = _mm_cvtsi32_si128(shift > 0 ? shift : 0);
  const __m128i left = _mm_cvtsi32_si128(shift > 0 ? 0 : -shift);
  for (int32_t k = 0; k < whole; k += 8) {
    __m256i re, im;
    cross_parts(r + k, s + k, &re, &im);
    re = _mm256_sll_epi32(_mm256_sra_epi32(re, right), left);
    im = _mm256_sll_epi32(_mm256_sra_epi32(im, right), left);
    store(out + k, _mm256_blend_epi16(re, _mm256_slli_epi32(im, 16), 0xAA));
  }
  for (int32_t k = whole; k < bins; ++k) {
    int32_t re = r[k].real * s[k].real + r[k].imag * s[k].imag;
    int32_t im = r[k].imag * s[k].real - r[k].real * s[k].imag;
    re = shift > 0 ? re >> shift : static_cast<int32_t>(static_cast<uint32_t>(re) << -shift);
    im = shift > 0 ? im >> shift : static_cast<int32_t>(static_cast<uint32_t>(im) << -shift);
    out[k] = FftComplex16{static_cast<int16_t>(re), static_cast<int16_t>(im)};
  }
  return shift;
}

SM_AVX2 AlignerPeak aligner_peak_avx2(const int16_t* y, int32_t last) {
  const int32_t count = last + 1;
  const int32_t whole = count / 16 * 16;
  // The largest magnitude.
  __m256i best_lanes = _mm256_setzero_si256();
  for (int32_t at = 0; at < whole; at += 16)
    best_lanes = _mm256_max_epu16(best_lanes, magnitudes16(y + at));
  uint16_t lanes[16];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), best_lanes);
  int32_t best = 0;
  for (uint16_t lane : lanes) best = lane > best ? lane : best;
  for (int32_t at = whole; at < count; ++at)
    best = magnitude(y[at]) > best ? magnitude(y[at]) : best;
  // Its first position.
  int32_t position = -1;
  const __m256i target = _mm256_set1_epi16(static_cast<int16_t>(best));
  for (int32_t at = 0; at < whole && position < 0; at += 16) {
    const uint32_t hits = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi16(magnitudes16(y + at), target)));
    if (hits != 0) position = at + __builtin_ctz(hits) / 2;
  }
  for (int32_t at = whole; at < count && position < 0; ++at) {
    if (magnitude(y[at]) == best) position = at;
  }
  // The smallest magnitude from there on.
  int32_t low = best;
  int32_t at = position;
  for (; at < count && at % 16 != 0; ++at) low = magnitude(y[at]) < low ? magnitude(y[at]) : low;
  __m256i low_lanes = _mm256_set1_epi16(static_cast<int16_t>(low));
  for (; at + 16 <= count; at += 16) low_lanes = _mm256_min_epu16(low_lanes, magnitudes16(y + at));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), low_lanes);
  for (uint16_t lane : lanes) low = lane < low ? lane : low;
  for (; at < count; ++at) low = magnitude(y[at]) < low ? magnitude(y[at]) : low;
  return AlignerPeak{best, position, low};
}

}  // namespace sonmira

#undef SM_AVX2

#endif  // defined(__x86_64__)
