// Building and resetting the eraser's records.
//
// The hop length is support_ms * sample_rate as a wrapping signed 32-bit
// product, halved and divided by 1000 in single precision and rounded half
// away from zero; the frame is two hops and the transforms the next power of
// two. The window is a periodic Hann window sampled at half-sample offsets, in
// Q12, so that two windows one hop apart sum to 4096 (within rounding).
#include <bit>
#include <cmath>
#include <cstring>

#include "sonmira/echo_canceller_legacy/eraser.h"
#include "sonmira/support/log.h"
#include "sonmira/support/resource_bounds.h"

namespace sonmira {

namespace {

// Rounds half of support_ms * sample_rate / 1000 to the nearest sample. For example, 11 ms at
// 11025 Hz gives 121275, then 60637.5, then 60.6375, so the hop is 61. The result can be zero or
// negative, so the caller checks it before sizing anything with it.
int32_t hop_length_for(int32_t support_ms, uint32_t sample_rate) {
  // Multiplying as unsigned makes an overflow wrap; the same product in signed arithmetic would be
  // undefined behaviour.
  const int32_t product =
      static_cast<int32_t>(static_cast<uint32_t>(support_ms) * sample_rate);
  const float half = static_cast<float>(product) * 0.5f;
  return static_cast<int32_t>(lroundf(half / 1000.0f));
}

// With length 4 the values are 600, 3496, 3496, 600: entries half a frame apart (0 and 2, 1 and 3)
// each sum to 4096. Overlapping frames by one hop therefore keeps a steady gain, which holds only
// while the frame is exactly two hops.
void fill_window(int16_t* window, int32_t length) {
  const float a = 6.2831855f / static_cast<float>(length);
  for (int32_t i = 0; i < length; ++i) {
    // Adding 0.5 before floorf rounds to the nearest integer. The peak is about 4096, well inside
    // int16_t.
    const float w = (0.5f - 0.5f * cosf(a * (static_cast<float>(i) + 0.5f))) * 4096.0f + 0.5f;
    window[i] = static_cast<int16_t>(floorf(w));
  }
}

}  // namespace

// Returns null on a refused config or a failed allocation without undoing earlier steps, so
// whatever was already taken from the arena stays there for the arena's owner to release.
EraserData* eraser_data_build(const EraserConfig* config,
                              const EchoCancellerCreationConfig* params, EraserData* storage,
                              StructArena* arena) {
  const int32_t hop = hop_length_for(config->support_ms, params->sample_rate);
  if (config->eraser_type == kEraserTypeLpc) {
    log_error("LPC eraser is not supported in echo_canceller_legacy");
    return nullptr;
  }
  if (config->eraser_type != kEraserTypeOriginal) {
    log_error("Unknown eraser type %d.\n", config->eraser_type);
    return nullptr;
  }
  // Once this check has passed, the type is either fixed or float, which is why the later branches
  // test for fixed and treat everything else as float.
  if (config->eraser_data_type != kEraserDataTypeFloat &&
      config->eraser_data_type != kEraserDataTypeFixed) {
    log_error("Unknown eraser data type %d.\n", config->eraser_data_type);
    return nullptr;
  }
  // Frames need at least two bins; this also refuses negative and wrapped
  // products of support_ms and the sample rate.
  if (hop < 2) {
    log_error("EraserConfig.support_ms %d gives a hop of %d samples at %u Hz; at least 2 are "
              "needed.\n",
              config->support_ms, hop, params->sample_rate);
    return nullptr;
  }
  // The hop is bounded before it is doubled and before it sizes the window and the transforms.
  if (!resource_bound_check("Eraser hop (EraserConfig.support_ms at the sample rate)", hop,
                            kMaxEraserHopSamples, "samples")) {
    return nullptr;
  }
  EraserData* data = arena_new(arena, storage, 0);
  if (data == nullptr) return nullptr;
  data->eraser_type = config->eraser_type;
  data->eraser_data_type = config->eraser_data_type;
  data->frequency_smoothing_iterations = config->frequency_smoothing_iterations;
  data->hop_length = hop;
  data->frame_length = 2 * hop;
  data->window = nullptr;
  if (!arena_alloc_array(&data->window, data->frame_length, arena)) return nullptr;
  fill_window(data->window, data->frame_length);
  // A frame that is already a power of two keeps its length; otherwise the transform is longer
  // than the frame. A hop of 200 gives a frame of 400, a transform of 512 and 257 bins, so up to
  // 257 smoothing passes are accepted.
  const int32_t fft_size = static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(data->frame_length)));
  // Each pass spreads a bin over its neighbours; more passes than there are
  // bins flatten the spectrum completely, and an absurd count would stall
  // every frame.
  const int32_t bins = fft_size / 2 + 1;
  if (config->frequency_smoothing_iterations > bins) {
    log_error("EraserConfig.frequency_smoothing_iterations %d exceeds the %d frequency bins of "
              "the eraser.\n",
              config->frequency_smoothing_iterations, bins);
    return nullptr;
  }
  if (data->eraser_data_type == kEraserDataTypeFixed) {
    if (fft_data_build(fft_size, &data->forward_fft_data.fixed, arena) == nullptr ||
        fft_data_build(fft_size, &data->inverse_fft_data.fixed, arena) == nullptr) {
      return nullptr;
    }
  } else {
    if (float_fft_data_build(fft_size, &data->forward_fft_data.floating, arena) == nullptr ||
        float_fft_data_build(fft_size, &data->inverse_fft_data.floating, arena) == nullptr) {
      return nullptr;
    }
  }
  return data;
}

