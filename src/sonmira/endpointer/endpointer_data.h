// Endpointer data files and the immutable EndpointerData built from them.
//
// A DnnEndpointerDataFile (magic 9509, version 0) carries the endpointer's
// settings (decision threshold, speech output index, frontend configuration,
// state machine settings), the scoring network and a model id whose last 23
// bytes are a checksum of the file. endpointer_data_load reads it through the
// schema descriptions below, builds the frontend and network data for one
// sample rate, verifies the checksum and hands back everything in one arena.
// The file bytes stay with the caller: parsed arrays point into them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sonmira/frontend/frontend.h"
#include "sonmira/frontend/frontend_config.h"
#include "sonmira/nn/neural_net.h"
#include "sonmira/nn/neural_net_config.h"
#include "sonmira/support/arena.h"
#include "sonmira/support/struct_schema.h"

namespace sonmira {

// ---------------------------------------------------------------------------
// Serialized structs

// Settings of the onset/offset state machine; every value is in frames (one
// per network evaluation).
struct EndpointerMachineConfig {
  int32_t endpoint_margin;     // frames labelled speech before an onset and after an offset
  int32_t onset_window;        // recent decisions counted while looking for / confirming an onset
  int32_t speech_on_window;    // one more than the decisions counted while speech is on
  int32_t offset_window;       // recent decisions counted while confirming an offset
  int32_t onset_detect_dur;    // more speech decisions than this start an onset candidate
  int32_t onset_confirm_dur;   // at least this many confirm it
  int32_t on_maintain_dur;     // one more than the count at or below which speech may be ending
  int32_t offset_confirm_dur;  // offset_window - this is the count that confirms an offset
};

struct DnnEndpointerConfig {
  float threshold;                            // speech threshold, fraction of full scale (Q15 = 1.0)
  int32_t num_targets;                        // network outputs the model was trained with (unused)
  int32_t target_class;                       // index of the network output that scores speech
  FrontendConfig frontend_config;             // the audio frontend
  EndpointerMachineConfig ep_machine_config;  // the state machine
  int32_t OBSOLETE_stacker_step;              // stored, unused: the frontend's own step applies
};

struct DnnEndpointerDataFile {
  DnnEndpointerConfig config;      // the endpointer's settings
  NeuralNetConfig* ep_nn_config;   // the scoring network, or null when absent
  uint16_t model_id_length;        // bytes of model_id
  const uint8_t* model_id;         // model name and checksum, into the file bytes, or null
};

inline constexpr int32_t kDnnEndpointerDataFileMagic = 9509;
inline constexpr int32_t kDnnEndpointerDataFileVersion = 0;

inline constexpr FieldDescription kEndpointerMachineConfigFields[] = {
    SM_SCALAR_DEFAULT(EndpointerMachineConfig, endpoint_margin, 1, kWireInt32, SM_OPTIONAL, 20),
    SM_SCALAR_DEFAULT(EndpointerMachineConfig, onset_window, 2, kWireInt32, SM_OPTIONAL, 15),
    SM_SCALAR_DEFAULT(EndpointerMachineConfig, speech_on_window, 3, kWireInt32, SM_OPTIONAL, 40),
    SM_SCALAR_DEFAULT(EndpointerMachineConfig, offset_window, 4, kWireInt32, SM_OPTIONAL, 15),
    SM_SCALAR_DEFAULT(EndpointerMachineConfig, onset_detect_dur, 5, kWireInt32, SM_OPTIONAL, 9),
    SM_SCALAR_DEFAULT(EndpointerMachineConfig, onset_confirm_dur, 6, kWireInt32, SM_OPTIONAL, 8),
    SM_SCALAR_DEFAULT(EndpointerMachineConfig, on_maintain_dur, 7, kWireInt32, SM_OPTIONAL, 10),
    SM_SCALAR_DEFAULT(EndpointerMachineConfig, offset_confirm_dur, 8, kWireInt32, SM_OPTIONAL,
                      12),
};
inline constexpr StructDescription kEndpointerMachineConfigDescription =
    SM_STRUCT(EndpointerMachineConfig, kEndpointerMachineConfigFields);

inline constexpr FieldDescription kDnnEndpointerConfigFields[] = {
    SM_SCALAR(DnnEndpointerConfig, threshold, 1, kWireFloat, SM_REQUIRED),
    SM_SCALAR_DEFAULT(DnnEndpointerConfig, num_targets, 2, kWireInt32, SM_OPTIONAL, 2),
    SM_SCALAR(DnnEndpointerConfig, target_class, 3, kWireInt32, SM_OPTIONAL),
    SM_STRUCT_FIELD(DnnEndpointerConfig, frontend_config, 4, kFrontendConfigDescription,
                    SM_REQUIRED),
    SM_STRUCT_FIELD(DnnEndpointerConfig, ep_machine_config, 5,
                    kEndpointerMachineConfigDescription, SM_REQUIRED),
    SM_SCALAR(DnnEndpointerConfig, OBSOLETE_stacker_step, 6, kWireInt32, SM_OPTIONAL),
};
inline constexpr StructDescription kDnnEndpointerConfigDescription =
    SM_STRUCT(DnnEndpointerConfig, kDnnEndpointerConfigFields);

inline constexpr FieldDescription kDnnEndpointerDataFileFields[] = {
    SM_STRUCT_FIELD(DnnEndpointerDataFile, config, 1, kDnnEndpointerConfigDescription,
                    SM_REQUIRED),
    SM_POINTER_FIELD(DnnEndpointerDataFile, ep_nn_config, 2, kNeuralNetConfigDescription,
                     SM_OPTIONAL),
    SM_SCALAR(DnnEndpointerDataFile, model_id_length, 254, kWireUint16, SM_OPTIONAL),
    SM_BLOB_FIELD(DnnEndpointerDataFile, model_id, 255, 254, 1, 16, SM_OPTIONAL),
};
inline constexpr StructDescription kDnnEndpointerDataFileDescription =
    SM_STRUCT_NAMED("DnnEndpointerDataFile", DnnEndpointerDataFile, kDnnEndpointerDataFileFields,
                    kDnnEndpointerDataFileMagic, kDnnEndpointerDataFileVersion);

// ---------------------------------------------------------------------------
// Runtime records

// Immutable after the load; shared by every stream built from it.
struct EndpointerData {
  DnnEndpointerConfig config;       // copy of the config as read
  float threshold;                  // from the config
  int32_t num_targets;              // from the config
  int32_t target_class;             // from the config, an output index of `network`
  FrontendData frontend;            // built from config.frontend_config and the sample rate
  EndpointerMachineConfig machine;  // the eight state machine settings
  NeuralNetData* network;           // built from the file's ep_nn_config
};

// What one load owns. The record itself is taken from `arena`.
struct LoadedEndpointerData {
  EndpointerData* data;       // the built data
  StructArena arena;          // heap mode: every structure of the load
  const uint8_t* model_id;    // into the file bytes, or null
  uint16_t model_id_length;   // bytes of model_id (0 when absent)
};

// Checks the machine settings a state machine can run with: none negative,
// speech_on_window and on_maintain_dur at least 1, and a history of at least
// one frame. Logs and returns false otherwise.
bool endpointer_machine_config_validate(const EndpointerMachineConfig* config);

// Builds the EndpointerData for audio at `sample_rate` Hz from a parsed
// config and network config, everything taken from `arena`. Refuses (logs,
// returns null): a missing network config, a frontend or network the builds
// refuse, frontend contexts above 32767 frames, a target_class that is not an
// output of the network, machine settings endpointer_machine_config_validate
// refuses, and arena failure.
EndpointerData* endpointer_data_build(const DnnEndpointerConfig* config, uint32_t sample_rate,
                                      const NeuralNetConfig* network_config, StructArena* arena);

// Reads, builds and verifies an endpointer data file of `size` bytes (16-byte
// aligned; they must outlive the result, which points into them) for audio at
// `sample_rate` Hz. Returns the loaded data, or null after logging the cause
// (reader diagnostics, build refusals, checksum mismatch); nothing is kept on
// failure. Release with loaded_endpointer_data_free.
LoadedEndpointerData* endpointer_data_load(const uint8_t* bytes, size_t size, uint32_t sample_rate);

// Releases everything a load took (the record included). Null does nothing.
void loaded_endpointer_data_free(LoadedEndpointerData* loaded);

}  // namespace sonmira
