// The embedded-model runtime as the network code sees it: a small heap handle
// owning one interpreter of a TensorFlow Lite flatbuffer (model_type 2 or 3),
// and the operations the network build, evaluation and reset need.
//
// The network code (structs_alloc.cc, neural_net.cc) calls only these
// functions; the TensorFlow Lite wrappers implement them. Until that runtime
// is part of the build, embedded_model.cc refuses every model with a logged
// message, so such networks fail to build.
//
// Ownership: a handle is created by embedded_model_create and destroyed by
// embedded_model_destroy; it belongs to one NeuralNetState (or to one data
// build, temporarily) and is used by one thread at a time.
#pragma once

#include <cstdint>

namespace sonmira {

struct EmbeddedModelInterpreter;

// Checks the flatbuffer (identifier "TFL3", schema version 3), builds an
// interpreter with the library's op resolver and allocates its tensors.
// `model` holds `model_size` bytes and must outlive the handle. Returns null
// after logging when the model is malformed or cannot be prepared.
EmbeddedModelInterpreter* embedded_model_create(const uint8_t* model, int32_t model_size);

// Destroys the interpreter; null is ignored.
void embedded_model_destroy(EmbeddedModelInterpreter* interpreter);

// Element count of input / output tensor `index` (product of its dimensions,
// 1 for a scalar); 0 when there is no such tensor.
int32_t embedded_model_input_count(const EmbeddedModelInterpreter* interpreter, int32_t index);
int32_t embedded_model_output_count(const EmbeddedModelInterpreter* interpreter, int32_t index);

// Number of outputs minus the `num_state_tensors` trailing state outputs.
int32_t embedded_model_non_state_outputs(const EmbeddedModelInterpreter* interpreter,
                                         int32_t num_state_tensors);

// Converts `count` int16 network input values into input tensor 0 by its type
// (float: x / input_scale; int16: copied, the tensor scale must be
// 1 / input_scale; int8: offset −128, step 128). Returns false after logging
// for an unsupported type or a mismatched scale.
bool embedded_model_set_input(EmbeddedModelInterpreter* interpreter, const int16_t* input,
                              int32_t count, int32_t input_scale);

// Copies the last `num_state_tensors` outputs into inputs 1 … num_state_tensors,
// stopping at the first index where either tensor is missing.
void embedded_model_copy_state(EmbeddedModelInterpreter* interpreter, int32_t num_state_tensors);

// Runs the model once. Returns false when the interpreter reports a failure.
bool embedded_model_invoke(EmbeddedModelInterpreter* interpreter);

// Converts the non-state outputs into `destination` (at most `capacity`
// int32 values): int8 × 256, int32 copied, float × scale saturated to int32.
// Returns false after logging for an unsupported output type.
bool embedded_model_read_outputs(EmbeddedModelInterpreter* interpreter, int32_t* destination,
                                 int32_t capacity, int32_t num_state_tensors, int32_t scale);

// Zeroes the data of the last `count` output tensors.
void embedded_model_clear_state_tensors(EmbeddedModelInterpreter* interpreter, int32_t count);

// The interpreter's reset of its variable tensors.
void embedded_model_reset_variable_tensors(EmbeddedModelInterpreter* interpreter);

}  // namespace sonmira
