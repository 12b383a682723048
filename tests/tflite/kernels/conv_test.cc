// CONV_2D, DEPTHWISE_CONV_2D and MAX_POOL_2D: padding modes, strides,
// dilation, groups, depth multipliers and fused clamps, all checked against
// sums worked out by hand on a 3x3 image of 1 ... 9.
#include <gtest/gtest.h>

#include "tflite/model_testing.h"
#include "tflite/quantized_testing.h"

namespace sonmira::tflite {
namespace {

using testing::OpModel;
using testing::TestInterpreter;

// Row-major, so the pixel at row y and column x is 3y + x + 1, which makes window sums easy to
// work out by hand.
const std::vector<float> kImage = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // 1x3x3x1

struct ConvCase {
  const char* label;
  std::vector<int32_t> input_shape;
  std::vector<float> input;
  // The layout depends on the operator. CONV_2D takes output channels, height, width and input
  // channels per group. DEPTHWISE_CONV_2D takes 1, height, width and output channels.
  std::vector<int32_t> filter_shape;
  std::vector<float> filter;
  std::vector<float> bias;  // empty: no bias input
  int8_t padding;
  int32_t stride_w, stride_h, dilation_w, dilation_h;
  int8_t activation;
  std::vector<int32_t> out_shape;
  std::vector<float> expected;
};

// Builds and runs one float convolution. The messages are stored whether or not the model loads,
// so the refusal test can read them. When the model is refused, the result is empty and *shape
// isn't written, so callers pass in an empty vector and their comparison then fails.
std::vector<float> run_conv(const ConvCase& c, bool depthwise, std::vector<int32_t>* shape,
                            std::string* messages) {
  OpModel m;
  const int32_t in = m.input(c.input_shape);
  const int32_t filter = m.constant(c.filter_shape, c.filter);
  std::vector<int32_t> inputs = {in, filter};
  // Without a bias the operator gets two inputs, not an empty third one. With a bias its length is
  // the number of output channels.
  if (!c.bias.empty()) inputs.push_back(m.constant({static_cast<int32_t>(c.bias.size())}, c.bias));
  const int32_t out = m.output();
  // The fourth depthwise argument is 0 even for the case with two outputs per input channel, so
  // the expected channel count follows from the filter's last dimension.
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
  // This is no test failure by itself: the refusal test expects it, and the tables of valid cases
  // notice it through the empty shape and output.
  if (!interpreter.ok()) return {};
  interpreter.set_input(0, c.input);
  EXPECT_TRUE(interpreter.invoke());
  *shape = interpreter.output_shape(0);
  return interpreter.output(0);
}

TEST(Conv2d, TableOfCases) {
  // The first sum is 1 + 5 plus bias 1 = 7. With stride 2 and SAME the 2x2 output needs (2 - 1) x
  // 2 + 2 - 3 = 1 row of padding, placed after the image, so the windows sum 1 + 2 + 4 + 5 = 12, 3
  // + 6 = 9, 7 + 8 = 15 and 9. In the grouped case the first filter sees channels 1 and 2, giving
  // 3 + 0.5, and the second sees 3 and 4, giving -1.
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
    // The messages are attached here because an empty shape usually means that the model was
    // refused, and they say why.
    EXPECT_EQ(shape, c.out_shape) << messages;
    EXPECT_EQ(y, c.expected);
  }
}

TEST(DepthwiseConv2d, TableOfCases) {
  // Two channels: c0 = 1, 2, 3, 4 and c1 = 10, 20, 30, 40 over a 2x2 image.
  const std::vector<float> two_channels = {1, 10, 2, 20, 3, 30, 4, 40};
  // With multiplier 2, output channels 0 and 1 read c0, whose sum is 10, and channels 2 and 3 read
  // c1, whose sum is 100; the taps 1, 2, 1, -1 then give 10, 20, 100 and -100. In the second case
  // the first pixel of channel 0 is 1 - 4 + 1 = -2, which RELU turns into 0, and the next is 2 + 1
  // = 3 because its other tap lies outside the image.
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
    // The flag true selects the depthwise operator, and with it the other filter layout.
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
    // Searched for as part of the messages, so the surrounding text may vary, but the condition
    // and its numbers may not.
    const char* message;
  };
  // Each case breaks one rule and keeps the rest valid, so that the expected message is the one
  // reported. The input has one channel, so a filter depth of 2 leaves the remainder 1 % 2 = 1
  // shown in the message.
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
    // The number of filter values has to match the shape, otherwise the constant itself would be
    // wrong and hide the check under test.
    int32_t count = 1;
    for (int32_t d : c.filter_shape) count *= d;
    // The expected shape and values stay empty because a refused model never produces an output.
    // One stride and one dilation serve both axes.
    ConvCase conv = {"", {1, 3, 3, 1}, kImage, c.filter_shape, std::vector<float>(count, 1.0f),
                     {}, kFilePaddingValid, c.stride, c.stride, c.dilation, c.dilation,
                     kFileActivationNone, {}, {}};
    std::vector<int32_t> shape;
    std::string messages;
    // The return value is dropped; the messages are the result that counts here.
    run_conv(conv, c.depthwise, &shape, &messages);
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
  }
}

