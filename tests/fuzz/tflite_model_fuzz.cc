// Fuzz target: an arbitrary byte string as an embedded TensorFlow Lite model.
// Building, allocating and (for modest models) invoking must never crash,
// read outside the bytes or leak, whatever the bytes are.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sonmira/nn/tflite_c_wrappers.h"
#include "sonmira/tflite/interpreter.h"
#include "sonmira/tflite/op_resolver.h"

namespace {

void discard(void*, const char*, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonmira::tflite;
  static const ErrorReporter quiet = {discard, nullptr};
  sonmira::tflite_model_header_ok(data, size);
  OpResolver resolver;
  op_resolver_init_hotword_speaker_id(&resolver);
  Interpreter* interpreter = interpreter_build(data, size, &resolver, &quiet);
  if (interpreter == nullptr) return 0;
  if (interpreter_allocate_tensors(interpreter) == kTfLiteOk &&
      interpreter_arena_bytes(interpreter) <= (size_t{1} << 22)) {
    for (int32_t i = 0; i < interpreter_inputs_size(interpreter); ++i) {
      Tensor* t = interpreter_input_tensor(interpreter, i);
      memset(t->data, 0x3c, t->bytes);
    }
    interpreter_invoke(interpreter);
    interpreter_reset_variable_tensors(interpreter);
    interpreter_invoke(interpreter);
  }
  interpreter_destroy(interpreter);
  return 0;
}
