// Network-input layouts (NNInputSpec) and the reader that copies stacked frames out of a
// feature ring. Step k of a ready window starts k × step frames after step 0,
// which lies rewind_steps steps before the frontend's current frame; all
// positions wrap around the ring. A patch layout gathers, for each row of
// time patches, each frame's channels as consecutive patches, each patch
// stored row-major in its own block of patch_stride values (padded to a
// multiple of 8 for the patch kernels).
#include "sonmira/frontend/nn_input.h"

#include <cstring>

#include "sonmira/support/log.h"

namespace sonmira {

namespace {

// C++ `%` keeps the sign of the dividend, so a negative position gives a remainder that may be
// below zero; adding the capacity once brings it into 0 … capacity - 1. With capacity 160,
// position -40 becomes 120. A zero capacity yields 0 rather than dividing by zero.
uint64_t wrap_index(int64_t position, uint64_t capacity) {
  if (capacity == 0) return 0;
  const int64_t c = static_cast<int64_t>(capacity);
  int64_t p = position % c;
  if (p < 0) p += c;
  return static_cast<uint64_t>(p);
}

// Copies n values from the ring at p (wrapping); returns the position after them.
uint64_t ring_copy(const NNInputRing* ring, uint64_t p, uint64_t n, int16_t* out) {
  // Needs p < capacity, so that each run is at least one value long. Capacity 100, p 90 and n 25
  // copy 10 values, then 15 from the start, and return 15.
  while (n > 0) {
    const uint64_t run = ring->capacity - p < n ? ring->capacity - p : n;
    memcpy(out, ring->data + p, sizeof(int16_t) * run);
    out += run;
    n -= run;
    p += run;
    // Folding here keeps the returned position valid as the start of the next call, even when the
    // copy ends exactly at the ring's end.
    if (p == ring->capacity) p = 0;
  }
  return p;
}

int64_t clamp_to_int32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v);
}

}  // namespace

NNInputSpec* nn_input_spec_build(const FrontendToNNInputConfig* config,
                                 const FrontendConfig* frontend, const uint8_t patch_shape[4],
                                 NNInputSpec* storage, StructArena* arena) {
  NNInputSpec* input_spec = arena_new(arena, storage, 1);
  if (input_spec == nullptr) return nullptr;
  if (storage != nullptr) memset(input_spec, 0, sizeof(*input_spec));
  if (config != nullptr) {
    const FrontendToNNInputStackerConfig* s = &config->stacker;
    input_spec->left_context = s->stacked_frame_left_context;
    input_spec->right_context = s->stacked_frame_right_context;
    input_spec->step = s->stacked_frame_step >= 1 ? s->stacked_frame_step : 1;
    input_spec->rewind_steps = s->rewind_steps;
    input_spec->process_steps = s->process_steps;
    input_spec->num_nn_input_channels = config->num_nn_input_channels;
  } else {
    input_spec->left_context = static_cast<int16_t>(frontend->stacker_left_context);
    input_spec->right_context = static_cast<int16_t>(frontend->stacker_right_context);
    input_spec->step = 1;
    input_spec->rewind_steps = 0;
    input_spec->process_steps = 1;
    input_spec->num_nn_input_channels = 1;
  }
  if (input_spec->left_context < 0 || input_spec->right_context < 0) {
    log_error("Network input contexts must not be negative (left %d, right %d).\n",
              input_spec->left_context, input_spec->right_context);
    return nullptr;
  }
  // Zero patch rows mean no patch layer: the null patch makes nn_input_reader_copy stack whole
  // frames.
  if (patch_shape[0] == 0) {
    input_spec->patch = nullptr;
    return input_spec;
  }
  PatchLayout* patch = arena_new<PatchLayout>(arena, nullptr, 1);
  if (patch == nullptr) return nullptr;
  input_spec->patch = patch;
  patch->patch_rows = patch_shape[0];
  patch->patch_cols = patch_shape[1];
  patch->stride_rows = patch_shape[2];
  patch->stride_cols = patch_shape[3];
  // Leaves time_patches at 0, so the reader writes nothing, and keeps the division by patch_cols
  // below from seeing zero.
  if (patch->patch_cols == 0) return input_spec;
  const int32_t frames = input_spec->left_context + input_spec->right_context + 1;
  // True for any stride that differs from the patch size, gaps included. Such a shape is accepted
  // only when one row of patches spans all the frames.
  const bool overlapping =
      patch->patch_cols != patch->stride_cols || patch->patch_rows != patch->stride_rows;
  if (frames != patch->patch_rows && overlapping) return input_spec;  // unsupported
  if (patch->patch_cols != patch->stride_cols && frames == patch->patch_rows) {
    // Overlapping columns over a single row of patches: one column per patch.
    patch->patch_rows = static_cast<uint8_t>(frames);
    patch->stride_rows = static_cast<uint8_t>(frames);
    patch->patch_cols = 1;
    patch->stride_cols = 1;
  }
  const int32_t freq_patches = frontend->filterbank_config.channels / patch->patch_cols;
  const int32_t time_patches = frames / patch->patch_rows;
  // Counts the layout's fields cannot hold are unsupported like overlapping
  // shapes (time_patches stays 0), rather than wrapping to other counts.
  if (freq_patches < 0 || freq_patches > 255 || time_patches > 255) return input_spec;
  // Rounds up to a multiple of 8: a 3 × 5 patch holds 15 values and gets 16, a 4 × 8 patch keeps
  // 32.
  const int32_t patch_stride = (patch->patch_rows * patch->patch_cols + 7) / 8 * 8;
  // time_stride is this product in 16 bits. The counts are stored only once every check has
  // passed, so a nonzero time_patches marks a usable layout.
  if (patch_stride * freq_patches > 65535) return input_spec;
  patch->freq_patches = static_cast<uint8_t>(freq_patches);
  patch->time_patches = static_cast<uint8_t>(time_patches);
  patch->patch_stride = static_cast<uint16_t>(patch_stride);
  patch->time_stride = static_cast<uint16_t>(patch_stride * freq_patches);
  return input_spec;
}

