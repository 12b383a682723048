// Speaker verification: the runtime form of a DeepVerifierConfig, the
// verification state, and the pooling, quantization and scoring of one
// utterance against the speaker model slots (speaker_model.h).
//
// After a main-stage detection a speaker network runs over the buffered
// frontend output of the hotword; its int8 outputs are pooled into one
// utterance embedding (the dvector), quantized and compared by cosine
// similarity with each speaker model the recognizer holds. Scores and
// thresholds are Q8 (256 = 1.0).
//
//   deep_verifier_data_build   once per data file
//   deep_verifier_state_build  once per recognizer with speaker slots
//   deep_verifier_state_reset  at recognizer reset and before each utterance
//   dvector_accumulate         per speaker network output
//   speaker_score              once per utterance (quantizes, then scores)
//
// Nothing here allocates after the builds.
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

struct SpeakerModelSlot;

// One confidence interval of a decision, as reported to Java.
struct ConfidenceIntervalDecision {
  int32_t label;  // the configured label
  int32_t fired;  // 1 when left <= best score < right
  float left;     // Q8 left boundary / 256
  float right;    // Q8 right boundary / 256
};

// The outcome of scoring one utterance against every slot.
struct SpeakerDecision {
  int32_t best_speaker;                   // slot of the best trained score, -1 when none
  int32_t speaker_detected;               // 1 when the best score reaches threshold
  int32_t should_adapt;                   // 1 when it reaches adaptation_threshold
  int32_t authenticated;                  // 1 when it reaches authentication_threshold
  float* scores;                          // num_slots Q8 scores / 256 (0 for untrained slots)
  int32_t num_slots;                      // entries of scores
  int32_t num_intervals;                  // entries of intervals
  ConfidenceIntervalDecision* intervals;  // num_intervals records, or null
  float threshold;                        // Q8 threshold / 256 (0.7 is reported as 179/256)
  float adaptation_threshold;             // Q8 adaptation threshold / 256
  float authentication_threshold;         // Q8 authentication threshold / 256
};

// One per recognizer with speaker slots.
struct DeepVerifierState {
  int32_t num_slots;         // speaker model slots scored
  int32_t dvector_length;    // L: values per speaker network output
  int16_t* accumulator;      // L rounded up to 8 values: pooled outputs (wrapping int16)
  uint16_t frames;           // outputs pooled since the last reset
  int8_t* quantized;         // L rounded up to 8 values: the utterance dvector
  SpeakerDecision decision;  // the last scoring
};

// Builds the state for `num_slots` slots and dvectors of `dvector_length`
// values from the arena, with the decision's thresholds, interval labels and
// boundaries taken from `data`. Returns the state reset, or null after
// logging for a negative length or slot count, or when the arena fails.
DeepVerifierState* deep_verifier_state_build(const DeepVerifierData* data, int32_t dvector_length,
                                             int32_t num_slots, StructArena* arena);

// Zeroes the accumulator, the dvector and the scores, sets frames to 0, the
// best speaker to -1 and every flag (and interval's fired) to 0. The
// thresholds and intervals' labels and boundaries keep their built values.
void deep_verifier_state_reset(DeepVerifierState* state);

// Pools one speaker network output of dvector_length values by
// data->dvector_type (average: sum, maximum: signed maximum, last: copy; int16
// arithmetic that wraps) and counts it in frames (uint16, wrapping). Another
// type logs "Invalid dvector type: %d\n" and changes nothing (the data build
// refuses such types).
void dvector_accumulate(const int16_t* output, const DeepVerifierData* data,
                        DeepVerifierState* state);

// Quantizes the pooled outputs into state->quantized (L rounded up to 8
// values) and returns it: the low byte of each accumulator value, divided
// first by frames (toward zero) for the average, which checks that frames is
// nonzero (callers test it first). Another type logs "Invalid dvector type: %d\n" and leaves the
// dvector unchanged.
const int8_t* dvector_quantize(int32_t dvector_type, DeepVerifierState* state);

// Quantizes the utterance and scores it against `slots` (state->num_slots
// entries, each of length state->dvector_length): the Q8 cosine of each
// trained slot, clamped to 256; untrained slots score 0 and are never best;
// ties go to the later slot. Then sets the flags and intervals from the best
// score. Does nothing at all when no output was pooled or there are no slots.
void speaker_score(const DeepVerifierData* data, const SpeakerModelSlot* slots,
                   DeepVerifierState* state);

}  // namespace sonmira
