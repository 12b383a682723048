// Embedded-model handle and value conversions. The int8 input mapping is
// round-to-nearest of x / 128 (adding 64 before the shift), except from 32704
// on, where the rounding would reach 256 and the value is shifted without
// rounding; the byte stored is that step XOR 0x80, i.e. offset −128. Float
// outputs are scaled in float and saturated explicitly, because converting
// an out-of-range float to an integer is undefined. The runtime's reports
// (model checks, kernel checks) go to the library log, one line each.
#include "sonmira/nn/tflite_c_wrappers.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sonmira/nn/neural_net.h"
#include "sonmira/support/check.h"
#include "sonmira/support/log.h"
#include "sonmira/tflite/error_reporter.h"
#include "sonmira/tflite/interpreter.h"
#include "sonmira/tflite/op_resolver.h"

namespace sonmira {

struct TfliteInterpreter {
  tflite::Interpreter* interpreter;  // owned
};

namespace {

using tflite::Tensor;

void report_to_log(void* /*user*/, const char* format, va_list args) {
  char buffer[1024];
  // Longer reports are cut to 1023 characters plus the terminator. The finished text is logged
  // through "%s", so percent signs in it are not interpreted a second time.
  vsnprintf(buffer, sizeof(buffer), format, args);
  log_error("%s\n", buffer);
}

// Lives as long as the program: interpreters keep the pointer.
constexpr tflite::ErrorReporter kLogReporter = {report_to_log, nullptr};

// memcpy permits unaligned addresses. The value is read in the host's byte order, which matches
// the FlatBuffers format on a little-endian host.
uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

int32_t element_count(const Tensor* t) {
  return t != nullptr ? static_cast<int32_t>(tflite::tensor_num_elements(t)) : 0;
}

// Appends the converted values of `t` after `count` values; returns the new
// count, or −1 after logging for a type that has no conversion.
int32_t append_output(const Tensor* t, int32_t scale, int32_t* destination, int32_t capacity,
                      int32_t count) {
  // The tensor must not be null: element_count tolerates that, but the switch reads its type.
  // Values beyond `capacity` are dropped without an error.
  const int32_t n = element_count(t);
  switch (t->type) {
    case tflite::kTfLiteInt8: {
      const int8_t* v = tflite::tensor_data<int8_t>(t);
      // Multiplying by 256 spreads int8 over the int16 range, −128 to −32768 and 127 to 32512.
      // `scale` affects float tensors only.
      for (int32_t i = 0; i < n && count < capacity; ++i) destination[count++] = v[i] * 256;
      return count;
    }
    case tflite::kTfLiteInt32: {
      const int32_t* v = tflite::tensor_data<int32_t>(t);
      for (int32_t i = 0; i < n && count < capacity; ++i) destination[count++] = v[i];
      return count;
    }
    case tflite::kTfLiteFloat32: {
      const float* v = tflite::tensor_data<float>(t);
      for (int32_t i = 0; i < n && count < capacity; ++i) {
        destination[count++] = tflite_output_from_float(v[i], scale);
      }
      return count;
    }
    default:
      log_error("Unsupported output tensor type.");
      return -1;
  }
}

}  // namespace

// Follows the FlatBuffers layout by hand, from root offset to root table to vtable to the first
// field, and accepts the model if that field, the schema version, is 3. Each offset is bounded
// before it is followed; the minimum size of 8 keeps the unsigned subtractions from wrapping.
bool tflite_model_header_ok(const uint8_t* model, size_t size) {
  if (model == nullptr || size < 8) return false;
  if (memcmp(model + 4, "TFL3", 4) != 0) return false;
  const uint32_t root = read_u32(model);
  if (root > size - 4) return false;
  int32_t vtable_offset;
  memcpy(&vtable_offset, model + root, sizeof(vtable_offset));
  // The table stores a signed distance back to its vtable: a root at 24 with a distance of 14 puts
  // the vtable at 10. The 64-bit arithmetic keeps extreme distances from wrapping.
  const int64_t vtable = static_cast<int64_t>(root) - vtable_offset;
  // Six bytes are needed from here: the vtable size, the table size and the first field's offset,
  // two bytes each.
  if (vtable < 0 || vtable > static_cast<int64_t>(size) - 6) return false;
  uint16_t vtable_size;
  uint16_t first_field;
  memcpy(&vtable_size, model + vtable, sizeof(vtable_size));
  memcpy(&first_field, model + vtable + 4, sizeof(first_field));
  // A vtable too short to hold the first slot, or a slot of 0, means that the field is absent and
  // no version was stored.
  if (vtable_size < 5 || first_field == 0) return false;
  if (first_field > size - 4 - root) return false;
  return read_u32(model + root + first_field) == 3;
}

// Checks the header, builds the runtime interpreter, allocates its tensors and wraps it in a
// handle. A failure at a later step destroys the interpreter before returning null. A negative
// size is treated as 0 and therefore refused by the header check.
TfliteInterpreter* tflite_interpreter_create(const uint8_t* model, int32_t model_size) {
  const size_t size = model_size > 0 ? static_cast<size_t>(model_size) : 0;
  if (!tflite_model_header_ok(model, size)) {
    log_error("Embedded model is not a TensorFlow Lite model (identifier \"TFL3\", schema "
              "version 3)\n");
    return nullptr;
  }
  tflite::OpResolver resolver;
  tflite::op_resolver_init_hotword_speaker_id(&resolver);
  tflite::Interpreter* interpreter =
      tflite::interpreter_build(model, size, &resolver, &kLogReporter);
  if (interpreter == nullptr) return nullptr;
  if (tflite::interpreter_allocate_tensors(interpreter) != tflite::kTfLiteOk) {
    tflite::interpreter_destroy(interpreter);
    return nullptr;
  }
  auto* handle = static_cast<TfliteInterpreter*>(calloc(1, sizeof(TfliteInterpreter)));
  if (handle == nullptr) {
    log_error("Out of memory for an embedded-model handle\n");
    tflite::interpreter_destroy(interpreter);
    return nullptr;
  }
  handle->interpreter = interpreter;
  return handle;
}

void tflite_interpreter_destroy(TfliteInterpreter* interpreter) {
  if (interpreter == nullptr) return;
  // The runtime interpreter goes first, since the handle holds the only pointer to it here.
  tflite::interpreter_destroy(interpreter->interpreter);
  free(interpreter);
}

int32_t tflite_interpreter_input_count(TfliteInterpreter* interpreter, int32_t index) {
  return element_count(tflite::interpreter_input_tensor(interpreter->interpreter, index));
}

int32_t tflite_interpreter_output_count(TfliteInterpreter* interpreter, int32_t index) {
  return element_count(tflite::interpreter_output_tensor(interpreter->interpreter, index));
}

int32_t tflite_interpreter_num_outputs(const TfliteInterpreter* interpreter) {
  return tflite::interpreter_outputs_size(interpreter->interpreter);
}

int64_t tflite_interpreter_non_state_outputs(const TfliteInterpreter* interpreter,
                                             uint32_t state_tensors) {
  return int64_t{tflite_interpreter_num_outputs(interpreter)} - int64_t{state_tensors};
}

tflite::Tensor* tflite_interpreter_input(TfliteInterpreter* interpreter, int32_t index) {
  return tflite::interpreter_input_tensor(interpreter->interpreter, index);
}

tflite::Tensor* tflite_interpreter_output(TfliteInterpreter* interpreter, int32_t index) {
  return tflite::interpreter_output_tensor(interpreter->interpreter, index);
}

int8_t tflite_input_to_int8(int16_t value) {
  const int32_t x = value;
  // For example, 1000 gives 1064 >> 7 = 8, stored as −120. At 32703 the rounded step is 255, and
  // 32704 shifted without rounding is also 255, so both are stored as 127.
  const int32_t q = x < 32704 ? (x + 64) >> 7 : x >> 7;
  return static_cast<int8_t>(static_cast<uint8_t>(q & 0xFF) ^ 0x80);
}

int32_t tflite_output_from_float(float value, int32_t scale) {
  const float v = value * static_cast<float>(scale);
  if (v >= 2147483648.0f) return INT32_MAX;
  // −2^31 itself converts exactly, so only smaller values saturate. NaN fails both comparisons and
  // must be caught before the cast, which truncates toward zero: 0.3 at scale 256 is about 76.8
  // and becomes 76.
  if (v < -2147483648.0f) return INT32_MIN;
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(v);
}

bool tflite_interpreter_set_input(TfliteInterpreter* interpreter, const int16_t* input, int32_t n,
                                  int32_t input_scale) {
  Tensor* tensor = tflite::interpreter_input_tensor(interpreter->interpreter, 0);
  if (tensor == nullptr) return false;
  const int32_t count = element_count(tensor);
  // Surplus input is ignored. If fewer values are passed than the tensor holds, the remaining
  // elements are not written and keep their contents.
  if (n > count) n = count;
  if (n < 0) n = 0;
  switch (tensor->type) {
    case tflite::kTfLiteFloat32: {
      float* out = tflite::tensor_data<float>(tensor);
      const float scale = static_cast<float>(input_scale);
      for (int32_t i = 0; i < n; ++i) out[i] = static_cast<float>(input[i]) / scale;
      return true;
    }
    case tflite::kTfLiteInt16: {
      // The int16 values are copied without conversion, so the tensor's own scale must equal 1 /
      // input_scale with no tolerance: an input_scale of 256 requires 0.00390625.
      if (!VERIFY_FLOAT_NEAR(tensor->params.scale, 1.0f / input_scale, 0.0f)) return false;
      if (n > 0) memcpy(tensor->data, input, sizeof(int16_t) * static_cast<size_t>(n));
      return true;
    }
    case tflite::kTfLiteInt8: {
      int8_t* out = tflite::tensor_data<int8_t>(tensor);
      for (int32_t i = 0; i < n; ++i) out[i] = tflite_input_to_int8(input[i]);
      return true;
    }
    default:
      log_error("Unsupported input tensor type.");
      return false;
  }
}

// Feeds the last `state_tensors` outputs back into the inputs after input 0. With 4 outputs and 2
// state tensors, outputs 2 and 3 go to inputs 1 and 2. A count larger than the number of outputs
// makes the first index negative, and nothing is copied.
void tflite_interpreter_copy_state(TfliteInterpreter* interpreter, uint32_t state_tensors) {
  const int64_t outputs = tflite_interpreter_num_outputs(interpreter);
  for (int64_t j = 0; j < int64_t{state_tensors}; ++j) {
    const int64_t from = outputs - int64_t{state_tensors} + j;
    if (from < 0 || from >= outputs || 1 + j > INT32_MAX) return;
    const Tensor* source = tflite_interpreter_output(interpreter, static_cast<int32_t>(from));
    Tensor* target = tflite_interpreter_input(interpreter, static_cast<int32_t>(1 + j));
    if (source == nullptr || target == nullptr) return;
    // The smaller size limits the copy when the two tensors differ. memmove allows their memory to
    // overlap.
    const size_t bytes = source->bytes < target->bytes ? source->bytes : target->bytes;
    if (bytes > 0 && source->data != target->data) memmove(target->data, source->data, bytes);
  }
}

bool tflite_interpreter_invoke(TfliteInterpreter* interpreter) {
  return tflite::interpreter_invoke(interpreter->interpreter) == tflite::kTfLiteOk;
}

bool tflite_interpreter_read_outputs(TfliteInterpreter* interpreter, int32_t* destination,
                                     int32_t capacity, uint32_t state_tensors, int32_t scale) {
  const Tensor* first = tflite_interpreter_output(interpreter, 0);
  // Without an output 0 the call succeeds and leaves the destination untouched.
  if (first == nullptr) return true;
  int32_t count = append_output(first, scale, destination, capacity, 0);
  if (count < 0) return false;
  // Decides whether output 1 is a result or state. With 3 outputs and 2 state tensors only output
  // 0 is a result, so output 1 is left out; with 4 outputs and 2 state tensors both are read,
  // output 1 following directly after output 0.
  const bool one_non_state =
      state_tensors >= 1 && tflite_interpreter_non_state_outputs(interpreter, state_tensors) == 1;
  if (tflite_interpreter_num_outputs(interpreter) >= 2 && !one_non_state) {
    count = append_output(tflite_interpreter_output(interpreter, 1), scale, destination, capacity,
                          count);
  }
  return count >= 0;
}

void tflite_interpreter_clear_state_tensors(TfliteInterpreter* interpreter,
                                            uint32_t state_tensors) {
  const int64_t outputs = tflite_interpreter_num_outputs(interpreter);
  int64_t first = outputs - int64_t{state_tensors};
  // If more state tensors are declared than there are outputs, all outputs are considered. The
  // inputs are not touched; the zeros reach them through tflite_interpreter_copy_state.
  if (first < 0) first = 0;
  for (int64_t j = first; j < outputs; ++j) {
    Tensor* t = tflite_interpreter_output(interpreter, static_cast<int32_t>(j));
    // A constant output lives in the model's read-only bytes; it holds no state.
    if (t == nullptr || tflite::tensor_is_constant(t) || t->data == nullptr || t->bytes == 0) {
      continue;
    }
    memset(t->data, 0, t->bytes);
  }
}

void tflite_interpreter_reset_variable_tensors(TfliteInterpreter* interpreter) {
  tflite::interpreter_reset_variable_tensors(interpreter->interpreter);
}

// The network's view of the state tensors.

void neural_net_clear_state_tensors(const NeuralNetData* data, NeuralNetState* state) {
  if (state->interpreter != nullptr) {
    tflite_interpreter_clear_state_tensors(state->interpreter, data->num_state_tensors);
  }
}

void neural_net_clear_state_tensor_count(int32_t count, NeuralNetState* state) {
  // The sign is tested before the cast, because a negative count would become a huge unsigned one
  // and clear every non-constant output.
  if (state->interpreter != nullptr && count > 0) {
    tflite_interpreter_clear_state_tensors(state->interpreter, static_cast<uint32_t>(count));
  }
}

}  // namespace sonmira
