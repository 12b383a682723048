// Real FFTs over KISS FFT, in its 16-bit fixed-point build (used by the
// frontend, the aligner and the fixed-point eraser) and its float build (used
// by the float eraser), linked side by side.
//
// The records own their sample buffers and the library's configuration memory,
// all taken from a StructArena at build time; running a transform allocates
// nothing. Scaling is that of the library builds: the int16 forward transform
// is the DFT divided by N and its inverse the normalised inverse DFT (forward
// then inverse gives x / N); the float forward transform is unscaled and its
// inverse unnormalised (forward then inverse gives N · x).
#pragma once

#include <cstdint>

#include "sonmira/support/arena.h"

namespace sonmira {

struct FftComplex16 {
  int16_t real;
  int16_t imag;
};

struct FftComplexFloat {
  float real;
  float imag;
};

struct FastFftData;

// One per transform size; read-only once built.
struct FftData {
  int32_t fft_size;         // N, the number of real samples; even
  const FastFftData* fast;  // bit-identical faster forward transform (fft_fast.h), or null
};

// Forward transform: input_size samples in, N / 2 + 1 bins out.
struct FftState {
  int32_t input_size;     // N
  int16_t* input;         // input_size samples, Q15; written by the caller before each run
  int32_t output_size;    // N / 2 + 1
  FftComplex16* output;   // output_size bins, written by each run
  int32_t config_size;    // int16 elements of config
  int16_t* config;        // memory holding the library's kiss_fftr_cfg for (N, forward)
  const FastFftData* fast;  // from the FftData: runs use it when not null
};

// Inverse transform: N / 2 + 1 bins in, N samples out.
struct InverseFftState {
  int32_t input_size;     // N / 2 + 1
  FftComplex16* input;    // input_size bins; written by the caller before each run
  int32_t output_size;    // N
  int16_t* output;        // output_size samples, written by each run
  int32_t config_size;    // int16 elements of config
  int16_t* config;        // kiss_fftr_cfg for (N, inverse)
};

struct FloatFftData {
  int32_t fft_size;  // N; even
};

struct FloatFftState {
  int32_t input_size;       // N
  float* input;             // input_size samples
  int32_t output_size;      // N / 2 + 1
  FftComplexFloat* output;  // output_size bins
  int32_t config_size;      // float elements of config
  float* config;            // kiss_fftr_cfg for (N, forward)
};

struct FloatInverseFftState {
  int32_t input_size;       // N / 2 + 1
  FftComplexFloat* input;   // input_size bins
  int32_t output_size;      // N
  float* output;            // output_size samples
  int32_t config_size;      // float elements of config
  float* config;            // kiss_fftr_cfg for (N, inverse)
};

// The int16 build. Builders return null on arena failure, and refuse (with a
// logged message) a size below 2 or an odd size, which no caller asks for.
// For powers of two from 64 to 32768 the forward run uses a faster transform
// (fft_fast.h) whose results are bit-identical to the library's.
FftData* fft_data_build(int32_t fft_size, FftData* storage, StructArena* arena);
FftState* fft_state_build(const FftData* data, FftState* storage, StructArena* arena);
InverseFftState* inverse_fft_state_build(const FftData* data, InverseFftState* storage,
                                         StructArena* arena);
void fft_run(FftState* state);
// The library's own forward run, whatever the size (the reference of the fast
// transform's tests).
void fft_run_library(FftState* state);
void inverse_fft_run(InverseFftState* state);
void fft_state_clear(FftState* state);
void inverse_fft_state_clear(InverseFftState* state);

// The library's configuration size for (N, direction) in int16 elements; 0 for
// an odd N.
int32_t fft_config_size(int32_t fft_size, bool inverse);

// The float build.
FloatFftData* float_fft_data_build(int32_t fft_size, FloatFftData* storage, StructArena* arena);
FloatFftState* float_fft_state_build(const FloatFftData* data, FloatFftState* storage,
                                     StructArena* arena);
FloatInverseFftState* float_inverse_fft_state_build(const FloatFftData* data,
                                                    FloatInverseFftState* storage,
                                                    StructArena* arena);
void float_fft_run(FloatFftState* state);
void float_inverse_fft_run(FloatInverseFftState* state);
void float_fft_state_clear(FloatFftState* state);
void float_inverse_fft_state_clear(FloatInverseFftState* state);
int32_t float_fft_config_size(int32_t fft_size, bool inverse);

}  // namespace sonmira
