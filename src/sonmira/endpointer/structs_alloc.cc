// Building and resetting the endpointer's per-stream records: the state
// machine (its settings and decision history), the stream state (frontend
// state with one extra frame, network state, network input) and the stream
// record that owns them in one heap arena. Everything is taken here, once;
// processing and reset allocate nothing.
#include <algorithm>
#include <cstring>

#include "sonmira/endpointer/endpointer.h"
#include "sonmira/endpointer/endpointer_machine.h"
#include "sonmira/frontend/nn_input_records.h"
#include "sonmira/support/sample_ring.h"

namespace sonmira {

// Nested building and resetting: the stream build calls the state build, which calls the machine
// build, all drawing on one arena, and the two resets follow the same nesting. Machine and state
// builds finish with their own reset, so a returned record starts in the same condition that a
// later reset restores. A null from an inner build is passed outwards until the stream build frees
// the whole arena. The network state is the exception: it also has to be released explicitly,
// before the arena goes.
EndpointerMachineState* endpointer_machine_build(const EndpointerMachineConfig* settings,
                                                 EndpointerMachineState* storage,
                                                 StructArena* arena) {
  if (!endpointer_machine_config_validate(settings)) return nullptr;
  EndpointerMachineState* state = arena_new<EndpointerMachineState>(arena, storage);
  if (state == nullptr) return nullptr;
  state->margin = settings->endpoint_margin;
  state->onset_window = settings->onset_window;
  // The step compares with `sum > maintain` over speech_window entries, hence the stored values
  // one below the settings: defaults 40 and 10 become 39 and 9. Validation demands at least 1 for
  // both, so neither turns negative before the unsigned casts below.
  state->speech_window = settings->speech_on_window - 1;
  state->offset_window = settings->offset_window;
  state->onset_detect = settings->onset_detect_dur;
  state->onset_confirm = settings->onset_confirm_dur;
  state->maintain = settings->on_maintain_dur - 1;
  state->offset_confirm = settings->offset_confirm_dur;
  // With the defaults 15 and 12 this is 3: an offset is confirmed once at most 3 of the last 15
  // decisions are speech. A confirm duration above the window clamps to 0, so only a window
  // without speech confirms.
  state->offset_threshold =
      std::max<int64_t>(0, int64_t{state->offset_window} - state->offset_confirm);
  // The history must reach back as far as the longest count; the defaults give max(15, 9, 15, 39)
  // = 39.
  uint32_t n = static_cast<uint32_t>(state->onset_window);
  n = std::max(n, static_cast<uint32_t>(state->maintain));
  n = std::max(n, static_cast<uint32_t>(state->offset_window));
  n = std::max(n, static_cast<uint32_t>(state->speech_window));
  sample_ring_configure(&state->history, n, false);
  if (!sample_ring_alloc(&state->history, arena)) return nullptr;
  endpointer_machine_reset(state);
  return state;
}

void endpointer_machine_reset(EndpointerMachineState* state) {
  state->state = EP_SILENCE;
  sample_ring_reset(&state->history);
  state->frames = 0;
  // mark() ignores frames at or below this value, so -1 is what lets frame 0 be labelled.
  state->last_labelled = -1;
  state->onset_start = 0;
  state->hold = 0;
  state->run_start = 0;
  state->label = 0;
}

EndpointerState* endpointer_state_build(const EndpointerData* data, EndpointerState* storage,
                                        StructArena* arena) {
  EndpointerState* state = arena_new<EndpointerState>(arena, storage);
  if (state == nullptr) return nullptr;
  // Only the pointer is kept, so the data must outlive the state.
  state->data = data;
  state->machine = endpointer_machine_build(&data->machine, nullptr, arena);
  if (state->machine == nullptr) return nullptr;
  if (frontend_state_build(&data->frontend, 1, &state->frontend_state, arena) == nullptr) {
    return nullptr;
  }
  const NNInputSpec input_spec{};
  state->network_state = neural_net_state_build(&input_spec, data->network, arena);
  if (state->network_state == nullptr) return nullptr;
  state->num_outputs = static_cast<uint8_t>(neural_net_output_size(data->network));
  state->nn_input_size = neural_net_input_size(data->network);
  // The input holds what the network reads and the whole stacked window the
  // frontend copies into it, whichever is longer.
  const size_t values = static_cast<size_t>(
      std::max<int32_t>({state->nn_input_size, data->frontend.stacked_size, 0}));
  // Reset clears the padded length from nn_input_padded_values, so this allocation has to cover
  // the padding as well.
  if (!arena_alloc_array(&state->nn_input, values, arena, 4, 16)) {
    // Released here because the caller gets null and has no way to reach the network state.
    neural_net_state_release(state->network_state);
    return nullptr;
  }
  endpointer_state_reset(state);
  return state;
}

namespace {

// Repeats the size formula of endpointer_state_build; change both together, or reset clears the
// wrong length.
size_t nn_input_padded_values(const EndpointerState* state) {
  const size_t values = static_cast<size_t>(
      std::max<int32_t>({state->nn_input_size, state->data->frontend.stacked_size, 0}));
  return round_up_pow2(values, 4);
}

}  // namespace

void endpointer_state_reset(EndpointerState* state) {
  frontend_state_reset(&state->frontend_state);
  if (state->nn_input != nullptr) {
    memset(state->nn_input, 0, nn_input_padded_values(state) * sizeof(int16_t));
  }
  neural_net_state_reset(state->network_state);
  endpointer_machine_reset(state->machine);
}

void endpointer_state_release(EndpointerState* state) {
  if (state != nullptr && state->network_state != nullptr) {
    neural_net_state_release(state->network_state);
  }
}

EndpointerStream* endpointer_stream_build(const EndpointerData* data) {
  StructArena arena = arena_init_heap();
  EndpointerStream* stream = arena_new<EndpointerStream>(&arena);
  if (stream == nullptr) {
    arena_free_all(&arena);
    return nullptr;
  }
  stream->state = endpointer_state_build(data, nullptr, &arena);
  // A failed state build has already released its network state, so freeing the arena is enough.
  if (stream->state == nullptr) {
    arena_free_all(&arena);
    return nullptr;
  }
  // Stored after the last allocation, so the copy covers every block taken above.
  stream->arena = arena;
  return stream;
}

void endpointer_stream_free(EndpointerStream* stream) {
  if (stream == nullptr) return;
  // Must come before the arena is freed, since the state record is read here.
  endpointer_state_release(stream->state);
  // Copied out first: the stream record is one of the arena's blocks.
  StructArena arena = stream->arena;
  arena_free_all(&arena);
}

}  // namespace sonmira
