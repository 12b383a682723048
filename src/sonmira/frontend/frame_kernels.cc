// Scalar and SSE2 forms of the per-frame loops, and their dispatch. The SSE2
// forms: the plain window's (x w) >> 12 is (hi << 4) | (lo >> 12) of the
// 16-bit product halves; energies are pmaddwd of each bin with itself (the
// one overflowing case, two parts of -32768, gives 2^31, which is the uint32
// result); magnitudes convert accumulators below 2^52 exactly to double
// (through the 2^52 exponent trick), where the truncated root is the floor
// root and the remainder test is exact, and leave larger ones to the scalar
// root.
#include "sonmira/frontend/frame_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sonmira/support/fft_fast.h"
#include "sonmira/math/frontend_math.h"

namespace sonmira {

// Integer kernels that window samples, shift a frame up to fill 16 bits, square spectrum bins into
// energies and turn 64-bit accumulators into rounded, shifted roots. Callers use the dispatchers
// at the end, which pick a form from `isa` and from what the build supports. The SSE2 loops take
// whole blocks and leave the remainder to scalar code, so both forms can contribute to one frame
// and must agree bit for bit. Nothing is kept between calls; the auto-scale shift is returned to
// the caller.
void frame_window_preemphasis_scalar(const int16_t* x, const int16_t* w, int32_t n, int32_t p,
                                     int32_t q, int16_t* y) {
  if (n <= 0) return;
  // The first sample has no predecessor, so q stands in for the difference: with q = 4096 - p the
  // result is as if an equal sample came before it.
  y[0] = static_cast<int16_t>(w[0] * ((x[0] * q) / 4096) / 4096);
  for (int32_t i = 1; i < n; ++i) {
    // Q12 arithmetic: samples 1000 and 1000 with p = 3072 give (4096000 - 3072000) / 4096 = 250,
    // and a weight of 2048 halves that to 125. Division truncates toward zero.
    const int32_t emphasised = (x[i] * 4096 - p * x[i - 1]) / 4096;
    y[i] = static_cast<int16_t>(w[i] * emphasised / 4096);
  }
}

void frame_window_plain_scalar(const int16_t* x, const int16_t* w, int32_t n, int16_t* y) {
  // The shift rounds down, so a product of -1 gives -1, where the division in the pre-emphasis
  // form would give 0.
  for (int32_t i = 0; i < n; ++i) y[i] = static_cast<int16_t>((x[i] * w[i]) >> 12);
}

namespace {

int32_t shift_for_peak(int32_t peak) {
  // __builtin_clz is undefined for 0, so a silent frame gets a fixed answer.
  if (peak == 0) return 15;
  // Also catches a peak of 32768, for which the formula below would give -1.
  if (peak >= 16384) return 0;
  // The largest shift that keeps the peak within int16: 1000 has 22 leading zeros, giving 5, and
  // 1000 << 5 = 32000.
  return __builtin_clz(static_cast<uint32_t>(peak)) - 17;
}

}  // namespace

int32_t frame_auto_scale_scalar(int16_t* y, int32_t n) {
  int32_t peak = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Widened before negating, because 32768 does not fit int16.
    const int32_t magnitude = y[i] < 0 ? -static_cast<int32_t>(y[i]) : y[i];
    peak = magnitude > peak ? magnitude : peak;
  }
  const int32_t shift = shift_for_peak(peak);
  if (shift != 0) {
    // Shifted as unsigned to avoid left-shifting a negative value; the resulting bits are the
    // same.
    for (int32_t i = 0; i < n; ++i) y[i] = static_cast<int16_t>(static_cast<uint16_t>(y[i]) << shift);
  }
  return shift;
}

// Covers bins from `from` up to but not including `to`. `out` is indexed by bin number, so entries
// outside that range stay untouched.
void frame_energies_scalar(const FftComplex16* bins, int32_t from, int32_t to, AliasedU32* out) {
  for (int32_t k = from; k < to; ++k) {
    const int32_t re = bins[k].real;
    const int32_t im = bins[k].imag;
    out[k] = static_cast<uint32_t>(re * re) + static_cast<uint32_t>(im * im);
  }
}

void frame_magnitudes_scalar(const uint64_t* accumulators, int32_t count, int32_t shift,
                             AliasedU32* signal) {
  // A 32-bit value may only be shifted by 0 to 31. The SSE2 form masks the same way, since its
  // shift instruction would return 0 for larger counts.
  const int32_t s = shift & 31;
  for (int32_t i = 0; i < count; ++i) signal[i] = frontend_sqrt64(accumulators[i]) >> s;
}

#if defined(__SSE2__)

void frame_window_plain_sse2(const int16_t* x, const int16_t* w, int32_t n, int16_t* y) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    // For 1000 * 2048 = 2048000 the halves are 31 and 16384, so (31 << 4) | (16384 >> 12) = 496 +
    // 4 = 500.
    const __m128i v = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(a, b), 4),
                                   _mm_srli_epi16(_mm_mullo_epi16(a, b), 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), v);
  }
  frame_window_plain_scalar(x + i, w + i, n - i, y + i);
}

