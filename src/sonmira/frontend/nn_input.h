// Stacking feature frames into network inputs.
//
// A FrontendToNNInputConfig (one per network in a hotword data file) says
// which frames around the current one form one network input and how many
// inputs one ready window yields; its runtime form is the NNInputSpec
// (nn_input_records.h), with a PatchLayout for a network whose first layer takes
// 2-D patches. An NNInputReader copies those inputs out of a state's feature
// ring without changing the ring.
#pragma once

#include <cstdint>

#include "sonmira/frontend/frontend.h"
#include "sonmira/frontend/frontend_config.h"
#include "sonmira/frontend/nn_input_records.h"
#include "sonmira/support/arena.h"
#include "sonmira/support/struct_schema.h"

namespace sonmira {

struct FrontendToNNInputStackerConfig {
  int16_t stacked_frame_left_context;   // frames before the current frame in one input
  int16_t stacked_frame_right_context;  // frames after it
  int32_t stacked_frame_step;           // frames between processing steps; < 1 means 1
  int32_t rewind_steps;                 // steps before the current one where processing starts
  int32_t process_steps;                // network inputs per ready window (default 1)
};

struct FrontendToNNInputConfig {
  FrontendToNNInputStackerConfig stacker;  // held inline at the start
  int8_t num_nn_input_channels;            // audio-channel blocks in one input (default 1)
};

inline constexpr FieldDescription kFrontendToNNInputStackerConfigFields[] = {
    SM_SCALAR(FrontendToNNInputStackerConfig, stacked_frame_left_context, 1, kWireInt16,
              SM_REQUIRED),
    SM_SCALAR(FrontendToNNInputStackerConfig, stacked_frame_right_context, 2, kWireInt16,
              SM_REQUIRED),
    SM_SCALAR(FrontendToNNInputStackerConfig, stacked_frame_step, 3, kWireInt32, SM_OPTIONAL),
    SM_SCALAR(FrontendToNNInputStackerConfig, rewind_steps, 4, kWireInt32, SM_OPTIONAL),
    SM_SCALAR_DEFAULT(FrontendToNNInputStackerConfig, process_steps, 5, kWireInt32, SM_OPTIONAL,
                      1),
};
inline constexpr StructDescription kFrontendToNNInputStackerConfigDescription =
    SM_STRUCT(FrontendToNNInputStackerConfig, kFrontendToNNInputStackerConfigFields);

inline constexpr FieldDescription kFrontendToNNInputConfigFields[] = {
    SM_STRUCT_FIELD(FrontendToNNInputConfig, stacker, 1,
                    kFrontendToNNInputStackerConfigDescription, SM_REQUIRED),
    SM_SCALAR_DEFAULT(FrontendToNNInputConfig, num_nn_input_channels, 2, kWireInt8, SM_OPTIONAL,
                      1),
};
inline constexpr StructDescription kFrontendToNNInputConfigDescription =
    SM_STRUCT(FrontendToNNInputConfig, kFrontendToNNInputConfigFields);

// Builds the runtime NNInputSpec of one network's inputs from its config, or from
// the frontend's own contexts (step 1, one step, no rewind) when `config` is
// null. patch_shape holds the first layer's patch rows, patch columns, stride
// rows and stride columns (all zero without a patch layer). The record (unless
// `storage` is given) and the PatchLayout come zero-filled from the arena.
// Returns null on arena failure or, after logging, for negative contexts.
NNInputSpec* nn_input_spec_build(const FrontendToNNInputConfig* config,
                                 const FrontendConfig* frontend, const uint8_t patch_shape[4],
                                 NNInputSpec* storage, StructArena* arena);

struct NNInputContexts {
  int32_t left;   // frames of left context the frontend must keep
  int32_t right;  // frames of right context
};

// The contexts a frontend must keep so that every step of every one of the
// `count` NNInputSpecs fits in one stacked window; both -1 when count is 0 (the
// frontend then keeps its configured contexts).
NNInputContexts nn_input_contexts(const NNInputSpec* input_specs, uint64_t count);

// The reader's snapshot of a feature ring.
struct NNInputRing {
  uint64_t capacity;      // value slots
  uint64_t read_index;    // snapshot's read position (moved back by rewind_frames)
  uint64_t write_index;
  int32_t empty;
  const int16_t* data;    // the ring's values
};

// A short-lived cursor over one ready window, kept on the caller's stack.
struct NNInputReader {
  int32_t process_steps;   // inputs per ready window
  int16_t left_context;    // frames before each step's current frame
  int16_t right_context;   // frames after it
  int32_t step;            // frames between steps
  int32_t offset;          // values from the snapshot's read position to step 0
  int32_t num_channels;    // values per frame
  NNInputSpec input_spec;        // the NNInputSpec the reader was begun with (its patch layout)
  NNInputRing ring;
};

// Starts a reader on the state's feature ring for `input_spec`; rewind_frames > 0
// moves its start that many frames further back (the ring is not changed).
void nn_input_reader_begin(NNInputReader* reader, const NNInputSpec* input_spec,
                           const FrontendData* data, const FrontendState* state,
                           int32_t rewind_frames);

// Writes the network input of processing step `step_index` (0 …
// process_steps - 1) to `destination`: num_channels × (left + right + 1)
// values, or with a patch layout time_patches × time_stride values (spare
// values of each patch block are not written; nothing is written for an
// unsupported layout).
void nn_input_reader_copy(const NNInputReader* reader, int32_t step_index, int16_t* destination);

}  // namespace sonmira
