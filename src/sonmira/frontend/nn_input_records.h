// The runtime form of how a stacked window of feature frames becomes network
// inputs. Shared by the frontend's stacking and the network state build.
#pragma once

#include <cstdint>

namespace sonmira {

// How a 2-D patch layer's input is gathered from the feature ring; zero-filled
// at creation.
struct PatchLayout {
  uint8_t time_patches;   // patches along time in one input (0: unsupported shape)
  uint8_t freq_patches;   // patches along frequency
  uint16_t patch_stride;  // values reserved per patch in the network input
  uint16_t time_stride;   // values per row of patches
  uint8_t patch_rows;     // frames per patch
  uint8_t patch_cols;     // channels per patch
  uint8_t stride_rows;    // frame step between patches
  uint8_t stride_cols;    // channel step between patches
};

struct NNInputSpec {
  PatchLayout* patch;             // patch layout of a 2-D first layer, or null
  int16_t left_context;           // frames before the current frame in one input
  int16_t right_context;          // frames after it
  int32_t step;                   // frames between processing steps (>= 1)
  int32_t rewind_steps;           // steps before the current one at which processing starts
  int32_t process_steps;          // network inputs produced per ready window
  int8_t num_nn_input_channels;   // audio-channel blocks in one network input
};

}  // namespace sonmira
