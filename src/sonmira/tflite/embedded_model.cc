// Embedded-model handle and value conversions. The int8 input mapping is
// round-to-nearest of x / 128 (adding 64 before the shift) with the top of
// the range, where the rounding would reach 256, shifted without rounding;
// the byte stored is that step XOR 0x80, i.e. offset -128. Float outputs are
// scaled in float and saturated explicitly because converting an
// out-of-range float to an integer is undefined.
#include "sonmira/tflite/embedded_model.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sonmira/support/log.h"
#include "sonmira/tflite/op_resolver.h"

namespace sonmira::tflite {
namespace {

// memcpy permits any alignment. The value is taken in host byte order, so the host must be
// little-endian like the model format.
uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

int32_t element_count(const Tensor* t) {
  return t != nullptr ? static_cast<int32_t>(tensor_num_elements(t)) : 0;
}

// Appends the converted values of `t`; returns the new count or -1.
int32_t append_output(const Tensor* t, int32_t scale, int32_t* destination, int32_t capacity,
                      int32_t count) {
  // `count` is where writing resumes, and the loops stop silently at `capacity`: with count 3,
  // capacity 5 and 4 elements, two are stored and 5 is returned.
  const int32_t n = element_count(t);
  switch (t->type) {
    case kTfLiteInt8: {
      const int8_t* v = tensor_data<int8_t>(t);
      // Scales int8 to the int16 range: -128 becomes -32768 and 127 becomes 32512. The tensor's
      // own scale and zero point are not applied.
      for (int32_t i = 0; i < n && count < capacity; ++i) destination[count++] = v[i] * 256;
      return count;
    }
    case kTfLiteInt32: {
      const int32_t* v = tensor_data<int32_t>(t);
      for (int32_t i = 0; i < n && count < capacity; ++i) destination[count++] = v[i];
      return count;
    }
    case kTfLiteFloat32: {
      const float* v = tensor_data<float>(t);
      for (int32_t i = 0; i < n && count < capacity; ++i) {
        destination[count++] = embedded_float_to_int32(v[i], scale);
      }
      return count;
    }
    default:
      log_error("Unsupported output tensor type.");
      return -1;
  }
}

}  // namespace

bool embedded_model_header_ok(const uint8_t* model, size_t size) {
  if (model == nullptr || size < 8) return false;
  if (memcmp(model + 4, "TFL3", 4) != 0) return false;
  const uint32_t root = read_u32(model);
  // size is at least 8 here, so the subtraction cannot wrap; four bytes must remain at the root
  // for the vtable offset.
  if (root > size - 4) return false;
  int32_t vtable_offset;
  memcpy(&vtable_offset, model + root, sizeof(vtable_offset));
  // The offset is signed and subtracted, so the vtable may lie on either side of the root: root 20
  // and offset 8 give 12. 64-bit arithmetic keeps a bad offset from wrapping.
  const int64_t vtable = static_cast<int64_t>(root) - vtable_offset;
  // Six bytes are needed: the vtable size, the table size and the first field's entry, two bytes
  // each.
  if (vtable < 0 || vtable > static_cast<int64_t>(size) - 6) return false;
  uint16_t vtable_size;
  uint16_t first_field;
  memcpy(&vtable_size, model + vtable, sizeof(vtable_size));
  memcpy(&first_field, model + vtable + 4, sizeof(first_field));
  // A vtable that ends before its first entry, or an entry of 0, means that the field is absent.
  if (vtable_size < 5 || first_field == 0) return false;
  // root is at most size - 4, so this cannot wrap, and it leaves four bytes for the version read
  // below.
  if (first_field > size - 4 - root) return false;
  return read_u32(model + root + first_field) == 3;
}

EmbeddedModel* embedded_model_create(const uint8_t* model, size_t size,
                                     const ErrorReporter* reporter) {
  if (!embedded_model_header_ok(model, size)) return nullptr;
  OpResolver resolver;
  op_resolver_init_hotword_speaker_id(&resolver);
  Interpreter* interpreter = interpreter_build(model, size, &resolver, reporter);
  if (interpreter == nullptr) return nullptr;
  // No handle owns the interpreter yet, so each failure from here on must destroy it.
  if (interpreter_allocate_tensors(interpreter) != kTfLiteOk) {
    interpreter_destroy(interpreter);
    return nullptr;
  }
  auto* handle = static_cast<EmbeddedModel*>(calloc(1, sizeof(EmbeddedModel)));
  if (handle == nullptr) {
    interpreter_destroy(interpreter);
    return nullptr;
  }
  handle->interpreter = interpreter;
  return handle;
}

void embedded_model_destroy(EmbeddedModel* model) {
  if (model == nullptr) return;
  interpreter_destroy(model->interpreter);
  free(model);
}

int32_t embedded_model_input_count(EmbeddedModel* model, int32_t index) {
  return element_count(interpreter_input_tensor(model->interpreter, index));
}

int32_t embedded_model_output_count(EmbeddedModel* model, int32_t index) {
  return element_count(interpreter_output_tensor(model->interpreter, index));
}

int32_t embedded_model_num_outputs(const EmbeddedModel* model) {
  return interpreter_outputs_size(model->interpreter);
}

int32_t embedded_model_non_state_outputs(const EmbeddedModel* model, uint32_t state_tensors) {
  // The 64-bit subtraction keeps the sign: 2 outputs with 3 state tensors give -1, not a huge
  // unsigned number.
  return static_cast<int32_t>(static_cast<int64_t>(embedded_model_num_outputs(model)) -
                              static_cast<int64_t>(state_tensors));
}

Tensor* embedded_model_input(EmbeddedModel* model, int32_t index) {
  return interpreter_input_tensor(model->interpreter, index);
}

Tensor* embedded_model_output(EmbeddedModel* model, int32_t index) {
  return interpreter_output_tensor(model->interpreter, index);
}

int8_t embedded_int16_to_int8(int16_t value) {
  const int32_t x = value;
  // 16384 gives step 128 and is stored as 0; 32703 gives 255 and is stored as 127. Rounding 32704
  // would give 256, whose low byte is 0, and the largest inputs would turn into -128.
  const int32_t q = x < 32704 ? (x + 64) >> 7 : x >> 7;
  return static_cast<int8_t>(static_cast<uint8_t>(q & 0xFF) ^ 0x80);
}

int32_t embedded_float_to_int32(float value, int32_t scale) {
  const float v = value * static_cast<float>(scale);
  // INT32_MAX has no exact float form, so the upper bound is 2^31 itself, inclusive. -2^31 is
  // exact and converts normally, hence the strict comparison below.
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v < -2147483648.0f) return INT32_MIN;
  // NaN fails both comparisons above and must be caught before the cast.
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(v);
}

