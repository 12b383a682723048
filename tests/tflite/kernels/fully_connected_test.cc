// FULLY_CONNECTED: float path, batch and keep_num_dims shapes, and the hybrid
// path (int8 weights) with per-tensor and per-channel scales, symmetric and
// asymmetric input quantisation. Hybrid inputs are chosen to lie exactly on
// their quantisation grid, so the hybrid result equals the float formula
// over the dequantised weights. The integer path (int8, uint8, int16 with
// int8 weights) is checked against the plain formula of quantised
// arithmetic in tflite/quantized_testing.
#include <gtest/gtest.h>

#include <cmath>

#include "tflite/model_testing.h"
#include "tflite/quantized_testing.h"

namespace sonmira::tflite {
namespace {

using testing::expect_near;
using testing::OpModel;
using testing::TestInterpreter;

// One row of the float table. An empty bias means the operator gets no bias tensor, which is a
// different path from a bias of zeros. Weights are row-major [units, depth], so w_shape[1] is the
// number of inputs each unit consumes.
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
  // The first row by hand: 1 x 1 + 0 x 2 - 1 x 3 + 0.5 = -1.5, and 0.5 x (1 + 2 + 3) - 1 = 2; relu
  // then turns the -1.5 into 0. In the third row four elements over two weight columns give a
  // batch of 2, while keep_num_dims retains the middle dimension of {2, 1, 2} and replaces just
  // the last one.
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
    // Index -1 stands for an optional input that is absent. The list keeps three entries either
    // way.
    inputs.push_back(c.bias.empty() ? -1 : m.constant({static_cast<int32_t>(c.bias.size())}, c.bias));
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinFullyConnected, 1, inputs, {out},
                          m.writer.fully_connected_options(c.activation, c.keep_num_dims));
    // Building the interpreter also prepares the operators, so ok() has to be checked before any
    // input is set.
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, c.x);
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output_shape(0), c.out_shape);
    // Exact comparison works because the values are small integers and halves, which binary floats
    // hold without rounding. A new row with values such as 0.1 would need a tolerance.
    EXPECT_EQ(interpreter.output(0), c.expected);
  }
}

// Both models must fail while the interpreter is being built, so no input is set and invoke() is
// not called. Each row breaks one rule only: the tanh row has two elements for two weight columns,
// and the shape row has no activation.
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
    // A substring search, so text around the condition may change but the condition and its
    // numbers may not: 3 elements over 2 columns leave a remainder of 1.
    EXPECT_NE(interpreter.messages().find(c.message), std::string::npos) << interpreter.messages();
  }
}

// Weights are fixed at two units of three inputs, so x must hold a multiple of three values and
// scales either one or two.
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
  // In the two-row case the second row has range 12.7 and factor 0.1, giving q = -127, 30, 1.
  // Applied to the first row that factor would put 1.27 at 12.7, off the grid, so one factor
  // shared by the batch would show up as an error. The all-zero row has no range to derive a
  // factor from, and its expected output is the bias after relu: 0 and 2.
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
    // One zero point per scale, all zero: the weights are symmetric, even where the input is
    // asymmetric.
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
    // The reference uses the unquantised x and the weights times their scale. First case, unit 0:
    // 2.54 x 1.27 - 1.28 x 0.5 + 0.1 = 2.6858.
    std::vector<float> expected;
    for (int32_t b = 0; b < batch; ++b) {
      for (int32_t o = 0; o < 2; ++o) {
        const float scale = c.scales.size() > 1 ? c.scales[o] : c.scales[0];
        double sum = c.bias.empty() ? 0.0 : c.bias[o];
        for (int32_t i = 0; i < 3; ++i) sum += (c.w[o * 3 + i] * scale) * c.x[b * 3 + i];
        float v = static_cast<float>(sum);
        // The activation comes after the bias, so tanh and relu see the complete sum.
        if (c.activation == kFileActivationTanh) v = std::tanh(v);
        if (c.activation == kFileActivationRelu) v = v > 0 ? v : 0;
        expected.push_back(v);
      }
    }
    // Scales and factors like 0.02 and 0.01 have no exact binary form, hence a tolerance here
    // where the float table compares exactly.
    expect_near(interpreter.output(0), expected, 1e-4f);
  }
}

