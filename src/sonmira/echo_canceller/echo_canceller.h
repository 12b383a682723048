// The echo-cancelling stream: pairs the mixed (microphone) signal with the
// reference (loudspeaker) signal and erases the echo.
//
// Three phases. Passthrough: with a precomputed alignment, that many mixed
// samples pass unchanged and the alignment latches. Aligning: the aligner
// estimates the delay while the mixed signal leaves through a delay line
// (`mixed_samples`) and every reference sample the aligner took is kept
// (`reference_samples`). Erasing: once latched, the rings are drained in pairs
// that the alignment matches, and then the inputs are paired directly. Every
// mixed sample reaches the output exactly once and in order.
//
// Build (structs_alloc.cc): echo_canceller_config_read, echo_canceller_data_build,
// echo_canceller_state_build, echo_canceller_state_reset. Processing
// (echo_canceller.cc): echo_canceller_process, echo_canceller_flush.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sonmira/echo_canceller/aligner/aligner.h"
#include "sonmira/echo_canceller/echo_canceller_config.h"
#include "sonmira/echo_canceller_legacy/eraser.h"
#include "sonmira/support/arena.h"
#include "sonmira/support/sample_ring.h"

namespace sonmira {

struct EchoCancellerData {
  AlignerData aligner_data;                // from aligner_config
  EraserData eraser_data;                  // from eraser_config
  uint32_t sample_buffer_history_samples;  // sample_rate * sample_buffer_history_ms / 1000
  int32_t precomputed_alignment;           // samples; negative: the aligner estimates it
};

struct EchoCancellerState {
  AlignerState aligner_state;
  AlignmentResult result;            // latched, alignment, score, lag
  int32_t pending_mixed_samples;     // taken by the aligner, still at the front of the input
  EraserState eraser_state;
  SampleRing reference_samples;      // every reference sample the aligner took
  SampleRing mixed_samples;          // delay line of the mixed signal while aligning
  int32_t passthrough_samples_left;  // mixed samples still to pass unchanged
};

// Reads a serialized EchoCancellerConfig from the `size` bytes at `bytes`,
// from position 0, into `config`, as a stream does when it is created (every
// nested struct is held inline; `arena` serves the reader's other needs).
// Returns false after the reader has logged why the bytes are refused.
bool echo_canceller_config_read(const uint8_t* bytes, size_t size, EchoCancellerConfig* config,
                                StructArena* arena);

// Builds the data from `config` at `params->sample_rate`: aligner data, eraser
// data, history and precomputed alignment. Refuses (logs, returns null) what
// the aligner and eraser builds refuse, and aligner steps that do not fit the
// stream's rings (min_reference_samples, min_mixed_samples or step_samples
// above sample_buffer_history_samples + max_reference_samples, or rings beyond
// 2^31 samples). Null on arena failure.
EchoCancellerData* echo_canceller_data_build(const EchoCancellerConfig* config,
                                             const EchoCancellerCreationConfig* params,
                                             EchoCancellerData* storage, StructArena* arena);

// Builds and resets a state for `data`. Null on arena failure.
EchoCancellerState* echo_canceller_state_build(const EchoCancellerData* data,
                                               EchoCancellerState* storage, StructArena* arena);

// Returns the state to its initial values without allocating;
// passthrough_samples_left keeps its value.
void echo_canceller_state_reset(EchoCancellerState* state);

// Ring capacity of the stream's reference and mixed rings for `data`.
uint64_t echo_canceller_ring_capacity(const AlignerData* aligner, uint32_t history_samples);

// One processing call: takes reference and mixed samples (reporting the
// counts in *reference_taken and *mixed_taken; the caller keeps the rest and
// passes it again) and writes at most `capacity` output samples. Returns the
// number written. Allocates nothing.
size_t echo_canceller_process(const int16_t* reference, size_t reference_count,
                              const int16_t* mixed, size_t mixed_count,
                              const EchoCancellerData* data, EchoCancellerState* state,
                              int16_t* output, size_t capacity, size_t* reference_taken,
                              size_t* mixed_taken);

// Writes at most `capacity` samples of what the stream still holds (the
// eraser's tail, then the delay line) and returns the number written; call
// again until it returns 0. Allocates nothing.
size_t echo_canceller_flush(const EchoCancellerData* data, EchoCancellerState* state,
                            int16_t* output, size_t capacity);

// The alignment index reported to Java (reference minus mixed sample index).
inline int32_t echo_canceller_alignment_index(const EchoCancellerState* state) {
  return aligner_alignment_index(&state->aligner_state, &state->result);
}

// Output samples one eraser frame yields.
inline int32_t echo_canceller_ideal_output_samples(const EchoCancellerData* data) {
  return eraser_hop_length(&data->eraser_data);
}

}  // namespace sonmira
