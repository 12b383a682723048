/*
 * Turns model bytes written in memory into a running interpreter and hands its outputs back as
 * plain vectors for comparison. OpModel collects tensors and operators and serialises them in
 * finish(); TestInterpreter builds from those bytes, optionally allocates, then takes inputs,
 * invokes and reads outputs, in that order. Runtime messages pass through capture() into a string
 * that can be streamed into failed expectations. run_steps() keeps one interpreter across several
 * invocations, which suits models with variable state such as recurrent_model().
 */
#include "tflite/model_testing.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sonmira/tflite/op_resolver.h"

namespace sonmira::tflite::testing {
namespace {

// `user` is the CapturingReporter that registered itself in its constructor. vsnprintf bounds the
// write, so a message longer than 4095 characters is cut, not overrun.
void capture(void* user, const char* format, va_list args) {
  auto* self = static_cast<CapturingReporter*>(user);
  char buffer[4096];
  vsnprintf(buffer, sizeof(buffer), format, args);
  self->text += buffer;
  self->text += '\n';
}

}  // namespace

// The reporter keeps `this` as its user pointer, so the object must stay at one address; a copy
// would still append to the original's text, hence the deleted copy operations.
CapturingReporter::CapturingReporter() : reporter{capture, this} {}

// The interpreter is built over model_, not the caller's vector, so a temporary such as
// `m.finish()` may be passed. The destructor body runs before the members go, so the bytes and the
// reporter outlive the interpreter.
TestInterpreter::TestInterpreter(const std::vector<uint8_t>& model, bool allocate)
    : model_(model) {
  OpResolver resolver;
  op_resolver_init_hotword_speaker_id(&resolver);
  interpreter_ = interpreter_build(model_.data(), model_.size(), &resolver, &reporter_.reporter);
  if (interpreter_ == nullptr) return;
  // With `allocate` false a successful build alone counts as ok, and the caller has to allocate
  // before using tensor data.
  ok_ = !allocate || interpreter_allocate_tensors(interpreter_) == kTfLiteOk;
}

TestInterpreter::~TestInterpreter() { interpreter_destroy(interpreter_); }

// A failed ASSERT leaves only this function: the test is marked failed but the caller carries on,
// with the tensor not written. Sizes must match exactly, so a [1, 8] float input needs 8 values,
// 32 bytes.
void TestInterpreter::set_input(int32_t index, const std::vector<float>& values) {
  Tensor* t = interpreter_input_tensor(interpreter_, index);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->type, kTfLiteFloat32);
  ASSERT_EQ(t->bytes, values.size() * sizeof(float));
  memcpy(t->data, values.data(), t->bytes);
}

// Checks the byte count but not the element type, which lets the integer tests share it.
void TestInterpreter::set_input_bytes(int32_t index, const void* data, size_t bytes) {
  Tensor* t = interpreter_input_tensor(interpreter_, index);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->bytes, bytes);
  memcpy(t->data, data, bytes);
}

bool TestInterpreter::invoke() { return interpreter_invoke(interpreter_) == kTfLiteOk; }

// Returns a copy, so a later invoke() cannot change it. A missing or non-float tensor gives an
// empty vector.
std::vector<float> TestInterpreter::output(int32_t index) {
  const Tensor* t = interpreter_output_tensor(interpreter_, index);
  if (t == nullptr || t->type != kTfLiteFloat32) return {};
  const float* v = tensor_data<float>(t);
  return std::vector<float>(v, v + tensor_num_elements(t));
}

std::vector<int32_t> TestInterpreter::output_shape(int32_t index) {
  const Tensor* t = interpreter_output_tensor(interpreter_, index);
  if (t == nullptr) return {};
  return std::vector<int32_t>(t->dims->data, t->dims->data + t->dims->size);
}

// The returned number is the tensor's index in the writer, for use in operators. set_input()
// instead takes the position in `inputs`, which follows the order of these calls.
int32_t OpModel::input(const std::vector<int32_t>& shape, int8_t type,
                       const WriterQuantization* q) {
  const int32_t t = writer.add_tensor(type, shape, "input", q);
  inputs.push_back(t);
  return t;
}

int32_t OpModel::output(const std::vector<int32_t>& shape, int8_t type,
                        const WriterQuantization* q) {
  const int32_t t = writer.add_tensor(type, shape, "output", q);
  outputs.push_back(t);
  return t;
}

int32_t OpModel::constant(const std::vector<int32_t>& shape, const std::vector<float>& values) {
  return writer.add_constant_float(shape, values);
}

int32_t OpModel::constant_int32(const std::vector<int32_t>& shape,
                                const std::vector<int32_t>& values) {
  return writer.add_constant_int32(shape, values);
}