// Float weights under an int8 input and output fit neither the float, the hybrid nor the integer
// path. The refusal comes at construction, and the message must name the version and both type
// lists.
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

// ---- integer path ------------------------------------------------------------

struct IntegerFc {
  const char* label;
  int8_t type;           // of the input and output (weights int8, or uint8 for uint8)
  // Input is [batch, depth] and weights are [units, depth]. With several weight scales, units must
  // equal their number, since they are indexed by unit.
  int32_t batch, depth, units;
  float input_scale;
  int64_t input_zero_point;
  std::vector<float> weight_scales;  // one, or one per unit
  // Used with a single weight scale only; per-channel weights are written and computed with zero
  // point 0.
  int64_t weight_zero_point;
  // For int16 this also selects the requantisation that the reference follows, see wide below.
  int8_t bias_type;      // kFileInt32, kFileInt64, or -1 for none
  float output_scale;
  int64_t output_zero_point;
  int8_t activation;
  uint32_t seed;
};

// acc = sum (w - z_w)(x - z_in) + bias, exact; y = clamp(z_out + acc m).
template <typename T, typename W>
std::vector<T> expected_fc(const IntegerFc& c, const std::vector<T>& x, const std::vector<W>& w,
                           const std::vector<int64_t>& bias, int64_t lo, int64_t hi) {
  using testing::ref_multiplier;
  // An int16 case with an int64 bias, or with none (-1), takes the wide requantisation; an int32
  // bias selects the ordinary one, as for the 8-bit types.
  const bool wide = c.type == kFileInt16 && c.bias_type != kFileInt32;
  std::vector<T> y;
  for (int32_t b = 0; b < c.batch; ++b) {
    for (int32_t o = 0; o < c.units; ++o) {
      int64_t acc = 0;
      const int64_t zw = c.weight_scales.size() > 1 ? 0 : c.weight_zero_point;
      for (int32_t i = 0; i < c.depth; ++i) {
        // Operands are widened before the subtraction and the product, so the sum stays exact.
        acc += (int64_t{w[o * c.depth + i]} - zw) * (int64_t{x[b * c.depth + i]} - c.input_zero_point);
      }
      if (!bias.empty()) acc += bias[o];
      // The two forms round differently on purpose of matching: per-channel multiplies in double,
      // per-tensor rounds the product of the scales to float first. Merging them can change the
      // low bits of the multiplier and move a result that lies near a rounding boundary.
      double m;
      if (c.weight_scales.size() > 1) {
        m = double{c.input_scale} * c.weight_scales[o] / c.output_scale;
      } else {
        m = static_cast<double>(c.input_scale * c.weight_scales[0]) / c.output_scale;
      }
      const int64_t v = wide ? testing::ref_requantize_wide(acc, ref_multiplier(m))
                             : testing::ref_requantize(acc, ref_multiplier(m));
      // The zero point is added after rounding and the clamp runs in int64, so the narrowing cast
      // cannot wrap as long as lo and hi fit T. With m = 0.05 x 0.02 / 0.3, acc = 3000 gives 10,
      // and zero point 5 makes it 15.
      y.push_back(static_cast<T>(testing::clamp64(v + c.output_zero_point, lo, hi)));
    }
  }
  return y;
}

