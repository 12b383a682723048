// The speech endpointer: one audio stream over a shared EndpointerData.
//
// Per call the stream feeds 16-bit PCM to its frontend until a stacked window
// of frames is ready, copies that window into the network input, advances the
// frontend by its stacker step, scores the window with the network, compares
// the speech output with the threshold and steps the state machine. The
// machine counts windows; its current label and the start of its run,
// converted to milliseconds of audio (endpointer_time_ms), are the
// endpointer event and its timestamp.
//
//   endpointer_data_load (endpointer_data.h)  once per data file
//   endpointer_stream_build                    once per stream
//   endpointer_process                         per audio buffer, repeatedly
//   endpointer_time_ms                         the stream's clock
//   endpointer_state_reset                     to start the stream over
//   endpointer_stream_free
#pragma once

#include <cstdint>

#include "sonmira/endpointer/endpointer_data.h"
#include "sonmira/endpointer/endpointer_machine.h"
#include "sonmira/frontend/frontend.h"
#include "sonmira/nn/neural_net.h"
#include "sonmira/support/arena.h"

namespace sonmira {

struct EndpointerState {
  const EndpointerData* data;      // shared, owned by the data object
  FrontendState frontend_state;    // built with one extra frame
  int32_t nn_input_size;           // values the network reads per evaluation
  int16_t* nn_input;               // max(nn_input_size, stacked_size) values, padded to 4
  uint8_t num_outputs;             // the network's output count (low 8 bits)
  NeuralNetState* network_state;
  EndpointerMachineState* machine;
};

struct EndpointerStream {
  EndpointerState* state;  // the stream's state, in `arena`
  StructArena arena;       // heap mode; the stream record is its first allocation
};

// Builds a stream's state over `data` in `storage` or a record from the
// arena: state machine, frontend state, network state and network input.
// Returns the state reset, or null after logging when a part cannot be built.
EndpointerState* endpointer_state_build(const EndpointerData* data, EndpointerState* storage,
                                        StructArena* arena);

// Returns the state to its just-built values (frontend empty, frame 0, no
// labels, network start-up counters) without allocating.
void endpointer_state_reset(EndpointerState* state);

// Releases what the state holds outside its arena (an embedded model's
// interpreter). Call before freeing the arena.
void endpointer_state_release(EndpointerState* state);

// A stream over `data`: its own heap arena holding the stream record and the
// state. Null (nothing kept) when it cannot be built.
EndpointerStream* endpointer_stream_build(const EndpointerData* data);

// Releases a stream and everything in its arena. Null does nothing.
void endpointer_stream_free(EndpointerStream* stream);

// Feeds up to `count` samples and runs at most one network evaluation.
// *consumed (0 at entry) receives the samples the frontend accepted; the rest
// stays with the caller. The frontend takes input until a stacked window is
// ready, so a call that ends without an evaluation has taken all `count`
// samples. After an evaluation, *event receives the machine's label (1 speech,
// 0 non-speech) and *timestamp_ms the start of its run in milliseconds since
// the stream began or was reset (endpointer_time_ms of the run's first
// window); both are left unchanged when the network gives no output for the
// window. Returns 1 when an evaluation happened, else 0. Allocates nothing.
int32_t endpointer_process(EndpointerState* state, const int16_t* samples, uint64_t count,
                           uint64_t* consumed, int32_t* event, int64_t* timestamp_ms);

// The stream's clock: milliseconds of audio before the machine's window
// `windows` (a count of scored windows since the build or the last reset).
// Each window moves the frontend on by stacker_step frames of frame_step_ms,
// so this is windows × stacker_step × frame_step_ms.
int64_t endpointer_time_ms(const EndpointerData* data, int64_t windows);

// Read-only views for tools that show what the stream decided.

// Windows the network has scored since the build or the last reset: the
// decisions the state machine has taken (an evaluation without an output
// adds none). The latest one is frame windows_scored - 1 of the machine's
// clock.
int64_t endpointer_windows_scored(const EndpointerState* state);

// The speech score of the latest scored window: the network's target_class
// output in Q15 (32768 = full scale), the value compared with
// threshold × 32768. 0 before the first scored window.
int16_t endpointer_speech_score(const EndpointerState* state);

}  // namespace sonmira