TEST(MaxPool2d, TableOfCases) {
  struct PoolCase {
    const char* label;
    int8_t padding;
    // Both numbers are used for width and height alike, so the windows are square.
    int32_t stride, filter;
    int8_t activation;
    std::vector<float> input;
    std::vector<int32_t> out_shape;
    std::vector<float> expected;
  };
  // All values but the last are negative, so padding that counted as 0 would win in the windows at
  // the edge and show in the result.
  const std::vector<float> mixed = {-1, -2, -3, -4, -5, -6, -7, -8, 9};
  // In the clipped case the four windows hold {1, 2, 4, 5}, {3, 6}, {7, 8} and {9}. In the 3x3
  // case the top left window holds -1, -2, -4 and -5 and gives -1, while the bottom left one gives
  // -4. RELU6 lowers the 9 to 6 and lifts the negatives to 0.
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
  // The image alone is modest, about 4 million floats; it is the product of output positions and
  // window size that is absurd.
  const int32_t in = m.input({1, 2048, 2048, 1});
  const int32_t out = m.output();
  m.writer.add_operator(kBuiltinMaxPool2d, 1, {in}, {out},
                        m.writer.pool_2d_options(kFilePaddingSame, 1, 1, 2048, 2048));
  TestInterpreter interpreter(m.finish());
  // The refusal has to come at load time, since invoking such a model would keep the test busy for
  // hours.
  EXPECT_FALSE(interpreter.ok());
  // Matching stops at the opening bracket, so the arguments printed after it can change without
  // breaking the test.
  EXPECT_NE(interpreter.messages().find("window_work_ok("), std::string::npos)
      << interpreter.messages();
}

// ---- quantised -----------------------------------------------------------------

using testing::quant;

// One quantised convolution: int8 (per-channel filter scales), uint8 (filter
// zero point) or int16 with an int8 filter and an int64 or int32 bias.
struct QuantizedConv {
  const char* label;
  bool depthwise;
  int8_t type;                // input and output
  int32_t in_h, in_w, in_c;
  // For a depthwise case out_c is the filter's last dimension and must be a multiple of in_c,
  // because the multiplier is their quotient.
  int32_t filter_h, filter_w, out_c, filter_c;  // filter_c: input channels per output (conv)
  int8_t padding;
  int32_t stride, dilation;
  float input_scale;
  int64_t input_zero_point;
  // More than one entry makes the filter per-channel, and then there must be out_c of them, since
  // the list is indexed by output channel.
  std::vector<float> filter_scales;  // one, or one per output channel
  // Goes into the model only with a single filter scale, but the expected sum subtracts it in both
  // forms, so it has to be 0 for per-channel cases.
  int64_t filter_zero_point;
  int8_t bias_type;           // -1 for none
  float output_scale;
  int64_t output_zero_point;
  int8_t activation;
};

