// Eraser: removes from the mixed signal what the time-aligned reference
// explains, frame by frame in the frequency domain.
//
// Frames of frame_length = 2 * hop_length samples overlap by half. Each frame
// of both signals is windowed (periodic Hann, Q12) and transformed; the
// transfer function from reference to mixed is estimated within the frame as
// C / P (cross spectrum over reference power, both smoothed across frequency),
// the predicted echo X * C / P is subtracted from the mixed spectrum, and the
// result is transformed back and overlap-added into the output. The window
// sums to one over two overlapping frames, so no synthesis window is needed.
//
// Two arithmetic variants share everything but the frame's spectral step:
// float (portable_float/original_eraser.cc, float FFT) and int16 fixed point
// with one block exponent per frame (portable_fixed/original_eraser.cc, int16
// FFT). Building and resetting: structs_alloc.cc; framing, output and flush:
// eraser.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sonmira/echo_canceller_legacy/eraser_config.h"
#include "sonmira/support/arena.h"
#include "sonmira/support/fft.h"
#include "sonmira/support/sample_ring.h"

namespace sonmira {

struct ComplexInt32 {
  int32_t real;
  int32_t imag;
};

// The FFT size record of the selected build.
union EraserFftData {
  FftData fixed;          // eraser_data_type kEraserDataTypeFixed
  FloatFftData floating;  // eraser_data_type kEraserDataTypeFloat
};

union EraserForwardFftState {
  FftState fixed;
  FloatFftState floating;
};

union EraserInverseFftState {
  InverseFftState fixed;
  FloatInverseFftState floating;
};

struct EraserData {
  int32_t frequency_smoothing_iterations;  // smoothing passes; none when <= 0
  int32_t frame_length;                    // 2 * hop_length samples
  int16_t* window;                         // frame_length values, Q12
  int32_t hop_length;                      // output samples per frame
  EraserFftData forward_fft_data;          // size N, the power of two >= frame_length
  EraserFftData inverse_fft_data;          // size N, built separately
  int32_t eraser_type;                     // kEraserTypeOriginal
  int32_t eraser_data_type;                // kEraserDataType...; selects the build
};

// Per-bin statistics of the current frame of the original eraser.
struct OriginalEraserState {
  int32_t frame_size;        // bins processed per frame
  int32_t eraser_data_type;  // kEraserDataType...
  union {
    float* floating;         // frame_size values
    int32_t* fixed;          // frame_size values
  } reference_power;
  union {
    FftComplexFloat* floating;  // frame_size values
    ComplexInt32* fixed;        // frame_size values
  } cross_spectrum;
};

struct EraserState {
  SampleRing reference_frames;              // mirrored, capacity frame_length
  SampleRing mixed_frames;                  // mirrored, capacity frame_length, in step
  int16_t* output_accumulator;              // frame_length values; overlap-add buffer
  int32_t output_count;                     // accumulator values in use
  EraserForwardFftState reference_fft_state;  // forward transform of the reference frame
  EraserForwardFftState mixed_fft_state;      // forward transform of the mixed frame
  EraserInverseFftState clean_ifft_state;     // inverse transform of the clean spectrum
  int32_t frame_size;                       // frame_length / 2 bins processed per frame
  int32_t primed;                           // 1 once the first hop of output is seeded
  int16_t* float_frame;                     // float variant: frame_length windowed values
  int32_t eraser_type;                      // copied from the data
  OriginalEraserState additional_state;     // eraser_type 0
  int32_t eraser_data_type;                 // copied from the data
  ComplexInt32* clean_spectrum;             // fixed variant: frame_size bins before scaling
  int16_t clean_shift;                      // fixed variant: block exponent of the frame
};

// Builds the eraser data from `config` at `params->sample_rate`. Refuses
// (logs, returns null) the LPC eraser, unknown eraser or data types and a hop
// length below 2 samples. Null on arena failure.
EraserData* eraser_data_build(const EraserConfig* config,
                              const EchoCancellerCreationConfig* params, EraserData* storage,
                              StructArena* arena);

// Builds and resets a state for `data`. Null on arena failure.
EraserState* eraser_state_build(const EraserData* data, EraserState* storage,
                                StructArena* arena);

// Returns the state to its just-built values without allocating.
void eraser_state_reset(EraserState* state);

// Takes up to `count` pairs of reference (null: zeros) and mixed samples that
// are aligned in time, processes every completed frame and writes at most
// `capacity` output samples; returns the number written and stores the pairs
// taken in *taken. Output sample positions equal input positions, lagging the
// input by one hop.
size_t eraser_step(const EraserData* data, EraserState* state, const int16_t* reference,
                   const int16_t* mixed, size_t count, int16_t* output, size_t capacity,
                   size_t* taken);

// Ends the output: pending frame output, a cross-fade from the cleaned to the
// raw mixed signal over the last overlap, then the mixed samples not yet
// framed. Writes at most `capacity` samples and returns the number written;
// call again until it returns 0.
size_t eraser_flush(const EraserData* data, EraserState* state, int16_t* output,
                    size_t capacity);

// Output samples one frame yields.
inline int32_t eraser_hop_length(const EraserData* data) { return data->hop_length; }

}  // namespace sonmira
