// RELU, TANH, LOGISTIC (with its reference tails) and SOFTMAX.
#include <gtest/gtest.h>

#include <cmath>

#include "tflite/model_testing.h"

namespace sonmira::tflite {
namespace {

using testing::expect_near;
using testing::OpModel;
using testing::TestInterpreter;

std::vector<float> run_unary(int32_t op, const std::vector<int32_t>& shape,
                             const std::vector<float>& x, WriterOptions (*options)(ModelWriter&)) {
  OpModel m;
  const int32_t in = m.input(shape);
  const int32_t out = m.output();
  m.writer.add_operator(op, 1, {in}, {out}, options != nullptr ? options(m.writer) : WriterOptions{});
  TestInterpreter interpreter(m.finish());
  EXPECT_TRUE(interpreter.ok()) << interpreter.messages();
  if (!interpreter.ok()) return {};
  interpreter.set_input(0, x);
  EXPECT_TRUE(interpreter.invoke());
  EXPECT_EQ(interpreter.output_shape(0), shape);
  return interpreter.output(0);
}

TEST(Activations, ElementwiseFormulas) {
  const std::vector<float> x = {-20.0f, -10.0f, -1.5f, -0.0f, 0.25f, 3.0f, 16.0f, 17.0f};
  std::vector<float> relu, tanh_values, logistic;
  for (float v : x) {
    relu.push_back(v > 0.0f ? v : 0.0f);
    tanh_values.push_back(std::tanh(v));
    // Reference tails: exp(x) below -9, exactly 1 above 16.619047164916992.
    logistic.push_back(v < -9.0f ? std::exp(v) : (v > 16.619047164916992f ? 1.0f : 1.0f / (1.0f + std::exp(-v))));
  }
  expect_near(run_unary(kBuiltinRelu, {2, 4}, x, nullptr), relu, 0.0f);
  expect_near(run_unary(kBuiltinTanh, {8}, x, nullptr), tanh_values, 1e-6f);
  const std::vector<float> y = run_unary(kBuiltinLogistic, {8}, x, nullptr);
  expect_near(y, logistic, 1e-7f);
  EXPECT_EQ(y[7], 1.0f);
  EXPECT_FLOAT_EQ(y[0], std::exp(-20.0f));
}

TEST(Activations, SoftmaxAlongLastAxisWithBeta) {
  const std::vector<float> x = {1.0f, 2.0f, 3.0f, 1000.0f, 1000.0f, 998.0f};
  for (float beta : {1.0f, 0.5f}) {
    SCOPED_TRACE(beta);
    std::vector<float> expected;
    for (int row = 0; row < 2; ++row) {
      float max = -1e30f;
      for (int i = 0; i < 3; ++i) max = std::fmax(max, x[row * 3 + i]);
      float sum = 0.0f;
      for (int i = 0; i < 3; ++i) sum += std::exp(beta * (x[row * 3 + i] - max));
      for (int i = 0; i < 3; ++i) expected.push_back(std::exp(beta * (x[row * 3 + i] - max)) / sum);
    }
    OpModel m;
    const int32_t in = m.input({2, 3});
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinSoftmax, 1, {in}, {out}, m.writer.softmax_options(beta));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, x);
    ASSERT_TRUE(interpreter.invoke());
    expect_near(interpreter.output(0), expected, 1e-6f);
  }
}

TEST(Activations, RefuseMixedTypes) {
  OpModel m;
  const int32_t in = m.input({2}, kFileInt8);
  const int32_t out = m.output({2}, kFileInt16);
  m.writer.add_operator(kBuiltinTanh, 2, {in}, {out});
  TestInterpreter interpreter(m.finish());
  EXPECT_FALSE(interpreter.ok());
  EXPECT_NE(interpreter.messages().find(
                "TANH version 2: input types INT8; output types INT16: not supported\n"),
            std::string::npos)
      << interpreter.messages();
}

}  // namespace
}  // namespace sonmira::tflite
