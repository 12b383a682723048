/*
 * Makes quantisation records and a model that chains integer kernels, so that one run covers many
 * of them. The model holds two separate chains, one int8 and one int16, which share no runtime
 * tensor. Each operator names its tensors by the index the writer returned, so a tensor is added
 * before the operator that uses it, and its declared shape has to agree with what that operator
 * produces.
 */
#include "tflite/quantized_testing.h"

#include <algorithm>
#include <cmath>

namespace sonmira::tflite::testing {

// A real value is (code - zero_point) * scale: with quant(0.05f, -3), code 17 stands for 1.0.
WriterQuantization quant(float scale, int64_t zero_point) {
  WriterQuantization q;
  q.scale = {scale};
  q.zero_point = {zero_point};
  return q;
}

// `dimension` is the axis the scales run along, and its size must equal their count: axis 0 of {3,
// 3, 3, 2} takes three scales.
WriterQuantization per_channel(const std::vector<float>& scales, int32_t dimension) {
  WriterQuantization q;
  q.scale = scales;
  q.zero_point.assign(scales.size(), 0);
  q.quantized_dimension = dimension;
  return q;
}

std::vector<uint8_t> quantized_pipeline_model() {
  ModelWriter w;
  const WriterQuantization q = quant(0.05f, -3);
  const WriterQuantization q2 = quant(0.07f, 5);
  const int32_t x = w.add_tensor(kFileInt8, {1, 5, 5, 2}, "x", &q);
  const WriterQuantization pc3 = per_channel({0.01f, 0.02f, 0.03f}, 0);
  const int32_t a = w.add_tensor(kFileInt8, {1, 3, 3, 3}, "a", &q);
  // SAME padding with stride 2 turns 5 x 5 into 3 x 3, since 5 / 2 rounds up. The weights start at
  // -127, keeping the int8 range symmetric.
  w.add_operator(kBuiltinConv2d, 3,
                 {x, w.add_constant_int8({3, 3, 3, 2}, pattern<int8_t>(54, -127, 127, 1), &pc3),
                  w.add_constant_int32({3}, {10, -10, 20})},
                 {a}, w.conv_2d_options(kFilePaddingSame, 2, 2, kFileActivationRelu));
  const WriterQuantization pc6 = per_channel({0.01f, 0.02f, 0.03f, 0.01f, 0.02f, 0.03f}, 3);
  const int32_t b = w.add_tensor(kFileInt8, {1, 3, 3, 6}, "b", &q);
  // 3 input channels times a multiplier of 2 give the 6 channels, and so the six scales on axis 3.
  w.add_operator(kBuiltinDepthwiseConv2d, 3,
                 {a, w.add_constant_int8({1, 2, 2, 6}, pattern<int8_t>(24, -127, 127, 2), &pc6), -1},
                 {b}, w.depthwise_conv_2d_options(kFilePaddingSame, 1, 1, 2, kFileActivationRelu6));
  const int32_t c = w.add_tensor(kFileInt8, {1, 2, 2, 6}, "c", &q);
  // VALID with a 2 x 2 window and stride 1 leaves 3 - 2 + 1 = 2 per side.
  w.add_operator(kBuiltinMaxPool2d, 1, {b}, {c}, w.pool_2d_options(kFilePaddingValid, 1, 1, 2, 2));
  const int32_t d = w.add_tensor(kFileInt8, {1, 3, 2, 6}, "d", &q);
  // The paddings are (before, after) pairs per dimension; only {1, 0} on the height is non-zero,
  // so 2 rows become 3.
  w.add_operator(kBuiltinPad, 1, {c, w.add_constant_int64({4, 2}, {0, 0, 1, 0, 0, 0, 0, 0})}, {d},
                 w.pad_options());
  const int32_t e = w.add_tensor(kFileInt8, {1, 3, 2, 6}, "e", &q2);
  w.add_operator(kBuiltinAdd, 2, {d, d}, {e}, w.add_options());
  const int32_t f = w.add_tensor(kFileInt8, {1, 3, 2, 6}, "f", &q2);
  w.add_operator(kBuiltinMul, 2, {e, d}, {f}, w.mul_options(kFileActivationRelu));
  const int32_t g = w.add_tensor(kFileInt8, {1, 3, 2, 6}, "g", &q2);
  w.add_operator(kBuiltinSub, 2, {f, e}, {g}, w.sub_options());
  // Codes -128 to 127 cover 0 to 255/256, the range of a sigmoid or softmax result.
  const WriterQuantization qsig = quant(1.0f / 256, -128);
  const int32_t h = w.add_tensor(kFileInt8, {1, 3, 2, 6}, "h", &qsig);
  w.add_operator(kBuiltinLogistic, 2, {g}, {h});
  const WriterQuantization qtanh = quant(1.0f / 128, 0);
  const int32_t i = w.add_tensor(kFileInt8, {1, 3, 2, 6}, "i", &qtanh);
  w.add_operator(kBuiltinTanh, 2, {h}, {i});
  const int32_t j = w.add_tensor(kFileInt8, {1, 3, 2, 6}, "j", &q);
  w.add_operator(kBuiltinRelu, 2, {i}, {j});
  const int32_t k = w.add_tensor(kFileInt8, {1, 6}, "k", &q2);
  // Summing over axes 1 and 2 without keeping them reduces {1, 3, 2, 6} to {1, 6}.
  w.add_operator(kBuiltinSum, 2, {j, w.add_constant_int32({2}, {1, 2})}, {k}, w.reducer_options(false));
  const int32_t l = w.add_tensor(kFileInt8, {1, 3}, "l", &q2);
  w.add_operator(kBuiltinFullyConnected, 4,
                 {k, w.add_constant_int8({3, 6}, pattern<int8_t>(18, -127, 127, 3), &q), -1}, {l},
                 w.fully_connected_options());
  const int32_t y = w.add_tensor(kFileInt8, {1, 3}, "y", &qsig);
  w.add_operator(kBuiltinSoftmax, 2, {l}, {y}, w.softmax_options(1.0f));
  const WriterQuantization q12 = quant(1.0f / 4096);
  const WriterQuantization q15 = quant(1.0f / 32768);
  // The bias scale is the input scale times the weight scale, so it must follow any change to q12
  // or to the 0.05 in q.
  const WriterQuantization q_bias16 = quant(1.0f / 4096 * 0.05f);
  const int32_t x16 = w.add_tensor(kFileInt16, {1, 6}, "x16", &q12);
  const int32_t m16 = w.add_tensor(kFileInt16, {1, 4}, "m16", &q12);
  w.add_operator(kBuiltinFullyConnected, 7,
                 {x16, w.add_constant_int8({4, 6}, pattern<int8_t>(24, -127, 127, 4), &q),
                  w.add_constant_int64({4}, {100, -100, 1000, 0}, &q_bias16)},
                 {m16}, w.fully_connected_options());
  const int32_t l16 = w.add_tensor(kFileInt16, {1, 4}, "l16", &q15);
  w.add_operator(kBuiltinLogistic, 3, {m16}, {l16});
  const int32_t t16 = w.add_tensor(kFileInt16, {1, 4}, "t16", &q15);
  w.add_operator(kBuiltinTanh, 3, {m16}, {t16});
  const int32_t y16 = w.add_tensor(kFileInt16, {1, 4}, "y16", &q15);
  w.add_operator(kBuiltinAdd, 3, {l16, t16}, {y16}, w.add_options(kFileActivationNone, false));
  // These orders fix the positions tests use: x and y are 0, x16 and y16 are 1.
  w.set_inputs({x, x16});
  w.set_outputs({y, y16});
  return w.finish();
}

}  // namespace sonmira::tflite::testing
