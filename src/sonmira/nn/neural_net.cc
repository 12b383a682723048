// Network evaluation. A model_type 0 network decimates per layer: layer L
// runs once per delay_before_output calls of the layer below, and its input
// buffer holds a window of I(L) / O(L − 1) consecutive outputs of that layer,
// newest last. Each lower-layer output is written at the slot that stays free
// until the upper layer's next run; after each run the window slides left by
// max(1, delay) outputs. The last layer's raw int32 outputs then go through
// the network's output function.
//
// Positions and slide lengths are computed in 64 bits from values the build
// has checked, so every write stays inside its layer's input buffer.
#include "sonmira/nn/neural_net.h"

#include <cstring>

#include "sonmira/nn/tflite_c_wrappers.h"
#include "sonmira/nn/layer_kernels.h"
#include "sonmira/nn/output_functions.h"
#include "sonmira/support/check.h"

namespace sonmira {
namespace {

// Counts one more call for layer `l`; true when the layer runs now.
inline bool layer_due(const LayerData* layer, int16_t* counter) {
  *counter = static_cast<int16_t>(*counter + 1);
  if (*counter < layer->delay_before_output) return false;
  *counter = 0;
  return true;
}

// Where layer l writes its outputs inside the input buffer of layer l + 1.
inline int64_t output_position(const NeuralNetData* data, const NeuralNetState* state, uint32_t l) {
  const int64_t outputs = data->layers[l].output_dimension;
  const int64_t inputs = data->layers[l + 1].input_dimension;
  if (outputs >= inputs) return 0;
  int64_t span = int64_t{data->layers[l + 1].delay_before_output} - state->counters[l + 1];
  if (span < 1) span = 1;
  return inputs - outputs * span;
}

// After layer l ran: its window moves on by max(1, delay) outputs of layer l − 1.
inline void slide_input(const NeuralNetData* data, NeuralNetState* state, uint32_t l) {
  const int64_t outputs = data->layers[l - 1].output_dimension;
  const int64_t inputs = data->layers[l].input_dimension;
  if (outputs >= inputs) return;
  const int64_t delay = data->layers[l].delay_before_output;
  const int64_t shift = outputs * (delay > 1 ? delay : 1);
  if (shift != 0 && inputs - shift > 0) {
    int8_t* buffer = state->layer_inputs[l - 1];
    memmove(buffer, buffer + shift, static_cast<size_t>(inputs - shift));
  }
}

bool evaluate_layers(const int16_t* input, const NeuralNetData* data, NeuralNetState* state) {
  const uint32_t n = data->num_layers;
  const LayerData* layers = data->layers;
  int16_t* counters = state->counters;
  if (!layer_due(&layers[0], &counters[0])) return false;
  layer_first_run(&layers[0], input, state->first_input_stride,
                  state->layer_inputs[0] + output_position(data, state, 0), state->scratch);
  for (uint32_t l = 1; l + 1 < n; ++l) {
    if (!layer_due(&layers[l], &counters[l])) return false;
    layer_hidden_run(&layers[l], state->layer_inputs[l - 1],
                     state->layer_inputs[l] + output_position(data, state, l), state->scratch);
    slide_input(data, state, l);
  }
  const uint32_t last = n - 1;
  if (!layer_due(&layers[last], &counters[last])) return false;
  layer_last_run(&layers[last], state->layer_inputs[last - 1], state->outputs);
  slide_input(data, state, last);
  return true;
}

// Input conversion, state tensors fed back, one run, output conversion.
bool evaluate_embedded(const int16_t* input, const NeuralNetData* data, NeuralNetState* state) {
  TfliteInterpreter* interpreter = state->interpreter;
  if (interpreter == nullptr) return false;
  const LayerData* first = &data->layers[0];
  if (!tflite_interpreter_set_input(interpreter, input, first->input_dimension,
                                    first->output_scale)) {
    return false;
  }
  tflite_interpreter_copy_state(interpreter, data->num_state_tensors);
  if (!tflite_interpreter_invoke(interpreter)) return false;
  return tflite_interpreter_read_outputs(interpreter, state->outputs, state->num_outputs,
                                         data->num_state_tensors, data->model_output_scale);
}

}  // namespace

int16_t* neural_net_evaluate(const int16_t* input, const NeuralNetData* data,
                             NeuralNetState* state) {
  switch (data->model_type) {
    case static_cast<int32_t>(kModelTypeLayers):
      if (!evaluate_layers(input, data, state)) return nullptr;
      break;
    case static_cast<int32_t>(kModelTypeEmbedded):
    case static_cast<int32_t>(kModelTypeEmbeddedAlias):
      if (!evaluate_embedded(input, data, state)) return nullptr;
      break;
    default:
      fatal_unknown_value("Invalid model type:%d\n", data->model_type);
  }
  const LayerData* last = &data->layers[data->num_layers - 1];
  if (!output_function_apply(data->output_function, state->outputs, state->num_outputs,
                             last->output_scale, state->int16_outputs, state->float_outputs)) {
    return nullptr;
  }
  return state->int16_outputs;
}

void neural_net_state_release(NeuralNetState* state) {
  if (state->interpreter != nullptr) {
    tflite_interpreter_destroy(state->interpreter);
    state->interpreter = nullptr;
  }
}

int32_t neural_net_output_size(const NeuralNetData* data) {
  return data->num_layers != 0 ? data->layers[data->num_layers - 1].output_dimension : 0;
}

int32_t neural_net_input_size(const NeuralNetData* data) {
  if (data->num_layers == 0) return 0;
  const LayerData* first = &data->layers[0];
  if (first->patch_size != 0 && first->input_rows == 0) {
    // The build refuses networks whose input size does not fit 32 bits.
    return static_cast<int32_t>((int64_t{first->patch_size} + 7) / 8 * 8 * first->num_patches);
  }
  return first->input_dimension;
}

int32_t neural_net_delay_product(const NeuralNetData* data) {
  int64_t product = 1;
  for (uint32_t i = 0; i < data->num_layers; ++i) {
    const int64_t delay = data->layers[i].delay_before_output;
    product *= delay != 0 ? delay : 1;
    if (product > INT32_MAX) return INT32_MAX;  // saturates instead of wrapping
  }
  return static_cast<int32_t>(product);
}

}  // namespace sonmira
