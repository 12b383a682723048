// FULLY_CONNECTED: float path, batch and keep_num_dims shapes, and the hybrid
// path (int8 weights) with per-tensor and per-channel scales, symmetric and
// asymmetric input quantisation. Hybrid inputs are chosen to lie exactly on
// their quantisation grid, so the hybrid result equals the float formula
// over the dequantised weights.
#include <gtest/gtest.h>

#include <cmath>

#include "tflite/model_testing.h"

namespace sonmira::tflite {
namespace {

using testing::expect_near;
using testing::OpModel;
using testing::TestInterpreter;

struct FloatCase {
  const char* label;
  std::vector<int32_t> x_shape;
  std::vector<float> x;
  std::vector<int32_t> w_shape;
  std::vector<float> w;
  std::vector<float> bias;
  int8_t activation;
  bool keep_num_dims;
  std::vector<int32_t> out_shape;
  std::vector<float> expected;  // by hand
};

TEST(FullyConnected, FloatTableOfCases) {
  const FloatCase cases[] = {
      {"bias", {1, 3}, {1, 2, 3}, {2, 3}, {1, 0, -1, 0.5f, 0.5f, 0.5f}, {0.5f, -1},
       kFileActivationNone, false, {1, 2}, {-1.5f, 2}},
      {"bias and relu", {1, 3}, {1, 2, 3}, {2, 3}, {1, 0, -1, 0.5f, 0.5f, 0.5f}, {0.5f, -1},
       kFileActivationRelu, false, {1, 2}, {0, 2}},
      {"no bias, batch from the element count", {4}, {1, 2, 3, 4}, {1, 2}, {1, 1}, {},
       kFileActivationNone, false, {2, 1}, {3, 7}},
      {"keep_num_dims", {2, 1, 2}, {1, 2, 3, 4}, {3, 2}, {1, 0, 0, 1, 1, 1}, {},
       kFileActivationNone, true, {2, 1, 3}, {1, 2, 3, 3, 4, 7}},
      {"relu_n1_to_1", {1, 2}, {3, -3}, {2, 2}, {1, 0, 0, 1}, {}, kFileActivationReluN1To1,
       false, {1, 2}, {1, -1}},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.label);
    OpModel m;
    const int32_t x = m.input(c.x_shape);
    const int32_t w = m.constant(c.w_shape, c.w);
    std::vector<int32_t> inputs = {x, w};
    inputs.push_back(c.bias.empty() ? -1 : m.constant({static_cast<int32_t>(c.bias.size())}, c.bias));
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinFullyConnected, 1, inputs, {out},
                          m.writer.fully_connected_options(c.activation, c.keep_num_dims));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, c.x);
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output_shape(0), c.out_shape);
    EXPECT_EQ(interpreter.output(0), c.expected);
  }
}

TEST(FullyConnected, FloatRefusesVectorActivationsAndBadShapes) {
  struct Bad {
    const char* label;
    std::vector<int32_t> x_shape;
    int8_t activation;
    const char* message;
  };
  const Bad cases[] = {
      {"tanh on the float path", {1, 2}, kFileActivationTanh,
       "activation_is_clamp(params->activation) was not true."},
      {"input not a multiple of the weight columns", {1, 3}, kFileActivationNone,
       "elements % input_size != 0 (1 != 0)"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    OpModel m;
    const int32_t x = m.input(c.x_shape);
    const int32_t w = m.constant({2, 2}, {1, 0, 0, 1});
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinFullyConnected, 1, {x, w}, {out},
                          m.writer.fully_connected_options(c.activation));
    TestInterpreter interpreter(m.finish());
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find(c.message), std::string::npos) << interpreter.messages();
  }
}

struct HybridCase {
  const char* label;
  std::vector<float> x;  // [batch, 3]
  std::vector<int8_t> w;  // [2, 3]
  std::vector<float> scales;  // one, or one per row
  std::vector<float> bias;
  int8_t activation;
  bool asymmetric;
};