// Builds a one-operator model from c, runs it and compares it with expected_fc. T is the input and
// output type, W the weight type; lo and hi are the output bounds with the activation already
// applied, wlo and whi the range of the generated weights.
template <typename T, typename W>
void run_integer_fc(const IntegerFc& c, int64_t lo, int64_t hi, int64_t wlo, int64_t whi) {
  using testing::pattern;
  SCOPED_TRACE(c.label);
  // Inputs span the full range of T. Weights and bias take the next two seeds, so the three
  // tensors do not repeat one pattern.
  const std::vector<T> x = pattern<T>(size_t(c.batch * c.depth), std::numeric_limits<T>::min(),
                                      std::numeric_limits<T>::max(), c.seed);
  const std::vector<W> w = pattern<W>(size_t(c.units * c.depth), wlo, whi, c.seed + 1);
  std::vector<int64_t> bias;
  // The range of 40000 either way fits int32, so the same values can be stored as either bias type
  // without loss.
  if (c.bias_type >= 0) bias = pattern<int64_t>(size_t(c.units), -40000, 40000, c.seed + 2);
  OpModel m;
  const WriterQuantization qx = testing::quant(c.input_scale, c.input_zero_point);
  WriterQuantization qw = c.weight_scales.size() > 1 ? testing::per_channel(c.weight_scales, 0)
                                                     : testing::quant(c.weight_scales[0], c.weight_zero_point);
  const WriterQuantization qy = testing::quant(c.output_scale, c.output_zero_point);
  const int32_t in = m.input({c.batch, c.depth}, c.type, &qx);
  // This tag must agree with W, because the bytes of w are stored under it.
  const int8_t weight_type = c.type == kFileUInt8 ? kFileUInt8 : kFileInt8;
  const int32_t wt = m.writer.add_constant(weight_type, {c.units, c.depth}, w.data(), w.size(), "w", &qw);
  int32_t bt = -1;
  if (c.bias_type >= 0) {
    // In the per-tensor cases this product is the unit of acc, which is why the reference adds the
    // raw bias integers directly.
    const WriterQuantization qb = testing::quant(c.input_scale * c.weight_scales[0]);
    if (c.bias_type == kFileInt64) {
      bt = m.writer.add_constant_int64({c.units}, bias, &qb);
    } else {
      bt = m.writer.add_constant_int32({c.units}, std::vector<int32_t>(bias.begin(), bias.end()), &qb);
    }
  }
  const int32_t out = m.output({}, c.type, &qy);
  m.writer.add_operator(kBuiltinFullyConnected, c.bias_type >= 0 ? 4 : 6, {in, wt, bt}, {out},
                        m.writer.fully_connected_options(c.activation));
  TestInterpreter interpreter(m.finish());
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  testing::set_input_values(interpreter, 0, x);
  ASSERT_TRUE(interpreter.invoke()) << interpreter.messages();
  // Integer equality without tolerance: a rounding difference of one step fails the test.
  EXPECT_EQ(testing::output_values<T>(interpreter, 0), expected_fc<T>(c, x, w, bias, lo, hi));
}

