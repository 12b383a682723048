// The endpointer's onset/offset state machine.
//
// Once per network evaluation the endpointer turns its speech score into a
// decision (1 speech, 0 not) and steps this machine. Four states (silence,
// onset, speech, offset) move on counts of speech decisions over recent
// windows of the decision history. Frames are labelled once, in order, behind
// a delayed front: a margin of frames in front of every onset and after every
// offset is labelled speech, and the post-offset margin is handed out over the
// following steps. The label of the latest labelled run (`label`) and the
// frame where that run began (`run_start`) are what the endpointer reports.
//
// Build and reset live in structs_alloc.cc; the step in endpointer_machine.cc.
#pragma once

#include <cstdint>

#include "sonmira/endpointer/endpointer_data.h"
#include "sonmira/support/arena.h"
#include "sonmira/support/sample_ring.h"

namespace sonmira {

enum EndpointerMachineStateValue : int32_t {
  EP_SILENCE = 0,
  EP_ONSET = 1,
  EP_SPEECH = 2,
  EP_OFFSET = 3,
};

struct EndpointerMachineState {
  int32_t state;             // EP_SILENCE, EP_ONSET, EP_SPEECH or EP_OFFSET
  int32_t margin;            // M: endpoint_margin
  int32_t onset_window;      // OW: onset_window
  int32_t speech_window;     // SW: speech_on_window - 1
  int32_t offset_window;     // FW: offset_window
  int32_t onset_detect;      // OD: onset_detect_dur
  int32_t onset_confirm;     // OC: onset_confirm_dur
  int32_t maintain;          // MD: on_maintain_dur - 1
  int32_t offset_confirm;    // FC: offset_confirm_dur
  SampleRing history;        // recent decisions (0 or 1); plain, capacity max(OW, MD, FW, SW)
  int64_t frames;            // t: frames stepped since the build or reset
  int64_t last_labelled;     // last frame that has a label; -1 before any
  int64_t onset_start;       // frame where the current onset candidate began
  int64_t hold;              // frames of post-offset margin still to be labelled speech
  int64_t offset_threshold;  // FT: max(0, FW - FC)
  int64_t run_start;         // first frame of the run that carries `label`
  uint8_t label;             // label of the latest labelled run: 1 speech, 0 non-speech
};

// Builds a machine for `settings` (validated with
// endpointer_machine_config_validate; refused settings are logged and give
// null) in `storage` or a record from the arena, and resets it. Null on
// arena failure.
EndpointerMachineState* endpointer_machine_build(const EndpointerMachineConfig* settings,
                                                 EndpointerMachineState* storage,
                                                 StructArena* arena);

// Back to silence at frame 0 with nothing labelled and an empty history; the
// settings are kept. Allocates nothing.
void endpointer_machine_reset(EndpointerMachineState* state);

// One frame with `decision` (1 speech, 0 not). Afterwards `label` and
// `run_start` give the current event and the frame where it began.
void endpointer_machine_step(int32_t decision, EndpointerMachineState* state);

// The last frame the current speech may be labelled through, from the
// decisions still counting toward an offset.
int64_t end_estimate(const EndpointerMachineState* state);

}  // namespace sonmira