// The expected output: the input padded explicitly with its zero point
// (which contributes nothing once the zero point is subtracted), then a
// VALID convolution over the padded image, requantised per channel.
std::vector<int64_t> expected_conv(const QuantizedConv& c, const std::vector<int64_t>& x,
                                   const std::vector<int64_t>& w, const std::vector<int64_t>& bias,
                                   int32_t out_h, int32_t out_w, int64_t lo, int64_t hi) {
  // Dilation spreads the taps, so a filter of 2 with dilation 2 covers 3 pixels.
  const int32_t eff_h = (c.filter_h - 1) * c.dilation + 1;
  const int32_t eff_w = (c.filter_w - 1) * c.dilation + 1;
  // The padding before the image is half the total, rounded down, so an odd pixel goes after it.
  // On 5 rows a 3-row filter with stride 1 and 5 outputs gives (4 + 3 - 5) / 2 = 1. With VALID
  // padding the windows never reach past the image, the total isn't positive, and the maximum
  // makes it 0.
  const int32_t pad_h = std::max(0, ((out_h - 1) * c.stride + eff_h - c.in_h) / 2);
  const int32_t pad_w = std::max(0, ((out_w - 1) * c.stride + eff_w - c.in_w) / 2);
  // One effective filter size is added for each side. SAME padding never needs more than that, so
  // the taps below stay inside the buffer without a bounds check.
  const int32_t ph = c.in_h + 2 * eff_h;
  const int32_t pw = c.in_w + 2 * eff_w;
  std::vector<int64_t> padded(size_t(ph * pw * c.in_c), c.input_zero_point);
  for (int32_t y = 0; y < c.in_h; ++y) {
    for (int32_t xx = 0; xx < c.in_w; ++xx) {
      for (int32_t ch = 0; ch < c.in_c; ++ch) {
        // The image is moved down and right by the leading padding, and the cells around it keep
        // the zero point they were filled with.
        padded[((y + pad_h) * pw + xx + pad_w) * c.in_c + ch] = x[(y * c.in_w + xx) * c.in_c + ch];
      }
    }
  }
  // Chooses the 64-bit requantisation for int16 unless the bias is int32; an int16 case without a
  // bias would also take it.
  const bool wide = c.type == kFileInt16 && c.bias_type != kFileInt32;
  // Four input channels with filters two channels deep make two groups. The depthwise branch
  // doesn't read this value.
  const int32_t groups = c.depthwise ? 1 : c.in_c / c.filter_c;
  std::vector<int64_t> y;
  for (int32_t oy = 0; oy < out_h; ++oy) {
    for (int32_t ox = 0; ox < out_w; ++ox) {
      for (int32_t oc = 0; oc < c.out_c; ++oc) {
        int64_t acc = 0;
        for (int32_t ky = 0; ky < c.filter_h; ++ky) {
          for (int32_t kx = 0; kx < c.filter_w; ++kx) {
            const int32_t py = oy * c.stride + ky * c.dilation;
            const int32_t px = ox * c.stride + kx * c.dilation;
            if (c.depthwise) {
              // With 6 outputs over 3 inputs the multiplier is 2, so output channels 4 and 5 both
              // read input channel 2.
              const int32_t ic = oc / (c.out_c / c.in_c);
              acc += (padded[(py * pw + px) * c.in_c + ic] - c.input_zero_point) *
                     (w[(ky * c.filter_w + kx) * c.out_c + oc] - c.filter_zero_point);
            } else {
              // Output channels are shared out evenly among the groups. With 4 outputs in 2
              // groups, channel 3 belongs to group 1 and reads input channels 2 and 3.
              const int32_t group = oc / (c.out_c / groups);
              for (int32_t ic = 0; ic < c.filter_c; ++ic) {
                acc += (padded[(py * pw + px) * c.in_c + group * c.filter_c + ic] - c.input_zero_point) *
                       (w[((oc * c.filter_h + ky) * c.filter_w + kx) * c.filter_c + ic] - c.filter_zero_point);
              }
            }
          }
        }
        // The bias is added to the raw sum before scaling, so it counts in units of input scale
        // times filter scale.
        if (!bias.empty()) acc += bias[oc];
        const float sw = c.filter_scales.size() > 1 ? c.filter_scales[oc] : c.filter_scales[0];
        // For uint8 the two scales are multiplied in float, for the other types in double. The
        // results are compared exactly, so this difference in rounding has to stay.
        const double m = c.type == kFileUInt8 ? double{c.input_scale * sw} / c.output_scale
                                               : double{c.input_scale} * sw / c.output_scale;
        const int64_t v = wide ? testing::ref_requantize_wide(acc, testing::ref_multiplier(m))
                               : testing::ref_requantize(acc, testing::ref_multiplier(m));
        y.push_back(testing::clamp64(v + c.output_zero_point, lo, hi));
      }
    }
  }
  return y;
}

