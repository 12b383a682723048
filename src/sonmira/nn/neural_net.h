// Networks at run time: the immutable NeuralNetData built from a parsed
// NeuralNetConfig (shared by every stream of an engine), the per-stream
// NeuralNetState, and one evaluation per network input.
//
// A model_type 0 network is a chain of quantized layers: the first reads the
// int16 network input, hidden layers read int8 activations, the last layer's
// int32 dot products go to the output function. Each layer runs once per
// `delay_before_output` inputs; its input buffer keeps a window of the layer
// below's outputs, newest last. model_type 2 and 3 networks run an embedded
// TensorFlow Lite model (tflite_c_wrappers.h). Everything is taken from the arena at build time;
// evaluation allocates nothing.
#pragma once

#include <cstdint>

#include "sonmira/frontend/nn_input_records.h"
#include "sonmira/nn/neural_net_config.h"
#include "sonmira/support/arena.h"

namespace sonmira {

struct TfliteInterpreter;

// Model types.
inline constexpr uint32_t kModelTypeLayers = 0;
inline constexpr uint32_t kModelTypeEmbedded = 2;
inline constexpr uint32_t kModelTypeEmbeddedAlias = 3;

// Layer kinds (filter_type).
inline constexpr int32_t kFilterFullyConnected = 0;
inline constexpr int32_t kFilterPatches = 1;
inline constexpr int32_t kFilterConvolution = 2;
inline constexpr int32_t kFilterMaxPooling = 3;
inline constexpr int32_t kFilterStreamingConvolution = 4;
inline constexpr int32_t kFilterTapped = 5;

// One layer; all zero unless set by the build.
struct LayerData {
  int32_t weights_size;         // weight elements
  const int8_t* weights;        // into the data file; rows of weights_stride bytes
  int32_t biases_size;          // bias elements
  const int32_t* biases;        // into the data file, or null
  int32_t output_scale;         // divisor of the layer outputs
  int32_t input_dimension;      // values the layer reads
  int32_t output_dimension;     // values the layer writes
  int32_t weights_stride;       // bytes per weight row, or a tap count (kind 5)
  int8_t bytes_per_weight;      // 1, 2, 4 or 8
  int8_t bytes_per_bias;        // 4
  uint32_t activation_type;     // 0 rectifier, 2 leaky, else identity
  uint16_t delay_before_output; // the layer runs once per this many inputs
  int32_t filter_type;          // layer kind
  uint8_t patch_rows;           // effective patch geometry
  uint8_t patch_cols;
  uint8_t stride_rows;
  uint8_t stride_cols;
  uint16_t patch_node_depth;    // values per input row, or outputs per patch
  uint16_t patch_size;          // values per patch
  uint16_t num_patches;         // patches, or filters of a convolution
  uint16_t layer_stacker_step;  // first layer of kind 4: positions computed per call
  uint16_t input_rows;          // rows of a matrix-shaped input
  uint32_t padding_type;        // 0 none, 1 zero padding
  int8_t pad_top;               // zero rows before the first input row
  uint16_t output_rows;         // rows of a convolution or pooling output
  int32_t use_partial_input;    // 1: run before the input window is full
  uint8_t layer_index;          // position in the network
};

struct NeuralNetData {
  uint32_t num_layers;          // entries of layers
  LayerData* layers;            // num_layers records
  int8_t weight_type;           // from the config
  int8_t bias_type;             // from the config
  uint32_t flags;               // from the config
  int32_t model_type;           // 0, 2 or 3
  int32_t model_output_scale;   // the config's float, truncated toward zero
  uint32_t output_function;     // 0 … 5
  int32_t model_size;           // bytes of model (embedded models only)
  const uint8_t* model;         // embedded model bytes in the data file, or null
  uint32_t num_state_tensors;   // embedded model: recurrent state tensors
};

struct NeuralNetState {
  int32_t* outputs;             // num_outputs raw outputs of the last layer
  int32_t activations_size;     // bytes of activations
  int8_t* activations;          // input buffers of layers 1 … n−1, each rounded to 8 bytes
  uint16_t num_layers;          // n
  int8_t** layer_inputs;        // n − 1 pointers into activations: input of layer i + 1
  int16_t* counters;            // n: calls since each layer last ran
  int16_t* initial_counters;    // n: values of counters after reset
  uint16_t first_input_stride;  // values from one patch block of the input to the next
  int32_t num_outputs;          // output_dimension of the last layer
  float* float_outputs;         // num_outputs, written by the output function
  int16_t* int16_outputs;       // num_outputs, written by the output function
  TfliteInterpreter* interpreter;  // embedded model's interpreter (owned), or null
  int32_t scratch_size;         // bytes of scratch
  uint8_t* scratch;             // window and pooling work area of the kernels
};

// Builds the runtime form of a parsed network. `stacker_step` is the
// frontend's stacker step (hotword networks) or 0 (endpointer). The record is
// `storage` or taken from the arena; weights, biases and the embedded model
// keep pointing into the config's bytes. Every layer's reads and writes are
// checked against its blobs and buffers here, so a network that builds
// evaluates within bounds. Returns null after logging on any failure.
NeuralNetData* neural_net_data_build(int32_t stacker_step, const NeuralNetConfig* config,
                                     NeuralNetData* storage, StructArena* arena);

// Builds one stream's state for `data` from the arena (only the NNInputSpec's
// left_context and right_context are read) and resets it. Returns null after
// logging when the layers do not chain or the start-up delays are invalid.
// A state of an embedded model owns an interpreter outside the arena: release
// it with neural_net_state_release before freeing the arena.
NeuralNetState* neural_net_state_build(const NNInputSpec* input_spec, const NeuralNetData* data,
                                       StructArena* arena);

// Returns the state to its just-built values without allocating: outputs,
// activations and output arrays zeroed, counters back to their initial values,
// an embedded model's variable tensors reset.
void neural_net_state_reset(NeuralNetState* state);

// Destroys the state's embedded-model interpreter, if any (the arrays belong
// to the arena). The state must not be evaluated afterwards.
void neural_net_state_release(NeuralNetState* state);

// Evaluates one network input: `input` holds neural_net_input_size(data)
// int16 values and is readable up to that count rounded up to a multiple of 4.
// Returns state->int16_outputs (neural_net_output_size values, valid until the
// next call), or null when the network produced no output on this call (a
// layer still waiting for its delay, an embedded-model failure, or an unknown
// output function). Allocates nothing.
int16_t* neural_net_evaluate(const int16_t* input, const NeuralNetData* data,
                             NeuralNetState* state);

// Values of one network output: output_dimension of the last layer (0 for a
// network without layers).
int32_t neural_net_output_size(const NeuralNetData* data);

// Values one evaluation reads: input_dimension of layer 0, or, for a patch
// first layer without input_rows, patch_size rounded up to 8 times num_patches.
int32_t neural_net_input_size(const NeuralNetData* data);

// Product of every layer's delay_before_output (a 0 counts as 1); 1 without layers.
int32_t neural_net_delay_product(const NeuralNetData* data);

// Embedded models: zeroes the last num_state_tensors output tensors so that
// the next run starts from zero state. No effect on model_type 0 states.
void neural_net_clear_state_tensors(const NeuralNetData* data, NeuralNetState* state);
// The same with an explicit count of state tensors.
void neural_net_clear_state_tensor_count(int32_t count, NeuralNetState* state);

// Helpers shared by the build and the evaluator.

// Values from one patch block of the network input to the next, as the first
// layer reads it: for a layer without input_rows, patch_rows rounded up to 8
// times stride_cols when stride_cols < patch_cols, else patch_size rounded up
// to 8 (0 when that does not fit 16 bits); 0 for a matrix-shaped input.
uint16_t neural_net_first_input_stride(const LayerData* first);

// Bytes of kernel scratch a model_type 0 network gets (rounded up to 8), or −1
// when that does not fit 32 bits.
int64_t neural_net_scratch_size(const NeuralNetData* data);

}  // namespace sonmira