EraserState* eraser_state_build(const EraserData* data, EraserState* storage,
                                StructArena* arena) {
  EraserState* state = arena_new(arena, storage, 1);
  if (state == nullptr) return nullptr;
  // Zeroing comes before any member is set, so buffers that belong only to the other data type
  // stay null.
  memset(state, 0, sizeof(*state));
  const int32_t length = data->frame_length;
  // Each ring is configured for one full frame. A frame step reads frame_length consecutive
  // samples from read_index and then drops one hop, so the second half of a frame becomes the
  // first half of the next.
  sample_ring_configure(&state->reference_frames, static_cast<uint64_t>(length), true);
  sample_ring_configure(&state->mixed_frames, static_cast<uint64_t>(length), true);
  if (!sample_ring_alloc(&state->reference_frames, arena) ||
      !sample_ring_alloc(&state->mixed_frames, arena)) {
    return nullptr;
  }
  state->eraser_type = data->eraser_type;
  state->eraser_data_type = data->eraser_data_type;
  // Counts spectrum bins, not samples. The frame steps loop up to this value, and the power, cross
  // and clean spectra are allocated with it, so the loops and allocations must change together.
  state->frame_size = length / 2;
  OriginalEraserState* original = &state->additional_state;
  original->frame_size = state->frame_size;
  original->eraser_data_type = data->eraser_data_type;
  if (!arena_alloc_array(&state->output_accumulator, length, arena)) return nullptr;
  if (data->eraser_data_type == kEraserDataTypeFixed) {
    // The reference and the mixed signal each need their own transform state, because both spectra
    // are in use at once, but the two share one set of forward data.
    if (fft_state_build(&data->forward_fft_data.fixed, &state->reference_fft_state.fixed,
                        arena) == nullptr ||
        fft_state_build(&data->forward_fft_data.fixed, &state->mixed_fft_state.fixed, arena) ==
            nullptr ||
        inverse_fft_state_build(&data->inverse_fft_data.fixed, &state->clean_ifft_state.fixed,
                                arena) == nullptr ||
        !arena_alloc_array(&state->clean_spectrum, state->frame_size, arena) ||
        !arena_alloc_array(&original->reference_power.fixed, state->frame_size, arena) ||
        !arena_alloc_array(&original->cross_spectrum.fixed, state->frame_size, arena)) {
      return nullptr;
    }
  } else {
    if (float_fft_state_build(&data->forward_fft_data.floating,
                              &state->reference_fft_state.floating, arena) == nullptr ||
        float_fft_state_build(&data->forward_fft_data.floating, &state->mixed_fft_state.floating,
                              arena) == nullptr ||
        float_inverse_fft_state_build(&data->inverse_fft_data.floating,
                                      &state->clean_ifft_state.floating, arena) == nullptr ||
        !arena_alloc_array(&state->float_frame, length, arena) ||
        !arena_alloc_array(&original->reference_power.floating, state->frame_size, arena) ||
        !arena_alloc_array(&original->cross_spectrum.floating, state->frame_size, arena)) {
      return nullptr;
    }
  }
  // Must follow every allocation, since the reset writes through the buffers built above.
  eraser_state_reset(state);
  return state;
}

// Allocates nothing, so it can restart a stream, but it needs a state that was built completely.
void eraser_state_reset(EraserState* state) {
  sample_ring_reset(&state->reference_frames);
  sample_ring_reset(&state->mixed_frames);
  // No EraserData is passed in, so the frame length is taken from the ring. The accumulator holds
  // frame_length samples; a ring capacity above that would make the memset run past its end.
  const size_t length = state->reference_frames.capacity;
  memset(state->output_accumulator, 0, length * sizeof(int16_t));
  state->output_count = 0;
  state->primed = 0;
  const size_t bins = static_cast<size_t>(state->frame_size);
  OriginalEraserState* original = &state->additional_state;
  // Only the buffers of the built data type exist, so the branch must match the one taken in
  // eraser_state_build. A buffer added there needs clearing here too.
  if (state->eraser_data_type == kEraserDataTypeFixed) {
    fft_state_clear(&state->reference_fft_state.fixed);
    fft_state_clear(&state->mixed_fft_state.fixed);
    inverse_fft_state_clear(&state->clean_ifft_state.fixed);
    memset(original->reference_power.fixed, 0, bins * sizeof(int32_t));
    memset(original->cross_spectrum.fixed, 0, bins * sizeof(ComplexInt32));
    memset(state->clean_spectrum, 0, bins * sizeof(ComplexInt32));
  } else {
    float_fft_state_clear(&state->reference_fft_state.floating);
    float_fft_state_clear(&state->mixed_fft_state.floating);
    float_inverse_fft_state_clear(&state->clean_ifft_state.floating);
    memset(original->reference_power.floating, 0, bins * sizeof(float));
    memset(original->cross_spectrum.floating, 0, bins * sizeof(FftComplexFloat));
    memset(state->float_frame, 0, static_cast<size_t>(state->reference_frames.capacity) *
                                      sizeof(int16_t));
  }
  state->clean_shift = 0;
}

}  // namespace sonmira
