// QUANTIZE and DEQUANTIZE between float32 and int8, uint8, int16.
#include <gtest/gtest.h>

#include <cstring>

#include "tflite/model_testing.h"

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

}  // namespace
}  // namespace sonmira::tflite