// T is the element type of input and output and F that of the filter. They must agree with c.type,
// because T drives the data while c.type is what the model declares.
template <typename T, typename F>
void run_quantized_conv(const QuantizedConv& c, uint32_t seed) {
  SCOPED_TRACE(c.label);
  const int64_t type_lo = std::numeric_limits<T>::min(), type_hi = std::numeric_limits<T>::max();
  // A signed filter starts at -127 and not at -128, so its range is symmetric around a zero point
  // of 0.
  const int64_t filter_lo = std::is_same_v<F, uint8_t> ? 0 : -127;
  const int64_t filter_hi = std::is_same_v<F, uint8_t> ? 255 : 127;
  // Input, filter and bias take consecutive seeds, so that within one case they don't repeat the
  // same sequence.
  const std::vector<T> x = testing::pattern<T>(size_t(c.in_h * c.in_w * c.in_c), type_lo, type_hi, seed);
  const size_t filter_count = c.depthwise ? size_t(c.filter_h * c.filter_w * c.out_c)
                                          : size_t(c.out_c * c.filter_h * c.filter_w * c.filter_c);
  const std::vector<F> w = testing::pattern<F>(filter_count, filter_lo, filter_hi, seed + 1);
  std::vector<int64_t> bias;
  // The bias stays within 30000 in size, so it fits int32 too and the same values can be written
  // in either width.
  if (c.bias_type >= 0) bias = testing::pattern<int64_t>(size_t(c.out_c), -30000, 30000, seed + 2);
  OpModel m;
  const WriterQuantization qi = quant(c.input_scale, c.input_zero_point);
  // Per-channel scales run along the output channels, which are dimension 3 of a depthwise filter
  // and dimension 0 of a CONV_2D filter.
  const WriterQuantization qf = c.filter_scales.size() > 1
                                    ? testing::per_channel(c.filter_scales, c.depthwise ? 3 : 0)
                                    : quant(c.filter_scales[0], c.filter_zero_point);
  const WriterQuantization qo = quant(c.output_scale, c.output_zero_point);
  const int32_t in = m.input({1, c.in_h, c.in_w, c.in_c}, c.type, &qi);
  const std::vector<int32_t> filter_shape = c.depthwise
                                                ? std::vector<int32_t>{1, c.filter_h, c.filter_w, c.out_c}
                                                : std::vector<int32_t>{c.out_c, c.filter_h, c.filter_w, c.filter_c};
  const int8_t filter_type = std::is_same_v<F, uint8_t> ? kFileUInt8 : kFileInt8;
  const int32_t filter = m.writer.add_constant(filter_type, filter_shape, w.data(), w.size(), "filter", &qf);
  // An input index of -1 marks an optional tensor as absent. The operator therefore always has
  // three inputs here, unlike in the float helper.
  int32_t b = -1;
  if (c.bias_type == kFileInt64) b = m.writer.add_constant_int64({c.out_c}, bias);
  if (c.bias_type == kFileInt32) {
    b = m.writer.add_constant_int32({c.out_c}, std::vector<int32_t>(bias.begin(), bias.end()));
  }
  const int32_t out = m.output({}, c.type, &qo);
  if (c.depthwise) {
    m.writer.add_operator(kBuiltinDepthwiseConv2d, 3, {in, filter, b}, {out},
                          m.writer.depthwise_conv_2d_options(c.padding, c.stride, c.stride, 0,
                                                             c.activation, c.dilation, c.dilation));
  } else {
    m.writer.add_operator(kBuiltinConv2d, 3, {in, filter, b}, {out},
                          m.writer.conv_2d_options(c.padding, c.stride, c.stride, c.activation,
                                                   c.dilation, c.dilation));
  }
  TestInterpreter interpreter(m.finish());
  // A failed ASSERT leaves this helper alone, not the calling test, so the cases after it still
  // run.
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  testing::set_input_values(interpreter, 0, x);
  ASSERT_TRUE(interpreter.invoke());
  const std::vector<int32_t> shape = interpreter.output_shape(0);
  // The height and width are taken from elements 1 and 2 of the shape below, so its rank must be
  // checked first.
  ASSERT_EQ(shape.size(), 4u);
  int64_t lo = 0, hi = 0;
  testing::ref_activation_range(c.activation, type_lo, type_hi, c.output_scale, c.output_zero_point,
                                &lo, &hi);
  std::vector<int64_t> actual;
  for (T v : testing::output_values<T>(interpreter, 0)) actual.push_back(v);
  // The output size comes from the model and feeds the padding formula, so a wrong size shows up
  // as a mismatch in the number or the values of the elements. The integers are compared without a
  // tolerance.
  EXPECT_EQ(actual, expected_conv(c, std::vector<int64_t>(x.begin(), x.end()),
                                  std::vector<int64_t>(w.begin(), w.end()), bias, shape[1], shape[2],
                                  lo, hi));
}

