// The half-band cores of the decimator: the 15-tap filter of the 2:1 mode and
// the 7-tap filter H shared by both stage kinds of the generic cascade.
//
// Each core has a portable scalar form (decimation/halfband.cc), which is the
// reference, and on x86-64 an SSE2 form (decimation/halfband_sse2.cc) that
// computes eight outputs at a time and gives bit-identical results. The
// unsuffixed functions pick the vector form when the build has one.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#define SONMIRA_DECIMATION_HAVE_SSE2 1
#endif

namespace sonmira {

// Mode 0 core: out[j] = 15-tap half-band over x[2j .. 2j + 14] for j < count,
// divided by 256 toward zero and saturated to -32767..32767. Reads exactly
// x[0 .. 2 * count + 13) (nothing when count is 0).
void halfband15_filter_scalar(const int16_t* x, int32_t count, int16_t* out);

// Mode 4 halving core: out[j] = H over x[2j .. 2j + 6] for j < count, divided
// by 8192 toward zero and saturated to -32767..32767. Reads exactly
// x[0 .. 2 * count + 5). `out` may equal `x` or lie before it in the same
// buffer (the cascade runs its stages in place): each output is stored only
// after every input sample it overwrites has been read.
void halfband7_halve_scalar(const int16_t* x, int32_t count, int16_t* out);

// Mode 4 rational core on n samples with room m: emits H over x[i .. i + 6]
// starting at i = 0; after each output the accumulator grows by `excess` and
// i advances by 2 when it reaches `denominator` (which is then subtracted),
// else by 1; continues while fewer than m outputs exist and i + 7 <= n. Does
// nothing when n < 7 or m == 0. Stores i in *consumed, returns the outputs.
int32_t halfband7_rational_scalar(const int16_t* x, int32_t n, int32_t m, int32_t denominator,
                                  int32_t excess, int32_t* accumulator, int16_t* out,
                                  int32_t* consumed);

#if defined(SONMIRA_DECIMATION_HAVE_SSE2)
// SSE2 forms: same contracts and results as the scalar forms above.
void halfband15_filter_sse2(const int16_t* x, int32_t count, int16_t* out);
void halfband7_halve_sse2(const int16_t* x, int32_t count, int16_t* out);
int32_t halfband7_rational_sse2(const int16_t* x, int32_t n, int32_t m, int32_t denominator,
                                int32_t excess, int32_t* accumulator, int16_t* out,
                                int32_t* consumed);
#endif

// The forms the decimator uses.
inline void halfband15_filter(const int16_t* x, int32_t count, int16_t* out) {
#if defined(SONMIRA_DECIMATION_HAVE_SSE2)
  halfband15_filter_sse2(x, count, out);
#else
  halfband15_filter_scalar(x, count, out);
#endif
}

inline void halfband7_halve(const int16_t* x, int32_t count, int16_t* out) {
#if defined(SONMIRA_DECIMATION_HAVE_SSE2)
  halfband7_halve_sse2(x, count, out);
#else
  halfband7_halve_scalar(x, count, out);
#endif
}

inline int32_t halfband7_rational(const int16_t* x, int32_t n, int32_t m, int32_t denominator,
                                  int32_t excess, int32_t* accumulator, int16_t* out,
                                  int32_t* consumed) {
#if defined(SONMIRA_DECIMATION_HAVE_SSE2)
  return halfband7_rational_sse2(x, n, m, denominator, excess, accumulator, out, consumed);
#else
  return halfband7_rational_scalar(x, n, m, denominator, excess, accumulator, out, consumed);
#endif
}

}  // namespace sonmira
