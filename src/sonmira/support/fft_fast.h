// A fast forward real FFT: the transform of the 16-bit KISS FFT build
// (support/fft.h), reproduced operation for operation so that its results
// are bit-identical, but arranged for speed. KISS recurses over its radix-4
// (then radix-2) factorisation and runs each butterfly on the sub-transforms
// below it; here the input is permuted into the order the recursion would
// leave it in and the stages run bottom-up over contiguous blocks, the
// radix-4 stages and the real-spectrum split four butterflies at a time with
// SSE2. Every rounding (C_FIXDIV, the Q15 twiddle products, the int16 wrap of
// each store, the halving of 17-bit sums) is that of the library.
#pragma once

#include <cstdint>

#include "sonmira/support/arena.h"
#include "sonmira/support/fft.h"

namespace sonmira {

// One radix stage of the complex transform of n = fft_size / 2 points:
// `blocks` blocks of radix × m points, butterfly k of a block using the
// twiddles at k × blocks, 2 k × blocks, 3 k × blocks of the n-point table.
struct FastFftStage {
  int32_t radix;            // 4 or 2
  int32_t m;                // points per sub-transform
  int32_t blocks;           // = the twiddle stride
  FftComplex16* twiddles;   // (radix - 1) × m entries: [j - 1][k] = table[j k blocks]
  FftComplex16* conjugates; // the same twiddles as (re, -im), for pmaddwd
  FftComplex16* swapped;    // the same twiddles as (im, re)
};

// Instruction sets the transform can use.
enum FftIsa : int32_t {
  kFftPortable = 0,
  kFftSse2 = 1,
  kFftSse41 = 2,
};

struct FastFftData {
  int32_t fft_size;               // N (a power of two, 64 … 32768)
  int32_t n;                      // N / 2 complex points
  int32_t num_stages;
  FastFftStage stages[16];    // outermost (first factor) first
  int32_t* permutation;           // n entries: position j takes complex input permutation[j]
  FftComplex16* super_twiddles;   // n / 2 entries of the real-spectrum split
  FftComplex16* super_conjugates; // the same as (re, -im)
  FftComplex16* super_swapped;    // the same as (im, re)
  int32_t isa;                    // the best FftIsa of this CPU, chosen at build
};

// Builds the plan for a power-of-two fft_size from 64 to 32768 from the
// arena; null on arena failure or another size.
FastFftData* fast_fft_data_build(int32_t fft_size, StructArena* arena);

// True for the sizes the fast transform covers: powers of two, 64 … 32768.
constexpr bool fast_fft_supports(int32_t fft_size) {
  return fft_size >= 64 && fft_size <= 32768 && (fft_size & (fft_size - 1)) == 0;
}

// Forward transform of `input` (fft_size int16 samples) into `output`
// (fft_size / 2 + 1 bins), exactly as fft_run computes it, with the plan's
// instruction set.
void fast_fft_run(const FastFftData* plan, const int16_t* input, FftComplex16* output);

// The same with a given instruction set (for tests; falls back to the
// portable code for one this build or CPU lacks).
void fast_fft_run_isa(const FastFftData* plan, int32_t isa, const int16_t* input,
                          FftComplex16* output);

// The best FftIsa available on this CPU.
int32_t fft_best_isa();

}  // namespace sonmira
