// The aligner's transforms: the real forward and inverse FFTs of the 16-bit
// KISS FFT build (kiss_fftr, kiss_fftri: support/fft.h), reproduced
// operation for operation so that every output is bit-identical, and
// arranged for speed. The library recurses over its radix-4 (then radix-2)
// factorisation; here the input is permuted into the order the recursion
// leaves it in and the stages run bottom-up over contiguous blocks. Every
// rounding (C_FIXDIV, the Q15 products of C_MUL, the int16 wrap of each
// store, the halving of 17-bit sums) is the library's.
//
// Two levels: a portable one, and on x86 an AVX2 one (eight butterflies per
// step; the innermost stages, whose blocks are too short for that, run on
// eight blocks at once, interleaved by the input permutation). The level is
// chosen when the plan is built and can be forced lower (aligner_fft_run_*).
#pragma once

#include <cstdint>

#include "sonmira/support/arena.h"
#include "sonmira/support/fft.h"

namespace sonmira {

// Levels of the kernels.
inline constexpr int32_t kAlignerFftPortable = 0;
inline constexpr int32_t kAlignerFftAvx2 = 1;

// One radix stage of the complex transform of n points: blocks of radix x m
// points, butterfly k of a block using the twiddles t^(j k stride), j = 1 …
// radix - 1, t = e^(-+2 pi i / n), stride the product of the outer radices.
struct AlignerFftStage {
  int32_t radix;              // 4 or 2
  int32_t m;                  // points per sub-transform
  FftComplex16* conjugates;   // (radix - 1) x m twiddles as (re, -im): [j - 1][k]
  FftComplex16* swapped;      // the same twiddles as (im, re)
};

struct AlignerFftData {
  int32_t fft_size;            // N real samples: a power of two, at least 4
  int32_t n;                   // N / 2 complex points
  int32_t inverse;             // 0: kiss_fftr; 1: kiss_fftri
  int32_t num_stages;
  AlignerFftStage stages[16];  // outermost (first factor) first
  int32_t* permutation;        // n entries: position j takes complex point permutation[j]
                               // (possibly shared with another plan of the size)
  int32_t leaf_stages;         // innermost stages run on interleaved blocks (AVX2 level)
  int32_t leaf_block;          // points per block of the outermost of those stages
  int32_t* leaf_gather;        // n entries: the interleaved order of the permuted points
  FftComplex16* super_conjugates;  // n / 2 twiddles of the real split, as (re, -im)
  FftComplex16* super_swapped;     // the same as (im, re)
  int32_t level;               // kAlignerFft..., the best this CPU and size allow
};

// Builds the plan of the forward (inverse 0) or inverse transform of
// `fft_size` real samples from the arena, taking the point orders from
// `share` when it is a plan of the same size (else null); null on arena
// failure or a size that is not a power of two of at least 4.
AlignerFftData* aligner_fft_data_build(int32_t fft_size, int32_t inverse,
                                       const AlignerFftData* share, StructArena* arena);

// kiss_fftr: `input` (N samples) to `output` (N / 2 + 1 bins).
void aligner_fft_forward(const AlignerFftData* plan, const int16_t* input, FftComplex16* output);

// kiss_fftri: `input` (N / 2 + 1 bins, left as it was) to `output`, of which
// only the first `needed` samples are computed (the rest is left
// unspecified; N for all). `work` holds N / 2 bins of scratch.
void aligner_fft_inverse(const AlignerFftData* plan, const FftComplex16* input, int16_t* output,
                         int32_t needed, FftComplex16* work);

// The same at a given level (a level this build or CPU lacks, or one the
// size does not allow, runs the portable kernels).
void aligner_fft_forward_at(const AlignerFftData* plan, int32_t level, const int16_t* input,
                            FftComplex16* output);
void aligner_fft_inverse_at(const AlignerFftData* plan, int32_t level, const FftComplex16* input,
                            int16_t* output, int32_t needed, FftComplex16* work);

// The aligner's cross spectrum R conj(S) of bins 0 … bins - 1 (R the
// reference, S the mixed spectrum): each component formed in 32 bits
// (R.re S.re + R.im S.im, R.im S.re - R.re S.im; parts within +-16384),
// then all shifted by one block exponent s, right by s when s > 0, else left
// by -s, so that the largest |component| gets 14 significant bits (s = -14
// when all are 0), and stored as int16 into `out`. Returns s.
int32_t aligner_cross_spectrum_at(int32_t level, const FftComplex16* r, const FftComplex16* s,
                                  int32_t bins, FftComplex16* out);

// The correlation peak over y[0 … last] by magnitude (|-32768| counted as
// 32767): the largest, the earliest position holding it, and the smallest
// magnitude from that position on.
struct AlignerPeak {
  int32_t best;
  int32_t position;
  int32_t low;
};
AlignerPeak aligner_peak_at(int32_t level, const int16_t* y, int32_t last);

// The AVX2 forms of the two (aligner_fft_avx2.cc), for bins and lengths of
// any size.
int32_t aligner_cross_spectrum_avx2(const FftComplex16* r, const FftComplex16* s, int32_t bins,
                                    FftComplex16* out);
AlignerPeak aligner_peak_avx2(const int16_t* y, int32_t last);

// The portable real split of kiss_fftr in place over data[0 … n] (bins
// first … n / 2 and their mirrors; DC and Nyquist when first is 1) and the
// spectrum fold of kiss_fftri from input[0 … n] into work[0 … n - 1]; the
// AVX2 level finishes its vector loops with them.
void aligner_fft_split_portable(const AlignerFftData* plan, FftComplex16* data, int32_t first);
void aligner_fft_fold_portable(const AlignerFftData* plan, const FftComplex16* input,
                               FftComplex16* work, int32_t first);

// The AVX2 level's runs (aligner_fft_avx2.cc); only for plans whose level
// allows them.
void aligner_fft_forward_avx2(const AlignerFftData* plan, const int16_t* input,
                              FftComplex16* output);
void aligner_fft_inverse_avx2(const AlignerFftData* plan, const FftComplex16* input,
                              int16_t* output, int32_t needed, FftComplex16* work);

}  // namespace sonmira
