// An embedded model as the network evaluator uses it: one interpreter over a
// TensorFlow Lite model built with the hotword/speaker-id resolver, plus the
// conversions between the evaluator's values and the model's tensors (int16
// features in, int32 scores out) and the handling of recurrent state tensors
// (the last k outputs, fed back into inputs 1 ... k before each run).
//
// The handle is one calloc'ed record owning its interpreter; it is used by
// one thread at a time. Every function taking a handle accepts only handles
// returned by embedded_model_create.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sonmira/tflite/error_reporter.h"
#include "sonmira/tflite/interpreter.h"

namespace sonmira::tflite {

struct EmbeddedModel {
  Interpreter* interpreter;
};

// Checks the file identifier (bytes 4 ... 7 are "TFL3") and that the root
// table's first field, the schema version, is present and equal to 3. Every
// read is bounds-checked against `size`. Silent; false when any check fails.
bool embedded_model_header_ok(const uint8_t* model, size_t size);

// Checks the header, then builds an interpreter with the hotword/speaker-id
// resolver and allocates its tensors. The model bytes must outlive the
// handle. Returns null when the header is wrong (silently) or when building
// or allocation fails (after reports through `reporter`, the standard-error
// reporter when null).
EmbeddedModel* embedded_model_create(const uint8_t* model, size_t size,
                                     const ErrorReporter* reporter = nullptr);

// Releases the handle and its interpreter. Null is ignored.
void embedded_model_destroy(EmbeddedModel* model);

// Element count of input (output) tensor `index`: the product of its
// dimensions, 1 for a scalar, 0 when there is no such tensor.
int32_t embedded_model_input_count(EmbeddedModel* model, int32_t index);
int32_t embedded_model_output_count(EmbeddedModel* model, int32_t index);

// Number of outputs, and number of outputs that are not among the last
// `state_tensors` (state) outputs.
int32_t embedded_model_num_outputs(const EmbeddedModel* model);
int32_t embedded_model_non_state_outputs(const EmbeddedModel* model, uint32_t state_tensors);

// Input and output tensors (null when out of range).
Tensor* embedded_model_input(EmbeddedModel* model, int32_t index);
Tensor* embedded_model_output(EmbeddedModel* model, int32_t index);

enum EmbeddedInputStatus : int32_t {
  kEmbeddedInputOk = 0,
  kEmbeddedInputScaleMismatch = 1,    // int16 input whose scale is not 1 / input_scale; not logged
  kEmbeddedInputUnsupportedType = 2,  // logged "Unsupported input tensor type."
  kEmbeddedInputMissing = 3,          // the model has no input
};

// Writes `n` int16 features (at most the tensor's element count) into input
// tensor 0, by its type: float32 gets x / input_scale; int16 gets the values
// unchanged after its scale is checked to be exactly 1 / input_scale (a NaN
// on either side passes; a mismatch writes nothing and is left to the caller
// to report); int8 gets (x + 64) >> 7 (x >> 7 from 32704 on) offset by -128.
EmbeddedInputStatus embedded_model_set_input(EmbeddedModel* model, const int16_t* input,
                                             int32_t n, int32_t input_scale);

// Copies output (#outputs - k + j) into input (1 + j) for j < k, stopping at
// the first j for which either tensor is missing; min(bytes) are copied.
void embedded_model_copy_state(EmbeddedModel* model, uint32_t state_tensors);

// Runs the model; false when a kernel failed (reported through the reporter).
bool embedded_model_invoke(EmbeddedModel* model);

// Converts output 0, then (when the model has at least two outputs, unless
// k >= 1 and exactly one output is not a state tensor) output 1, into
// `destination` (room for `capacity` values): int8 -> value x 256, int32 ->
// copied, float32 -> value x scale truncated toward zero and saturated to the
// int32 range (NaN -> 0). Returns the number of values written, or -1 after
// logging "Unsupported output tensor type.". Values beyond `capacity` are
// dropped.
int32_t embedded_model_read_outputs(EmbeddedModel* model, int32_t* destination, int32_t capacity,
                                    uint32_t state_tensors, int32_t scale);

// Zeroes the data of the last `state_tensors` outputs, so that the next run
// starts from zero state once they are copied into the inputs.
void embedded_model_clear_state_tensors(EmbeddedModel* model, uint32_t state_tensors);

// The interpreter's reset of variable tensors.
void embedded_model_reset_variable_tensors(EmbeddedModel* model);

// The float -> int32 output conversion on its own: value x scale, truncated
// toward zero, saturated, NaN -> 0.
int32_t embedded_float_to_int32(float value, int32_t scale);

// The int16 -> int8 input conversion on its own.
int8_t embedded_int16_to_int8(int16_t value);

}  // namespace sonmira::tflite
