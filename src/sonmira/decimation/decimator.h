// Decimator: lowers the sample rate of a stream of 16-bit PCM by a ratio fixed
// at creation, in integer arithmetic only.
//
// Four common conversions have hand-made fixed-point filters of their own;
// every other pair of rates goes through a generic cascade of one rational
// step and any number of 2:1 half-band stages. A stream is built once, in this
// order, from its instance's arena:
//
//   DecimatorParams params = decimator_compute_params(in_rate, out_rate, 4);
//   DecimatorData* data = decimator_data_alloc(&params, nullptr, &arena);
//   DecimatorState* state = decimator_state_alloc(data, ideal_buffer_size, nullptr, &arena);
//
// and then driven by decimator_process, which never allocates.
#pragma once

#include <cstdint>

#include "sonmira/support/arena.h"

namespace sonmira {

// The method chosen for a pair of rates.
enum DecimationMode : int32_t {
  DECIMATE_HALF = 0,          // 16000 -> 8000 and 32000 -> 16000: 15-tap half-band, 2:1
  DECIMATE_24K_TO_16K = 1,    // 3:2 polyphase filter (9-tap and 10-tap phases)
  DECIMATE_44K1_TO_16K = 2,   // two-pole prefilter, 6-tap interpolation, step 441/160
  DECIMATE_48K_TO_16K = 3,    // 17-tap filter, 3:1
  DECIMATE_GENERIC = 4,       // rational step (ratio 1..2), then 2:1 half-band stages
};

// Smallest and largest ideal buffer size a 44100 -> 16000 stream works with:
// its interpolator needs six prefiltered samples and starts with two, and the
// fill count of its prefiltered buffer is 16 bits wide.
inline constexpr int32_t kResampler44kMinBufferSize = 6;
inline constexpr int32_t kResampler44kMaxBufferSize = 65535;

// ---------------------------------------------------------------------------
// Parameters and immutable data.

struct DecimatorParams {
  int32_t mode;          // DecimationMode
  int32_t numerator;     // rational step ratio numerator/denominator, 0 when there is none
  int32_t denominator;   // 0 when there is no rational step
  int32_t num_halvings;  // number of 2:1 stages
};

struct RationalStepData {
  int32_t denominator;  // ratio denominator
  int32_t excess;       // numerator - denominator (0 <= excess <= denominator)
};

struct DecimatorData {
  int32_t mode;                // DecimationMode
  RationalStepData* rational;  // mode 4 with a rational step, else null
  uint8_t num_halvings;        // mode 4: number of 2:1 stages, else 0
};

// ---------------------------------------------------------------------------
// Per-stream state: only the chosen mode's part is filled.

// Mode 1. The window begins at the first sample of the next output's filter
// window and holds 8 + pending valid samples.
struct ThreeToTwoState {
  int16_t window[17];   // filter history and newly appended input
  uint8_t pending;      // valid samples beyond the 8 of history
  int32_t next_phase;   // 1: next output is the on-sample kind, 0: the mid-sample kind
};

// Mode 2.
struct Resampler44kState {
  int32_t iir_size;   // always 2
  int32_t iir[2];     // prefilter outputs: [0] the last, [1] the second-to-last
  int32_t capacity;   // entries of `filtered` (the stream's ideal buffer size)
  int32_t* filtered;  // capacity prefiltered samples (gain 1024/9)
  uint16_t count;     // valid entries in `filtered`
  uint16_t phase;     // interpolation phase in 160ths of a sample, 0..159
};

// Mode 3. The window begins at the first sample of the next output's filter
// window and holds 14 + pending valid samples.
struct ThreeToOneState {
  int16_t window[32];  // filter history and newly appended input
  uint16_t pending;    // valid samples beyond the 14 of history
};

// Mode 4, one per 2:1 stage.
struct HalvingStageState {
  int16_t window[14];  // input the stage could not finish yet
  int32_t held;        // valid samples in window
};

// Mode 4, the rational stage.
struct RationalStageState {
  int32_t accumulator;  // 0 <= accumulator < denominator
  int16_t window[14];   // input the stage could not finish yet
  int32_t held;         // valid samples in window
};

struct DecimatorState {
  ThreeToTwoState* three_to_two;     // mode 1, else null
  Resampler44kState* resampler_44k;  // mode 2, else null
  ThreeToOneState* three_to_one;     // mode 3, else null
  // Mode 4: the cascade.
  int32_t buffer_size;                  // L = ideal + 8 * (stages - 1) samples
  int16_t* buffer;                      // L samples shared by the stages
  int32_t pending;                      // finished output samples in buffer (0: none)
  int32_t read_pos;                     // how many of them were delivered
  RationalStageState* rational_state;   // null without a rational step
  int32_t num_halvings;                 // entries of halving_stages
  HalvingStageState* halving_stages;    // num_halvings stages, in order
};

// ---------------------------------------------------------------------------
// Building (decimation/structs_alloc.cc).

// Chooses the mode for a pair of rates (Hz) and, for every pair, the cascade
// the generic mode would use: the number of halvings and the fraction with
// denominator at most 10^digits closest to the remaining ratio (both 0 when
// the ratio is a power of two). Requires input_sample_rate != 0 and
// 0 < output_sample_rate <= input_sample_rate (checked; callers validate).
DecimatorParams decimator_compute_params(int32_t input_sample_rate, int32_t output_sample_rate,
                                         int32_t digits);

// Builds the immutable data into `storage` (or a record taken from the arena
// when storage is null). Returns null when the arena cannot supply memory.
DecimatorData* decimator_data_alloc(const DecimatorParams* params, DecimatorData* storage,
                                    StructArena* arena);

// Builds a stream's state for chunks of about `ideal_buffer_size` input
// samples into `storage` (or a record from the arena). Returns null after
// logging when mode 2 is given a size outside 6..65535 or mode 4's buffer
// would not fit in 32 bits, and null when the arena cannot supply memory.
DecimatorState* decimator_state_alloc(const DecimatorData* data, int32_t ideal_buffer_size,
                                      DecimatorState* storage, StructArena* arena);

// ---------------------------------------------------------------------------
// Processing (decimation/decimator.cc).

// Decimates up to `input_count` samples of `input` into up to `output_room`
// samples of `output`; stores the number of input samples consumed and of
// output samples written. Consumed input is never looked at again; the caller
// offers the unconsumed rest again, first, in the next call. Call again until
// a call consumes and produces nothing. Never allocates. A mode outside 0..4
// logs "Unknown decimation mode %d\n" and aborts.
void decimator_process(const int16_t* input, int32_t input_count, const DecimatorData* data,
                       DecimatorState* state, int32_t* consumed, int16_t* output,
                       int32_t output_room, int32_t* produced);

// Calls decimator_process until a call consumes and produces nothing, each
// call on the input not yet consumed and the output room not yet filled, and
// stores the totals. This is one buffer's worth of work for a stream: what is
// left unconsumed (the mode's history, or input beyond a full output room) is
// offered again, first, with the next buffer. Never allocates.
void decimator_process_all(const int16_t* input, int32_t input_count, const DecimatorData* data,
                           DecimatorState* state, int32_t* consumed, int16_t* output,
                           int32_t output_room, int32_t* produced);

// Input samples the mode may leave unconsumed beyond a full ideal buffer:
// 15, 0, 6, 0 or 7 for modes 0 to 4. An unknown mode aborts as above.
int32_t decimator_extra_samples_needed(const DecimatorData* data);

}  // namespace sonmira
