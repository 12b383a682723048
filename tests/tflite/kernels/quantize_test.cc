// QUANTIZE and DEQUANTIZE between float32 and int8, uint8, int16.
#include <gtest/gtest.h>

#include <cstring>

#include "tflite/model_testing.h"
#include "tflite/quantized_testing.h"

namespace sonmira::tflite {
namespace {

using testing::OpModel;
using testing::TestInterpreter;

WriterQuantization quantization(float scale, int64_t zero_point) {
  WriterQuantization q;
  q.scale = {scale};
  q.zero_point = {zero_point};
  return q;
}

TEST(Quantize, RoundsHalfAwayFromZeroAndClamps) {
  struct Case {
    const char* label;
    int8_t type;
    float scale;
    int64_t zero_point;
    std::vector<float> x;
    std::vector<int32_t> expected;  // round(x / scale) + zero point, clamped
  };
  const Case cases[] = {
      {"int8", kFileInt8, 0.5f, -1, {0, 0.25f, -0.25f, 1, 100, -100}, {-1, 0, -2, 1, 127, -128}},
      // 0.25f / 0.1f is 2.5f, which rounds away from zero to 3.
      {"int8, ties of the float quotient", kFileInt8, 0.1f, -3, {0.25f, -0.25f}, {0, -6}},
      {"uint8", kFileUInt8, 0.1f, 128, {0, 0.05f, -12.8f, 12.7f, 50}, {128, 129, 0, 255, 255}},
      {"int16", kFileInt16, 1.0f / 256, 0, {1, -1, 0.5f / 256, 200, -200},
       {256, -256, 1, 32767, -32768}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const WriterQuantization q = quantization(c.scale, c.zero_point);
    OpModel m;
    const int32_t in = m.input({static_cast<int32_t>(c.x.size())});
    const int32_t out = m.output({}, c.type, &q);
    m.writer.add_operator(kBuiltinQuantize, 1, {in}, {out}, m.writer.quantize_options());
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, c.x);
    ASSERT_TRUE(interpreter.invoke());
    const Tensor* y = interpreter.output_tensor(0);
    for (size_t i = 0; i < c.x.size(); ++i) {
      int32_t v = 0;
      if (c.type == kFileInt8) v = tensor_data<int8_t>(y)[i];
      if (c.type == kFileUInt8) v = tensor_data<uint8_t>(y)[i];
      if (c.type == kFileInt16) v = tensor_data<int16_t>(y)[i];
      EXPECT_EQ(v, c.expected[i]) << "at " << i;
    }
  }
}

TEST(Quantize, RefusesMissingScale) {
  OpModel m;
  const int32_t in = m.input({2});
  const int32_t out = m.output({}, kFileInt8);
  m.writer.add_operator(kBuiltinQuantize, 1, {in}, {out}, m.writer.quantize_options());
  TestInterpreter interpreter(m.finish());
  EXPECT_FALSE(interpreter.ok());
  EXPECT_NE(interpreter.messages().find("scale > 0.0f && std::isfinite(scale) was not true."),
            std::string::npos);
}

TEST(Dequantize, ScaleTimesOffsetValue) {
  struct Case {
    const char* label;
    int8_t type;
    float scale;
    int64_t zero_point;
    std::vector<int32_t> q;
    std::vector<float> expected;  // scale * (q - zero point)
  };
  const Case cases[] = {
      {"int8", kFileInt8, 0.5f, 1, {-128, 0, 127}, {-64.5f, -0.5f, 63.0f}},
      {"uint8", kFileUInt8, 0.25f, 128, {0, 128, 255}, {-32.0f, 0.0f, 31.75f}},
      {"int16", kFileInt16, 1.0f / 1024, 0, {-32768, 512, 32767}, {-32.0f, 0.5f, 32767.0f / 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const WriterQuantization q = quantization(c.scale, c.zero_point);
    OpModel m;
    const int32_t in = m.input({3}, c.type, &q);
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinDequantize, 2, {in}, {out}, m.writer.dequantize_options());
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    uint8_t bytes[6];
    for (size_t i = 0; i < 3; ++i) {
      if (c.type == kFileInt16) {
        const int16_t v = static_cast<int16_t>(c.q[i]);
        memcpy(bytes + 2 * i, &v, 2);
      } else {
        bytes[i] = static_cast<uint8_t>(c.q[i]);
      }
    }
    interpreter.set_input_bytes(0, bytes, c.type == kFileInt16 ? 6 : 3);
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output(0), c.expected);
  }
}

// Integer inputs requantise: z_out + (q - z_in) s_in / s_out, clamped.
TEST(Quantize, RequantisesIntegerInputs) {
  using testing::QuantizedOperand;
  using testing::quant;
  {
    // s_in / s_out = (4 / 32768) / 0.02: multiplier 1677721638, shift -7.
    const std::vector<int16_t> x = {0, 1000, -1000, 81, 32767, -32768};
    const std::vector<int8_t> expected = {-1, 5, -7, -1, 127, -128};
    EXPECT_EQ(testing::run_quantized<int8_t>(
                  kBuiltinQuantize, 1, {{kFileInt16, {6}, quant(4.0f / 32768)}},
                  {testing::bytes_of(x)}, kFileInt8, quant(0.02f, -1)),
              expected);
  }
  struct Case {
    const char* label;
    int8_t in_type, out_type;
    float in_scale;
    int64_t in_zero_point;
    float out_scale;
    int64_t out_zero_point;
  };
  const Case cases[] = {
      {"int8 to uint8, same scale", kFileInt8, kFileUInt8, 0.5f, 0, 0.5f, 128},
      {"uint8 to int8, other scale", kFileUInt8, kFileInt8, 0.05f, 100, 0.03f, -7},
      {"int8 to int8, scale 3/8", kFileInt8, kFileInt8, 0.375f, -2, 1.0f, 3},
      {"int16 to int16", kFileInt16, kFileInt16, 1.0f / 4096, 0, 1.0f / 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t lo = c.out_type == kFileInt8 ? -128 : (c.out_type == kFileUInt8 ? 0 : -32768);
    const int64_t hi = c.out_type == kFileInt8 ? 127 : (c.out_type == kFileUInt8 ? 255 : 32767);
    std::vector<int64_t> x;
    std::vector<uint8_t> bytes;
    if (c.in_type == kFileInt16) {
      const std::vector<int16_t> v = testing::pattern<int16_t>(200, -32768, 32767, 3);
      x.assign(v.begin(), v.end());
      bytes = testing::bytes_of(v);
    } else if (c.in_type == kFileInt8) {
      const std::vector<int8_t> v = testing::all_codes<int8_t>();
      x.assign(v.begin(), v.end());
      bytes = testing::bytes_of(v);
    } else {
      const std::vector<uint8_t> v = testing::all_codes<uint8_t>();
      x.assign(v.begin(), v.end());
      bytes = testing::bytes_of(v);
    }
    const testing::RefMultiplier m =
        testing::ref_multiplier(static_cast<double>(c.in_scale) / c.out_scale);
    std::vector<int64_t> expected;
    for (int64_t q : x) {
      expected.push_back(testing::clamp64(
          c.out_zero_point + testing::ref_requantize(q - c.in_zero_point, m), lo, hi));
    }
    const QuantizedOperand in = {c.in_type, {static_cast<int32_t>(x.size())},
                                 quant(c.in_scale, c.in_zero_point)};
    const WriterQuantization out = quant(c.out_scale, c.out_zero_point);
    std::vector<int64_t> actual;
    if (c.out_type == kFileInt8) {
      for (int8_t v : testing::run_quantized<int8_t>(kBuiltinQuantize, 1, {in}, {bytes}, c.out_type, out)) actual.push_back(v);
    } else if (c.out_type == kFileUInt8) {
      for (uint8_t v : testing::run_quantized<uint8_t>(kBuiltinQuantize, 1, {in}, {bytes}, c.out_type, out)) actual.push_back(v);
    } else {
      for (int16_t v : testing::run_quantized<int16_t>(kBuiltinQuantize, 1, {in}, {bytes}, c.out_type, out)) actual.push_back(v);
    }
    EXPECT_EQ(actual, expected);
  }
}

}  // namespace
}  // namespace sonmira::tflite
