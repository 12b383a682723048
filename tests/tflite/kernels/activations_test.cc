// RELU, TANH, LOGISTIC (with its reference tails) and SOFTMAX, in float and
// on quantised tensors.
#include <gtest/gtest.h>

#include <cmath>

#include "tflite/model_testing.h"
#include "tflite/quantized_testing.h"

namespace sonmira::tflite {
namespace {

using testing::expect_near;
using testing::OpModel;
using testing::TestInterpreter;

// Builds a model with the single operator op, runs it on x and returns the flat float output. When
// the model doesn't load, the expectation records the failure and the result is an empty vector,
// so the caller's comparison with its expected values still runs. EXPECT is used because ASSERT
// returns without a value, which a function with a return type doesn't allow.
std::vector<float> run_unary(int32_t op, const std::vector<int32_t>& shape,
                             const std::vector<float>& x, WriterOptions (*options)(ModelWriter&)) {
  OpModel m;
  const int32_t in = m.input(shape);
  const int32_t out = m.output();
  // The options come from a function because they have to be built in this model's own writer. A
  // null pointer stands for an operator without options and gives a default WriterOptions.
  m.writer.add_operator(op, 1, {in}, {out}, options != nullptr ? options(m.writer) : WriterOptions{});
  TestInterpreter interpreter(m.finish());
  EXPECT_TRUE(interpreter.ok()) << interpreter.messages();
  // Setting the input and invoking need a model that loaded, so the function stops here after the
  // failure above.
  if (!interpreter.ok()) return {};
  interpreter.set_input(0, x);
  EXPECT_TRUE(interpreter.invoke());
  // The operators run here work element by element, so the output must have the input's shape.
  EXPECT_EQ(interpreter.output_shape(0), shape);
  return interpreter.output(0);
}

TEST(Activations, ElementwiseFormulas) {
  // The values sit on both sides of the two logistic cut-offs: -20 and -10 lie below -9, 16 lies
  // just under 16.619 and 17 just above it. Negative zero is there for RELU. The last test lines
  // pick elements 0 and 7 by position, so those two must stay at the ends.
  const std::vector<float> x = {-20.0f, -10.0f, -1.5f, -0.0f, 0.25f, 3.0f, 16.0f, 17.0f};
  std::vector<float> relu, tanh_values, logistic;
  for (float v : x) {
    // Negative zero isn't greater than zero, so it takes the second branch and the expected value
    // is plain 0. With a tolerance of 0 the two zeros still compare equal.
    relu.push_back(v > 0.0f ? v : 0.0f);
    tanh_values.push_back(std::tanh(v));
    // Reference tails: exp(x) below -9, exactly 1 above 16.619047164916992.
    logistic.push_back(v < -9.0f ? std::exp(v) : (v > 16.619047164916992f ? 1.0f : 1.0f / (1.0f + std::exp(-v))));
  }
  // RELU either passes a value through or gives 0, with no arithmetic, so the tolerance is 0. The
  // shape has two dimensions here and one below, which also checks that the shape is carried over
  // as it is.
  expect_near(run_unary(kBuiltinRelu, {2, 4}, x, nullptr), relu, 0.0f);
  expect_near(run_unary(kBuiltinTanh, {8}, x, nullptr), tanh_values, 1e-6f);
  const std::vector<float> y = run_unary(kBuiltinLogistic, {8}, x, nullptr);
  expect_near(y, logistic, 1e-7f);
  // Element 7 is 17, past the upper cut-off, where the result has to be exactly 1 and not merely
  // close to it.
  EXPECT_EQ(y[7], 1.0f);
  // Element 0 is -20 and exp(-20) is about 2e-9, far below the 1e-7 tolerance above, so an output
  // of 0 would pass there. EXPECT_FLOAT_EQ compares relative to the size of the value and would
  // catch it.
  EXPECT_FLOAT_EQ(y[0], std::exp(-20.0f));
}

TEST(Activations, SoftmaxAlongLastAxisWithBeta) {
  // Two rows of three. The second row can't be put through exp directly, since exp(1000) overflows
  // a float; it needs the row's maximum subtracted first.
  const std::vector<float> x = {1.0f, 2.0f, 3.0f, 1000.0f, 1000.0f, 998.0f};
  for (float beta : {1.0f, 0.5f}) {
    SCOPED_TRACE(beta);
    std::vector<float> expected;
    for (int row = 0; row < 2; ++row) {
      // The starting maximum only has to lie below the inputs of x, the smallest of which is 1.
      float max = -1e30f;
      for (int i = 0; i < 3; ++i) max = std::fmax(max, x[row * 3 + i]);
      float sum = 0.0f;
      // Subtracting the maximum leaves the quotient unchanged and keeps the exponents at or below
      // 0. With beta 1 the first row gives exp(-2), exp(-1) and 1, which sum to 1.503, so the
      // outputs are about 0.090, 0.245 and 0.665. The second row gives 1, 1 and 0.135, so 0.468,
      // 0.468 and 0.063.
      for (int i = 0; i < 3; ++i) sum += std::exp(beta * (x[row * 3 + i] - max));
      for (int i = 0; i < 3; ++i) expected.push_back(std::exp(beta * (x[row * 3 + i] - max)) / sum);
    }
    OpModel m;
    const int32_t in = m.input({2, 3});
    const int32_t out = m.output();
    // Beta is stored in the operator's options, so a new model is built for each value.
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
  // Both tensors have the shape {2}, so the types are the only thing that differs between input
  // and output.
  const int32_t in = m.input({2}, kFileInt8);
  const int32_t out = m.output({2}, kFileInt16);
  m.writer.add_operator(kBuiltinTanh, 2, {in}, {out});
  TestInterpreter interpreter(m.finish());
  // The refusal comes when the model is loaded, before any invoke. The text is checked as well, so
  // that a model refused for another reason doesn't pass.
  EXPECT_FALSE(interpreter.ok());
  EXPECT_NE(interpreter.messages().find(
                "TANH version 2: input types INT8; output types INT16: not supported\n"),
            std::string::npos)
      << interpreter.messages();
}

// ---- quantised -----------------------------------------------------------------

using testing::quant;
using testing::QuantizedOperand;

// RELU requantises every code: z_out + (x - z_in) s_in / s_out, clamped to
// [max(z_out, type min), type max].
TEST(Activations, QuantizedRelu) {
  // The input is the complete int8 range, which matches the shape {256} given to the operand
  // below.
  const std::vector<int8_t> x = testing::all_codes<int8_t>();
  const float si = 0.05f, so = 0.03f;
  // The ratio is taken in float and is about 1.667. The results are compared exactly, so the
  // multiplier has to come from the same value as the kernel's.
  const testing::RefMultiplier m = testing::ref_multiplier(si / so);
  std::vector<int8_t> expected;
  for (int8_t q : x) {
    // With input zero point 7 and output zero point -20, code 10 gives 3 x 1.667 = 5 and so -15.
    // Codes below 7 are negative reals and end at -20, which is the code of real 0. Code 127 gives
    // 200 - 20 = 180 and is clamped to 127.
    expected.push_back(static_cast<int8_t>(
        testing::clamp64(-20 + testing::ref_requantize(int64_t{q} - 7, m), -20, 127)));
  }
  // The operator version goes with the element type: 2 for int8 here, 3 for int16 below.
  EXPECT_EQ(testing::run_quantized<int8_t>(kBuiltinRelu, 2, {{kFileInt8, {256}, quant(si, 7)}},
                                           {testing::bytes_of(x)}, kFileInt8, quant(so, -20)),
            expected);
  const std::vector<int16_t> x16 = {-32768, -5, 0, 3, 1001, 32767};
  // The ratio is 1000 / 4096, about 0.244. Code 3 gives 0.73 and rounds to 1, 1001 gives 244.4 and
  // so 244, and 32767 gives 7999.8 and so 8000. The two negative codes become 0. Both zero points
  // are 0, so nothing is added or subtracted.
  const testing::RefMultiplier m16 = testing::ref_multiplier(1.0f / 4096 / (1.0f / 1000));
  std::vector<int16_t> expected16;
  for (int16_t q : x16) {
    expected16.push_back(static_cast<int16_t>(testing::clamp64(testing::ref_requantize(q, m16), 0, 32767)));
  }
  EXPECT_EQ(testing::run_quantized<int16_t>(kBuiltinRelu, 3, {{kFileInt16, {6}, quant(1.0f / 4096)}},
                                            {testing::bytes_of(x16)}, kFileInt16, quant(1.0f / 1000)),
            expected16);
}

// The 8-bit tables against the real functions: every code maps to
// round(f(s_in (x - z_in)) / s_out) + z_out, clamped. Codes whose exact
// value lies within 1e-3 of a rounding tie may go either way in float.
TEST(Activations, QuantizedEightBitTables) {
  struct Case {
    const char* label;
    int32_t op;
    int8_t type;
    float in_scale;
    int64_t in_zero_point;
    float out_scale;
    int64_t out_zero_point;
  };
  // The output scales put a function value of 1 one step beyond the type: logistic int8 gives 256
  // - 128 = 128 and is clamped to 127, tanh uint8 gives 128 + 128 = 256 and is clamped to 255. The
  // saturated ends of the curves therefore depend on the clamp.
  const Case cases[] = {
      {"logistic int8", kBuiltinLogistic, kFileInt8, 0.0625f, -10, 1.0f / 256, -128},
      {"logistic uint8", kBuiltinLogistic, kFileUInt8, 0.05f, 128, 1.0f / 256, 0},
      {"tanh int8", kBuiltinTanh, kFileInt8, 0.03f, 5, 1.0f / 128, 0},
      {"tanh uint8", kBuiltinTanh, kFileUInt8, 0.02f, 100, 1.0f / 128, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const bool is_int8 = c.type == kFileInt8;
    // The same codes are kept twice, as integers for the formula and as bytes for the model. Both
    // come from all_codes in the same order, because result i is compared with code i.
    std::vector<int64_t> codes;
    std::vector<uint8_t> bytes;
    if (is_int8) {
      for (int8_t v : testing::all_codes<int8_t>()) codes.push_back(v);
      bytes = testing::bytes_of(testing::all_codes<int8_t>());
    } else {
      for (uint8_t v : testing::all_codes<uint8_t>()) codes.push_back(v);
      bytes = testing::bytes_of(testing::all_codes<uint8_t>());
    }
    const QuantizedOperand in = {c.type, {256}, quant(c.in_scale, c.in_zero_point)};
    const WriterQuantization out = quant(c.out_scale, c.out_zero_point);
    const int32_t version = is_int8 ? 2 : 1;
    std::vector<int64_t> actual;
    // The element type is a template argument of run_quantized, so it has to be chosen by a
    // branch. Widening both results to int64 lets one loop check them.
    if (is_int8) {
      for (int8_t v : testing::run_quantized<int8_t>(c.op, version, {in}, {bytes}, c.type, out)) actual.push_back(v);
    } else {
      for (uint8_t v : testing::run_quantized<uint8_t>(c.op, version, {in}, {bytes}, c.type, out)) actual.push_back(v);
    }
    // The loop below indexes actual by the number of codes, so a shorter result must end the test
    // here.
    ASSERT_EQ(actual.size(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
      const double d = c.in_scale * static_cast<double>(codes[i] - c.in_zero_point);
      // This runs in double, so the reference is more precise than a float table, and near a tie
      // the two may round differently.
      const double f = c.op == kBuiltinTanh ? std::tanh(d) : 1.0 / (1.0 + std::exp(-d));
      const double scaled = f / c.out_scale;
      const int64_t lo = is_int8 ? -128 : 0, hi = is_int8 ? 127 : 255;
      // The zero point is added after rounding, so that ties round away from real 0 and not away
      // from code 0. For logistic int8, code 6 is 16 x 0.0625 = 1, the function gives 0.7311,
      // times 256 is 187.2, and 187 - 128 = 59.
      const int64_t expected = testing::clamp64(std::llround(scaled) + c.out_zero_point, lo, hi);
      // Subtracting the floor gives a fraction in [0, 1) for negative values too: -3.5 has floor
      // -4 and fraction 0.5, so one test covers ties on both sides of zero.
      const bool near_tie = std::fabs(scaled - std::floor(scaled) - 0.5) < 1e-3;
      if (near_tie) {
        EXPECT_LE(std::llabs(actual[i] - expected), 1) << "code " << codes[i];
      } else {
        EXPECT_EQ(actual[i], expected) << "code " << codes[i];
      }
    }
  }
}

// 16-bit LOGISTIC and TANH (output scale 2^-15) against the real
// functions over the whole input range: the Q3.12 fixed-point paths (input
// scale 2^-12, and 2^-11 for TANH) and the table interpolation (any other
// scale).
TEST(Activations, QuantizedSixteenBitCurves) {
  struct Case {
    const char* label;
    int32_t op;
    float in_scale;
    double tolerance;  // in output steps of 2^-15
  };
  const Case cases[] = {
      {"logistic, Q3.12", kBuiltinLogistic, 1.0f / 4096, 8},
      {"logistic, table", kBuiltinLogistic, 1.0f / 3000, 2},
      {"tanh, Q3.12", kBuiltinTanh, 1.0f / 4096, 16},
      {"tanh, Q4.11", kBuiltinTanh, 1.0f / 2048, 16},
      {"tanh, table", kBuiltinTanh, 1.0f / 5000, 3},
  };
  std::vector<int16_t> x;
  // The step of 7 is odd, so the samples don't keep landing on the same low bits. The last one is
  // 32766, which is why 32767 is added on its own afterwards. The counter is 32 bits wide, since
  // an int16 could never exceed 32767 and end the loop.
  for (int32_t v = -32768; v <= 32767; v += 7) x.push_back(static_cast<int16_t>(v));
  x.push_back(32767);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<int16_t> y = testing::run_quantized<int16_t>(
        c.op, 3, {{kFileInt16, {static_cast<int32_t>(x.size())}, quant(c.in_scale)}},
        {testing::bytes_of(x)}, kFileInt16, quant(1.0f / 32768));
    ASSERT_EQ(y.size(), x.size());
    // Keeping the largest error gives one failure for a curve instead of one for each bad sample.
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double d = c.in_scale * x[i];
      const double f = c.op == kBuiltinTanh ? std::tanh(d) : 1.0 / (1.0 + std::exp(-d));
      // The reference isn't rounded, so up to half a step of the tolerance goes to the rounding of
      // the output itself. It is capped because the curves approach 1, which would be 32768, while
      // the largest int16 is 32767. The lower end needs no cap, as -32768 can be stored.
      worst = std::max(worst, std::fabs(y[i] - std::min(f * 32768, 32767.0)));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

// SOFTMAX on int8: a uniform row of four gives 1/4 = 64/256 (-64 with zero
// point -128), a row of one gives 1 (clamped to 127); other rows stay within
// one step of the real softmax.
TEST(Activations, QuantizedSoftmax) {
  const float si = 0.1f;
  // Runs SOFTMAX with beta 1 over rows of depth codes and returns the output widened to int64. The
  // length of x must be a multiple of depth, since the number of rows is the quotient. The zero
  // point of 3 doesn't change the expected values: it shifts a whole row, and softmax depends on
  // differences alone.
  auto softmax = [&](const std::vector<int8_t>& x, int32_t depth, int8_t out_type,
                     const WriterQuantization& out) {
    const QuantizedOperand in = {kFileInt8, {static_cast<int32_t>(x.size()) / depth, depth}, quant(si, 3)};
    const testing::OptionsMaker beta = [](ModelWriter& w) { return w.softmax_options(1.0f); };
    std::vector<int64_t> values;
    if (out_type == kFileInt8) {
      for (int8_t v : testing::run_quantized<int8_t>(kBuiltinSoftmax, 2, {in}, {testing::bytes_of(x)}, out_type, out, beta)) values.push_back(v);
    } else {
      for (int16_t v : testing::run_quantized<int16_t>(kBuiltinSoftmax, 2, {in}, {testing::bytes_of(x)}, out_type, out, beta)) values.push_back(v);
    }
    return values;
  };
  const WriterQuantization q8 = quant(1.0f / 256, -128);
  // The two rows hold different codes but are uniform inside, so both give the same output.
  EXPECT_EQ(softmax({5, 5, 5, 5, -100, -100, -100, -100}, 4, kFileInt8, q8),
            (std::vector<int64_t>{-64, -64, -64, -64, -64, -64, -64, -64}));
  // A depth of 1 makes three rows of one element. Each is divided by itself, giving 256 - 128 =
  // 128 before the clamp, whatever the input code is.
  EXPECT_EQ(softmax({-128, 0, 127}, 1, kFileInt8, q8), (std::vector<int64_t>{127, 127, 127}));
  {
    // A negative beta overflows the exponentials; the outputs saturate.
    const QuantizedOperand in = {kFileInt8, {1, 3}, quant(si, 0)};
    // With scale 0.1 the real inputs are -10, 0 and 10, so beta -1000 turns them into exponents of
    // the order of 10000, far past the range of exp in float. The helper above fixes beta at 1, so
    // the operator is run directly.
    const std::vector<int8_t> x = {-100, 0, 100};
    EXPECT_EQ(testing::run_quantized<int8_t>(kBuiltinSoftmax, 2, {in}, {testing::bytes_of(x)}, kFileInt8, q8,
                                             [](ModelWriter& w) { return w.softmax_options(-1000.0f); }),
              (std::vector<int8_t>{-128, -128, -128}));
  }
  const std::vector<int8_t> x = testing::pattern<int8_t>(60, -128, 127, 11);
  const int32_t depth = 6;
  for (int8_t out_type : {kFileInt8, kFileInt16}) {
    SCOPED_TRACE(out_type == kFileInt8 ? "int8 output" : "int16 output");
    const bool wide = out_type == kFileInt16;
    // For int16 the output range [0, 1) is spread over 65536 codes from -32768, so 0.5 becomes 0
    // and a full 1 would be 32768, one past the type.
    const std::vector<int64_t> y =
        softmax(x, depth, out_type, wide ? quant(1.0f / 65536, -32768) : q8);
    ASSERT_EQ(y.size(), x.size());
    for (size_t r = 0; r < x.size() / depth; ++r) {
      double sum = 0;
      // The zero point is left out because it would multiply the sum and the numerator by the same
      // factor. No maximum has to be subtracted either: the largest exponent is 0.1 x 127 = 12.7.
      for (int32_t i = 0; i < depth; ++i) sum += std::exp(si * x[r * depth + i]);
      for (int32_t i = 0; i < depth; ++i) {
        const double p = std::exp(si * x[r * depth + i]) / sum * (wide ? 65536 : 256);
        const double zero = wide ? -32768 : -128;
        // The reference value isn't rounded, so the one step allowed here includes the rounding of
        // the output. The minimum mirrors the clamp at the top of the type.
        EXPECT_LE(std::fabs(y[r * depth + i] - std::min(p + zero, wide ? 32767.0 : 127.0)), 1.0)
            << "row " << r << " element " << i;
      }
    }
  }
}

}  // namespace
}  // namespace sonmira::tflite