int32_t frame_auto_scale_sse2(int16_t* y, int32_t n) {
  // Maximum and minimum are tracked separately because a 16-bit absolute value cannot represent
  // 32768. Starting from zero also leaves the peak right when there are fewer than 8 samples.
  __m128i high = _mm_setzero_si128();
  __m128i low = _mm_setzero_si128();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
    high = _mm_max_epi16(high, v);
    low = _mm_min_epi16(low, v);
  }
  alignas(16) int16_t hi[8], lo[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(hi), high);
  _mm_store_si128(reinterpret_cast<__m128i*>(lo), low);
  int32_t peak = 0;
  for (int j = 0; j < 8; ++j) {
    peak = hi[j] > peak ? hi[j] : peak;
    peak = -static_cast<int32_t>(lo[j]) > peak ? -static_cast<int32_t>(lo[j]) : peak;
  }
  for (int32_t j = i; j < n; ++j) {
    const int32_t magnitude = y[j] < 0 ? -static_cast<int32_t>(y[j]) : y[j];
    peak = magnitude > peak ? magnitude : peak;
  }
  const int32_t shift = shift_for_peak(peak);
  if (shift != 0) {
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (i = 0; i + 8 <= n; i += 8) {
      __m128i* p = reinterpret_cast<__m128i*>(y + i);
      _mm_storeu_si128(p, _mm_sll_epi16(_mm_loadu_si128(p), count));
    }
    for (; i < n; ++i) y[i] = static_cast<int16_t>(static_cast<uint16_t>(y[i]) << shift);
  }
  return shift;
}

void frame_energies_sse2(const FftComplex16* bins, int32_t from, int32_t to, AliasedU32* out) {
  int32_t k = from;
  for (; k + 4 <= to; k += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bins + k));
    // Each 32-bit lane receives real * real + imag * imag of one bin, so (3, -4) gives 25. This
    // relies on the two parts being adjacent 16-bit values.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_madd_epi16(v, v));
  }
  frame_energies_scalar(bins, k, to, out);
}

void frame_magnitudes_sse2(const uint64_t* accumulators, int32_t count, int32_t shift,
                           AliasedU32* signal) {
  const __m128i exponent_bits = _mm_set1_epi64x(0x4330000000000000LL);  // 2^52
  const __m128d exponent = _mm_set1_pd(4503599627370496.0);
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d cap = _mm_set1_pd(65535.0);
  const __m128i s = _mm_cvtsi32_si128(shift & 31);
  int32_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(accumulators + i));
    // The mask is 0xFFFF only if both accumulators are below 2^52; a single larger one sends the
    // pair to the scalar form.
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srli_epi64(a, 52), _mm_setzero_si128())) != 0xFFFF) {
      frame_magnitudes_scalar(accumulators + i, 2, shift, signal + i);
      continue;
    }
    const __m128d x = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(a, exponent_bits)), exponent);
    // The root of a value below 2^52 is below 2^26, so the conversion to int32 cannot overflow.
    const __m128d root = _mm_cvtepi32_pd(_mm_cvttpd_epi32(_mm_sqrt_pd(x)));
    // Round up when x - r^2 > r, except at 65535 (whose x is below 2^32).
    const __m128d remainder = _mm_sub_pd(x, _mm_mul_pd(root, root));
    // Rounds to nearest: 12 has root 3 and remainder 3, so it stays 3, while 13 has remainder 4
    // and becomes 4. The cap holds 2^32 - 1 at 65535.
    const __m128d up = _mm_and_pd(_mm_cmpgt_pd(remainder, root), _mm_cmpneq_pd(root, cap));
    const __m128i r = _mm_cvttpd_epi32(_mm_add_pd(root, _mm_and_pd(up, one)));
    // Stores only the low 8 bytes, exactly two results, so the last pair does not write past
    // `signal`.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(signal + i), _mm_srl_epi32(r, s));
  }
  frame_magnitudes_scalar(accumulators + i, count - i, shift, signal + i);
}

#endif  // __SSE2__

void frame_window(const int16_t* x, const int16_t* w, int32_t n, int32_t p, int32_t q, int16_t* y,
                  int32_t isa) {
  // With p = 0 the plain window is used and q is ignored. Pre-emphasis has no SSE2 form, so levels
  // below SSE4.1 take the scalar one.
  if (p != 0) {
#if defined(__x86_64__) || defined(__i386__)
    if (isa >= kFftSse41) {
      frame_window_preemphasis_sse41(x, w, n, p, q, y);
      return;
    }
#endif
    frame_window_preemphasis_scalar(x, w, n, p, q, y);
    return;
  }
#if defined(__SSE2__)
  // The build must contain the SSE2 form and `isa` must allow it; otherwise control falls through
  // to the scalar call.
  if (isa >= kFftSse2) {
    frame_window_plain_sse2(x, w, n, y);
    return;
  }
#endif
  frame_window_plain_scalar(x, w, n, y);
}

int32_t frame_auto_scale(int16_t* y, int32_t n, int32_t isa) {
#if defined(__SSE2__)
  if (isa >= kFftSse2) return frame_auto_scale_sse2(y, n);
#endif
  return frame_auto_scale_scalar(y, n);
}

void frame_energies(const FftComplex16* bins, int32_t from, int32_t to, AliasedU32* out,
                    int32_t isa) {
#if defined(__SSE2__)
  if (isa >= kFftSse2) {
    frame_energies_sse2(bins, from, to, out);
    return;
  }
#endif
  frame_energies_scalar(bins, from, to, out);
}

void frame_magnitudes(const uint64_t* accumulators, int32_t count, int32_t shift,
                      AliasedU32* signal, int32_t isa) {
#if defined(__SSE2__)
  // Odd counts need no special care here: the SSE2 form hands a last single accumulator to the
  // scalar loop.
  if (isa >= kFftSse2) {
    frame_magnitudes_sse2(accumulators, count, shift, signal);
    return;
  }
#endif
  frame_magnitudes_scalar(accumulators, count, shift, signal);
}

}  // namespace sonmira