TEST(Conv2d, QuantizedFormsFollowTheQuantisedFormula) {
  const std::vector<float> four = {0.01f, 0.02f, 0.005f, 0.04f};
  // Four filters over three input channels, each with its own scale, so mixing up channels would
  // change the results. The image isn't square, which tells height from width.
  run_quantized_conv<int8_t, int8_t>({"int8 per-channel, same padding", false, kFileInt8, 5, 4, 3, 3,
                                      3, 4, 3, kFilePaddingSame, 1, 1, 0.05f, -7, four, 0, kFileInt32,
                                      0.8f, 4, kFileActivationNone},
                                     1);
  // Stride 2 on 5 rows gives 3 outputs and a total padding of 4 + 2 - 5 = 1, the odd case in which
  // nothing is padded in front. There is no bias, and RELU makes the output's zero point, -10, the
  // lower limit.
  run_quantized_conv<int8_t, int8_t>({"int8 grouped, strided, relu", false, kFileInt8, 5, 5, 4, 2, 2,
                                      4, 2, kFilePaddingSame, 2, 1, 0.05f, 3, four, 0, -1, 0.3f, -10,
                                      kFileActivationRelu},
                                     2);
  // The 2x2 filter covers 3x3 after dilation, so the 6x6 image gives 4x4 outputs. RELU6 with scale
  // 0.5 leaves the codes 0 to 12.
  run_quantized_conv<int8_t, int8_t>({"int8 per-tensor, dilated valid", false, kFileInt8, 6, 6, 2, 2,
                                      2, 3, 2, kFilePaddingValid, 1, 2, 0.005f, 0, {0.02f}, 0, kFileInt32,
                                      0.5f, 0, kFileActivationRelu6},
                                     3);
  // Both zero points are non-zero here, the input's 128 and the filter's 120, so an error in
  // subtracting either one would show.
  run_quantized_conv<uint8_t, uint8_t>({"uint8 with zero points", false, kFileUInt8, 4, 4, 2, 3, 3,
                                        2, 2, kFilePaddingSame, 1, 1, 0.1f, 128, {0.02f}, 120,
                                        kFileInt32, 1.0f, 130, kFileActivationNone},
                                       4);
  // An int64 bias selects the wide requantisation in the expected values; the next case has an
  // int32 bias and takes the narrow one.
  run_quantized_conv<int16_t, int8_t>({"int16 int64 bias", false, kFileInt16, 4, 4, 2, 3, 3, 3, 2,
                                       kFilePaddingSame, 1, 1, 1.0f / 4096, 0, {0.01f, 0.02f, 0.03f},
                                       0, kFileInt64, 1.0f / 128, 0, kFileActivationNone},
                                      5);
  run_quantized_conv<int16_t, int8_t>({"int16 int32 bias", false, kFileInt16, 3, 3, 2, 2, 2, 2, 2,
                                       kFilePaddingValid, 1, 1, 1.0f / 4096, 0, {0.01f}, 0,
                                       kFileInt32, 1.0f / 256, 0, kFileActivationNone},
                                      6);
}