EmbeddedInputStatus embedded_model_set_input(EmbeddedModel* model, const int16_t* input,
                                             int32_t n, int32_t input_scale) {
  Tensor* t = interpreter_input_tensor(model->interpreter, 0);
  if (t == nullptr) return kEmbeddedInputMissing;
  const int32_t count = element_count(t);
  // Surplus features are dropped. With fewer features than elements, the rest of the tensor keeps
  // its earlier contents.
  if (n > count) n = count;
  if (n < 0) n = 0;
  switch (t->type) {
    case kTfLiteFloat32: {
      float* out = tensor_data<float>(t);
      const float scale = static_cast<float>(input_scale);
      for (int32_t i = 0; i < n; ++i) out[i] = static_cast<float>(input[i]) / scale;
      return kEmbeddedInputOk;
    }
    case kTfLiteInt16: {
      // Exact comparison; a NaN on either side compares as not different.
      const float expected = 1.0f / static_cast<float>(input_scale);
      if (std::fabs(t->params.scale - expected) > 0.0f) return kEmbeddedInputScaleMismatch;
      if (n > 0) memcpy(t->data, input, sizeof(int16_t) * static_cast<size_t>(n));
      return kEmbeddedInputOk;
    }
    case kTfLiteInt8: {
      int8_t* out = tensor_data<int8_t>(t);
      for (int32_t i = 0; i < n; ++i) out[i] = embedded_int16_to_int8(input[i]);
      return kEmbeddedInputOk;
    }
    default:
      log_error("Unsupported input tensor type.");
      return kEmbeddedInputUnsupportedType;
  }
}

