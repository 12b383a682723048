// The hotword recognizer: one audio stream over a shared HotwordData.
//
// Audio enters one frontend per processed channel (selected from or
// de-interleaved out of the caller's interleaved samples). On every frontend
// step with a ready window the recognizer runs, in order: the reference
// stage (when the data has one); the coarse stage, which gates the main
// stage (when it opens, every frontend is rewound over its kept frames and
// the main stage catches up to the current step; after the coarse stage
// stops firing the main stage keeps running for coarse_pad_frames steps,
// then it is reset); the main stage; speaker verification after a main
// detection; and a filter that withholds a low-confidence detection unless
// the speaker was recognised or enrollment mode is on. A call stops after
// the step of a detection, leaving the rest of its audio to the caller.
//
// Each stage step stacks the frontend frames into its network's input
// (deep_hotword.h stage_step), evaluates the network and decides. Speaker
// verification runs the speaker network over the buffered frames of the
// detected hotword, pools its outputs into a dvector and scores it against
// the speaker model slots (deep_verifier.h, speaker_model.h).
//
//   hotword_recognizer_build   once per recognizer (its own arena), or
//   hotword_state_build        into a caller's arena
//   hotword_process_audio      per audio buffer: intake, processing, ideal-buffer completion
//     recognizer_process       one channel
//     recognizer_process_multi one pointer per channel
//       process_frame          one ready frontend step
//         main_stage_frame     the main stage of that step
//         speaker_verify       after a main detection (also for adaptation)
//   hotword_recognizer_reset   to start the stream over (speaker slots are kept)
//   hotword_recognizer_free
//
// The data's coarse-gate callback is called, when the data has one, on the
// gate's transitions only (never per step); the natives pass none. The
// countdown is not offered: countdown_expired is always 0. Nothing here
// allocates after the build.
#pragma once

#include <cstdint>

#include "sonmira/frontend/frontend.h"
#include "sonmira/frontend/nn_input.h"
#include "sonmira/hotword/deep_hotword.h"
#include "sonmira/hotword/deep_verifier.h"
#include "sonmira/hotword/hotword_data.h"
#include "sonmira/hotword/speaker_model.h"
#include "sonmira/nn/neural_net.h"
#include "sonmira/support/arena.h"

