// Hotword data files and the immutable HotwordData built from them.
//
// hotword_data_load reads a MicroHotwordDataFile (hotword_config.h) from the
// data object's 16-byte aligned copy of the bytes, verifies its model id,
// adjusts legacy files (minor_version 0) and builds, for one sample rate and
// channel count, the frontend data and the data of every stage present: the
// main detector (required), the speaker network with its verifier settings,
// the coarse gate and the reference detector. Everything lives in one heap
// arena owned by the LoadedHotwordData; parsed arrays point into the bytes,
// which must outlive it. Every recognizer built from the data shares it
// read-only.
//
//   hotword_data_load            once per data object
//   hotword_data_disable_coarse  optionally, before recognizers are built
//   queries                      by the natives and the recognizer
//   hotword_data_release         when the data object is closed
#pragma once

#include <cstddef>
#include <cstdint>

#include "sonmira/frontend/frontend.h"
#include "sonmira/hotword/deep_hotword.h"
#include "sonmira/hotword/deep_verifier.h"
#include "sonmira/hotword/hotword_config.h"
#include "sonmira/nn/neural_net.h"
#include "sonmira/support/arena.h"

namespace sonmira {

// Events of the coarse gate: 3 opened, 2 catch-up done, 1 closed.
using HotwordEventCallback = void (*)(void* user, int32_t event);

struct HotwordData {
  HotwordEventCallback callback;      // coarse gate events, or null (the natives pass none)
  void* callback_user;                // handed to callback
  MicroHotwordConfig config;          // copy of the file's engine configuration
  FrontendData frontend;              // shared by every stage, built with the stages' contexts
  HotwordStageData main;              // the main detector (always present)
  DeepVerifierData* verifier;         // speaker verification settings, or null
  NeuralNetData* speaker_network;     // speaker network, or null: no speaker verification
  NNInputSpec* speaker_input_spec;    // the speaker network's input, or null
  HotwordStageData coarse;            // the coarse gate; decision and network null when absent
  HotwordStageData reference;         // the reference detector; null members when absent
  int64_t countdown_period_frames;    // always 0 (no countdown)
  int32_t audio_pad_ms;               // carried only
  int32_t maximum_audio_preamble_ms;  // carried only
  int16_t num_channels;               // audio channels the recognizers receive
};

// What one load owns. The record itself is taken from `arena`.
struct LoadedHotwordData {
  HotwordData* data;         // the built data
  StructArena arena;         // heap mode: every record of the load
  const uint8_t* model_id;   // into the file bytes (name and checksum), or null
  uint16_t model_id_length;  // bytes of model_id (0 when absent)
};

// Reads, verifies and builds a hotword data file of `size` bytes (16-byte
// aligned; they must outlive the result) for audio at `sample_rate` Hz in
// `num_channels` channels (1 ... 32767). Returns the loaded data, or null
// after logging the cause (reader diagnostics, model id length, checksum,
// build refusals); nothing is kept on failure. Release with
// hotword_data_release.
LoadedHotwordData* hotword_data_load(const uint8_t* bytes, size_t size, uint32_t sample_rate,
                                     HotwordEventCallback callback, void* callback_user,
                                     int32_t num_channels);

// Builds the HotwordData from a parsed configuration and the file's four
// optional networks, in this order: the main network (with the frontend's
// stacker step S), the main decision data (F = S × the network's layer
// delays), the main NNInputSpec; the speaker network, verifier data and
// NNInputSpec (whose stacker is first rewritten in place from the verifier's
// OBSOLETE rewind fields); the coarse and reference stages like the main
// one; then the frontend data with the contexts every NNInputSpec needs.
// Besides the refusals of the frontend, network, input and decision builds,
// refuses (logs, returns null): a missing main network, a stage network
// without its settings or settings without their network, a speaker stacker
// to rewrite that is absent, a network with fewer outputs than its stage's
// targets, an NNInputSpec with fewer than one input channel, and a
// rewind_target_offset not below the most targets of a main hotword.
HotwordData* hotword_data_build(uint32_t sample_rate, HotwordEventCallback callback,
                                void* callback_user, int32_t num_channels,
                                const MicroHotwordConfig* config,
                                const NeuralNetConfig* hotword_network,
                                const NeuralNetConfig* speaker_network,
                                const NeuralNetConfig* coarse_network,
                                const NeuralNetConfig* reference_network, StructArena* arena);

// Removes the coarse stage: recognizers built afterwards run the main stage
// on every step. Clears coarse_pad_frames and coarse_hotword_config of the
// copied configuration and the coarse decision data and network.
void hotword_data_disable_coarse(HotwordData* data);

// Releases everything a load took (the record included). Null does nothing.
void hotword_data_release(LoadedHotwordData* loaded);

// Queries.

// Whether the data has a speaker network (speaker verification available).
bool hotword_data_has_speaker_verification(const HotwordData* data);

// Hotwords of the main stage.
int32_t hotword_data_num_hotwords(const HotwordData* data);

// Confidence intervals of the verifier, or -1 without verifier data.
int32_t hotword_data_num_confidence_intervals(const HotwordData* data);

// The verifier's max_voice_unlock_impostor_attempts, 0 without verifier data.
int32_t hotword_data_max_impostor_attempts(const HotwordData* data);

// Samples per channel that make one stacker step of frontend frames: the
// frame step in samples × OBSOLETE_stacker_step, in 32-bit arithmetic.
int32_t hotword_data_ideal_buffer_samples(const HotwordData* data);

// Frontend frames per network output of a stage: the stacker step × the
// product of the network's layer delays (a 0 delay counting as 1).
int64_t hotword_frames_per_output(int32_t stacker_step, const NeuralNetData* network);

}  // namespace sonmira
