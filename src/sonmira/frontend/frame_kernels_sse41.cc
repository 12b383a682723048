// The pre-emphasis window with SSE4.1: eight samples per step in two groups
// of four 32-bit lanes (pmovsxwd, pmulld), the truncating divisions by 4096
// as arithmetic shifts after adding 4095 to negative values, and the int16
// wrap of each result kept by sign-extending its low half before packing.
// Only this file's own functions get SSE4.1; the data selects it only after
// asking the CPU.
#include "sonmira/frontend/frame_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <smmintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1")
#endif

namespace sonmira {

namespace {

// v / 4096 truncated toward zero, per 32-bit lane.
inline __m128i divide_4096(__m128i v) {
  return _mm_srai_epi32(_mm_add_epi32(v, _mm_and_si128(_mm_srai_epi32(v, 31), _mm_set1_epi32(4095))), 12);
}

// Four samples: w ((4096 x - p x_prev) / 4096) / 4096.
inline __m128i emphasise4(__m128i x, __m128i prev, __m128i w, __m128i p) {
  const __m128i e = divide_4096(_mm_sub_epi32(_mm_slli_epi32(x, 12), _mm_mullo_epi32(p, prev)));
  const __m128i y = divide_4096(_mm_mullo_epi32(w, e));
  return _mm_srai_epi32(_mm_slli_epi32(y, 16), 16);  // the low 16 bits, sign-extended
}

}  // namespace

void frame_window_preemphasis_sse41(const int16_t* x, const int16_t* w, int32_t n, int32_t p,
                                    int32_t q, int16_t* y) {
  if (n <= 0) return;
  y[0] = static_cast<int16_t>(w[0] * ((x[0] * q) / 4096) / 4096);
  const __m128i pv = _mm_set1_epi32(p);
  int32_t i = 1;
  for (; i + 8 <= n; i += 8) {
    const __m128i xs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i ps = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i - 1));
    const __m128i ws = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    const __m128i low = emphasise4(_mm_cvtepi16_epi32(xs), _mm_cvtepi16_epi32(ps),
                                   _mm_cvtepi16_epi32(ws), pv);
    const __m128i high =
        emphasise4(_mm_cvtepi16_epi32(_mm_srli_si128(xs, 8)), _mm_cvtepi16_epi32(_mm_srli_si128(ps, 8)),
                   _mm_cvtepi16_epi32(_mm_srli_si128(ws, 8)), pv);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), _mm_packs_epi32(low, high));
  }
  for (; i < n; ++i) {
    const int32_t emphasised = (x[i] * 4096 - p * x[i - 1]) / 4096;
    y[i] = static_cast<int16_t>(w[i] * emphasised / 4096);
  }
}

}  // namespace sonmira

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // x86