NNInputContexts nn_input_contexts(const NNInputSpec* input_specs, uint64_t count) {
  if (count == 0) return NNInputContexts{-1, -1};
  int64_t left = INT64_MIN;
  int64_t right = INT64_MIN;
  for (uint64_t i = 0; i < count; ++i) {
    const NNInputSpec* s = &input_specs[i];
    // The first step reaches furthest back, the last furthest forward. With left 10, right 2, step
    // 3, rewind 2 and 4 steps, the centres run from frame -6 to +3, giving left 10 + 6 = 16 and
    // right 2 + 3 = 5.
    const int64_t l = s->left_context + int64_t{s->step} * s->rewind_steps;
    int64_t r = s->right_context + (int64_t{s->process_steps} - 1 - s->rewind_steps) * s->step;
    // When even the last step ends before the current frame, no right context is needed.
    if (r < 0) r = 0;
    // The two maxima are independent and may come from different specs.
    if (l > left) left = l;
    if (r > right) right = r;
  }
  return NNInputContexts{static_cast<int32_t>(clamp_to_int32(left)),
                         static_cast<int32_t>(clamp_to_int32(right))};
}

void nn_input_reader_begin(NNInputReader* reader, const NNInputSpec* input_spec,
                           const FrontendData* data, const FrontendState* state,
                           int32_t rewind_frames) {
  const int32_t channels = data->filterbank.num_channels;
  reader->process_steps = input_spec->process_steps;
  reader->left_context = input_spec->left_context;
  reader->right_context = input_spec->right_context;
  reader->step = input_spec->step;
  reader->num_channels = channels;
  // The read position stands for the oldest frame of the window, data->left_context frames before
  // the current one. With 16 kept, left 4, no rewind and 40 channels, step 0 starts (16 - 4) × 40
  // = 480 values in.
  reader->offset = static_cast<int32_t>(
      (int64_t{data->left_context} - input_spec->left_context - int64_t{input_spec->step} * input_spec->rewind_steps) *
      channels);
  // The spec is copied but its patch pointer is shared, so the PatchLayout must outlive the
  // reader.
  reader->input_spec = *input_spec;
  const SampleRing* ring = &state->feature_ring;
  reader->ring.capacity = ring->capacity;
  reader->ring.read_index = ring->read_index;
  reader->ring.write_index = ring->write_index;
  reader->ring.empty = ring->empty;
  // Only positions are snapshotted; the values stay in the state's ring, so they must not be
  // overwritten while the reader is in use.
  reader->ring.data = ring->data;
  if (rewind_frames > 0) {
    reader->ring.read_index = wrap_index(
        static_cast<int64_t>(ring->read_index) - int64_t{rewind_frames} * channels, ring->capacity);
  }
  reader->ring.empty = 0;
}

void nn_input_reader_copy(const NNInputReader* reader, int32_t step_index, int16_t* destination) {
  const NNInputRing* ring = &reader->ring;
  const int64_t channels = reader->num_channels;
  // Positions alone decide what is read: neither write_index nor empty is consulted, so the caller
  // must ensure the window is ready.
  uint64_t p = wrap_index(static_cast<int64_t>(ring->read_index) + reader->offset +
                              int64_t{step_index} * reader->step * channels,
                          ring->capacity);
  const PatchLayout* patch = reader->input_spec.patch;
  if (patch == nullptr) {
    const int64_t frames = int64_t{reader->left_context} + reader->right_context + 1;
    // Frames lie one after another in the ring, so a single wrapping copy stacks them.
    ring_copy(ring, p, static_cast<uint64_t>(channels * frames), destination);
    return;
  }
  // The source is read straight through while the destination jumps between patch blocks, so the
  // loop order must follow the ring's order: frame by frame, channels ascending. Each pass of r
  // consumes one whole frame when patch_cols divides num_channels.
  for (int32_t t = 0; t < patch->time_patches; ++t) {
    for (int32_t r = 0; r < patch->patch_rows; ++r) {
      for (int32_t f = 0; f < patch->freq_patches; ++f) {
        // With time_stride 160, patch_stride 32 and patch_cols 8, t = 1, f = 3, r = 2 lands at 160
        // + 96 + 16 = 272.
        int16_t* out = destination + t * patch->time_stride + f * patch->patch_stride +
                       r * patch->patch_cols;
        p = ring_copy(ring, p, patch->patch_cols, out);
      }
    }
  }
}

}  // namespace sonmira
