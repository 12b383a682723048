// Building and resetting the echo-cancelling stream's records.
//
// The stream's two rings hold the aligner's reference window plus some
// history; both get the same capacity (sample_buffer_history_samples +
// max_reference_samples, or max_reference_samples alone when that unsigned
// 32-bit sum overflows), which also bounds how much the aligner may take in
// one step.
#include <cstring>

#include "sonmira/echo_canceller/echo_canceller.h"
#include "sonmira/math/fixed_point.h"
#include "sonmira/support/log.h"
#include "sonmira/support/resource_bounds.h"
#include "sonmira/support/struct_reader.h"

namespace sonmira {

// Both the data build, which checks the capacity, and the state build, which allocates by it, call
// this, so the two sizes cannot drift apart. The result is never below max_reference_samples,
// whichever branch is taken.
uint64_t echo_canceller_ring_capacity(const AlignerData* aligner, uint32_t history_samples) {
  const uint32_t sum = history_samples + aligner->max_reference_samples;
  // An unsigned sum that wrapped is smaller than either operand. For example, history 4294967000
  // plus window 1000 wraps to 704, which is below the history, so 1000 is returned.
  return sum < history_samples ? aligner->max_reference_samples : sum;
}

bool echo_canceller_config_read(const uint8_t* bytes, size_t size, EchoCancellerConfig* config,
                                StructArena* arena) {
  StructReader reader = struct_reader_over(bytes, size);
  int ok = 0;
  return struct_read_as(kEchoCancellerConfigDescription, &reader, config, &ok, arena) != nullptr;
}

// Returns null if a nested build, the ring bound or the step check fails. The aligner data must be
// built first, because the ring capacity is computed from its max_reference_samples.
EchoCancellerData* echo_canceller_data_build(const EchoCancellerConfig* config,
                                             const EchoCancellerCreationConfig* params,
                                             EchoCancellerData* storage, StructArena* arena) {
  EchoCancellerData* data = arena_new(arena, storage, 1);
  if (data == nullptr) return nullptr;
  if (aligner_data_build(&config->aligner_config, params, &data->aligner_data, arena) == nullptr ||
      eraser_data_build(&config->eraser_config, params, &data->eraser_data, arena) == nullptr) {
    return nullptr;
  }
  // Milliseconds become samples at the creation rate, so 100 ms at 16000 Hz is 1600 samples.
  data->sample_buffer_history_samples =
      ms_to_samples(params->sample_rate, static_cast<uint32_t>(config->sample_buffer_history_ms));
  data->precomputed_alignment = config->precomputed_alignment;

  const AlignerData* aligner = &data->aligner_data;
  const uint64_t capacity =
      echo_canceller_ring_capacity(aligner, data->sample_buffer_history_samples);
  // Checked here because the state build allocates both rings at this capacity without a bound
  // check of its own.
  if (!resource_bound_check(
          "Echo canceller sample rings (EchoCancellerConfig.sample_buffer_history_ms at the "
          "sample rate + the longest reference window)",
          static_cast<int64_t>(capacity), kMaxEchoRingSamples, "samples")) {
    return nullptr;
  }
  // A ring smaller than one of these amounts could never hold enough samples for that step. The
  // cast turns a negative step_samples into a huge unsigned value, so it is refused too, while
  // zero passes.
  if (aligner->min_reference_samples > capacity || aligner->min_mixed_samples > capacity ||
      static_cast<uint64_t>(aligner->step_samples) > capacity) {
    log_error(
        "Aligner steps (min_reference_samples %u, min_mixed_samples %u, step_samples %d) must "
        "not exceed the sample ring capacity %llu.\n",
        aligner->min_reference_samples, aligner->min_mixed_samples, aligner->step_samples,
        static_cast<unsigned long long>(capacity));
    return nullptr;
  }
  return data;
}

// Expects `data` from a successful echo_canceller_data_build, since the limits tested there are
// not tested again.
EchoCancellerState* echo_canceller_state_build(const EchoCancellerData* data,
                                               EchoCancellerState* storage, StructArena* arena) {
  EchoCancellerState* state = arena_new(arena, storage, 1);
  if (state == nullptr) return nullptr;
  if (aligner_state_build(&data->aligner_data, &state->aligner_state, arena) == nullptr ||
      eraser_state_build(&data->eraser_data, &state->eraser_state, arena) == nullptr) {
    return nullptr;
  }
  state->passthrough_samples_left = data->precomputed_alignment;
  const uint64_t capacity =
      echo_canceller_ring_capacity(&data->aligner_data, data->sample_buffer_history_samples);
  // The capacity must be set before sample_ring_alloc, which is given only the ring and the arena.
  sample_ring_configure(&state->reference_samples, capacity, false);
  sample_ring_configure(&state->mixed_samples, capacity, false);
  if (!sample_ring_alloc(&state->reference_samples, arena) ||
      !sample_ring_alloc(&state->mixed_samples, arena)) {
    return nullptr;
  }
  // Runs last because the reset touches the nested states and both rings, which must already have
  // their memory.
  echo_canceller_state_reset(state);
  return state;
}

// Takes no arena and works on the memory the build obtained, so the state must be fully built.
// Both rings are reset together with the alignment result and the pending count, so none of these
// carries over from earlier audio.
void echo_canceller_state_reset(EchoCancellerState* state) {
  aligner_state_reset(&state->aligner_state);
  alignment_result_reset(&state->result);
  state->pending_mixed_samples = 0;
  eraser_state_reset(&state->eraser_state);
  sample_ring_reset(&state->reference_samples);
  sample_ring_reset(&state->mixed_samples);
}

}  // namespace sonmira