// The recorded lists reach the writer only here, so inputs and outputs must be added before this
// call.
std::vector<uint8_t> OpModel::finish() {
  writer.set_inputs(inputs);
  writer.set_outputs(outputs);
  return writer.finish();
}

std::vector<std::vector<float>> run_steps(
    const std::vector<uint8_t>& model, const std::vector<std::vector<std::vector<float>>>& steps) {
  std::vector<std::vector<float>> results;
  // One interpreter serves every step, so variable tensors carry their state from one step to the
  // next.
  TestInterpreter interpreter(model);
  // EXPECT plus an early return, because gtest's ASSERT macros need a function returning void.
  EXPECT_TRUE(interpreter.ok()) << interpreter.messages();
  if (!interpreter.ok()) return results;
  for (const auto& step : steps) {
    for (size_t i = 0; i < step.size(); ++i) interpreter.set_input(static_cast<int32_t>(i), step[i]);
    EXPECT_TRUE(interpreter.invoke()) << interpreter.messages();
    results.push_back(interpreter.output(0));
  }
  return results;
}

// A keyword-style model: hybrid FC -> SVDF (float) -> Svdf3D hybrid -> FC -> SOFTMAX.
std::vector<uint8_t> recurrent_model() {
  OpModel m;
  const int32_t x = m.input({1, 8});
  WriterQuantization q;
  q.scale = {0.01f};
  q.zero_point = {0};
  std::vector<int8_t> w(8 * 8);
  // Codes run from -127 to 127: i = 0 gives -127, and i = 7 gives 259 % 255 - 127 = -123. The
  // unsigned subtraction wraps, and the narrowing cast brings back the negative value.
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>((i * 37) % 255 - 127);
  const int32_t fc_w = m.writer.add_constant(kFileInt8, {8, 8}, w.data(), w.size(), "w", &q);
  const int32_t h1 = m.writer.add_tensor(kFileFloat32, {1, 8});
  m.writer.add_operator(kBuiltinFullyConnected, 1, {x, fc_w, -1}, {h1},
                        m.writer.fully_connected_options(kFileActivationRelu));
  std::vector<float> wf(4 * 8), wt(4 * 3);
  for (size_t i = 0; i < wf.size(); ++i) wf[i] = static_cast<float>(i % 7) / 10.0f - 0.3f;
  for (size_t i = 0; i < wt.size(); ++i) wt[i] = static_cast<float>(i % 5) / 5.0f - 0.4f;
  // 12 is 4 filters times 3 time steps, matching the {4, 8} and {4, 3} weights below.
  const int32_t state = m.writer.add_variable(kFileFloat32, {1, 12});
  const int32_t h2 = m.writer.add_tensor(kFileFloat32, {1, 4});
  m.writer.add_operator(kBuiltinSvdf, 1, {h1, m.constant({4, 8}, wf), m.constant({4, 3}, wt), -1,
                                          state},
                        {h2}, m.writer.svdf_options(1, kFileActivationRelu));
  std::vector<int8_t> wf3(2 * 2 * 2), wt3(2 * 2 * 3);
  for (size_t i = 0; i < wf3.size(); ++i) wf3[i] = static_cast<int8_t>(i * 20 - 60);
  for (size_t i = 0; i < wt3.size(); ++i) wt3[i] = static_cast<int8_t>(50 - i * 9);
  // The last dimension is 2 filters times 3 time steps, kept for both channels.
  const int32_t state3 = m.writer.add_variable(kFileFloat32, {2, 1, 6});
  const int32_t h3 = m.writer.add_tensor(kFileFloat32, {1, 4});
  m.writer.add_custom_operator(
      "Svdf3D", 1,
      {h2, m.writer.add_constant(kFileInt8, {2, 2, 2}, wf3.data(), wf3.size(), "wf3", &q),
       m.writer.add_constant(kFileInt8, {2, 2, 3}, wt3.data(), wt3.size(), "wt3", &q), -1, state3},
      {h3}, svdf_3d_options(1, "RELU"));
  const int32_t z = m.writer.add_tensor(kFileFloat32, {1, 3});
  // With equal weights and no bias, each output is half the sum of h3, so softmax sees three equal
  // scores and yields about 1/3 for each.
  m.writer.add_operator(kBuiltinFullyConnected, 1,
                        {h3, m.constant({3, 4}, std::vector<float>(12, 0.5f)), -1}, {z},
                        m.writer.fully_connected_options());
  const int32_t y = m.output({1, 3});
  m.writer.add_operator(kBuiltinSoftmax, 1, {z}, {y}, m.writer.softmax_options(1.0f));
  return m.finish();
}

void expect_near(const std::vector<float>& actual, const std::vector<float>& expected,
                 float tolerance) {
  // Must come first: the loop indexes `expected` by the size of `actual`.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "at index " << i;
  }
}

}  // namespace sonmira::tflite::testing
