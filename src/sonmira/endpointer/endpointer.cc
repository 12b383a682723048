// The endpointer's per-call driver: frontend, network, decision, state
// machine. The frontend is fed until one stacked window is ready (its input
// ring holds less than a window plus a hop, so the rest of a long buffer is
// offered again after each frame has drained it); the whole window, with the
// frontend's own contexts, is the network input. The speech output is
// compared with threshold × 32768 in single precision, as the threshold is a
// fraction of the Q15 full scale.
#include "sonmira/endpointer/endpointer.h"

#include "sonmira/frontend/nn_input.h"

namespace sonmira {

int32_t endpointer_process(EndpointerState* state, const int16_t* samples, uint64_t count,
                           uint64_t* consumed, int32_t* event, int64_t* timestamp_ms) {
  const EndpointerData* data = state->data;
  const FrontendData* frontend = &data->frontend;
  FrontendState* frontend_state = &state->frontend_state;

  for (;;) {
    const uint64_t accepted =
        frontend_push_samples(samples + *consumed, count - *consumed, frontend, frontend_state);
    *consumed += accepted;
    if (frontend_run_until_ready(frontend, frontend_state) == 1) break;
    // Starved. The frames just computed have made room for the rest of the
    // input, so offer it again; a push that takes nothing ends the call (it
    // cannot happen while input remains, but keeps the loop finite).
    if (*consumed == count || accepted == 0) return 0;
  }

  NNInputSpec input_spec{};
  input_spec.left_context = static_cast<int16_t>(frontend->left_context);
  input_spec.right_context = static_cast<int16_t>(frontend->right_context);
  input_spec.step = 1;
  input_spec.rewind_steps = 0;
  input_spec.process_steps = 1;
  input_spec.num_nn_input_channels = 1;
  NNInputReader reader;
  nn_input_reader_begin(&reader, &input_spec, frontend, frontend_state, 0);
  nn_input_reader_copy(&reader, 0, state->nn_input);
  frontend_advance(frontend, frontend_state);

  const int16_t* outputs = neural_net_evaluate(state->nn_input, data->network, state->network_state);
  // No output for this window (a layer still waiting for its delay): no
  // decision can be made, and the event stays as it was.
  if (outputs == nullptr) return 1;

  const float score = static_cast<float>(outputs[data->target_class]);
  const int32_t decision = data->threshold * 32768.0f <= score ? 1 : 0;
  EndpointerMachineState* machine = state->machine;
  endpointer_machine_step(decision, machine);
  *event = machine->label;
  *timestamp_ms = endpointer_time_ms(data, machine->run_start);
  return 1;
}

int64_t endpointer_time_ms(const EndpointerData* data, int64_t windows) {
  const FrontendData* frontend = &data->frontend;
  return windows * static_cast<int64_t>(frontend->stacker_step) *
         static_cast<int64_t>(frontend->frame_step_ms);
}

int64_t endpointer_windows_scored(const EndpointerState* state) { return state->machine->frames; }

int16_t endpointer_speech_score(const EndpointerState* state) {
  return state->network_state->int16_outputs[state->data->target_class];
}

}  // namespace sonmira
