// ADD, SUB and MUL: broadcasting, fused activations and int32 wrap-around;
// the quantised forms against their formulas.
#include <gtest/gtest.h>

#include <cmath>

#include "tflite/model_testing.h"
#include "tflite/quantized_testing.h"

namespace sonmira::tflite {
namespace {

using testing::OpModel;
using testing::TestInterpreter;

// Values are listed flat in row-major order, and their number must equal the product of the
// matching shape. An empty shape is a scalar and takes one value.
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

// Builds the options for the operator in the writer that will hold it. Whatever is neither ADD nor
// SUB is taken as MUL, so another operator in the table would need its own branch.
WriterOptions options_for(ModelWriter& w, int32_t op, int8_t activation) {
  if (op == kBuiltinAdd) return w.add_options(activation);
  if (op == kBuiltinSub) return w.sub_options(activation);
  return w.mul_options(activation);
}

TEST(Arithmetic, TableOfCases) {
  // Shapes are aligned at their last dimension and a size of 1 is repeated. In the rank 3 case the
  // output at (i, j, k) is a(i, k) + b(j), so (1, 0, 0) is 3 + 10 = 13. Activations apply to the
  // result: 3 x 3 = 9 becomes 6 under RELU6, and -3 - 1 = -4 becomes -1 under the clamp to [-1,
  // 1].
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
    // The order {a, b} matters for SUB, which the two scalar cases check from both sides.
    m.writer.add_operator(c.op, 1, {a, b}, {out}, options_for(m.writer, c.op, c.activation));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, c.a);
    interpreter.set_input(1, c.b);
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output_shape(0), c.out_shape);
    // Exact comparison works because the inputs and results are small integers or 0.5, which float
    // holds without rounding.
    EXPECT_EQ(interpreter.output(0), c.expected);
  }
}

TEST(Arithmetic, ConstantOperandAndInt32Wraps) {
  OpModel m;
  const int32_t a = m.input({3}, kFileInt32);
  // This operand is stored in the model, so a is the only runtime input and has index 0. Its last
  // value is chosen so that adding 1 passes the end of int32.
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
  // INT32_MAX + 1 wraps to INT32_MIN, so the sum has to behave as two's complement; in C++ a plain
  // signed addition that overflows is undefined.
  EXPECT_EQ(y[2], INT32_MIN);
}

