// The arithmetic of the 16-bit KISS FFT build, one helper per library macro,
// and the stage kernels shared by the portable and the SSE2 real FFT.
#pragma once

#include <cstdint>

#include "sonmira/support/fft_fast.h"

namespace sonmira {

// Storing an int into an int16 field keeps its low 16 bits.
inline int16_t wrap16(int32_t v) { return static_cast<int16_t>(v); }

// sround(smul(a, b)): Q15 product rounded half up, wrapped to int16.
inline int16_t q15_round(int32_t product) { return wrap16((product + (1 << 14)) >> 15); }

// C_FIXDIV(c, div): each part times 32767 / div, rounded.
inline FftComplex16 fixdiv(FftComplex16 c, int32_t div) {
  const int32_t scale = 32767 / div;
  return FftComplex16{q15_round(c.real * scale), q15_round(c.imag * scale)};
}

// C_MUL with Q15 rounding of each part.
inline FftComplex16 cmul(FftComplex16 a, FftComplex16 b) {
  return FftComplex16{q15_round(a.real * b.real - a.imag * b.imag),
                      q15_round(a.real * b.imag + a.imag * b.real)};
}

inline FftComplex16 cadd(FftComplex16 a, FftComplex16 b) {
  return FftComplex16{wrap16(a.real + b.real), wrap16(a.imag + b.imag)};
}

inline FftComplex16 csub(FftComplex16 a, FftComplex16 b) {
  return FftComplex16{wrap16(a.real - b.real), wrap16(a.imag - b.imag)};
}

// Input points in the order the recursion leaves them.
void fft_permute(const FastFftData* plan, const int16_t* input, FftComplex16* output);

// One stage over all its blocks.
void fft_stage_scalar(const FastFftStage* stage, int32_t n, FftComplex16* data);

// Whole transforms with the x86 kernels (fft_fast_x86.inc).
void fft_run_sse2(const FastFftData* plan, const int16_t* input, FftComplex16* output);
void fft_run_sse41(const FastFftData* plan, const int16_t* input, FftComplex16* output);

// Butterflies k = from … to - 1 of one radix-4 block; all m of a radix-2 block.
void fft_butterfly4_scalar(FftComplex16* f, const FftComplex16* twiddles, int32_t m, int32_t from,
                           int32_t to);
void fft_butterfly2_scalar(FftComplex16* f, const FftComplex16* twiddles, int32_t m);

// The real-spectrum split in place over data[0 … n]: bins first … n / 2 and
// their mirrors, and DC and Nyquist from data[0] when with_dc is set.
void fft_real_split_scalar(const FastFftData* plan, FftComplex16* data, int32_t first,
                           bool with_dc);

}  // namespace sonmira