TEST(FullyConnected, IntegerPathsFollowTheQuantisedFormula) {
  // Five scales, so each case that uses them has five units.
  const std::vector<float> per_unit = {0.011f, 0.0203f, 0.0405f, 0.007f, 0.09f};
  // The saturating case has m = 0.5 x 0.5 / 0.1 = 2.5: acc = 54 already gives 135 - 7 = 128, which
  // clamps to 127.
  const IntegerFc int8_cases[] = {
      {"int8 per-tensor", kFileInt8, 2, 7, 5, 0.05f, -3, {0.02f}, 0, kFileInt32, 0.3f, 5,
       kFileActivationNone, 1},
      {"int8 per-tensor, saturating", kFileInt8, 3, 16, 4, 0.5f, 10, {0.5f}, 0, kFileInt32, 0.1f,
       -7, kFileActivationNone, 2},
      {"int8 weight zero point", kFileInt8, 1, 9, 3, 0.05f, 4, {0.02f}, 3, -1, 0.3f, 0,
       kFileActivationNone, 3},
      {"int8 per-channel, relu6", kFileInt8, 2, 12, 5, 0.003f, -128, per_unit, 0, kFileInt32, 0.05f,
       -128, kFileActivationRelu6, 4},
      {"int8 per-channel, relu_n1_to_1", kFileInt8, 2, 5, 5, 0.001f, 0, per_unit, 0, -1, 0.05f, 3,
       kFileActivationReluN1To1, 5},
  };
  for (const IntegerFc& c : int8_cases) {
    const int64_t z = c.output_zero_point;
    int64_t lo = -128, hi = 127;
    // The bounds are real limits moved into the output domain. Relu6 at scale 0.05 and zero point
    // -128 gives [-128, -8], since 6 / 0.05 = 120; the min guards other scales where the limit
    // passes 127.
    if (c.activation == kFileActivationRelu6) {
      lo = z;
      hi = std::min<int64_t>(127, z + std::lround(6.0f / c.output_scale));
    }
    // At scale 0.05 and zero point 3 this gives [-17, 23]. There is no cut to the int8 range here,
    // so a new case must keep both bounds inside it.
    if (c.activation == kFileActivationReluN1To1) {
      lo = z + std::lround(-1.0f / c.output_scale);
      hi = z + std::lround(1.0f / c.output_scale);
    }
    run_integer_fc<int8_t, int8_t>(c, lo, hi, -127, 127);
  }
  run_integer_fc<uint8_t, uint8_t>({"uint8 with zero points", kFileUInt8, 2, 6, 3, 0.1f, 128,
                                    {0.02f}, 120, kFileInt32, 0.5f, 100, kFileActivationNone, 6},
                                   0, 255, 0, 255);
  // The first and last cases reach the wide requantisation, the middle one the ordinary one.
  const IntegerFc int16_cases[] = {
      {"int16 int64 bias", kFileInt16, 2, 8, 4, 1.0f / 4096, 0, {0.01f}, 0, kFileInt64, 1.0f / 1024,
       0, kFileActivationNone, 7},
      {"int16 int32 bias", kFileInt16, 2, 8, 4, 1.0f / 4096, 0, {0.01f}, 0, kFileInt32, 1.0f / 1024,
       0, kFileActivationNone, 8},
      {"int16 per-channel, no bias", kFileInt16, 1, 8, 5, 1.0f / 1024, 0, per_unit, 0, -1,
       1.0f / 64, 0, kFileActivationNone, 9},
  };
  for (const IntegerFc& c : int16_cases) run_integer_fc<int16_t, int8_t>(c, -32768, 32767, -127, 127);
}

// A ratio of 1/8 puts ties in both roundings: x / 2 rounds ties up, the
// following / 4 away from zero. -12 -> -6 -> -1.5 -> -2; 4 -> 2 -> 0.5 -> 1;
// -4 -> -0.5 -> -1; -3 -> -1.5 -> -1 -> -0.25 -> 0; 5 -> 2.5 -> 3 -> 0.75 -> 1.
TEST(FullyConnected, IntegerRoundingTies) {
  OpModel m;
  // m = 1 x 0.125 / 1 = 1/8. The stored weights are raw ones, so acc equals the input value.
  const WriterQuantization one = testing::quant(1.0f);
  const WriterQuantization eighth = testing::quant(0.125f);
  const int32_t in = m.input({1, 6}, kFileInt8, &one);
  std::vector<int8_t> identity(36, 0);
  // A step of 7 in a 6 x 6 matrix walks the diagonal, so each unit passes on one input.
  for (int i = 0; i < 6; ++i) identity[i * 7] = 1;
  const int32_t w = m.writer.add_constant_int8({6, 6}, identity, &eighth);
  const int32_t out = m.output({}, kFileInt8, &one);
  m.writer.add_operator(kBuiltinFullyConnected, 6, {in, w}, {out}, m.writer.fully_connected_options());
  TestInterpreter interpreter(m.finish());
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  testing::set_input_values<int8_t>(interpreter, 0, {-12, 12, 4, -4, -3, 5});
  ASSERT_TRUE(interpreter.invoke());
  // -12 and -4 tell the rules apart: if the second rounding took ties up, they would give -1 and 0
  // instead of -2 and -1.
  EXPECT_EQ(testing::output_values<int8_t>(interpreter, 0), (std::vector<int8_t>{-2, 2, 1, -1, 0, 1}));
}

}  // namespace
}  // namespace sonmira::tflite