void embedded_model_copy_state(EmbeddedModel* model, uint32_t state_tensors) {
  const int64_t outputs = embedded_model_num_outputs(model);
  for (int64_t j = 0; j < static_cast<int64_t>(state_tensors); ++j) {
    // With 4 outputs and 3 state tensors, outputs 1, 2, 3 go to inputs 1, 2, 3; input 0 is left
    // for the features. If state_tensors exceeds the output count, the first index is negative and
    // nothing is copied.
    const int64_t from = outputs - state_tensors + j;
    if (from < 0 || from >= outputs || 1 + j >= INT32_MAX) return;
    const Tensor* source = interpreter_output_tensor(model->interpreter, static_cast<int32_t>(from));
    Tensor* target = interpreter_input_tensor(model->interpreter, static_cast<int32_t>(1 + j));
    if (source == nullptr || target == nullptr) return;
    const size_t bytes = source->bytes < target->bytes ? source->bytes : target->bytes;
    if (bytes > 0 && source->data != target->data) memmove(target->data, source->data, bytes);
  }
}

// Input 0 and the state inputs must be filled first, by embedded_model_set_input and
// embedded_model_copy_state. The state outputs of this run are what the next
// embedded_model_copy_state reads.
bool embedded_model_invoke(EmbeddedModel* model) {
  return interpreter_invoke(model->interpreter) == kTfLiteOk;
}

int32_t embedded_model_read_outputs(EmbeddedModel* model, int32_t* destination, int32_t capacity,
                                    uint32_t state_tensors, int32_t scale) {
  const Tensor* first = interpreter_output_tensor(model->interpreter, 0);
  if (first == nullptr) return 0;
  int32_t count = append_output(first, scale, destination, capacity, 0);
  if (count < 0) return -1;
  const int32_t outputs = embedded_model_num_outputs(model);
  // With 3 outputs, 2 state tensors leave one result and only output 0 is read, while 1 state
  // tensor leaves two and output 1 is read as well. With no state tensors, output 1 is read
  // whenever it exists.
  const bool one_non_state =
      state_tensors >= 1 && embedded_model_non_state_outputs(model, state_tensors) == 1;
  if (outputs >= 2 && !one_non_state) {
    // An unsupported type here makes the result -1 even though output 0's values are already in
    // `destination`.
    count = append_output(interpreter_output_tensor(model->interpreter, 1), scale, destination,
                          capacity, count);
  }
  return count;
}

void embedded_model_clear_state_tensors(EmbeddedModel* model, uint32_t state_tensors) {
  const int64_t outputs = embedded_model_num_outputs(model);
  int64_t first = outputs - static_cast<int64_t>(state_tensors);
  // More state tensors than outputs clears from output 0 on, whereas embedded_model_copy_state
  // copies nothing in that case.
  if (first < 0) first = 0;
  for (int64_t j = first; j < outputs; ++j) {
    Tensor* t = interpreter_output_tensor(model->interpreter, static_cast<int32_t>(j));
    // A constant output lives in the model's read-only bytes; it has no state to clear.
    if (t == nullptr || tensor_is_constant(t) || t->data == nullptr || t->bytes == 0) continue;
    memset(t->data, 0, t->bytes);
  }
}

void embedded_model_reset_variable_tensors(EmbeddedModel* model) {
  interpreter_reset_variable_tensors(model->interpreter);
}

}  // namespace sonmira::tflite
