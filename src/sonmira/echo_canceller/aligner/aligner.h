// Aligner: estimates the delay of the mixed (microphone) signal against the
// reference (loudspeaker) signal, so that the eraser can pair them in time.
//
// Both signals are reduced to one-bit slopes (1 where a sample is not below
// its predecessor), which makes the estimate independent of level and lets the
// int16 FFT run with full headroom. Windows of slope bits are cross-correlated
// through the FFT; the normalised peak is the score, and an estimate whose
// score reaches the threshold latches the alignment for good.
//
// Build (structs_alloc.cc): aligner_data_build, aligner_state_build,
// aligner_state_reset. Processing (portable/aligner.cc): aligner_step,
// aligner_alignment_index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sonmira/echo_canceller/aligner/aligner_config.h"
#include "sonmira/echo_canceller/aligner/aligner_fft.h"
#include "sonmira/echo_canceller_legacy/eraser_config.h"  // EchoCancellerCreationConfig
#include "sonmira/support/arena.h"
#include "sonmira/support/fft.h"

namespace sonmira {

// Immutable sizes and FFT records, built once from AlignerConfig.
struct AlignerData {
  uint32_t min_reference_samples;  // sample_rate * min_reference_signal_ms / 1000
  uint32_t max_reference_samples;  // sample_rate * max_reference_signal_ms / 1000
  uint32_t min_mixed_samples;      // sample_rate * min_mixed_signal_ms / 1000
  uint32_t max_mixed_samples;      // sample_rate * max_mixed_signal_ms / 1000
  int32_t max_fft_bits;            // log2 P + 1, P the largest FFT size
  int32_t num_fft_levels;          // FFT sizes P, P/2, ... down to the smallest needed
  FftData* forward_fft_data;       // num_fft_levels records; level i has size P >> i
  FftData* inverse_fft_data;       // the same sizes, built separately
  int32_t latch_threshold_q15;     // latch_threshold * 32768, truncated
  int32_t step_samples;            // sample_rate * signal_step_ms / 1000
  int32_t slide_reference_signal;  // nonzero: the reference window advances too
  AlignerFftData** forward_transforms;  // num_fft_levels plans bit-identical to the forward
                                        // FftData of the level, null where none is built
  AlignerFftData** inverse_transforms;  // the same for the inverse
};

// Value of the bit of a mixed sample inside a constant stretch (see
// aligner_step).
inline constexpr int32_t kAlignerConstantBit = 2;

// Equal samples in a row from which a stretch counts as constant: far longer
// than the runs of any signal with noise.
inline constexpr int32_t kAlignerConstantRun = 64;

// A ring of slope bits of one signal.
struct BitRing {
  int32_t capacity;     // values held at most
  int32_t* bits;        // capacity values: 0, 1, or (mixed signal) kAlignerConstantBit
  size_t write_index;   // next slot to write
  int32_t full;         // 1 once the ring has wrapped
};

struct AlignerState {
  BitRing reference_bits;                // capacity max_reference_samples
  BitRing mixed_bits;                    // capacity max_mixed_samples
  int16_t previous_reference_sample;     // last reference sample taken
  int16_t previous_mixed_sample;         // last mixed sample taken
  int64_t reference_samples_taken;       // since reset
  int64_t mixed_samples_taken;           // since reset
  int32_t num_fft_levels;                // copied from the data
  FftState* reference_fft_state;         // num_fft_levels forward states (reference)
  FftState* mixed_fft_state;             // num_fft_levels forward states (mixed)
  InverseFftState* inverse_fft_state;    // num_fft_levels inverse states (cross spectrum)
  int32_t reference_samples_to_take;     // before the next estimate
  int32_t mixed_samples_to_take;         // before the next estimate
  int32_t reference_spectrum_level;      // level whose reference output holds the spectrum of
                                         // the bits now held; -1 when they changed since
  int32_t mixed_equal_run;               // latest mixed samples in a row equal to the one
                                         // before them
  FftComplex16* transform_work;          // P / 2 bins: scratch of the inverse transforms
};

// The aligner's latest estimate; held by the stream.
struct AlignmentResult {
  int32_t latched;    // 1: the alignment is final
  int32_t alignment;  // held reference samples newer than the match of the newest mixed sample
  int32_t score;      // Q15 normalised correlation of the latest estimate
  int32_t lag;        // peak position in the held reference; -1 after an estimate without peak
};

// Values held by a bit ring.
inline size_t bit_ring_held(const BitRing* ring) {
  return ring->full ? static_cast<size_t>(ring->capacity) : ring->write_index;
}

// Builds the aligner data from `config` at `params->sample_rate`, in `storage`
// or in a record taken from the arena. Refuses (logs, returns null) a zero
// sample rate, a step that is not positive, a latch threshold that is not a
// number, a step below one sample, minimum windows larger than their maximum
// windows, and maximum windows too short to correlate (under one sample each).
// Returns null on arena failure. (Sample counts are below 2^32 / 1000, so the
// largest FFT has at most 2^24 points.)
AlignerData* aligner_data_build(const AlignerConfig* config,
                                const EchoCancellerCreationConfig* params, AlignerData* storage,
                                StructArena* arena);

// Builds a state for `data` (bit rings, per-level FFT states; levels above 0
// share level 0's buffers), resets it and starts its countdowns. Null on
// arena failure.
AlignerState* aligner_state_build(const AlignerData* data, AlignerState* storage,
                                  StructArena* arena);

// Empties the bit rings, clears the previous samples, totals and FFT states.
// The countdowns keep their values.
void aligner_state_reset(AlignerState* state);

// The result of a stream that has not estimated yet.
void alignment_result_reset(AlignmentResult* result);

// Takes reference and mixed samples up to the countdowns (reporting the counts
// in *reference_taken and *mixed_taken) and, when both countdowns have run
// out, makes one estimate into `result`, restarts the countdowns with the step
// and returns 1; otherwise returns 0. `result->latched` must be 0.
//
// Constant stretches (digital silence) carry no slope: their bits are all 1.
// When both signals have them (muted playback and noise-free capture), the
// stretches agree with each other wherever they overlap, a false peak as
// strong as they are long. In the mixed signal, a sample that ends
// kAlignerConstantRun or more equal samples in a row, and the equal samples
// before it, therefore take no part in the correlation (kAlignerConstantBit;
// 0 in the transform). A mixed signal with any noise has no such runs and
// correlates exactly as it would without the rule, whatever the reference.
int32_t aligner_step(const int16_t* reference, size_t reference_count, const int16_t* mixed,
                     size_t mixed_count, const AlignerData* data, AlignerState* state,
                     AlignmentResult* result, size_t* reference_taken, size_t* mixed_taken);

// The index difference (reference minus mixed) between the samples that the
// latest estimate pairs, counted from the start of each signal, in 32 bits.
int32_t aligner_alignment_index(const AlignerState* state, const AlignmentResult* result);

}  // namespace sonmira