TEST(DepthwiseConv2d, QuantizedFormsFollowTheQuantisedFormula) {
  const std::vector<float> six = {0.01f, 0.02f, 0.005f, 0.04f, 0.03f, 0.015f};
  // Six outputs over three input channels, so neighbouring pairs share an input but have scales of
  // their own along the last filter dimension.
  run_quantized_conv<int8_t, int8_t>({"int8 per-channel, multiplier 2", true, kFileInt8, 5, 4, 3, 3,
                                      3, 6, 1, kFilePaddingSame, 1, 1, 0.05f, -7, six, 0, kFileInt32,
                                      0.2f, 4, kFileActivationNone},
                                     7);
  // On 7 rows the filter covers 3, and stride 2 gives 4 outputs with a total padding of 6 + 3 - 7
  // = 2, one on each side. RELU6 with scale 0.05 and zero point -100 limits the codes to [-100,
  // 20].
  run_quantized_conv<int8_t, int8_t>({"int8 dilated, strided, relu6", true, kFileInt8, 7, 7, 2, 2,
                                      2, 2, 1, kFilePaddingSame, 2, 2, 0.001f, 5, {0.02f}, 0, -1,
                                      0.05f, -100, kFileActivationRelu6},
                                     8);
  // Four outputs over two inputs with VALID padding: 2x2 positions, no padding, and a filter zero
  // point of 120 to subtract.
  run_quantized_conv<uint8_t, uint8_t>({"uint8 with zero points", true, kFileUInt8, 4, 4, 2, 3, 3,
                                        4, 1, kFilePaddingValid, 1, 1, 0.1f, 128, {0.02f}, 120,
                                        kFileInt32, 0.3f, 128, kFileActivationNone},
                                       9);
  run_quantized_conv<int16_t, int8_t>({"int16", true, kFileInt16, 4, 4, 2, 3, 3, 2, 1,
                                       kFilePaddingSame, 1, 1, 1.0f / 4096, 0, {0.01f, 0.02f}, 0,
                                       kFileInt64, 1.0f / 512, 0, kFileActivationNone},
                                      10);
}

// Quantised max pooling compares raw values and clamps to the activation's
// range in the output's domain (RELU6 with scale 0.05, zero point -10:
// [-10, 110]).
TEST(MaxPool2d, QuantizedClampsInTheOutputDomain) {
  // Two rows of four, so a 2x2 VALID window has three positions. Their maxima are -9, 100 and 127,
  // and the last is clamped to 110.
  const std::vector<int8_t> x = {-128, -20, 5, 127, -11, -9, 100, 111};  // 1x2x4x1
  const WriterQuantization q = quant(0.05f, -10);
  EXPECT_EQ(testing::run_quantized<int8_t>(
                kBuiltinMaxPool2d, 1, {{kFileInt8, {1, 2, 4, 1}, q}}, {testing::bytes_of(x)},
                kFileInt8, q,
                [](ModelWriter& w) {
                  return w.pool_2d_options(kFilePaddingValid, 1, 1, 2, 2, kFileActivationRelu6);
                }),
            (std::vector<int8_t>{-9, 100, 110}));
  // Input and output must share their quantisation.
  OpModel m;
  // Only the scale differs from q, so a check of the zero points alone would let this model
  // through.
  const WriterQuantization other = quant(0.1f, -10);
  const int32_t in = m.input({1, 2, 2, 1}, kFileInt8, &q);
  const int32_t out = m.output({}, kFileInt8, &other);
  // The 2x2 window fits the 2x2 image, so nothing about the geometry can cause the refusal.
  m.writer.add_operator(kBuiltinMaxPool2d, 1, {in}, {out},
                        m.writer.pool_2d_options(kFilePaddingValid, 1, 1, 2, 2));
  TestInterpreter interpreter(m.finish());
  EXPECT_FALSE(interpreter.ok());
  EXPECT_NE(interpreter.messages().find(
                "MAX_POOL_2D version 1: input and output quantisation differ (0.05, -10 and 0.1, -10)\n"),
            std::string::npos)
      << interpreter.messages();
}

}  // namespace
}  // namespace sonmira::tflite
