// The serialized structs of a hotword data file and their schema
// descriptions.
//
// A MicroHotwordDataFile (magic 29555, version 6) carries one
// MicroHotwordConfig (frontend, detection settings of up to three detection
// stages, speaker verification settings, stacking of frames into each
// network's input), the networks of the main, coarse, speaker and reference
// stages, and a model id whose last 23 bytes are a checksum of the file.
// Scores and thresholds are floats in [0, 1) on the wire; -1.0 means a
// threshold is not set. Fields are listed in the order in which missing
// required fields are reported and defaults are applied; in-place arrays
// point into the loaded bytes, which must outlive every record read from them.
#pragma once

#include <cstdint>

#include "sonmira/frontend/frontend_config.h"
#include "sonmira/frontend/nn_input.h"
#include "sonmira/nn/neural_net_config.h"
#include "sonmira/support/struct_schema.h"

namespace sonmira {

// One network output (a sub-word unit of a hotword).
struct TargetConfig {
  int16_t smoothing_window_size;  // moving-average length of the target's score, frontend frames
  float threshold;                // smoothed scores below it count as 0
};

// An alternative set of thresholds of a hotword.
struct ThresholdTableEntryConfig {
  float threshold;                    // firing threshold
  float lower_threshold;              // lower end of the low-confidence band, or -1
  float enrollment_threshold;         // lower end of the enrollment band, or -1
  float near_miss_threshold;          // score above which a near miss starts, or -1
  float cleaner_low_threshold;        // lower end of the cleaner band, or -1
  float federated_caching_threshold;  // carried only, or -1
};

// One hotword of a detection stage.
struct HotwordConfig {
  float threshold;                              // firing threshold on the hotword score
  int16_t num_targets;                          // targets the hotword is made of
  const int16_t* target_ids;                    // num_targets indexes into the stage's targets, spoken order
  const uint8_t* phrase;                        // phrase_size bytes of the phrase, or null
  float lower_threshold;                        // lower end of the low-confidence band, or -1
  float enrollment_threshold;                   // lower end of the band in enrollment mode, or -1
  int16_t score_target_id;                      // target whose smoothed score is reported, or -1
  float near_miss_threshold;                    // score above which a near miss starts, or -1
  int32_t near_miss_min_frame_separation;       // least frames from a near miss's start to its report
  int32_t near_miss_max_frame_separation;       // most frames before a near miss is forgotten
  int32_t hotword_score_history_size;           // entries of the score history ring (0: none)
  int16_t threshold_table_size;                 // entries of threshold_table_config
  ThresholdTableEntryConfig* threshold_table_config;  // arena array, or null
  float cleaner_low_threshold;                  // lower end of the cleaner band, or -1
  int32_t enable_sid;                           // nonzero: a detection runs speaker verification
  int32_t start_time_ms_offset;                 // subtracted from the computed start time, ms
  float federated_caching_threshold;            // carried only, or -1
  int32_t near_miss_timeout_frames;             // frames after which an open near miss times out, or -1
  int32_t phrase_size;                          // bytes of phrase
};

// The detection settings of one stage (main, coarse or reference).
struct DeepHotwordConfig {
  int32_t num_hotwords;                           // hotwords this stage detects
  int32_t num_targets;                            // network outputs (targets) the stage reads
  HotwordConfig* hotwords;                        // num_hotwords records
  TargetConfig* targets;                          // num_targets records
  int32_t sliding_window_size;                    // frontend frames over which targets are matched
  int16_t num_slider_threshold_adjustment_factors;  // entries of the next field
  const int16_t* slider_threshold_adjustment_factors;  // carried only, into the file bytes, or null
};

// A score interval reported with its own flag.
struct ConfidenceIntervalConfig {
  int32_t label;                   // reported unchanged
  float left_boundary_inclusive;   // lowest score of the interval
  float right_boundary_exclusive;  // first score above it
};

// Speaker verification settings.
struct DeepVerifierConfig {
  int64_t id;                                      // verifier id; models must carry the same one
  float threshold;                                 // score from which the speaker counts as detected
  int32_t dvector_type;                            // pooling of the outputs: 0 average, 1 maximum, 2 last
  int32_t OBSOLETE_rewind_frames;                  // rewrites the speaker stacker when >= 0
  float adaptation_threshold;                      // score from which the model should be adapted
  float authentication_threshold;                  // score from which the speaker is authenticated
  int32_t OBSOLETE_unstacked_rewind_frames;        // rewrites the speaker stacker when not -1
  uint8_t max_voice_unlock_impostor_attempts;      // reported to Java only
  int32_t num_intervals;                           // entries of intervals
  ConfidenceIntervalConfig* intervals;             // arena array, or null
  int32_t offset_from_last_hotword_target_for_rewind;  // target the speaker network starts at, or -1
};

// The engine configuration of a hotword data file.
struct MicroHotwordConfig {
  int32_t flags;                                             // carried only
  FrontendConfig frontend_config;                            // frontend of every stage
  DeepHotwordConfig hotword_config;                          // main stage detection settings
  DeepVerifierConfig* speaker_id_config;                     // speaker verification, or null
  DeepHotwordConfig* coarse_hotword_config;                  // coarse stage, or null
  int32_t rewind_frames;                                     // frames each frontend keeps for rewinding
  int32_t coarse_pad_frames;                                 // steps the main stage runs on after the coarse gate stops firing
  int32_t audio_pad_ms;                                      // carried only
  int32_t maximum_audio_preamble_ms;                         // carried only (default 2000)
  FrontendToNNInputConfig* hotword_frontend_to_nn_input;     // main network's input stacking, or null
  FrontendToNNInputConfig* speaker_id_frontend_to_nn_input;  // speaker network's, or null
  FrontendToNNInputConfig* coarse_hotword_frontend_to_nn_input;     // coarse network's, or null
  DeepHotwordConfig* reference_hotword_config;                      // reference stage, or null
  FrontendToNNInputConfig* reference_hotword_frontend_to_nn_input;  // reference network's, or null
};

// The whole file.
struct MicroHotwordDataFile {
  MicroHotwordConfig config;                      // engine configuration
  NeuralNetConfig* hotword_nn_config;             // main stage network, or null
  NeuralNetConfig* coarse_hotword_nn_config;      // coarse stage network, or null
  NeuralNetConfig* speaker_id_nn_config;          // speaker network, or null
  int32_t minor_version;                          // 0: a legacy file
  NeuralNetConfig* reference_hotword_nn_config;   // reference stage network, or null
  uint16_t model_id_length;                       // bytes of model_id
  const uint8_t* model_id;                        // model name and checksum, into the file bytes, or null
};

inline constexpr int32_t kMicroHotwordDataFileMagic = 29555;
inline constexpr int32_t kMicroHotwordDataFileVersion = 6;

inline constexpr FieldDescription kTargetConfigFields[] = {
    SM_SCALAR(TargetConfig, smoothing_window_size, 1, kWireInt16, SM_REQUIRED),
    SM_SCALAR(TargetConfig, threshold, 2, kWireFloat, SM_REQUIRED),
};
inline constexpr StructDescription kTargetConfigDescription =
    SM_STRUCT(TargetConfig, kTargetConfigFields);

inline constexpr FieldDescription kThresholdTableEntryConfigFields[] = {
    SM_SCALAR(ThresholdTableEntryConfig, threshold, 1, kWireFloat, SM_REQUIRED),
    SM_SCALAR_DEFAULT(ThresholdTableEntryConfig, lower_threshold, 2, kWireFloat, SM_OPTIONAL,
                      -1.0),
    SM_SCALAR_DEFAULT(ThresholdTableEntryConfig, enrollment_threshold, 3, kWireFloat,
                      SM_OPTIONAL, -1.0),
    SM_SCALAR_DEFAULT(ThresholdTableEntryConfig, near_miss_threshold, 4, kWireFloat, SM_OPTIONAL,
                      -1.0),
    SM_SCALAR_DEFAULT(ThresholdTableEntryConfig, cleaner_low_threshold, 5, kWireFloat,
                      SM_OPTIONAL, -1.0),
    SM_SCALAR_DEFAULT(ThresholdTableEntryConfig, federated_caching_threshold, 6, kWireFloat,
                      SM_OPTIONAL, -1.0),
};
inline constexpr StructDescription kThresholdTableEntryConfigDescription =
    SM_STRUCT(ThresholdTableEntryConfig, kThresholdTableEntryConfigFields);

inline constexpr FieldDescription kHotwordConfigFields[] = {
    SM_SCALAR(HotwordConfig, threshold, 1, kWireFloat, SM_REQUIRED),
    SM_SCALAR(HotwordConfig, num_targets, 2, kWireInt16, SM_REQUIRED),
    SM_BLOB_FIELD(HotwordConfig, target_ids, 3, 2, 2, 2, SM_REQUIRED),
    SM_BLOB_FIELD(HotwordConfig, phrase, 4, 251, 1, 1, SM_OPTIONAL),
    SM_SCALAR_DEFAULT(HotwordConfig, lower_threshold, 5, kWireFloat, SM_OPTIONAL, -1.0),
    SM_SCALAR_DEFAULT(HotwordConfig, enrollment_threshold, 6, kWireFloat, SM_OPTIONAL, -1.0),
    SM_SCALAR_DEFAULT(HotwordConfig, score_target_id, 7, kWireInt16, SM_OPTIONAL, -1),
    SM_SCALAR_DEFAULT(HotwordConfig, near_miss_threshold, 8, kWireFloat, SM_OPTIONAL, -1.0),
    SM_SCALAR_DEFAULT(HotwordConfig, near_miss_min_frame_separation, 9, kWireInt32, SM_OPTIONAL,
                      -1),
    SM_SCALAR_DEFAULT(HotwordConfig, near_miss_max_frame_separation, 10, kWireInt32,
                      SM_OPTIONAL, -1),
    SM_SCALAR(HotwordConfig, hotword_score_history_size, 11, kWireInt32, SM_OPTIONAL),
    SM_SCALAR(HotwordConfig, threshold_table_size, 12, kWireInt16, SM_OPTIONAL),
    SM_ARRAY_FIELD(HotwordConfig, threshold_table_config, 13,
                   kThresholdTableEntryConfigDescription, 12, SM_OPTIONAL),
    SM_SCALAR_DEFAULT(HotwordConfig, cleaner_low_threshold, 14, kWireFloat, SM_OPTIONAL, -1.0),
    SM_SCALAR_DEFAULT(HotwordConfig, enable_sid, 15, kWireInt32, SM_OPTIONAL, 1),
    SM_SCALAR(HotwordConfig, start_time_ms_offset, 16, kWireInt32, SM_OPTIONAL),
    SM_SCALAR_DEFAULT(HotwordConfig, federated_caching_threshold, 17, kWireFloat, SM_OPTIONAL,
                      -1.0),
    SM_SCALAR_DEFAULT(HotwordConfig, near_miss_timeout_frames, 18, kWireInt32, SM_OPTIONAL, -1),
    SM_SCALAR(HotwordConfig, phrase_size, 251, kWireInt32, SM_OPTIONAL),
};
inline constexpr StructDescription kHotwordConfigDescription =
    SM_STRUCT(HotwordConfig, kHotwordConfigFields);

inline constexpr FieldDescription kDeepHotwordConfigFields[] = {
    SM_SCALAR(DeepHotwordConfig, num_hotwords, 1, kWireInt32, SM_REQUIRED),
    SM_SCALAR(DeepHotwordConfig, num_targets, 2, kWireInt32, SM_REQUIRED),
    SM_ARRAY_FIELD(DeepHotwordConfig, hotwords, 3, kHotwordConfigDescription, 1, SM_REQUIRED),
    SM_ARRAY_FIELD(DeepHotwordConfig, targets, 4, kTargetConfigDescription, 2, SM_REQUIRED),
    SM_SCALAR(DeepHotwordConfig, sliding_window_size, 5, kWireInt32, SM_REQUIRED),
    SM_SCALAR(DeepHotwordConfig, num_slider_threshold_adjustment_factors, 6, kWireInt16,
              SM_OPTIONAL),
    SM_BLOB_FIELD(DeepHotwordConfig, slider_threshold_adjustment_factors, 7, 6, 2, 16,
                  SM_OPTIONAL),
};
inline constexpr StructDescription kDeepHotwordConfigDescription =
    SM_STRUCT(DeepHotwordConfig, kDeepHotwordConfigFields);

inline constexpr FieldDescription kConfidenceIntervalConfigFields[] = {
    SM_SCALAR(ConfidenceIntervalConfig, label, 1, kWireInt32, SM_OPTIONAL),
    SM_SCALAR(ConfidenceIntervalConfig, left_boundary_inclusive, 2, kWireFloat, SM_OPTIONAL),
    SM_SCALAR(ConfidenceIntervalConfig, right_boundary_exclusive, 3, kWireFloat, SM_OPTIONAL),
};
inline constexpr StructDescription kConfidenceIntervalConfigDescription =
    SM_STRUCT(ConfidenceIntervalConfig, kConfidenceIntervalConfigFields);

inline constexpr FieldDescription kDeepVerifierConfigFields[] = {
    SM_SCALAR(DeepVerifierConfig, id, 1, kWireInt64, SM_OPTIONAL),
    SM_SCALAR(DeepVerifierConfig, threshold, 2, kWireFloat, SM_REQUIRED),
    SM_SCALAR(DeepVerifierConfig, dvector_type, 3, kWireEnum8, SM_OPTIONAL),
    SM_SCALAR_DEFAULT(DeepVerifierConfig, OBSOLETE_rewind_frames, 4, kWireInt32, SM_OPTIONAL, -1),
    SM_SCALAR_DEFAULT(DeepVerifierConfig, adaptation_threshold, 5, kWireFloat, SM_OPTIONAL, 1.0),
    SM_SCALAR_DEFAULT(DeepVerifierConfig, authentication_threshold, 6, kWireFloat, SM_OPTIONAL,
                      1.0),
    SM_SCALAR_DEFAULT(DeepVerifierConfig, OBSOLETE_unstacked_rewind_frames, 7, kWireInt32,
                      SM_OPTIONAL, -1),
    SM_SCALAR(DeepVerifierConfig, max_voice_unlock_impostor_attempts, 8, kWireUint8, SM_OPTIONAL),
    SM_SCALAR(DeepVerifierConfig, num_intervals, 9, kWireInt32, SM_OPTIONAL),
    SM_ARRAY_FIELD(DeepVerifierConfig, intervals, 10, kConfidenceIntervalConfigDescription, 9,
                   SM_OPTIONAL),
    SM_SCALAR_DEFAULT(DeepVerifierConfig, offset_from_last_hotword_target_for_rewind, 11,
                      kWireInt32, SM_OPTIONAL, -1),
};
inline constexpr StructDescription kDeepVerifierConfigDescription =
    SM_STRUCT(DeepVerifierConfig, kDeepVerifierConfigFields);

inline constexpr FieldDescription kMicroHotwordConfigFields[] = {
    SM_SCALAR(MicroHotwordConfig, flags, 1, kWireInt32, SM_OPTIONAL),
    SM_STRUCT_FIELD(MicroHotwordConfig, frontend_config, 2, kFrontendConfigDescription,
                    SM_REQUIRED),
    SM_STRUCT_FIELD(MicroHotwordConfig, hotword_config, 3, kDeepHotwordConfigDescription,
                    SM_REQUIRED),
    SM_POINTER_FIELD(MicroHotwordConfig, speaker_id_config, 4, kDeepVerifierConfigDescription,
                     SM_OPTIONAL),
    SM_POINTER_FIELD(MicroHotwordConfig, coarse_hotword_config, 5, kDeepHotwordConfigDescription,
                     SM_OPTIONAL),
    SM_SCALAR(MicroHotwordConfig, rewind_frames, 6, kWireInt32, SM_OPTIONAL),
    SM_SCALAR(MicroHotwordConfig, coarse_pad_frames, 7, kWireInt32, SM_OPTIONAL),
    SM_SCALAR(MicroHotwordConfig, audio_pad_ms, 8, kWireInt32, SM_OPTIONAL),
    SM_SCALAR_DEFAULT(MicroHotwordConfig, maximum_audio_preamble_ms, 9, kWireInt32, SM_OPTIONAL,
                      2000),
    SM_POINTER_FIELD(MicroHotwordConfig, hotword_frontend_to_nn_input, 10,
                     kFrontendToNNInputConfigDescription, SM_OPTIONAL),
    SM_POINTER_FIELD(MicroHotwordConfig, speaker_id_frontend_to_nn_input, 11,
                     kFrontendToNNInputConfigDescription, SM_OPTIONAL),
    SM_POINTER_FIELD(MicroHotwordConfig, coarse_hotword_frontend_to_nn_input, 12,
                     kFrontendToNNInputConfigDescription, SM_OPTIONAL),
    SM_POINTER_FIELD(MicroHotwordConfig, reference_hotword_config, 13,
                     kDeepHotwordConfigDescription, SM_OPTIONAL),
    SM_POINTER_FIELD(MicroHotwordConfig, reference_hotword_frontend_to_nn_input, 14,
                     kFrontendToNNInputConfigDescription, SM_OPTIONAL),
};
inline constexpr StructDescription kMicroHotwordConfigDescription =
    SM_STRUCT(MicroHotwordConfig, kMicroHotwordConfigFields);

inline constexpr FieldDescription kMicroHotwordDataFileFields[] = {
    SM_STRUCT_FIELD(MicroHotwordDataFile, config, 1, kMicroHotwordConfigDescription, SM_REQUIRED),
    SM_POINTER_FIELD(MicroHotwordDataFile, hotword_nn_config, 2, kNeuralNetConfigDescription,
                     SM_OPTIONAL),
    SM_POINTER_FIELD(MicroHotwordDataFile, coarse_hotword_nn_config, 3,
                     kNeuralNetConfigDescription, SM_OPTIONAL),
    SM_POINTER_FIELD(MicroHotwordDataFile, speaker_id_nn_config, 4, kNeuralNetConfigDescription,
                     SM_OPTIONAL),
    SM_SCALAR(MicroHotwordDataFile, minor_version, 5, kWireInt32, SM_OPTIONAL),
    SM_POINTER_FIELD(MicroHotwordDataFile, reference_hotword_nn_config, 6,
                     kNeuralNetConfigDescription, SM_OPTIONAL),
    SM_SCALAR(MicroHotwordDataFile, model_id_length, 254, kWireUint16, SM_OPTIONAL),
    SM_BLOB_FIELD(MicroHotwordDataFile, model_id, 255, 254, 1, 16, SM_OPTIONAL),
};
inline constexpr StructDescription kMicroHotwordDataFileDescription =
    SM_STRUCT_NAMED("MicroHotwordDataFile", MicroHotwordDataFile, kMicroHotwordDataFileFields,
                    kMicroHotwordDataFileMagic, kMicroHotwordDataFileVersion);

}  // namespace sonmira
