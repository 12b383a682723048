// The layer between the network evaluator and the embedded-model runtime
// (sonmira/tflite): a small heap handle owning one interpreter of a
// TensorFlow Lite flatbuffer (networks of model_type 2 and 3), built with the
// hotword/speaker-id op resolver, and the conversions between the
// evaluator's values and the model's tensors: int16 features into input
// tensor 0, int32 scores out of the first outputs, and the recurrent state
// tensors (the last k outputs, fed back into inputs 1 ... k before each run).
//
// Functions in data-flow order: create, counts, set_input, copy_state,
// invoke, read_outputs, clear / reset of state, destroy. The network code
// (structs_alloc.cc, neural_net.cc) reaches the runtime only through them.
//
// Ownership: a handle is created by tflite_interpreter_create and destroyed by
// tflite_interpreter_destroy; it belongs to one NeuralNetState (or to one data
// build, temporarily) and is used by one thread at a time. The model bytes
// must outlive it. Every function taking a handle needs a live one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonmira {

namespace tflite {
struct Tensor;
}  // namespace tflite

struct TfliteInterpreter;

// True when bytes 4 ... 7 are the file identifier "TFL3" and the root
// table's first field (the schema version) is present and equal to 3. Every
// read is bounds-checked against `size`. Silent.
bool tflite_model_header_ok(const uint8_t* model, size_t size);

// Checks the header, builds an interpreter with the hotword/speaker-id op
// resolver and allocates its tensors. `model` holds `model_size` bytes.
// Returns null after logging when the header is wrong, when the runtime
// refuses the model (its reports are logged) or when allocation fails.
TfliteInterpreter* tflite_interpreter_create(const uint8_t* model, int32_t model_size);

// Destroys the interpreter and the handle; null is ignored.
void tflite_interpreter_destroy(TfliteInterpreter* interpreter);

// Element count of input (output) tensor `index`: the product of its
// dimensions, 1 for a scalar, 0 when there is no such tensor.
int32_t tflite_interpreter_input_count(TfliteInterpreter* interpreter, int32_t index);
int32_t tflite_interpreter_output_count(TfliteInterpreter* interpreter, int32_t index);

// Number of outputs, and the number of outputs minus the `state_tensors`
// trailing state outputs (negative when there are fewer outputs).
int32_t tflite_interpreter_num_outputs(const TfliteInterpreter* interpreter);
int64_t tflite_interpreter_non_state_outputs(const TfliteInterpreter* interpreter,
                                             uint32_t state_tensors);

// Writes `n` int16 network inputs (at most the tensor's element count) into
// input tensor 0 by its type: float32 gets x / input_scale; int16 gets the
// values unchanged once the tensor's scale is exactly 1 / input_scale (a NaN
// on either side passes); int8 gets round(x / 128) − 128 (offset −128, step
// 128, the top of the range shifted without rounding). Returns false after
// logging the scale check line or "Unsupported input tensor type.", or when
// the model has no input (silently).
bool tflite_interpreter_set_input(TfliteInterpreter* interpreter, const int16_t* input, int32_t n,
                                  int32_t input_scale);

// Copies output (#outputs − k + j) into input (1 + j) for j < k =
// `state_tensors`, stopping at the first j for which either tensor is
// missing. The smaller of the two byte sizes is copied.
void tflite_interpreter_copy_state(TfliteInterpreter* interpreter, uint32_t state_tensors);

// Runs the model once. Returns false when a kernel failed (its report logged).
bool tflite_interpreter_invoke(TfliteInterpreter* interpreter);

// Converts output 0, then output 1 when the model has at least two outputs
// (unless state_tensors >= 1 and exactly one output is not a state tensor),
// into `destination`, which has room for `capacity` values (more are
// dropped): int8 → value × 256, int32 → copied, float32 → value × scale
// truncated toward zero and saturated to the int32 range. Returns false
// after logging "Unsupported output tensor type." for any other type.
bool tflite_interpreter_read_outputs(TfliteInterpreter* interpreter, int32_t* destination,
                                     int32_t capacity, uint32_t state_tensors, int32_t scale);

// Zeroes the data of the last `state_tensors` outputs (all outputs when
// there are fewer), so that the next run starts from zero state once they
// are copied into the inputs. Constant outputs are left alone.
void tflite_interpreter_clear_state_tensors(TfliteInterpreter* interpreter,
                                            uint32_t state_tensors);

// The runtime's reset of variable tensors (the operators' own recurrent
// memories, such as SVDF activation states).
void tflite_interpreter_reset_variable_tensors(TfliteInterpreter* interpreter);

// Input and output tensors, null when out of range (tests and tools).
tflite::Tensor* tflite_interpreter_input(TfliteInterpreter* interpreter, int32_t index);
tflite::Tensor* tflite_interpreter_output(TfliteInterpreter* interpreter, int32_t index);

// The value conversions on their own: int16 feature → int8 input, and float
// output × scale → int32 (truncated, saturated; NaN → 0).
int8_t tflite_input_to_int8(int16_t value);
int32_t tflite_output_from_float(float value, int32_t scale);

}  // namespace sonmira
