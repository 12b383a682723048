// The detection decision of one hotword stage (main, coarse or reference).
//
// The stage's network gives one Q15 score per target (a sub-word unit) every
// frames_per_output frontend frames. Each target's score is smoothed by a
// moving average; a hotword's targets are matched in spoken order inside a
// sliding window of recent outputs by a max-product path (dynamic
// programming with back-pointers, ties going to the later position); the
// path's score fires against the hotword's threshold, or as a falling peak
// inside a lower (low-confidence, enrollment or cleaner) band. Near misses
// (scores that rise above a near-miss threshold, dip, and stay below the
// firing threshold) are tracked and reported after a minimum separation.
//
// Scores and thresholds are Q15 (32768 = 1.0) in 16 bits and are compared as
// unsigned numbers; time is counted in frontend frames, and milliseconds are
// frames × frame_step_ms.
//
//   deep_hotword_data_build   once per stage, when the data file is loaded
//   deep_hotword_state_build  once per stage and recognizer (structs_alloc.cc)
//   stage_step                per ready frontend step: stack, evaluate, decide
//   hotword_decide            per network output (called by stage_step)
//   deep_hotword_state_reset  to start the stage over
#pragma once

#include <cstdint>

#include "sonmira/frontend/frontend.h"
#include "sonmira/frontend/nn_input.h"
#include "sonmira/hotword/hotword_config.h"
#include "sonmira/nn/neural_net.h"
#include "sonmira/support/arena.h"

