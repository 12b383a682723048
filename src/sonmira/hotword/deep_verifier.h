// Speaker verification: the runtime form of a DeepVerifierConfig.
//
// After a main-stage detection a speaker network runs over the buffered
// frontend output of the hotword; its int8 outputs are pooled into one
// utterance embedding (the dvector), quantized and compared by cosine
// similarity with each speaker model the recognizer holds. Scores and
// thresholds are Q8 (256 = 1.0).
#pragma once

#include <cstdint>

#include "sonmira/hotword/hotword_config.h"
#include "sonmira/support/arena.h"

namespace sonmira {

// Pooling of the speaker network's outputs into the dvector.
inline constexpr int32_t kDvectorAverage = 0;
inline constexpr int32_t kDvectorMaximum = 1;
inline constexpr int32_t kDvectorLast = 2;

struct ConfidenceIntervalData {
  int32_t label;   // reported unchanged
  uint16_t left;   // lowest best score of the interval, Q8
  uint16_t right;  // first best score above it, Q8
};

// Immutable; part of the HotwordData.
struct DeepVerifierData {
  int64_t id;                         // verifier id; compatible models carry the same one
  uint16_t threshold;                 // Q8: speaker detected at or above it
  int32_t dvector_type;               // kDvectorAverage, kDvectorMaximum or kDvectorLast
  uint16_t adaptation_threshold;      // Q8: the model should be adapted at or above it
  uint16_t authentication_threshold;  // Q8: the speaker is authenticated at or above it
  uint8_t max_impostor_attempts;      // reported to Java only
  int32_t num_intervals;              // entries of intervals
  ConfidenceIntervalData* intervals;  // num_intervals records, or null
  int32_t rewind_target_offset;       // target of the detected hotword the speaker network starts at, or -1
};

// Q8 form of a configured score: value × 256 truncated toward zero, kept in
// 16 bits (a configured 1.0 is 256).
uint16_t verifier_score_q8(float value);

// Builds the runtime form of `config` from the arena. Refuses (logs, returns
// null) a dvector_type other than 0, 1 or 2, an
// offset_from_last_hotword_target_for_rewind below -1, and arena failure.
DeepVerifierData* deep_verifier_data_build(const DeepVerifierConfig* config, StructArena* arena);

}  // namespace sonmira
