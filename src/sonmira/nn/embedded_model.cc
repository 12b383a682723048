// Stand-in for the embedded-model runtime while TensorFlow Lite is not part of
// the build: every model is refused when its interpreter is created, so a
// model_type 2 or 3 network fails to build with a clear message and none of
// the other operations can be reached with a live handle.
#include "sonmira/nn/embedded_model.h"

#include "sonmira/support/log.h"

namespace sonmira {

EmbeddedModelInterpreter* embedded_model_create(const uint8_t* model, int32_t model_size) {
  log_error("Embedded TensorFlow Lite models are not supported in this build.\n");
  return nullptr;
}

void embedded_model_destroy(EmbeddedModelInterpreter* interpreter) {}

int32_t embedded_model_input_count(const EmbeddedModelInterpreter* interpreter, int32_t index) {
  return 0;
}

int32_t embedded_model_output_count(const EmbeddedModelInterpreter* interpreter, int32_t index) {
  return 0;
}

int32_t embedded_model_non_state_outputs(const EmbeddedModelInterpreter* interpreter,
                                         int32_t num_state_tensors) {
  return 0;
}

bool embedded_model_set_input(EmbeddedModelInterpreter* interpreter, const int16_t* input,
                              int32_t count, int32_t input_scale) {
  return false;
}

void embedded_model_copy_state(EmbeddedModelInterpreter* interpreter, int32_t num_state_tensors) {}

bool embedded_model_invoke(EmbeddedModelInterpreter* interpreter) { return false; }

bool embedded_model_read_outputs(EmbeddedModelInterpreter* interpreter, int32_t* destination,
                                 int32_t capacity, int32_t num_state_tensors, int32_t scale) {
  return false;
}

void embedded_model_clear_state_tensors(EmbeddedModelInterpreter* interpreter, int32_t count) {}

void embedded_model_reset_variable_tensors(EmbeddedModelInterpreter* interpreter) {}

}  // namespace sonmira
