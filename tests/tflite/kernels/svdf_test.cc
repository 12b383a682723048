// SVDF (builtin): float and hybrid evaluation over several steps against a
// scalar reference, ranks 1 and 2, bias, activation and variable reset.
#include <gtest/gtest.h>

#include "testing/random.h"
#include "tflite/model_testing.h"
#include "tflite/svdf_reference_testing.h"

namespace sonmira::tflite {
namespace {

using testing::expect_near;
using testing::OpModel;
using testing::SvdfReference;
using testing::TestInterpreter;

std::vector<float> random_values(sonmira::testing::SeededRandom& random, size_t n, int32_t range) {
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(random.uniform(-range, range)) / 100.0f;
  return v;
}

struct SvdfCase {
  const char* label;
  int32_t batch, inputs, filters, memory, rank;
  bool bias;
  int8_t activation;
};

TEST(Svdf, FloatMatchesReferenceOverSteps) {
  const SvdfCase cases[] = {
      {"rank 1 with bias", 1, 3, 4, 5, 1, true, kFileActivationNone},
      {"rank 2 relu, two batch rows", 2, 4, 6, 3, 2, true, kFileActivationRelu},
      {"memory 1 without bias", 1, 2, 2, 1, 1, false, kFileActivationNone},
  };
  sonmira::testing::SeededRandom random;
  for (const SvdfCase& c : cases) {
    SCOPED_TRACE(c.label);
    SvdfReference ref;
    ref.filters = c.filters;
    ref.memory = c.memory;
    ref.inputs = c.inputs;
    ref.rank = c.rank;
    ref.weights_feature = random_values(random, c.filters * c.inputs, 100);
    ref.weights_time = random_values(random, c.filters * c.memory, 100);
    if (c.bias) ref.bias = random_values(random, c.filters / c.rank, 100);
    ref.relu = c.activation == kFileActivationRelu;
    OpModel m;
    const int32_t x = m.input({c.batch, c.inputs});
    const int32_t wf = m.constant({c.filters, c.inputs}, ref.weights_feature);
    const int32_t wt = m.constant({c.filters, c.memory}, ref.weights_time);
    const int32_t b = c.bias ? m.constant({c.filters / c.rank}, ref.bias) : -1;
    const int32_t state = m.writer.add_variable(kFileFloat32, {c.batch, c.filters * c.memory});
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinSvdf, 1, {x, wf, wt, b, state}, {out},
                          m.writer.svdf_options(c.rank, c.activation));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> outputs;
    for (int step = 0; step < 7; ++step) {
      inputs.push_back(random_values(random, c.batch * c.inputs, 300));
      interpreter.set_input(0, inputs.back());
      ASSERT_TRUE(interpreter.invoke());
      outputs.push_back(interpreter.output(0));
      EXPECT_EQ(interpreter.output_shape(0), (std::vector<int32_t>{c.batch, c.filters / c.rank}));
      expect_near(outputs.back(), ref.step(inputs.back(), c.batch), 1e-4f);
    }
    // After a reset the state is zero again: the first output repeats.
    interpreter_reset_variable_tensors(interpreter.get());
    interpreter.set_input(0, inputs[0]);
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output(0), outputs[0]);
  }
}

TEST(Svdf, HybridMatchesDequantisedReference) {
  // Inputs on the quantisation grid: each row's largest magnitude is 1.27.
  const std::vector<std::vector<float>> steps = {
      {1.27f, -0.5f, 0.25f}, {0.0f, 0.0f, 0.0f}, {-1.27f, 0.01f, 1.0f}, {0.3f, 1.27f, -0.7f}};
  const std::vector<int8_t> wf = {100, -50, 25, 0, 127, -127, 3, 7, -9, 60, 60, -60};  // 4 x 3
  const std::vector<int8_t> wt = {10, 20, 30, -40, 50, 60, 70, 80};                   // 4 x 2
  const float wf_scale = 0.01f;
  const float wt_scale = 0.05f;
  SvdfReference ref;
  ref.filters = 4;
  ref.memory = 2;
  ref.inputs = 3;
  ref.rank = 2;
  for (int8_t v : wf) ref.weights_feature.push_back(v * wf_scale);
  for (int8_t v : wt) ref.weights_time.push_back(wt_scale * v);
  ref.bias = {0.5f, -0.25f};
  OpModel m;
  const int32_t x = m.input({1, 3});
  WriterQuantization qf;
  qf.scale = {wf_scale};
  qf.zero_point = {0};
  WriterQuantization qt;
  qt.scale = {wt_scale};
  qt.zero_point = {0};
  const int32_t f = m.writer.add_constant(kFileInt8, {4, 3}, wf.data(), wf.size(), "wf", &qf);
  const int32_t t = m.writer.add_constant(kFileInt8, {4, 2}, wt.data(), wt.size(), "wt", &qt);
  const int32_t b = m.constant({2}, ref.bias);
  const int32_t state = m.writer.add_variable(kFileFloat32, {1, 8});
  const int32_t out = m.output();
  m.writer.add_operator(kBuiltinSvdf, 4, {x, f, t, b, state}, {out}, m.writer.svdf_options(2));
  TestInterpreter interpreter(m.finish());
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  for (const std::vector<float>& step : steps) {
    interpreter.set_input(0, step);
    ASSERT_TRUE(interpreter.invoke());
    expect_near(interpreter.output(0), ref.step(step, 1), 1e-4f);
  }
}

TEST(Svdf, RefusesInconsistentShapes) {
  struct Bad {
    const char* label;
    int32_t rank;
    std::vector<int32_t> state_shape;
    const char* message;
  };
  const Bad cases[] = {
      {"rank does not divide the filters", 3, {1, 8}, "num_filters % rank != 0 (1 != 0)"},
      {"rank 0 (no options)", 0, {1, 8}, "rank >= 1 was not true."},
      {"state of the wrong size", 1, {1, 6}, "tensor_dim(state, 1) != int64_t{memory_size} * num_filters (6 != 8)"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    OpModel m;
    const int32_t x = m.input({1, 2});
    const int32_t wf = m.constant({4, 2}, std::vector<float>(8, 1.0f));
    const int32_t wt = m.constant({4, 2}, std::vector<float>(8, 1.0f));
    const int32_t state = m.writer.add_variable(kFileFloat32, c.state_shape);
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinSvdf, 1, {x, wf, wt, -1, state}, {out},
                          m.writer.svdf_options(c.rank));
    TestInterpreter interpreter(m.finish());
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find(c.message), std::string::npos) << interpreter.messages();
  }
}

}  // namespace
}  // namespace sonmira::tflite
