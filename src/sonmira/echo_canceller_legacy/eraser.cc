// The eraser's framing: taking sample pairs into the mirrored frame rings,
// seeding the first hop of output, running one frame per hop, emitting the
// finished half of the overlap-add accumulator, and the flush at the end.
//
// Before the first frame there is no previous frame to overlap with; the
// first hop of output is seeded with the mixed signal under the falling half
// of the window, so the first frame cross-fades from the raw to the cleaned
// signal instead of fading in from silence.
#include <cstring>

#include "sonmira/echo_canceller_legacy/eraser.h"
#include "sonmira/echo_canceller_legacy/original_eraser.h"
#include "sonmira/support/check.h"

namespace sonmira {

namespace {

// Source of the zeros that stand in for an absent reference.
constexpr int16_t kZeros[256] = {};

void ring_write_zeros(SampleRing* ring, size_t n) {
  while (n > 0) {
    const size_t chunk = n < 256 ? n : 256;
    sample_ring_write(ring, kZeros, chunk);
    n -= chunk;
  }
}

// Moves the first k accumulator samples to the output and the rest forward.
size_t emit(const EraserData* data, EraserState* state, int16_t* output, size_t k) {
  int16_t* accumulator = state->output_accumulator;
  const size_t length = static_cast<size_t>(data->frame_length);
  memcpy(output, accumulator, k * sizeof(int16_t));
  memmove(accumulator, accumulator + k, (length - k) * sizeof(int16_t));
  memset(accumulator + (length - k), 0, k * sizeof(int16_t));
  state->output_count -= static_cast<int32_t>(k);
  return k;
}

void process_frame(const EraserData* data, EraserState* state) {
  switch (data->eraser_data_type) {
    case kEraserDataTypeFloat:
      original_eraser_process_frame_float(data, state);
      return;
    case kEraserDataTypeFixed:
      original_eraser_process_frame_fixed(data, state);
      return;
    default:
      fatal_unknown_value("Unknown eraser data type %d\n", data->eraser_data_type);
  }
}

size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

}  // namespace

size_t eraser_step(const EraserData* data, EraserState* state, const int16_t* reference,
                   const int16_t* mixed, size_t count, int16_t* output, size_t capacity,
                   size_t* taken) {
  const int32_t hop = data->hop_length;
  *taken = 0;
  if (capacity > 0 && state->output_count > hop) {
    return emit(data, state, output,
                min_size(capacity, static_cast<size_t>(state->output_count - hop)));
  }
  const size_t t = min_size(count, sample_ring_free(&state->reference_frames));
  if (reference != nullptr) {
    sample_ring_write(&state->reference_frames, reference, t);
  } else {
    ring_write_zeros(&state->reference_frames, t);
  }
  sample_ring_write(&state->mixed_frames, mixed, t);
  *taken = t;

  if (state->primed == 0 && t > 0) {
    const int32_t seeded = state->output_count;
    const size_t k = min_size(t, static_cast<size_t>(hop - seeded));
    for (size_t i = 0; i < k; ++i) {
      state->output_accumulator[seeded + i] = static_cast<int16_t>(
          (static_cast<int32_t>(mixed[i]) * data->window[hop + seeded + i]) >> 12);
    }
    if (t + static_cast<size_t>(seeded) > static_cast<size_t>(hop)) state->primed = 1;
    state->output_count += static_cast<int32_t>(k);
  }

  if (sample_ring_held(&state->reference_frames) < static_cast<uint64_t>(data->frame_length) ||
      state->output_count > hop) {
    return 0;
  }
  process_frame(data, state);
  state->output_count = data->frame_length;
  return emit(data, state, output,
              min_size(capacity, static_cast<size_t>(data->frame_length - hop)));
}

size_t eraser_flush(const EraserData* data, EraserState* state, int16_t* output,
                    size_t capacity) {
  const int32_t hop = data->hop_length;
  if (state->output_count > hop) {
    return emit(data, state, output,
                min_size(capacity, static_cast<size_t>(state->output_count - hop)));
  }
  const int32_t pending = state->output_count;
  const size_t k = min_size(capacity, static_cast<size_t>(pending));
  const SampleRing* frames = &state->mixed_frames;
  const int16_t* m = frames->data + frames->read_index;
  if (state->primed != 0) {
    // The last frame's overlap completed with the raw mixed signal under the
    // rising half of the window. Saturating: the cleaned part and the raw
    // part may together exceed full scale.
    for (size_t i = 0; i < k; ++i) {
      const int32_t raw = (static_cast<int32_t>(m[i]) * data->window[hop - pending + i]) >> 12;
      eraser_accumulate(&state->output_accumulator[i], raw);
    }
  } else {
    // No frame yet: the accumulator holds only the seeded falling half, which
    // the rising half would not complete unless a whole hop was seeded; the
    // raw mixed samples are the exact continuation.
    for (size_t i = 0; i < k; ++i) state->output_accumulator[i] = m[i];
  }
  emit(data, state, output, k);
  sample_ring_drop(&state->reference_frames, k);
  sample_ring_drop(&state->mixed_frames, k);

  const size_t r = min_size(capacity - k, sample_ring_held(&state->reference_frames));
  const int16_t* rest = frames->data + frames->read_index;
  memcpy(output + k, rest, r * sizeof(int16_t));
  sample_ring_drop(&state->reference_frames, r);
  sample_ring_drop(&state->mixed_frames, r);
  return k + r;
}

}  // namespace sonmira
