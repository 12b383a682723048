// CONV_2D, DEPTHWISE_CONV_2D and MAX_POOL_2D: padding modes, strides,
// dilation, groups, depth multipliers and fused clamps, all checked against
// sums worked out by hand on a 3x3 image of 1 ... 9.
#include <gtest/gtest.h>

#include "tflite/model_testing.h"

namespace sonmira::tflite {
namespace {

using testing::OpModel;
using testing::TestInterpreter;

const std::vector<float> kImage = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // 1x3x3x1

struct ConvCase {
  const char* label;
  std::vector<int32_t> input_shape;
  std::vector<float> input;
  std::vector<int32_t> filter_shape;
  std::vector<float> filter;
  std::vector<float> bias;  // empty: no bias input
  int8_t padding;
  int32_t stride_w, stride_h, dilation_w, dilation_h;
  int8_t activation;
  std::vector<int32_t> out_shape;
  std::vector<float> expected;
};

std::vector<float> run_conv(const ConvCase& c, bool depthwise, std::vector<int32_t>* shape,
                            std::string* messages) {
  OpModel m;
  const int32_t in = m.input(c.input_shape);
  const int32_t filter = m.constant(c.filter_shape, c.filter);
  std::vector<int32_t> inputs = {in, filter};
  if (!c.bias.empty()) inputs.push_back(m.constant({static_cast<int32_t>(c.bias.size())}, c.bias));
  const int32_t out = m.output();
  if (depthwise) {
    m.writer.add_operator(kBuiltinDepthwiseConv2d, 1, inputs, {out},
                          m.writer.depthwise_conv_2d_options(c.padding, c.stride_w, c.stride_h, 0,
                                                             c.activation, c.dilation_w,
                                                             c.dilation_h));
  } else {
    m.writer.add_operator(kBuiltinConv2d, 1, inputs, {out},
                          m.writer.conv_2d_options(c.padding, c.stride_w, c.stride_h, c.activation,
                                                   c.dilation_w, c.dilation_h));
  }
  TestInterpreter interpreter(m.finish());
  *messages = interpreter.messages();
  if (!interpreter.ok()) return {};
  interpreter.set_input(0, c.input);
  EXPECT_TRUE(interpreter.invoke());
  *shape = interpreter.output_shape(0);
  return interpreter.output(0);
}

TEST(Conv2d, TableOfCases) {
  const ConvCase cases[] = {
      {"valid stride 1 diagonal filter with bias", {1, 3, 3, 1}, kImage, {1, 2, 2, 1},
       {1, 0, 0, 1}, {1}, kFilePaddingValid, 1, 1, 1, 1, kFileActivationNone, {1, 2, 2, 1},
       {7, 9, 13, 15}},
      {"same stride 2: the odd pad goes bottom right", {1, 3, 3, 1}, kImage, {1, 2, 2, 1},
       {1, 1, 1, 1}, {}, kFilePaddingSame, 2, 2, 1, 1, kFileActivationNone, {1, 2, 2, 1},
       {12, 9, 15, 9}},
      {"same stride 1 3x3 box", {1, 3, 3, 1}, kImage, {1, 3, 3, 1},
       {1, 1, 1, 1, 1, 1, 1, 1, 1}, {}, kFilePaddingSame, 1, 1, 1, 1, kFileActivationNone,
       {1, 3, 3, 1}, {12, 21, 16, 27, 45, 33, 24, 39, 28}},
      {"valid dilation 2", {1, 3, 3, 1}, kImage, {1, 2, 2, 1}, {1, 1, 1, 1}, {},
       kFilePaddingValid, 1, 1, 2, 2, kFileActivationNone, {1, 1, 1, 1}, {20}},
      {"same dilation 2 stride 1", {1, 3, 3, 1}, kImage, {1, 2, 2, 1}, {1, 1, 1, 1}, {},
       kFilePaddingSame, 1, 1, 2, 2, kFileActivationNone, {1, 3, 3, 1},
       // effective 3x3 window, pad 1: taps at offsets -1 and +1
       {5, 10, 5, 10, 20, 10, 5, 10, 5}},
      {"stride 2 across, 1 down, valid", {1, 3, 3, 1}, kImage, {1, 1, 2, 1}, {1, -1}, {},
       kFilePaddingValid, 2, 1, 1, 1, kFileActivationNone, {1, 3, 1, 1}, {-1, -1, -1}},
      {"two output channels with relu", {1, 1, 1, 2}, {1, 2}, {2, 1, 1, 2}, {1, 1, 2, -3}, {},
       kFilePaddingValid, 1, 1, 1, 1, kFileActivationRelu, {1, 1, 1, 2}, {3, 0}},
      {"grouped: two groups of two channels", {1, 1, 1, 4}, {1, 2, 3, 4}, {2, 1, 1, 2},
       {1, 1, 1, -1}, {0.5f, 0}, kFilePaddingValid, 1, 1, 1, 1, kFileActivationNone,
       {1, 1, 1, 2}, {3.5f, -1}},
      {"relu6 clamps", {1, 3, 3, 1}, kImage, {1, 1, 1, 1}, {1}, {}, kFilePaddingValid, 1, 1, 1,
       1, kFileActivationRelu6, {1, 3, 3, 1}, {1, 2, 3, 4, 5, 6, 6, 6, 6}},
      {"batch of two", {2, 1, 2, 1}, {1, 2, 3, 4}, {1, 1, 2, 1}, {1, 10}, {}, kFilePaddingValid,
       1, 1, 1, 1, kFileActivationNone, {2, 1, 1, 1}, {21, 43}},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<int32_t> shape;
    std::string messages;
    const std::vector<float> y = run_conv(c, false, &shape, &messages);
    EXPECT_EQ(shape, c.out_shape) << messages;
    EXPECT_EQ(y, c.expected);
  }
}

TEST(DepthwiseConv2d, TableOfCases) {
  // Two channels: c0 = 1, 2, 3, 4 and c1 = 10, 20, 30, 40 over a 2x2 image.
  const std::vector<float> two_channels = {1, 10, 2, 20, 3, 30, 4, 40};
  const ConvCase cases[] = {
      {"multiplier 2, valid", {1, 2, 2, 2}, two_channels, {1, 2, 2, 4},
       // taps (0,0) (0,1) (1,0) (1,1), each over output channels 0 ... 3
       {1, 2, 1, -1, 1, 2, 1, -1, 1, 2, 1, -1, 1, 2, 1, -1}, {}, kFilePaddingValid, 1, 1, 1, 1,
       kFileActivationNone, {1, 1, 1, 4}, {10, 20, 100, -100}},
      {"multiplier 1, same, bias and relu", {1, 2, 2, 2}, two_channels, {1, 2, 2, 2},
       {1, 1, 0, 0, 0, 0, -1, -1}, {1, 0}, kFilePaddingSame, 1, 1, 1, 1, kFileActivationRelu,
       {1, 2, 2, 2},
       // out(y,x) = in(y,x) - in(y+1,x+1) where inside, plus bias 1 on channel 0
       {0, 0, 3, 20, 4, 30, 5, 40}},
      {"stride 2 dilation 1 on 3x3", {1, 3, 3, 1}, kImage, {1, 1, 1, 1}, {2}, {},
       kFilePaddingSame, 2, 2, 1, 1, kFileActivationNone, {1, 2, 2, 1}, {2, 6, 14, 18}},
      {"dilation 2 valid", {1, 3, 3, 1}, kImage, {1, 2, 2, 1}, {1, 1, 1, 1}, {},
       kFilePaddingValid, 1, 1, 2, 2, kFileActivationNone, {1, 1, 1, 1}, {20}},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<int32_t> shape;
    std::string messages;
    const std::vector<float> y = run_conv(c, true, &shape, &messages);
    EXPECT_EQ(shape, c.out_shape) << messages;
    EXPECT_EQ(y, c.expected);
  }
}

TEST(Conv2d, RefusesBadGeometry) {
  struct Bad {
    const char* label;
    bool depthwise;
    std::vector<int32_t> filter_shape;
    int32_t stride;
    int32_t dilation;
    const char* message;
  };
  const Bad cases[] = {
      {"stride 0 (missing options give 0)", false, {1, 2, 2, 1}, 0, 1,
       "stride_w >= 1 && stride_h >= 1 was not true."},
      {"dilation 0", false, {1, 2, 2, 1}, 1, 0,
       "dilation_w >= 1 && dilation_h >= 1 was not true."},
      {"filter depth does not divide input depth", false, {1, 2, 2, 2}, 1, 1,
       "in_c % filter_c != 0 (1 != 0)"},
      {"depthwise filter must have one leading row", true, {2, 2, 2, 1}, 1, 1,
       "tensor_dim(filter, 0) != 1 (2 != 1)"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    int32_t count = 1;
    for (int32_t d : c.filter_shape) count *= d;
    ConvCase conv = {"", {1, 3, 3, 1}, kImage, c.filter_shape, std::vector<float>(count, 1.0f),
                     {}, kFilePaddingValid, c.stride, c.stride, c.dilation, c.dilation,
                     kFileActivationNone, {}, {}};
    std::vector<int32_t> shape;
    std::string messages;
    run_conv(conv, c.depthwise, &shape, &messages);
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
  }
}

TEST(MaxPool2d, TableOfCases) {
  struct PoolCase {
    const char* label;
    int8_t padding;
    int32_t stride, filter;
    int8_t activation;
    std::vector<float> input;
    std::vector<int32_t> out_shape;
    std::vector<float> expected;
  };
  const std::vector<float> mixed = {-1, -2, -3, -4, -5, -6, -7, -8, 9};
  const PoolCase cases[] = {
      {"valid 2x2 stride 1", kFilePaddingValid, 1, 2, kFileActivationNone, kImage, {1, 2, 2, 1},
       {5, 6, 8, 9}},
      {"same 2x2 stride 2: clipped windows", kFilePaddingSame, 2, 2, kFileActivationNone, kImage,
       {1, 2, 2, 1}, {5, 6, 8, 9}},
      {"same 3x3 stride 1: padding never wins", kFilePaddingSame, 1, 3, kFileActivationNone,
       mixed, {1, 3, 3, 1}, {-1, -1, -2, -1, 9, 9, -4, 9, 9}},
      {"relu6 clamp", kFilePaddingValid, 1, 1, kFileActivationRelu6, mixed, {1, 3, 3, 1},
       {0, 0, 0, 0, 0, 0, 0, 0, 6}},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.label);
    OpModel m;
    const int32_t in = m.input({1, 3, 3, 1});
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinMaxPool2d, 1, {in}, {out},
                          m.writer.pool_2d_options(c.padding, c.stride, c.stride, c.filter,
                                                   c.filter, c.activation));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    interpreter.set_input(0, c.input);
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output_shape(0), c.out_shape);
    EXPECT_EQ(interpreter.output(0), c.expected);
  }
}

TEST(MaxPool2d, RefusesAbsurdWork) {
  // A 2048 x 2048 window over a 2048 x 2048 image with stride 1: 2^44 taps.
  OpModel m;
  const int32_t in = m.input({1, 2048, 2048, 1});
  const int32_t out = m.output();
  m.writer.add_operator(kBuiltinMaxPool2d, 1, {in}, {out},
                        m.writer.pool_2d_options(kFilePaddingSame, 1, 1, 2048, 2048));
  TestInterpreter interpreter(m.finish());
  EXPECT_FALSE(interpreter.ok());
  EXPECT_NE(interpreter.messages().find("window_work_ok("), std::string::npos)
      << interpreter.messages();
}

}  // namespace
}  // namespace sonmira::tflite
