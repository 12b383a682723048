// ADD, SUB and MUL: broadcasting, fused activations and int32 wrap-around.
#include <gtest/gtest.h>

#include "tflite/model_testing.h"

namespace sonmira::tflite {
namespace {

using testing::OpModel;
using testing::TestInterpreter;

struct ArithmeticCase {
  const char* label;
  int32_t op;
  std::vector<int32_t> a_shape;
  std::vector<float> a;
  std::vector<int32_t> b_shape;
  std::vector<float> b;
  int8_t activation;
  std::vector<int32_t> out_shape;
  std::vector<float> expected;  // by hand
};

WriterOptions options_for(ModelWriter& w, int32_t op, int8_t activation) {
  if (op == kBuiltinAdd) return w.add_options(activation);
  if (op == kBuiltinSub) return w.sub_options(activation);
  return w.mul_options(activation);
}

TEST(Arithmetic, TableOfCases) {
  const ArithmeticCase cases[] = {
      {"add same shape", kBuiltinAdd, {2, 2}, {1, 2, 3, 4}, {2, 2}, {10, 20, 30, 40},
       kFileActivationNone, {2, 2}, {11, 22, 33, 44}},
      {"add row broadcast", kBuiltinAdd, {2, 3}, {1, 2, 3, 4, 5, 6}, {3}, {10, 20, 30},
       kFileActivationNone, {2, 3}, {11, 22, 33, 14, 25, 36}},
      {"add outer broadcast", kBuiltinAdd, {2, 1}, {1, 2}, {1, 3}, {10, 20, 30},
       kFileActivationNone, {2, 3}, {11, 21, 31, 12, 22, 32}},
      {"add rank 3 both sides", kBuiltinAdd, {2, 1, 2}, {1, 2, 3, 4}, {1, 2, 1}, {10, 20},
       kFileActivationNone, {2, 2, 2}, {11, 12, 21, 22, 13, 14, 23, 24}},
      {"sub scalar", kBuiltinSub, {3}, {5, 6, 7}, {}, {2}, kFileActivationNone, {3}, {3, 4, 5}},
      {"sub from scalar", kBuiltinSub, {}, {1}, {3}, {1, 2, 3}, kFileActivationNone, {3},
       {0, -1, -2}},
      {"sub relu_n1_to_1", kBuiltinSub, {4}, {0, 3, -3, 0.5f}, {4}, {0, 1, 1, 0},
       kFileActivationReluN1To1, {4}, {0, 1, -1, 0.5f}},
      {"mul relu6", kBuiltinMul, {4}, {-1, 2, 3, 4}, {4}, {2, 2, 3, 1}, kFileActivationRelu6,
       {4}, {0, 4, 6, 4}},
      {"mul relu broadcast", kBuiltinMul, {2, 2}, {1, -2, 3, -4}, {2, 1}, {2, -1},
       kFileActivationRelu, {2, 2}, {2, 0, 0, 4}},
      {"add tanh does not clamp", kBuiltinAdd, {2}, {5, -7}, {2}, {0, 0}, kFileActivationTanh,
       {2}, {5, -7}},
  };
  for (const ArithmeticCase& c : cases) {
    SCOPED_TRACE(c.label);
    OpModel m;
    const int32_t a = m.input(c.a_shape);
    const int32_t b = m.input(c.b_shape);
    const int32_t out = m.output();
    m.writer.add_operator(c.op, 1, {a, b}, {out}, options_for(m.writer, c.op, c.activation));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, c.a);
    interpreter.set_input(1, c.b);
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output_shape(0), c.out_shape);
    EXPECT_EQ(interpreter.output(0), c.expected);
  }
}

TEST(Arithmetic, ConstantOperandAndInt32Wraps) {
  OpModel m;
  const int32_t a = m.input({3}, kFileInt32);
  const int32_t b = m.writer.add_constant_int32({3}, {1, -5, INT32_MAX});
  const int32_t out = m.output({}, kFileInt32);
  m.writer.add_operator(kBuiltinAdd, 1, {a, b}, {out}, m.writer.add_options());
  TestInterpreter interpreter(m.finish());
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  const int32_t in[3] = {2, 3, 1};
  interpreter.set_input_bytes(0, in, sizeof(in));
  ASSERT_TRUE(interpreter.invoke());
  const int32_t* y = tensor_data<int32_t>(interpreter.output_tensor(0));
  EXPECT_EQ(y[0], 3);
  EXPECT_EQ(y[1], -2);
  EXPECT_EQ(y[2], INT32_MIN);
}

TEST(Arithmetic, RefusesShapesThatDoNotBroadcastAndMixedTypes) {
  {
    OpModel m;
    const int32_t a = m.input({2});
    const int32_t b = m.input({3});
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinMul, 1, {a, b}, {out}, m.writer.mul_options());
    TestInterpreter interpreter(m.finish());
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find("operand shapes do not broadcast"), std::string::npos);
    EXPECT_NE(interpreter.messages().find("Node number 0 (MUL) failed to prepare."),
              std::string::npos);
  }
  {
    OpModel m;
    const int32_t a = m.input({2});
    const int32_t b = m.input({2}, kFileInt32);
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinAdd, 1, {a, b}, {out}, m.writer.add_options());
    TestInterpreter interpreter(m.finish());
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find(
                  "ADD version 1: input types FLOAT32, INT32; output types FLOAT32: not supported"),
              std::string::npos)
        << interpreter.messages();
  }
}

}  // namespace
}  // namespace sonmira::tflite