TEST(Arithmetic, RefusesShapesThatDoNotBroadcastAndMixedTypes) {
  {
    OpModel m;
    const int32_t a = m.input({2});
    // 2 and 3 differ and neither is 1, so no broadcast exists between the two shapes.
    const int32_t b = m.input({3});
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinMul, 1, {a, b}, {out}, m.writer.mul_options());
    TestInterpreter interpreter(m.finish());
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find("operand shapes do not broadcast"), std::string::npos);
    // Two messages are expected, the reason and the node in which preparing failed, so that a user
    // can find the operator in a larger model.
    EXPECT_NE(interpreter.messages().find("Node number 0 (MUL) failed to prepare."),
              std::string::npos);
  }
  {
    OpModel m;
    const int32_t a = m.input({2});
    // The shapes agree here, so the mixed types are what gets the model refused.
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

// ---- quantised -----------------------------------------------------------------

using testing::quant;
using testing::QuantizedOperand;
using testing::RefMultiplier;

// The worked example of an int8 ADD: s1 = 0.02, z1 = 3; s2 = 0.01, z2 = -5;
// s_out = 0.03, z_out = 1 give multipliers (2^30, 0), (2^30, -1) and
// (1431655765, -19).
TEST(Arithmetic, QuantizedAddWorkedExample) {
  // The second pair traces as (100 - 3) x 0.02 = 1.94 and (20 + 5) x 0.01 = 0.25, together 2.19,
  // divided by 0.03 is 73, plus 1 is 74. The first pair sits on both zero points and gives the
  // output's zero point, 1. The fourth reaches 128 and is clamped to 127.
  const std::vector<int8_t> a = {3, 100, -128, 127, 50};
  const std::vector<int8_t> b = {-5, 20, -128, 127, -77};
  EXPECT_EQ(testing::run_quantized<int8_t>(
                kBuiltinAdd, 2, {{kFileInt8, {5}, quant(0.02f, 3)}, {kFileInt8, {5}, quant(0.01f, -5)}},
                {testing::bytes_of(a), testing::bytes_of(b)}, kFileInt8, quant(0.03f, 1)),
            (std::vector<int8_t>{1, 74, -127, 127, 8}));
}

// y = z_out + combine(scale_1 (x1 - z1) 2^L, scale_2 (x2 - z2) 2^L) scaled
// back, for ADD and SUB (combine = + or -) with L = 20 (15 for int16);
// y = z_out + (x1 - z1)(x2 - z2) s1 s2 / s_out for MUL. Inputs broadcast a
// [2, 1, 3] against a [4, 1] operand.
TEST(Arithmetic, QuantizedGeneralPaths) {
  struct Case {
    const char* label;
    int32_t op;
    int8_t type;
    float s1, s2, so;
    int64_t z1, z2, zo;
    int8_t activation;
    // Passed on to the ADD and SUB options only. The one int16 ADD case sets it to false and uses
    // scales that aren't powers of two, so its expected values follow the general formula.
    bool pot_scale_int16;
  };
  const Case cases[] = {
      {"add int8", kBuiltinAdd, kFileInt8, 0.05f, 0.02f, 0.06f, -10, 7, 3, kFileActivationNone, true},
      {"add int8 relu", kBuiltinAdd, kFileInt8, 0.05f, 0.02f, 0.04f, -10, 7, -20, kFileActivationRelu, true},
      {"sub int8", kBuiltinSub, kFileInt8, 0.01f, 0.03f, 0.05f, 0, -128, 5, kFileActivationNone, true},
      {"sub uint8 relu6", kBuiltinSub, kFileUInt8, 0.04f, 0.04f, 0.05f, 128, 120, 100, kFileActivationRelu6, true},
      {"add int16 general", kBuiltinAdd, kFileInt16, 1.0f / 3000, 1.0f / 5000, 1.0f / 2000, 0, 0, 0, kFileActivationNone, false},
      {"mul int8", kBuiltinMul, kFileInt8, 0.05f, 0.02f, 0.01f, 3, -6, 2, kFileActivationNone, true},
      {"mul uint8 relu_n1_to_1", kBuiltinMul, kFileUInt8, 0.1f, 0.1f, 0.01f, 130, 127, 128, kFileActivationReluN1To1, true},
      {"mul int16", kBuiltinMul, kFileInt16, 1.0f / 1024, 1.0f / 512, 1.0f / 64, 0, 0, 0, kFileActivationNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t type_lo = c.type == kFileInt8 ? -128 : (c.type == kFileUInt8 ? 0 : -32768);
    const int64_t type_hi = c.type == kFileInt8 ? 127 : (c.type == kFileUInt8 ? 255 : 32767);
    std::vector<int64_t> a, b;
    // The codes are drawn as int32 within the limits of the case's type, so one instantiation
    // serves the three types. 6 and 4 are the element counts of [2, 1, 3] and [4, 1], and the two
    // seeds differ so that the operands do.
    for (int64_t v : testing::pattern<int32_t>(6, type_lo, type_hi, 21)) a.push_back(v);
    for (int64_t v : testing::pattern<int32_t>(4, type_lo, type_hi, 22)) b.push_back(v);
    // The activation limits are worked out in output codes and can only narrow the type's range.
    // RELU6 with scale 0.05 and zero point 100 gives [100, 100 + 120] = [100, 220]. The clamp to
    // [-1, 1] with scale 0.01 and zero point 128 gives [28, 228].
    int64_t lo = type_lo, hi = type_hi;
    if (c.activation == kFileActivationRelu) lo = std::max(lo, c.zo);
    if (c.activation == kFileActivationRelu6) {
      lo = std::max(lo, c.zo);
      hi = std::min(hi, c.zo + std::lround(6.0f / c.so));
    }
    if (c.activation == kFileActivationReluN1To1) {
      lo = std::max(lo, c.zo + std::lround(-1.0f / c.so));
      hi = std::min(hi, c.zo + std::lround(1.0f / c.so));
    }
    std::vector<int64_t> expected;
    // The output is [2, 4, 3]. Operand a has size 1 in the middle, so j doesn't enter its index; b
    // is aligned as [1, 4, 1] and depends on j alone. Results are pushed in row-major order, which
    // is the order of the model's output.
    for (int32_t i = 0; i < 2; ++i) {
      for (int32_t j = 0; j < 4; ++j) {
        for (int32_t k = 0; k < 3; ++k) {
          const int64_t x1 = a[i * 3 + k] - c.z1;
          const int64_t x2 = b[j] - c.z2;
          int64_t v;
          if (c.op == kBuiltinMul) {
            // The scale ratio is evaluated in float, while the ADD and SUB branch works in double.
            // The final comparison is exact, so changing either precision could move a multiplier
            // and with it a result.
            v = testing::ref_requantize(x1 * x2, testing::ref_multiplier(c.s1 * c.s2 / c.so));
          } else {
            // The left shift keeps fractional bits through the first scaling. An 8-bit difference
            // is at most 255 in size and fits 32 bits after 20 places, but a 16-bit one has room
            // for just 15: 32768 x 2^15 is 2^30.
            const int shift = c.type == kFileInt16 ? 15 : 20;
            // Dividing by twice the larger scale keeps both multipliers at or below one half, so
            // the sum of the two scaled operands can't outgrow the shifted range.
            const float twice_max = 2.0f * std::max(c.s1, c.s2);
            const int64_t y1 = testing::ref_requantize(x1 << shift, testing::ref_multiplier(double{c.s1} / twice_max));
            const int64_t y2 = testing::ref_requantize(x2 << shift, testing::ref_multiplier(double{c.s2} / twice_max));
            // This multiplier removes the shift and the factor twice_max again. With scales 0.05,
            // 0.02 and 0.06, differences of 100 and 50 become 50 x 2^20 and 10 x 2^20; their sum
            // times 0.1 / (0.06 x 2^20) is 100, the same as (5 + 1) / 0.06.
            const RefMultiplier mo = testing::ref_multiplier(double{twice_max} / std::ldexp(double{c.so}, shift));
            v = testing::ref_requantize(c.op == kBuiltinAdd ? y1 + y2 : y1 - y2, mo);
          }
          // The clamp comes after the zero point is added, because lo and hi are output codes.
          expected.push_back(testing::clamp64(v + c.zo, lo, hi));
        }
      }
    }
    // The lambda holds a reference to the current case, so it has to be used within this pass of
    // the loop, as it is below.
    const testing::OptionsMaker options = [&c](ModelWriter& w) {
      if (c.op == kBuiltinAdd) return w.add_options(c.activation, c.pot_scale_int16);
      if (c.op == kBuiltinSub) return w.sub_options(c.activation, c.pot_scale_int16);
      return w.mul_options(c.activation);
    };
    const QuantizedOperand qa = {c.type, {2, 1, 3}, quant(c.s1, c.z1)};
    const QuantizedOperand qb = {c.type, {4, 1}, quant(c.s2, c.z2)};
    const WriterQuantization qo = quant(c.so, c.zo);
    // Operator versions differ by type and operator: 2 for the 8-bit types, 3 for int16 ADD and
    // SUB, 4 for int16 MUL.
    const int32_t version = c.type == kFileInt16 ? (c.op == kBuiltinMul ? 4 : 3) : 2;
    std::vector<int64_t> actual;
    if (c.type == kFileInt8) {
      std::vector<int8_t> x(a.begin(), a.end()), y(b.begin(), b.end());
      for (int8_t v : testing::run_quantized<int8_t>(c.op, version, {qa, qb}, {testing::bytes_of(x), testing::bytes_of(y)}, c.type, qo, options)) actual.push_back(v);
    } else if (c.type == kFileUInt8) {
      std::vector<uint8_t> x(a.begin(), a.end()), y(b.begin(), b.end());
      for (uint8_t v : testing::run_quantized<uint8_t>(c.op, version, {qa, qb}, {testing::bytes_of(x), testing::bytes_of(y)}, c.type, qo, options)) actual.push_back(v);
    } else {
      std::vector<int16_t> x(a.begin(), a.end()), y(b.begin(), b.end());
      for (int16_t v : testing::run_quantized<int16_t>(c.op, version, {qa, qb}, {testing::bytes_of(x), testing::bytes_of(y)}, c.type, qo, options)) actual.push_back(v);
    }
    // No tolerance is needed, since the expected values go through the same integer rounding steps
    // as the formula above.
    EXPECT_EQ(actual, expected);
  }
}

// int16 ADD and SUB with power-of-two scales: the operand with the output's
// scale passes as it is, the other is shifted right with rounding, and the
// two combine with saturation. MUL of int16 into int8 multiplies as Q0.15
// and rounds off 8 bits.
TEST(Arithmetic, QuantizedInt16ShiftPaths) {
  const std::vector<int16_t> a = {1000, -1000, 32000, -32000, 7, 0};
  const std::vector<int16_t> b = {6, -6, 30000, -30000, -10, 2};
  const QuantizedOperand qa = {kFileInt16, {6}, quant(1.0f / 4096)};
  // This scale is a quarter of the output's, so b is divided by 4, a shift by two places, while a
  // already has the output's scale. The third element shows the saturation: 32000 + 7500 = 39500
  // becomes 32767.
  const QuantizedOperand qb = {kFileInt16, {6}, quant(1.0f / 16384)};
  const WriterQuantization qo = quant(1.0f / 4096);
  // b / 4 rounds ties away from zero: 6 -> 2 (1.5), -6 -> -2, -10 -> -3 (-2.5), 2 -> 1 (0.5).
  EXPECT_EQ(testing::run_quantized<int16_t>(kBuiltinAdd, 1, {qa, qb},
                                            {testing::bytes_of(a), testing::bytes_of(b)}, kFileInt16, qo,
                                            [](ModelWriter& w) { return w.add_options(); }),
            (std::vector<int16_t>{1002, -1002, 32767, -32768, 4, 1}));
  // The difference isn't saturated in the third element: 32000 - 7500 = 24500. In the fifth, 7 -
  // (-3) = 10.
  EXPECT_EQ(testing::run_quantized<int16_t>(kBuiltinSub, 1, {qa, qb},
                                            {testing::bytes_of(a), testing::bytes_of(b)}, kFileInt16, qo,
                                            [](ModelWriter& w) { return w.sub_options(); }),
            (std::vector<int16_t>{998, -998, 24500, -24500, 10, -1}));
  // The shifted operand first: a / 4 - b.
  EXPECT_EQ(testing::run_quantized<int16_t>(kBuiltinSub, 1, {qb, qa},
                                            {testing::bytes_of(b), testing::bytes_of(a)}, kFileInt16,
                                            qo, [](ModelWriter& w) { return w.sub_options(); }),
            (std::vector<int16_t>{-998, 998, -24500, 24500, -10, 1}));
  // Q0.15 products: 16384 x 16384 = 8192, / 256 = 32; -32768 x -32768 saturates to 32767 -> 128 -> 127.
  const std::vector<int16_t> x = {16384, -32768, 300, -300, 32767};
  // The remaining products: 300 x 300 / 32768 is 2.7, which is lost when 8 bits are rounded off,
  // with either sign. 32767 x 16384 / 32768 is about 16384, and / 256 gives 64.
  const std::vector<int16_t> y = {16384, -32768, 300, 300, 16384};
  const QuantizedOperand q15 = {kFileInt16, {5}, quant(1.0f / 32768)};
  // The template argument is the output's element type, so it is int8 although both operands are
  // int16.
  EXPECT_EQ(testing::run_quantized<int8_t>(kBuiltinMul, 4, {q15, q15},
                                           {testing::bytes_of(x), testing::bytes_of(y)}, kFileInt8,
                                           quant(1.0f / 128, 0), [](ModelWriter& w) { return w.mul_options(); }),
            (std::vector<int8_t>{32, 127, 0, 0, 64}));
}

TEST(Arithmetic, Int64WrapsAndClamps) {
  // The values are chosen for both operators below. INT64_MAX + 1 wraps in the sum, and 2^40 x
  // 2^40 = 2^80 wraps in the product. The shifts start from 1LL because an int has too few bits
  // for them.
  const std::vector<int64_t> a = {INT64_MAX, -5, 1LL << 40};
  const std::vector<int64_t> b = {1, 7, 1LL << 40};
  // The quantisation is left empty for operands and output, so these are plain integers and no
  // scale or zero point takes part.
  EXPECT_EQ(testing::run_quantized<int64_t>(kBuiltinAdd, 4, {{kFileInt64, {3}, {}}, {kFileInt64, {3}, {}}},
                                            {testing::bytes_of(a), testing::bytes_of(b)}, kFileInt64, {},
                                            [](ModelWriter& w) { return w.add_options(); }),
            (std::vector<int64_t>{INT64_MIN, 2, 1LL << 41}));
  // The two zeros have different causes. -5 x 7 = -35 is raised to 0 by RELU, while 2^80 is 0
  // modulo 2^64 before the activation is applied. INT64_MAX x 1 passes unchanged.
  EXPECT_EQ(testing::run_quantized<int64_t>(kBuiltinMul, 4, {{kFileInt64, {3}, {}}, {kFileInt64, {3}, {}}},
                                            {testing::bytes_of(a), testing::bytes_of(b)}, kFileInt64, {},
                                            [](ModelWriter& w) { return w.mul_options(kFileActivationRelu); }),
            (std::vector<int64_t>{INT64_MAX, 0, 0}));
}

}  // namespace
}  // namespace sonmira::tflite