TEST(FullyConnected, HybridMatchesDequantisedFloat) {
  const std::vector<int8_t> w = {127, -64, 0, 10, 20, -30};
  const HybridCase cases[] = {
      // range 1.27: factor 0.01, q = 127, 50, -25
      {"per-tensor scale", {1.27f, 0.5f, -0.25f}, w, {0.02f}, {0.1f, -0.2f}, kFileActivationNone,
       false},
      {"per-channel scales", {1.27f, 0.5f, -0.25f}, w, {0.02f, 0.5f}, {}, kFileActivationNone,
       false},
      {"two rows with their own factors", {1.27f, 0.5f, -0.25f, -12.7f, 3.0f, 0.1f}, w, {0.02f},
       {}, kFileActivationNone, false},
      {"tanh is applied on the hybrid path", {1.27f, 0.5f, -0.25f}, w, {0.02f}, {0.0f, 0.3f},
       kFileActivationTanh, false},
      // range [0, 2.55]: factor 0.01, zero point -128, q = -128, 127, -28
      {"asymmetric inputs", {0.0f, 2.55f, 1.0f}, w, {0.02f}, {0.25f, 0.0f}, kFileActivationNone,
       true},
      {"all-zero input gives the bias", {0, 0, 0}, w, {0.02f}, {-1.0f, 2.0f}, kFileActivationRelu,
       false},
  };
  for (const HybridCase& c : cases) {
    SCOPED_TRACE(c.label);
    const int32_t batch = static_cast<int32_t>(c.x.size() / 3);
    WriterQuantization q;
    q.scale = c.scales;
    q.zero_point.assign(c.scales.size(), 0);
    OpModel m;
    const int32_t x = m.input({batch, 3});
    const int32_t wt = m.writer.add_constant(kFileInt8, {2, 3}, c.w.data(), c.w.size(), "w", &q);
    const int32_t bias = c.bias.empty() ? -1 : m.constant({2}, c.bias);
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinFullyConnected, 9, {x, wt, bias}, {out},
                          m.writer.fully_connected_options(c.activation, false, c.asymmetric));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, c.x);
    ASSERT_TRUE(interpreter.invoke());
    std::vector<float> expected;
    for (int32_t b = 0; b < batch; ++b) {
      for (int32_t o = 0; o < 2; ++o) {
        const float scale = c.scales.size() > 1 ? c.scales[o] : c.scales[0];
        double sum = c.bias.empty() ? 0.0 : c.bias[o];
        for (int32_t i = 0; i < 3; ++i) sum += (c.w[o * 3 + i] * scale) * c.x[b * 3 + i];
        float v = static_cast<float>(sum);
        if (c.activation == kFileActivationTanh) v = std::tanh(v);
        if (c.activation == kFileActivationRelu) v = v > 0 ? v : 0;
        expected.push_back(v);
      }
    }
    expect_near(interpreter.output(0), expected, 1e-4f);
  }
}

TEST(FullyConnected, RefusesIntegerInputWithFloatWeights) {
  OpModel m;
  WriterQuantization q;
  q.scale = {0.1f};
  q.zero_point = {0};
  const int32_t x = m.input({1, 2}, kFileInt8, &q);
  const int32_t wt = m.constant({2, 2}, {1, 2, 3, 4});
  const int32_t out = m.output({}, kFileInt8, &q);
  m.writer.add_operator(kBuiltinFullyConnected, 6, {x, wt}, {out},
                        m.writer.fully_connected_options());
  TestInterpreter interpreter(m.finish());
  EXPECT_FALSE(interpreter.ok());
  EXPECT_NE(interpreter.messages().find("FULLY_CONNECTED version 6: input types INT8, FLOAT32; "
                                        "output types INT8: not supported\n"),
            std::string::npos)
      << interpreter.messages();
}

}  // namespace
}  // namespace sonmira::tflite