namespace sonmira {

// Longest sliding window and score history, in network outputs (about eleven
// minutes of 10 ms frames). Window positions are kept in 16-bit back-pointers.
inline constexpr int32_t kHotwordMaxWindow = 65536;

// ---------------------------------------------------------------------------
// Immutable data (part of the HotwordData)

// The thresholds of a hotword, Q15. An unset lower, enrollment, near-miss,
// cleaner or federated threshold equals the firing threshold.
struct ThresholdSet {
  uint16_t threshold;          // firing threshold
  uint16_t lower;              // lower end of the low-confidence band
  uint16_t enrollment;         // lower end of the band in enrollment mode
  uint16_t near_miss;          // scores above it start a near miss
  uint16_t cleaner_low;        // lower end of the cleaner band (0: no band)
  uint16_t federated_caching;  // carried only
};

struct TargetEntry {
  int16_t smoothing_window;  // moving-average length L, network outputs (>= 1)
  uint16_t threshold;        // Q15: smoothed scores below it count as 0
};

struct HotwordEntry {
  ThresholdSet thresholds;                 // the hotword's own thresholds
  int32_t near_miss_min_frame_separation;  // frames; 0 when no near-miss threshold is set
  int32_t near_miss_max_frame_separation;  // frames; 0 when no near-miss threshold is set
  int32_t near_miss_timeout_frames;        // frames after which an open near miss times out, or -1
  int32_t hotword_score_history_size;      // entries of the score history ring (0: none)
  int32_t num_targets;                     // n >= 1
  int16_t* target_ids;                     // n target indexes, spoken order (own copy)
  int32_t phrase_size;                     // bytes of phrase
  uint8_t* phrase;                         // phrase_size bytes (own copy), or null
  int16_t score_target_id;                 // target whose smoothed score is reported, or -1
  int16_t threshold_table_size;            // entries of threshold_table
  ThresholdSet* threshold_table;           // alternative threshold sets, or null
  int32_t enable_sid;                      // nonzero: a detection runs speaker verification
  int32_t start_time_ms_offset;            // ms subtracted from the start time
};

struct DeepHotwordData {
  int32_t num_hotwords;        // entries of hotwords
  int32_t num_targets;         // entries of targets: the network outputs read
  HotwordEntry* hotwords;      // num_hotwords records
  TargetEntry* targets;        // num_targets records
  int32_t sliding_window;      // W, network outputs (1 ... kHotwordMaxWindow)
  int64_t frame_step_ms;       // ms per frontend frame
  int32_t frames_per_output;   // F, frontend frames per network output (>= 1)
  int16_t num_slider_factors;  // entries of slider_factors
  int16_t* slider_factors;     // carried only (own copy), or null
};

// ---------------------------------------------------------------------------
// Mutable state (one per stage and recognizer)

struct TargetState {
  uint16_t* smoothed;  // W smoothed scores, written at the stage's ring_pos
  uint16_t* raw;       // L raw scores of the moving average
  int16_t raw_pos;     // next write position in raw
  int16_t length;      // L (copy of the target's smoothing window)
  int64_t sum;         // sum of the raw ring
};

// What one output decided for one hotword. Fields read by the natives are
// marked (Java: ...).
struct HotwordDecision {
  int32_t fired;              // (Java: hotwordFired)
  int32_t low_confidence;     // previous score lay in the lower band (Java: hotwordLowConfidence)
  int32_t near_miss;          // a near miss is reported on this output
  int32_t near_miss_score;    // best peak of the near miss, Q15
  int64_t near_miss_time_ms;  // (F + start frame of the near miss) × frame_step_ms, or -1
  int32_t near_miss_timeout;  // the near miss's timeout rose on this output
  int32_t cleaner_band;       // previous score lay in the cleaner band
  int32_t history_size;       // entries of history
  int16_t* history;           // ring of the last history_size scores d, or null
  int32_t history_pos;        // next write position in history
  int32_t score;              // reported score, Q15 (Java: hotwordScore = score / 32768)
  int16_t table_index[2];     // threshold-table entry in force, -1: the hotword's own
  ThresholdSet thresholds;    // thresholds applied on the last output
  int64_t start_time_ms;      // (Java: hotwordStartTime)
  int64_t end_time_ms;        // (Java: hotwordEndTime)
  int64_t* target_times;      // num_target_times frame positions where the path's targets begin
  int32_t num_target_times;   // K: the largest num_targets of the stage's hotwords
  int32_t end_hint;           // the score is falling (Java: hotwordEndHint)
  float hotword_power;        // (Java: hotwordPower), filled by the recognizer
  float background_power;     // (Java: backgroundPower), filled by the recognizer
  const uint8_t* phrase;      // the hotword's phrase (Java: phrase), or null
  int32_t phrase_size;        // bytes of phrase
};

struct DeepHotwordState {
  int32_t num_hotwords;        // copy
  int32_t num_targets;         // copy
  int32_t count;               // network outputs seen, saturating at W
  int32_t ring_pos;            // next write position of the smoothed rings, in [0, W)
  TargetState* targets;        // num_targets records
  int32_t sliding_window;      // W (copy)
  int32_t max_targets;         // K: the largest num_targets of the hotwords
  uint16_t* path_max;          // W: working row of the path search
  uint16_t* back;              // (K - 1) rows of W back-pointers (positions in window order)
  HotwordDecision* decisions;  // num_hotwords records, overwritten by every output
  int32_t* lengths;            // num_hotwords: hotword length of the last output, frames
  int32_t* prev_fired;         // num_hotwords: fired flag of the previous output
  uint16_t* prev_score;        // num_hotwords: score d of the previous output
  int32_t enrollment;          // enrollment mode flag, stored by every stage step
  int64_t* nm_start;           // num_hotwords: frame where the open near miss began, 0: none
  int32_t* nm_dipped;          // num_hotwords: the open near miss has dipped below its threshold
  int32_t* nm_best;            // num_hotwords: best completed peak of the open near miss
  int32_t* nm_current;         // num_hotwords: current peak of the open near miss
  int32_t* nm_timeout;         // num_hotwords: the open near miss has timed out
  int16_t table_index;         // threshold-table entry applied, -1: the hotword's own
  int32_t cleaner_enabled;     // nonzero: the cleaner band may fire (never set by the engine)
};

// What a stage hands back when it decided (or held): the state's own arrays,
// valid until the stage's next output.
struct StageDecisions {
  int32_t num_hotwords;        // entries of decisions and lengths
  HotwordDecision* decisions;  // one per hotword
  const int32_t* lengths;      // hotword lengths in frames
};

// The immutable data of one detection stage.
struct HotwordStageData {
  DeepHotwordData* decision;  // thresholds and windows, or null when the stage is absent
  NeuralNetData* network;     // the stage's network, or null when the stage is absent
  NNInputSpec* input_spec;    // how frontend frames become the network's input
};

// ---------------------------------------------------------------------------
// Functions

// Q15 form of a configured score: value × 32768 truncated toward zero and
// saturated in 32 bits, kept in 16 bits (1.0 gives 32768, which no score
// reaches).
uint16_t hotword_score_q15(float value);

// Builds the runtime form of a stage's DeepHotwordConfig from the arena, for
// frontend frames of `frame_step_ms` and a network giving one output every
// `frames_per_output` frames. Refuses (returns null) without a message the
// threshold orders the decision relies on (lower, enrollment and near-miss
// thresholds not above the firing threshold, near-miss separations in order,
// threshold tables of equal odd size with strictly rising thresholds above
// 0), and with a logged message what the decision could not run with: a
// frames_per_output below 1, a window above kHotwordMaxWindow, a hotword
// without targets, target ids or a score_target_id that are not targets of
// the stage, a smoothing window longer than the sliding window, negative
// counts, counts whose arrays are missing, and arena failure.
DeepHotwordData* deep_hotword_data_build(const DeepHotwordConfig* config, int64_t frame_step_ms,
                                         int32_t frames_per_output, StructArena* arena);

// Bytes a stage's state takes (deep_hotword_state_build), in 64 bits.
int64_t deep_hotword_state_bytes(const DeepHotwordData* data);

// Builds a stage's state from the arena: rings of W smoothed and L raw
// scores per target, the path rows, one decision per hotword with its
// history and K target times. Returns it reset, or null on arena failure
// or, after logging, when it would take more than
// kMaxHotwordDecisionStateBytes (hotword.h).
DeepHotwordState* deep_hotword_state_build(const DeepHotwordData* data, StructArena* arena);

// Clears every ring, sum, position, tracker and flag and returns each
// decision to its initial values (start time -1, table entries -1, phrase
// kept). Allocates nothing.
void deep_hotword_state_reset(DeepHotwordState* state);

// Decides on one network output: `scores` holds data->num_targets Q15
// scores, `frame_position` is the frontend frames consumed before this step.
// Every hotword is evaluated; the state's decisions and lengths are
// overwritten and handed back in *out. Returns 1 when any hotword fired.
// Allocates nothing.
int32_t hotword_decide(const uint16_t* scores, int64_t frame_position, const DeepHotwordData* data,
                       DeepHotwordState* state, StageDecisions* out);

// One ready frontend step of a stage: stores the enrollment flag, begins one
// reader per audio channel (`num_channels` FrontendStates and readers), and
// for each of the step's network inputs builds the input in `input_buffer`
// (input_spec->num_nn_input_channels blocks of `block_length` values, block g
// from audio channel g mod num_channels), evaluates the network and decides.
// Returns 1 at once when a decision fired (later inputs of the step are not
// evaluated). Otherwise returns 0, unless `hold` is set and no input gave a
// network output: then the state's current decisions are handed back
// unchanged and 1 is returned. *out is written when the stage decided or
// held. `input_buffer` must hold (num_nn_input_channels - 1) × block_length
// values plus what one reader copy writes, and at least the network's input
// size rounded up to a multiple of 4. When `input_buffer` is frontend 0's
// feature ring itself (the recognizer's in-place input), nothing is copied:
// the network reads the ring as it is. Allocates nothing.
int32_t stage_step(int64_t frame_position, const FrontendData* frontend,
                   const HotwordStageData* stage, int32_t enrollment, int32_t hold,
                   int32_t block_length, int32_t num_channels, FrontendState* frontends,
                   NNInputReader* readers, NeuralNetState* network_state, DeepHotwordState* state,
                   int16_t* input_buffer, StageDecisions* out);

}  // namespace sonmira
