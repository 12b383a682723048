// Helpers for the embedded-model runtime tests: a reporter that collects
// messages, an owner for an interpreter built from model bytes, and a small
// builder for single-operator models.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sonmira/tflite/interpreter.h"
#include "testing/model_writer.h"

namespace sonmira::tflite::testing {

// An ErrorReporter that appends every message (and a newline) to `text`.
struct CapturingReporter {
  CapturingReporter();
  CapturingReporter(const CapturingReporter&) = delete;
  CapturingReporter& operator=(const CapturingReporter&) = delete;
  ErrorReporter reporter;
  std::string text;
};

// An interpreter over its own copy of the model, built with the
// hotword/speaker-id resolver and (by default) allocated.
class TestInterpreter {
 public:
  explicit TestInterpreter(const std::vector<uint8_t>& model, bool allocate = true);
  ~TestInterpreter();
  TestInterpreter(const TestInterpreter&) = delete;
  TestInterpreter& operator=(const TestInterpreter&) = delete;

  // Built (and allocated when asked).
  bool ok() const { return ok_; }
  Interpreter* get() { return interpreter_; }
  // Everything the runtime reported.
  const std::string& messages() const { return reporter_.text; }

  void set_input(int32_t index, const std::vector<float>& values);
  void set_input_bytes(int32_t index, const void* data, size_t bytes);
  bool invoke();
  std::vector<float> output(int32_t index);
  std::vector<int32_t> output_shape(int32_t index);
  Tensor* output_tensor(int32_t index) { return interpreter_output_tensor(interpreter_, index); }
  Tensor* input_tensor(int32_t index) { return interpreter_input_tensor(interpreter_, index); }

 private:
  std::vector<uint8_t> model_;
  CapturingReporter reporter_;
  Interpreter* interpreter_ = nullptr;
  bool ok_ = false;
};

// Builds a model around one operator: runtime inputs, constants and outputs
// are added in any order; the model's inputs and outputs are recorded.
struct OpModel {
  ModelWriter writer;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;

  int32_t input(const std::vector<int32_t>& shape, int8_t type = kFileFloat32,
                const WriterQuantization* q = nullptr);
  int32_t output(const std::vector<int32_t>& shape = {}, int8_t type = kFileFloat32,
                 const WriterQuantization* q = nullptr);
  int32_t constant(const std::vector<int32_t>& shape, const std::vector<float>& values);
  int32_t constant_int32(const std::vector<int32_t>& shape, const std::vector<int32_t>& values);
  std::vector<uint8_t> finish();
};

// Runs a float model once per entry of `steps` (each a list of input values)
// and returns output 0 of every run; fails the test when building fails.
std::vector<std::vector<float>> run_steps(const std::vector<uint8_t>& model,
                                          const std::vector<std::vector<std::vector<float>>>& steps);

// A keyword-style model using most runtime paths: hybrid FC (relu) -> SVDF
// -> hybrid Svdf3D (two channels) -> FC -> SOFTMAX; input [1, 8], output [1, 3].
std::vector<uint8_t> recurrent_model();

// Expects every value within `tolerance` of the reference.
void expect_near(const std::vector<float>& actual, const std::vector<float>& expected,
                 float tolerance = 1e-5f);

}  // namespace sonmira::tflite::testing