namespace sonmira {

// Bounds on what a data file can make one recognizer allocate; the build
// refuses a file above them with a message naming the field and the bound.
// Samples of the natives' channel buffer: channels × frame step ×
// OBSOLETE_stacker_step (real: 2 × 160 × 3 = 960).
inline constexpr int64_t kMaxHotwordChannelBufferSamples = int64_t{1} << 20;
// Values of the shared network input buffer: input blocks × the larger of
// the block length and one stacked input (real: a few thousand).
inline constexpr int64_t kMaxHotwordInputValues = int64_t{1} << 20;
// Values of one channel's feature ring: the stacked window plus
// rewind_frames × channels (real: 40 × 200 = 8000).
inline constexpr int64_t kMaxHotwordFeatureRingValues = 524288;
// Bytes of one stage's decision state: score rings (targets × sliding
// window), back-pointer rows, histories and target times (real: a few KiB).
inline constexpr int64_t kMaxHotwordDecisionStateBytes = int64_t{16} << 20;

// True when `value` is at most `bound`; otherwise logs "<what> is <value>,
// above its bound of <bound> <unit>.\n" and returns false.
bool hotword_bound_check(const char* what, int64_t value, int64_t bound, const char* unit);

// Coarse-gate events handed to the data's callback.
inline constexpr int32_t kHotwordEventGateClosed = 1;
inline constexpr int32_t kHotwordEventCatchUpDone = 2;
inline constexpr int32_t kHotwordEventGateOpened = 3;

// One recognizer. Every array comes from the recognizer's arena.
struct HotwordState {
  const HotwordData* data;              // shared, read-only
  int32_t num_channels;                 // frontends: the data's channels, at most the main
                                        // input's blocks
  FrontendState* frontends;             // num_channels, each with rewind_frames extra frames
  int32_t input_size;                   // largest input (values) of the networks in use
  int16_t* input_buffer;                // shared network input (input_buffer_values, 16-byte
                                        // aligned), or frontend 0's feature ring (input_aliased)
  int32_t input_buffer_values;          // values of input_buffer (0 when aliased)
  int32_t input_aliased;                // 1: the networks read frontend 0's feature ring in place
  int32_t countdown;                    // always 0 (no countdown)
  uint8_t main_outputs;                 // output count of the main network (low 8 bits)
  DeepHotwordState* main_state;         // main stage decision
  NeuralNetState* main_net;             // main stage network
  int64_t main_fired_at;                // frame position of the last main detection, -1: none
  int64_t reference_fired_at;           // the same for the reference stage
  int32_t coarse_result;                // coarse stage result of the previous step (0 or 1)
  int64_t coarse_frame;                 // frame position of the last coarse step, -1: none
  int32_t pad_remaining;                // main-stage steps left after the coarse stage stopped
  DeepHotwordState* coarse_state;       // coarse stage, or null
  NeuralNetState* coarse_net;           // coarse network, or null
  uint8_t coarse_outputs;               // its output count (low 8 bits)
  DeepHotwordState* reference_state;    // reference stage, or null
  NeuralNetState* reference_net;        // reference network, or null
  uint8_t reference_outputs;            // its output count (low 8 bits)
  DeepVerifierState* verifier_state;    // speaker verification, or null (no speaker network or
                                        // no slots)
  NeuralNetState* speaker_net;          // speaker network, or null like verifier_state
  int32_t num_slots;                    // entries of slots
  SpeakerModelSlot* slots;              // speaker model slots, or null
  int32_t enrollment;                   // enrollment mode (0 after reset), set by the caller
  NNInputReader* readers;               // num_channels, one per frontend
  int32_t block_length;                 // B: input_size / the main input's blocks
};

// What the frontend steps of one call produced; cleared at the start of each
// recognizer_process call, not per step.
struct FrameOutcome {
  int32_t fired;                          // main stage result after the low-confidence filter
  HotwordDecision* decisions;             // main decisions of the last step that decided or held
  int32_t count;                          // entries of decisions (0: none this call)
  const SpeakerDecision* speaker;         // the verification that ran with slots, or null
  int32_t countdown_expired;              // always 0
  int32_t reference_fired;                // reference stage result of the last step
  HotwordDecision* reference_decisions;   // as decisions, for the reference stage
  int32_t reference_count;                // entries of reference_decisions
  int32_t coarse_released;                // 1 when the coarse gate closed on the last step
  int32_t reference_timeout;              // 1 when a reference near miss timed out in the call
};

// What one hotword_process_audio call reports to the natives.
struct ProcessResult {
  int32_t speech_detected;                // always 1
  int32_t hotword_detected;               // the call stopped at a detection
  int32_t countdown_expired;              // always 0
  HotwordDecision* decisions;             // main decisions (count entries), or null
  int32_t count;                          // entries of decisions
  const SpeakerDecision* speaker;         // speaker verification of the call, or null
  int32_t reference_fired;                // as in FrameOutcome
  HotwordDecision* reference_decisions;
  int32_t reference_count;
  int32_t coarse_released;
  int32_t reference_timeout;
  int64_t samples_consumed;               // per channel; bytes consumed = this × channels × 2
};

// How the natives hand their interleaved audio to the engine.
struct HotwordAudioIntake {
  int32_t num_channels;              // C: interleaved channels (the data's channel count)
  int32_t channel_to_use;            // channel a one-block main network reads, 0 ... C - 1
  int16_t* channel_buffer;           // channel_capacity values, or null when C is 1 and the
                                     // main network reads one block
  int64_t channel_capacity;          // hotword_channel_buffer_values(data)
  const int16_t** channel_pointers;  // C pointers for a multi-block main network, or null
};

// ---------------------------------------------------------------------------
// Building

// Samples per channel of the ideal buffer: one stacker step of frames
// (hotword_data_ideal_buffer_samples, in 64 bits).
int64_t hotword_ideal_buffer_samples(const HotwordData* data);

// Values of the channel buffer the audio intake needs: C × ideal buffer
// samples when C > 1 or the main network takes several input blocks, else 0.
int64_t hotword_channel_buffer_values(const HotwordData* data);

// Whether the intake de-interleaves into per-channel areas (the main network
// takes several input blocks) and so needs C channel pointers.
bool hotword_uses_channel_pointers(const HotwordData* data);

// Slots a recognizer gets for `num_models` speaker models: max(1,
// num_models) with speaker verification, else 0.
int32_t hotword_slot_count(const HotwordData* data, int32_t num_models);

// Builds a recognizer over `data` with `num_slots` untrained speaker model
// slots (0 without speaker verification) from the arena, and resets it. The
// networks' input buffer holds, for every network in use, its input blocks
// (block g at g × B) of the larger of B and what one reader copy writes, so
// that no layout can write past it. When the main network's input is
// (rewind_frames + 1) frames of features, the frontend keeps no context,
// no network takes patches and every network reads one block, the networks
// read frontend 0's feature ring in place (no buffer, no copies). Returns
// null after logging: a sub-build's refusal, a bound above exceeded, or
// arena failure. An embedded model's interpreters live outside the arena:
// release them with hotword_state_release before freeing it.
HotwordState* hotword_state_build(const HotwordData* data, int32_t num_slots, StructArena* arena);

// Returns the state to its initial values without allocating: frontends and
// networks reset, input buffer zeroed, every stage's decision state reset,
// no detection on record (main_fired_at, reference_fired_at, coarse_frame
// -1), the coarse gate closed, the verifier reset, enrollment off. Speaker
// slots are kept.
void hotword_state_reset(HotwordState* state);

// Releases what the state holds outside its arena (embedded-model
// interpreters). Null does nothing.
void hotword_state_release(HotwordState* state);

// A recognizer in an arena of its own.
struct HotwordRecognizer {
  HotwordState* state;  // in `arena`
  StructArena arena;    // heap mode; the record is its first allocation
};

// hotword_state_build in a new heap arena; null (nothing kept) on failure.
HotwordRecognizer* hotword_recognizer_build(const HotwordData* data, int32_t num_slots);

// What the natives' reset does: hotword_state_reset, then clearing the main
// network's embedded-model state tensors.
void hotword_recognizer_reset(HotwordState* state);

// Releases the interpreters and the arena. Null does nothing.
void hotword_recognizer_free(HotwordRecognizer* recognizer);

// ---------------------------------------------------------------------------
// Processing (no allocation)

// One process call of the natives on `count` interleaved samples
// (count / intake->num_channels frames; count must be a multiple of C).
// With C = 1 and a one-block main network all samples go to
// recognizer_process; with C > 1 channel `channel_to_use` of up to
// channel_capacity frames is copied into the channel buffer first. A
// multi-block main network gets up to channel_capacity / C frames
// de-interleaved into C areas (channel j at channel_capacity × j / C) and
// recognizer_process_multi. Ideal-buffer completion: when at least one ideal
// buffer was passed and the call consumed less than that (it stopped at a
// detection), the samples up to one ideal buffer are processed too, their
// outcome discarded. Fills *result; result->samples_consumed counts per
// channel.
void hotword_process_audio(HotwordState* state, const HotwordAudioIntake* intake,
                           const int16_t* samples, int64_t count, ProcessResult* result);

// Feeds `count` samples of the one processed channel to frontend 0 and runs
// process_frame on every ready step, advancing after each. Clears *outcome
// first. Stops after a step whose process_frame returned nonzero (returns
// 1; the remaining samples stay unconsumed), else consumes everything and
// returns 0. *consumed receives the samples taken. The state must have one
// channel.
int32_t recognizer_process(HotwordState* state, const int16_t* samples, uint64_t count,
                           FrameOutcome* outcome, uint64_t* consumed);

// The same over every frontend: channel i's samples start at
// channels[i] + start; steps wait for every frontend to be ready, and every
// frontend advances after each step. *consumed receives the samples taken
// per channel.
int32_t recognizer_process_multi(HotwordState* state, const int16_t* const* channels,
                                 uint64_t start, uint64_t count, FrameOutcome* outcome,
                                 uint64_t* consumed);

// One ready frontend step at frame position p (frontend 0's frames_consumed):
// the reference stage (held once it fired), the coarse gate (opening: rewind
// every frontend and catch the main stage up to p; open: main stage; closed:
// nothing; stopped: coarse_pad_frames more main steps, then the main stage
// is reset and coarse_released set), the main stage, speaker verification
// when it fired, and the filter: a detection with a decision that fired
// without low confidence stops the call; a low-confidence one stops it only
// when the speaker was detected or enrollment mode is on, otherwise every
// main decision's fired flag is cleared. Returns 1 when the call must stop.
// The caller advances the frontends afterwards.
int32_t process_frame(HotwordState* state, FrameOutcome* outcome);

// The main stage on the current step (held once it fired): writes the
// outcome's fired flag and, when the stage decided or held, its decisions.
// When it fired, main_fired_at is the frame position, and every decision
// that fired gets the signal and noise energies of frontend 0 over its
// hotword length as hotword_power and background_power (0 for the others).
int32_t main_stage_frame(HotwordState* state, FrameOutcome* outcome);

// Speaker verification of the last main detection, `extra_rewind` frames
// further back (0 after a detection; one stacker step for adaptation, after
// the frontend has advanced). Does nothing without a verifier or when no
// main decision has fired with enable_sid set. Otherwise clears the speaker
// network's state tensors, resets the verifier, runs the speaker network
// over the inputs of its stacker on frontend 0 rewound by extra_rewind plus,
// with a rewind target offset, the frames back to that target of the first
// fired hotword's path, pools the outputs, scores them against the slots
// (when there are any: outcome->speaker, when given, becomes the decision)
// and resets the speaker network.
void speaker_verify(HotwordState* state, FrameOutcome* outcome, int32_t extra_rewind);

}  // namespace sonmira
