// Writes the seed corpus of a fuzz target: `fuzz_seeds <target> <folder>`
// (./run fuzz --seeds writes every target's into tests/fuzz/corpus/).
// The tflite_model seeds are small valid models that together use every
// operator of the hotword/speaker-id resolver, in float, hybrid and fully
// quantised forms, so mutations start from inputs that reach the kernels. The endpointer_data seeds are endpointer
// data files of the endpointer tests' builders (StructEncoder through the
// schema descriptions) that load and build a stream; the
// echo_canceller_config seeds are configurations of every eraser kind. The
// datafile_json seeds are the demo's JSON sources and the tool's dumps of
// the other seeds; the natives seeds are programs of calls on each engine
// with those configurations and data files. The hotword_data seeds
// are hotword data files of the hotword tests' builders that load: every
// stage, a sealed model id, a legacy speaker network, several input
// channels and steps, a delayed layer, threshold tables and near misses.
// The speaker_model seeds are models of the speaker model tests' builder:
// several lengths (0 and multiples of 8 or not), each dvector type, and one
// without field 6.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "endpointer/endpointer_testing.h"
#include "fuzz/natives_program.h"
#include "hotword/hotword_testing.h"
#include "hotword/speaker_testing.h"
#include "sonmira/echo_canceller/echo_canceller_config.h"
#include "sonmira/endpointer/endpointer.h"
#include "sonmira/endpointer/endpointer_data.h"
#include "sonmira/hotword/hotword_data.h"
#include "sonmira/nn/tflite_c_wrappers.h"
#include "testing/model_writer.h"
#include "testing/struct_encoder.h"
#include "tools/sonmira/lib/datafile_codec.h"
#include "tools/sonmira/lib/json_io.h"
#include "tools/sonmira/lib/struct_registry.h"

namespace {

using namespace sonmira::tflite;

std::vector<float> ramp(size_t n, float scale) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * (static_cast<float>(i % 7) - 3.0f);
  return v;
}

// Gives the int8 counterpart of ramp with values from -100 to 99, so the cast never overflows. The
// steps of 37 wrap at 200: -100, -63, -26, 11, 48, 85, then 222 % 200 - 100 = -78. 37 and 200
// share no factor, so nothing repeats within the first 200 values.
std::vector<int8_t> ramp8(size_t n) {
  std::vector<int8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int8_t>((i * 37) % 200 - 100);
  return v;
}

// Describes a tensor quantised as a whole, with one scale and one zero point, where real = scale *
// (stored - zero_point). Per-channel weights need one entry for each channel in both vectors, so
// the models below fill those in by hand.
WriterQuantization quant(float scale, int64_t zero_point) {
  WriterQuantization q;
  q.scale = {scale};
  q.zero_point = {zero_point};
  return q;
}

// Dense: FC (relu) -> hybrid FC (tanh) -> SOFTMAX.
std::vector<uint8_t> dense_model() {
  // Tensors are declared first and operators name them by the returned index, so a tensor must
  // exist before the operator that reads or writes it. The operators are added in the order they
  // run, each consuming what an earlier one produced.
  ModelWriter w;
  const int32_t x = w.add_tensor(kFileFloat32, {1, 6});
  const int32_t h = w.add_tensor(kFileFloat32, {1, 4});
  const int32_t z = w.add_tensor(kFileFloat32, {1, 3});
  const int32_t y = w.add_tensor(kFileFloat32, {1, 3});
  const WriterQuantization q = quant(0.02f, 0);
  // Twelve values fill the 3 by 4 weights of the second layer: three outputs, each reading the
  // four values of h. At scale 0.02 the stored range of -100 to 99 stands for about -2 to 2.
  const std::vector<int8_t> w8 = ramp8(12);
  w.add_operator(kBuiltinFullyConnected, 1,
                 {x, w.add_constant_float({4, 6}, ramp(24, 0.1f)), w.add_constant_float({4}, ramp(4, 0.2f))},
                 {h}, w.fully_connected_options(kFileActivationRelu));
  // Float input with int8 weights is what selects the hybrid kernel. The -1 in the third place
  // marks the optional bias as absent, so this layer also covers the path without one.
  w.add_operator(kBuiltinFullyConnected, 9,
                 {h, w.add_constant(kFileInt8, {3, 4}, w8.data(), w8.size(), "w8", &q), -1}, {z},
                 w.fully_connected_options(kFileActivationTanh, false, true));
  w.add_operator(kBuiltinSoftmax, 1, {z}, {y}, w.softmax_options(1.0f));
  w.set_inputs({x});
  w.set_outputs({y});
  return w.finish();
}

// Recurrent: SVDF -> hybrid SVDF -> Svdf3D (float) -> hybrid Svdf3D -> LSTM.
std::vector<uint8_t> recurrent_model() {
  ModelWriter w;
  const WriterQuantization q = quant(0.01f, 0);
  const int32_t x = w.add_tensor(kFileFloat32, {1, 4});
  const int32_t a = w.add_tensor(kFileFloat32, {1, 4});
  // The shapes of an SVDF hang together: four filters over four inputs, a memory of three steps
  // for each filter, and a state of 4 * 3 = 12 values. With rank 1 each filter gives one output,
  // hence the width of 4. Changing the memory length means changing the time weights and the state
  // together.
  w.add_operator(kBuiltinSvdf, 1,
                 {x, w.add_constant_float({4, 4}, ramp(16, 0.1f)),
                  w.add_constant_float({4, 3}, ramp(12, 0.1f)), w.add_constant_float({4}, ramp(4, 0.1f)),
                  w.add_variable(kFileFloat32, {1, 12})},
                 {a}, w.svdf_options(1, kFileActivationRelu));
  const int32_t b = w.add_tensor(kFileFloat32, {1, 2});
  const std::vector<int8_t> f8 = ramp8(16), t8 = ramp8(8);
  // With rank 2 the four filters are summed in pairs, which leaves 4 / 2 = 2 outputs. The memory
  // is two steps here, so the state shrinks to 4 * 2 = 8. The state stays float although the
  // weights are int8, and the bias is left out.
  w.add_operator(kBuiltinSvdf, 4,
                 {a, w.add_constant(kFileInt8, {4, 4}, f8.data(), 16, "f8", &q),
                  w.add_constant(kFileInt8, {4, 2}, t8.data(), 8, "t8", &q), -1,
                  w.add_variable(kFileFloat32, {1, 8})},
                 {b}, w.svdf_options(2));
  const int32_t c = w.add_tensor(kFileFloat32, {1, 4});
  // Svdf3D is a custom operator, so it is found by its name and takes its options from
  // svdf_3d_options instead of the writer. The sizes again depend on each other: 2 * 1 matches the
  // two values of b, and the last state dimension is 2 * 3 = 6.
  w.add_custom_operator("Svdf3D", 1,
                        {b, w.add_constant_float({2, 2, 1}, ramp(4, 0.3f)),
                         w.add_constant_float({2, 2, 3}, ramp(12, 0.2f)),
                         w.add_constant_float({4}, ramp(4, 0.1f)), w.add_variable(kFileFloat32, {2, 1, 6})},
                        {c}, svdf_3d_options(1, "RELU"));
  const int32_t d = w.add_tensor(kFileFloat32, {1, 4});
  const std::vector<int8_t> g8 = ramp8(8), h8 = ramp8(8);
  // The int8 variant reads the four values of c, which the 2 * 2 in the first weights matches, and
  // its state dimension drops to 2 * 2 = 4 with the shorter second weights. It has no bias.
  w.add_custom_operator("Svdf3D", 1,
                        {c, w.add_constant(kFileInt8, {2, 2, 2}, g8.data(), 8, "g8", &q),
                         w.add_constant(kFileInt8, {2, 2, 2}, h8.data(), 8, "h8", &q), -1,
                         w.add_variable(kFileFloat32, {2, 1, 4})},
                        {d}, svdf_3d_options(2, "NONE"));
  // The full LSTM takes 24 inputs at fixed positions, and every slot starts as absent (-1). Slots
  // that stay at -1 switch parts of the cell off: here 16 and 17 (projection) and 20 to 23 (layer
  // normalisation).
  std::vector<int32_t> in(24, -1);
  in[0] = d;
  for (int g = 0; g < 4; ++g) {
    // Each pass fills one of the four gates: input weights in slots 1 to 4, recurrent weights in 5
    // to 8 and biases in 12 to 15. The input weights have three rows for the three cells, and
    // their scale grows from 0.1 to 0.25 so that the gates do not all compute the same thing.
    in[1 + g] = w.add_constant_float({3, 2}, ramp(6, 0.1f + 0.05f * g));
    in[5 + g] = w.add_constant_float({3, 3}, ramp(9, 0.1f));
    in[12 + g] = w.add_constant_float({3}, ramp(3, 0.1f));
  }
  // Slots 9 to 11 hold the peephole weights, one value for each cell, through which the gates also
  // see the cell state.
  in[9] = w.add_constant_float({3}, ramp(3, 0.1f));
  in[10] = w.add_constant_float({3}, ramp(3, 0.1f));
  in[11] = w.add_constant_float({3}, ramp(3, 0.1f));
  // Slots 18 and 19 are the output state and the cell state. They are variable tensors because the
  // operator updates them from one run to the next. Without a projection the output is as wide as
  // the cell, so both hold three values.
  in[18] = w.add_variable(kFileFloat32, {1, 3});
  in[19] = w.add_variable(kFileFloat32, {1, 3});
  const int32_t y = w.add_tensor(kFileFloat32, {1, 3});
  w.add_operator(kBuiltinLstm, 1, in, {y}, w.lstm_options(kFileActivationTanh, 3.0f, 0.0f));
  w.set_inputs({x});
  w.set_outputs({y});
  return w.finish();
}

// Image: CONV_2D -> DEPTHWISE_CONV_2D -> MAX_POOL_2D -> PAD -> STRIDED_SLICE
// -> RESHAPE -> CONCATENATION -> SUM.
std::vector<uint8_t> image_model() {
  ModelWriter w;
  const int32_t x = w.add_tensor(kFileFloat32, {1, 5, 5, 2});
  const int32_t a = w.add_tensor(kFileFloat32, {1, 3, 3, 3});
  // The filter is laid out as outputs, height, width, inputs, which makes 3 * 3 * 3 * 2 = 54
  // values. SAME padding with stride 2 turns a side of 5 into ceil(5 / 2) = 3.
  w.add_operator(kBuiltinConv2d, 1,
                 {x, w.add_constant_float({3, 3, 3, 2}, ramp(54, 0.1f)), w.add_constant_float({3}, ramp(3, 1.0f))},
                 {a}, w.conv_2d_options(kFilePaddingSame, 2, 2, kFileActivationRelu));
  const int32_t b = w.add_tensor(kFileFloat32, {1, 3, 3, 6});
  // A multiplier of 2 turns the three input channels into six, and a depthwise filter keeps its
  // channels in the last dimension, hence {1, 2, 2, 6}. Stride 1 with SAME padding leaves the 3 by
  // 3 size alone.
  w.add_operator(kBuiltinDepthwiseConv2d, 1, {a, w.add_constant_float({1, 2, 2, 6}, ramp(24, 0.2f)), -1},
                 {b}, w.depthwise_conv_2d_options(kFilePaddingSame, 1, 1, 2, kFileActivationNone, 2, 2));
  const int32_t c = w.add_tensor(kFileFloat32, {1, 2, 2, 6});
  // VALID padding with a 2 by 2 window and stride 1 gives 3 - 2 + 1 = 2 on each side.
  w.add_operator(kBuiltinMaxPool2d, 1, {b}, {c}, w.pool_2d_options(kFilePaddingValid, 1, 1, 2, 2));
  const int32_t d = w.add_tensor(kFileFloat32, {1, 3, 4, 6});
  // The paddings are (before, after) pairs for each dimension: one row on top makes the height 2 +
  // 1 = 3, and one column on either side makes the width 2 + 1 + 1 = 4. Batch and channels are not
  // padded.
  w.add_operator(kBuiltinPad, 1, {c, w.add_constant_int32({4, 2}, {0, 0, 1, 0, 1, 1, 0, 0})}, {d},
                 w.pad_options());
  const int32_t e = w.add_tensor(kFileFloat32, {3, 2, 6});
  // The slice spans the whole tensor but takes every second column, so the width goes from 4 to 2.
  // The last mask has bit 0 set, which drops the batch dimension and leaves {3, 2, 6}.
  w.add_operator(kBuiltinStridedSlice, 1,
                 {d, w.add_constant_int32({4}, {0, 0, 0, 0}), w.add_constant_int32({4}, {1, 3, 4, 6}),
                  w.add_constant_int32({4}, {1, 1, 2, 1})},
                 {e}, w.strided_slice_options(0, 0, 1));
  const int32_t f = w.add_tensor(kFileFloat32, {6, 6});
  // The -1 is worked out from the element count: 3 * 2 * 6 = 36 values over 6 columns give 6 rows.
  w.add_operator(kBuiltinReshape, 1, {e, w.add_constant_int32({2}, {-1, 6})}, {f},
                 w.reshape_options({6, 6}));
  const int32_t g = w.add_tensor(kFileFloat32, {6, 12});
  // The same tensor is given twice, so one operator has two inputs that share a buffer. Joining on
  // the last axis (-1) doubles the columns from 6 to 12.
  w.add_operator(kBuiltinConcatenation, 1, {f, f}, {g}, w.concatenation_options(-1));
  const int32_t y = w.add_tensor(kFileFloat32, {6});
  // Summing over axis 1 without keeping the dimension reduces {6, 12} to {6}.
  w.add_operator(kBuiltinSum, 1, {g, w.add_constant_int32({1}, {1})}, {y}, w.reducer_options(false));
  w.set_inputs({x});
  w.set_outputs({y});
  return w.finish();
}

// Elementwise: SPLIT, UNPACK, ADD, SUB, MUL, LOGISTIC, TANH, QUANTIZE,
// DEQUANTIZE, with two inputs and two outputs.
std::vector<uint8_t> elementwise_model() {
  // Two chains run side by side and never meet: x goes through the split, unpack, add and subtract
  // to the relu output, while s goes through the multiply and tanh to the int16 output.
  ModelWriter w;
  const int32_t x = w.add_tensor(kFileFloat32, {2, 4});
  const int32_t s = w.add_tensor(kFileFloat32, {1, 4});
  const int32_t p0 = w.add_tensor(kFileFloat32, {2, 2});
  const int32_t p1 = w.add_tensor(kFileFloat32, {2, 2});
  // SPLIT takes its axis as the first input and the data as the second, the reverse of the other
  // operators here that read an axis. Axis 1 cuts the four columns into two pairs.
  w.add_operator(kBuiltinSplit, 1, {w.add_constant_int32({1}, {1}), x}, {p0, p1}, w.split_options(2));
  const int32_t u0 = w.add_tensor(kFileFloat32, {2});
  const int32_t u1 = w.add_tensor(kFileFloat32, {2});
  // Unpacking along axis 0 gives one tensor for each row and removes that axis, so the number of
  // outputs must equal the first dimension, 2.
  w.add_operator(kBuiltinUnpack, 1, {p0}, {u0, u1}, w.unpack_options(2, 0));
  const int32_t sum = w.add_tensor(kFileFloat32, {2, 2});
  // The shapes differ on purpose of broadcasting: the two values of u0 are added to both rows of
  // p1. The subtraction below does the same with u1.
  w.add_operator(kBuiltinAdd, 1, {p1, u0}, {sum}, w.add_options(kFileActivationRelu6));
  const int32_t diff = w.add_tensor(kFileFloat32, {2, 2});
  w.add_operator(kBuiltinSub, 1, {sum, u1}, {diff}, w.sub_options());
  const int32_t prod = w.add_tensor(kFileFloat32, {1, 4});
  // The constant has an empty shape, which is a scalar of one value and not an empty tensor, so it
  // is broadcast over all of s. The fused activation then clamps the products to -1 to 1.
  w.add_operator(kBuiltinMul, 1, {s, w.add_constant_float({}, {0.5f})}, {prod},
                 w.mul_options(kFileActivationReluN1To1));
  const int32_t l = w.add_tensor(kFileFloat32, {2, 2});
  w.add_operator(kBuiltinLogistic, 1, {diff}, {l});
  const int32_t t = w.add_tensor(kFileFloat32, {1, 4});
  w.add_operator(kBuiltinTanh, 1, {prod}, {t});
  // A zero point of -1 suits the sigmoid's range of 0 to 1: zero is stored as -1, and 1.0 as 128 -
  // 1 = 127, the largest int8.
  const WriterQuantization q8 = quant(1.0f / 128, -1);
  const int32_t q = w.add_tensor(kFileInt8, {2, 2}, "q", &q8);
  w.add_operator(kBuiltinQuantize, 1, {l}, {q}, w.quantize_options());
  const int32_t r = w.add_tensor(kFileFloat32, {2, 2});
  w.add_operator(kBuiltinDequantize, 2, {q}, {r}, w.dequantize_options());
  // The int16 output is symmetric with 4096 steps to the unit. The tanh input is already clamped
  // to -1 to 1, so its result stays within about 0.76 and is stored as roughly 3119 at most.
  const WriterQuantization q16 = quant(1.0f / 4096, 0);
  const int32_t q2 = w.add_tensor(kFileInt16, {1, 4}, "q16", &q16);
  w.add_operator(kBuiltinQuantize, 1, {t}, {q2}, w.quantize_options());
  const int32_t relu = w.add_tensor(kFileFloat32, {2, 2});
  w.add_operator(kBuiltinRelu, 1, {r}, {relu});
  w.set_inputs({x, s});
  w.set_outputs({relu, q2});
  return w.finish();
}

// Keyword, fully quantised: int16 features -> QUANTIZE -> int8 SVDF (int16
// state) -> FULLY_CONNECTED (per-channel) -> SOFTMAX.
std::vector<uint8_t> quantized_keyword_model() {
  ModelWriter w;
  const WriterQuantization q16 = quant(1.0f / 256, 0);
  // An int8 value here stands for 0.08 * (stored + 100), which covers about -2.24 to 18.16. The
  // uneven zero point makes the kernels handle an input offset that a zero point of 0 would hide.
  const WriterQuantization q8 = quant(0.08f, -100);
  const WriterQuantization qwf = quant(0.01f, 0);
  const WriterQuantization qwt = quant(1.0f / 2000, 0);
  const WriterQuantization qst = quant(1.0f / 256, 0);
  const WriterQuantization qsv = quant(2.0f, -30);
  // Per-channel weights carry one scale for each output unit, so the three entries must match the
  // three rows of the {3, 4} weights further down. The zero points are all 0 because TensorFlow
  // Lite takes such weights as symmetric.
  WriterQuantization qpc;
  qpc.scale = {6e-5f, 4e-5f, 8e-5f};
  qpc.zero_point = {0, 0, 0};
  const WriterQuantization qlog = quant(0.1f, 4);
  // TensorFlow Lite fixes the output of an int8 softmax at scale 1/256 and zero point -128, so
  // that -128 to 127 covers 0 to 255/256. Another pair would make the kernel refuse the model.
  const WriterQuantization qsm = quant(1.0f / 256, -128);
  const int32_t x = w.add_tensor(kFileInt16, {1, 8}, "x", &q16);
  const int32_t q = w.add_tensor(kFileInt8, {1, 8}, "q", &q8);
  w.add_operator(kBuiltinQuantize, 1, {x}, {q}, w.quantize_options());
  const int32_t s = w.add_tensor(kFileInt8, {1, 4}, "s", &qsv);
  std::vector<int16_t> wt(12);
  // Steps of 397 wrapped at 2000 give values from -1000 to 999, starting -1000, -603, -206. At the
  // time weights' scale of 1/2000 that is -0.5 to just under 0.5.
  for (size_t i = 0; i < wt.size(); ++i) wt[i] = static_cast<int16_t>(i * 397 % 2000 - 1000);
  // The fully integer SVDF mixes widths: int8 feature weights, int16 time weights, an int32 bias
  // and an int16 state. The state holds 4 filters * 3 steps = 12 values and needs its own scale,
  // unlike the float states of the recurrent model.
  w.add_operator(kBuiltinSvdf, 3,
                 {q, w.add_constant_int8({4, 8}, ramp8(32), &qwf), w.add_constant_int16({4, 3}, wt, &qwt),
                  w.add_constant_int32({4}, {100, -200, 300, -400}), w.add_variable(kFileInt16, {1, 12}, "state", &qst)},
                 {s}, w.svdf_options(1, kFileActivationRelu));
  const int32_t l = w.add_tensor(kFileInt8, {1, 3}, "l", &qlog);
  // The weights take the per-channel scales, while input and output each keep a single one. The
  // bias is plain int32 with one value for each of the three units.
  w.add_operator(kBuiltinFullyConnected, 4,
                 {s, w.add_constant_int8({3, 4}, ramp8(12), &qpc), w.add_constant_int32({3}, {5, -5, 9})},
                 {l}, w.fully_connected_options(kFileActivationRelu));
  const int32_t y = w.add_tensor(kFileInt8, {1, 3}, "y", &qsm);
  w.add_operator(kBuiltinSoftmax, 2, {l}, {y}, w.softmax_options(1.0f));
  w.set_inputs({x});
  w.set_outputs({y});
  return w.finish();
}

// Image, quantised: int8 CONV_2D (per-channel) -> DEPTHWISE_CONV_2D ->
// MAX_POOL_2D -> PAD (int64 paddings) -> ADD, MUL, SUB -> LOGISTIC, TANH,
// RELU -> SUM; and an int16 branch: CONV_2D with an int64 bias -> ADD with
// power-of-two scales -> LOGISTIC -> TANH.
std::vector<uint8_t> quantized_image_model() {
  ModelWriter w;
  // Most int8 tensors in this chain share this scale and zero point. Pooling and padding only move
  // or select values, so their inputs and outputs must agree on both.
  const WriterQuantization q = quant(0.05f, -3);
  WriterQuantization pc3;
  pc3.scale = {0.01f, 0.02f, 0.03f};
  pc3.zero_point = {0, 0, 0};
  // The copy only saves declaring the fields anew: scales and zero points are replaced by six
  // entries. The dimension must be 3, since a depthwise filter has its channels last, whereas the
  // CONV_2D filter has its output channels first.
  WriterQuantization pc6 = pc3;
  pc6.scale = {0.01f, 0.02f, 0.03f, 0.01f, 0.02f, 0.03f};
  pc6.zero_point.assign(6, 0);
  pc6.quantized_dimension = 3;
  const int32_t x = w.add_tensor(kFileInt8, {1, 5, 5, 2}, "x", &q);
  const int32_t a = w.add_tensor(kFileInt8, {1, 3, 3, 3}, "a", &q);
  w.add_operator(kBuiltinConv2d, 3, {x, w.add_constant_int8({3, 3, 3, 2}, ramp8(54), &pc3), w.add_constant_int32({3}, {10, -10, 20})},
                 {a}, w.conv_2d_options(kFilePaddingSame, 2, 2, kFileActivationRelu));
  const int32_t b = w.add_tensor(kFileInt8, {1, 3, 3, 6}, "b", &q);
  w.add_operator(kBuiltinDepthwiseConv2d, 3, {a, w.add_constant_int8({1, 2, 2, 6}, ramp8(24), &pc6), -1},
                 {b}, w.depthwise_conv_2d_options(kFilePaddingSame, 1, 1, 2, kFileActivationRelu6));
  const int32_t c = w.add_tensor(kFileInt8, {1, 2, 2, 6}, "c", &q);
  w.add_operator(kBuiltinMaxPool2d, 1, {b}, {c}, w.pool_2d_options(kFilePaddingValid, 1, 1, 2, 2));
  const int32_t d = w.add_tensor(kFileInt8, {1, 3, 2, 6}, "d", &q);
  // Only the height is padded, one row on top, so {2, 2} becomes {3, 2}. The paddings are int64
  // here and int32 in the float model, which covers both index types.
  w.add_operator(kBuiltinPad, 1, {c, w.add_constant_int64({4, 2}, {0, 0, 1, 0, 0, 0, 0, 0})}, {d},
                 w.pad_options());
  const WriterQuantization q2 = quant(0.07f, 5);
  const int32_t e = w.add_tensor(kFileInt8, {1, 3, 2, 6}, "e", &q2);
  // The offsets are an input of the graph and not a constant. Their six values are broadcast over
  // the channels of d.
  const int32_t offsets = w.add_tensor(kFileInt8, {6}, "offsets", &q);
  w.add_operator(kBuiltinAdd, 2, {d, offsets}, {e}, w.add_options());
  const int32_t f = w.add_tensor(kFileInt8, {1, 3, 2, 6}, "f", &q2);
  // MUL reads e and also the older d, and SUB below reads f and e, so d and e have to stay alive
  // past the operator that first uses them. This gives the memory planner overlapping lifetimes to
  // place.
  w.add_operator(kBuiltinMul, 2, {e, d}, {f}, w.mul_options(kFileActivationRelu));
  const int32_t g = w.add_tensor(kFileInt8, {1, 3, 2, 6}, "g", &q2);
  w.add_operator(kBuiltinSub, 2, {f, e}, {g}, w.sub_options());
  // The int8 sigmoid has a fixed output format, scale 1/256 with zero point -128, and the int8
  // tanh below has 1/128 with zero point 0. The kernels check for these pairs, so they cannot be
  // tuned like the other scales.
  const WriterQuantization qsig = quant(1.0f / 256, -128);
  const int32_t h = w.add_tensor(kFileInt8, {1, 3, 2, 6}, "h", &qsig);
  w.add_operator(kBuiltinLogistic, 2, {g}, {h});
  const WriterQuantization qtanh = quant(1.0f / 128, 0);
  const int32_t i = w.add_tensor(kFileInt8, {1, 3, 2, 6}, "i", &qtanh);
  w.add_operator(kBuiltinTanh, 2, {h}, {i});
  const int32_t j = w.add_tensor(kFileInt8, {1, 3, 2, 6}, "j", &q);
  // Input and output have different scales here, 1/128 against 0.05, so the RELU has to rescale as
  // well as clamp. A stored 64 is 0.5, which becomes 0.5 / 0.05 - 3 = 7.
  w.add_operator(kBuiltinRelu, 2, {i}, {j});
  const int32_t y = w.add_tensor(kFileInt8, {1, 6}, "y", &q2);
  // Summing over height and width together leaves {1, 6}, one total for each channel.
  w.add_operator(kBuiltinSum, 2, {j, w.add_constant_int32({2}, {1, 2})}, {y}, w.reducer_options(false));
  // int16 branch.
  WriterQuantization pc2 = pc3;
  // Two output channels need two scales and two zero points, so the three entries copied from pc3
  // are replaced.
  pc2.scale = {0.01f, 0.02f};
  pc2.zero_point = {0, 0};
  const WriterQuantization q12 = quant(1.0f / 4096, 0);
  const WriterQuantization q15 = quant(1.0f / 32768, 0);
  const int32_t x16 = w.add_tensor(kFileInt16, {1, 3, 3, 2}, "x16", &q12);
  const int32_t c16 = w.add_tensor(kFileInt16, {1, 3, 3, 2}, "c16", &q12);
  // With int16 activations the sums outgrow 32 bits sooner, and the int64 bias goes with that
  // wider accumulator. The filter has 2 * 2 * 2 * 2 = 16 values, and SAME padding with stride 1
  // keeps the 3 by 3 size.
  w.add_operator(kBuiltinConv2d, 1,
                 {x16, w.add_constant_int8({2, 2, 2, 2}, ramp8(16), &pc2), w.add_constant_int64({2}, {1000, -1000})},
                 {c16}, w.conv_2d_options(kFilePaddingSame, 1, 1));
  const int32_t s16 = w.add_tensor(kFileInt16, {1, 3, 3, 2}, "s16", &q12);
  w.add_operator(kBuiltinAdd, 1, {c16, x16}, {s16}, w.add_options());
  const int32_t l16 = w.add_tensor(kFileInt16, {1, 3, 3, 2}, "l16", &q15);
  // The sigmoid and the tanh both read s16, so the branch forks here and the last ADD joins it
  // again. Their int16 outputs have the fixed scale 1/32768 with zero point 0.
  w.add_operator(kBuiltinLogistic, 3, {s16}, {l16});
  const int32_t t16 = w.add_tensor(kFileInt16, {1, 3, 3, 2}, "t16", &q15);
  w.add_operator(kBuiltinTanh, 3, {s16}, {t16});
  const int32_t a16 = w.add_tensor(kFileInt16, {1, 3, 3, 2}, "a16", &q15);
  // The sum can pass the largest value that a16 holds, which is just under 1, so this ADD also
  // reaches saturation. A real input of 1 gives about 0.73 + 0.76 = 1.49, stored as 32767.
  w.add_operator(kBuiltinAdd, 3, {l16, t16}, {a16}, w.add_options(kFileActivationNone, false));
  w.set_inputs({x, offsets, x16});
  w.set_outputs({y, a16});
  return w.finish();
}

// The integer LSTM (five intermediates) with peephole and projection.
std::vector<uint8_t> quantized_lstm_model() {
  ModelWriter w;
  const WriterQuantization qx = quant(1.0f / 120, 5);
  const WriterQuantization qh = quant(3.0f / 128, 2);
  const WriterQuantization qw = quant(0.008f, 0);
  const WriterQuantization qp = quant(1.0f / 32768, 0);
  // The slots are the same as in the float LSTM, but here the projection in 16 and 17 is filled as
  // well. Only the layer normalisation in 20 to 23 stays absent.
  std::vector<int32_t> in(24, -1);
  in[0] = w.add_tensor(kFileInt8, {1, 2}, "x", &qx);
  for (int g = 0; g < 4; ++g) {
    in[1 + g] = w.add_constant_int8({3, 2}, ramp8(6), &qw);
    // The recurrent weights are 3 by 2, not 3 by 3, because the cell is fed back its projected
    // output, which is two values wide.
    in[5 + g] = w.add_constant_int8({3, 2}, ramp8(6), &qw);
    in[12 + g] = w.add_constant_int32({3}, {100 * g, -50, 70});
  }
  for (int k = 0; k < 3; ++k) in[9 + k] = w.add_constant_int16({3}, {1000, -2000, 3000}, &qp);
  // The projection maps the three cells to two outputs. Its row count sets the width of the output
  // state, of y and of the recurrent weights' columns, so these change together.
  in[16] = w.add_constant_int8({2, 3}, ramp8(6), &qw);
  in[17] = w.add_constant_int32({2}, {10, -10});
  // The output state and y share the quantisation qh, as they hold the same values.
  in[18] = w.add_variable(kFileInt8, {1, 2}, "h", &qh);
  // The int16 cell state has to have a power of two as its scale, because the integer kernel works
  // on it with shifts.
  const WriterQuantization qc = quant(1.0f / 2048, 0);
  in[19] = w.add_variable(kFileInt16, {1, 3}, "c", &qc);
  std::vector<int32_t> intermediates;
  const WriterQuantization qg = quant(1.0f / 4096, 0);
  // The intermediates have an empty shape because just their quantisation matters to the kernel.
  // Their order is fixed: the four gates first, then the hidden result before the projection.
  for (int g = 0; g < 4; ++g) intermediates.push_back(w.add_tensor(kFileInt16, {}, "gate", &qg));
  const WriterQuantization qhid = quant(1.0f / 128, -1);
  intermediates.push_back(w.add_tensor(kFileInt8, {}, "hidden", &qhid));
  const int32_t y = w.add_tensor(kFileInt8, {1, 2}, "y", &qh);
  w.add_operator(kBuiltinLstm, 1, in, {y}, w.lstm_options(kFileActivationTanh, 4.0f, 2.0f), intermediates);
  w.set_inputs({in[0]});
  w.set_outputs({y});
  return w.finish();
}

// Returns true only if every byte reached the file. The close is checked too, since buffered bytes
// may fail to be written only then, and it stands first in the condition so that the file is
// closed even after a short write.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

// Returns the whole content, read in blocks of 4096 bytes. A file that cannot be opened gives an
// empty vector, the same as an empty file, and the caller treats both as a failure.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(f);
  return bytes;
}

// Configurations of the original eraser in both arithmetics, with and
// without a precomputed alignment, and of the (refused) LPC eraser.
std::vector<std::vector<uint8_t>> echo_canceller_seeds() {
  using sonmira::StructEncoder;
  // No field is set here, so this seed shows the reader a configuration in which every value comes
  // from its defaults.
  StructEncoder defaults(sonmira::kEchoCancellerConfigDescription);
  StructEncoder aligner(sonmira::kAlignerConfigDescription);
  aligner.set("min_reference_signal_ms", 200).set("max_reference_signal_ms", 300)
      .set("min_mixed_signal_ms", 100).set("max_mixed_signal_ms", 150)
      .set("signal_step_ms", 50).set("slide_reference_signal", 1).set("latch_threshold", 0.05);
  StructEncoder eraser(sonmira::kEraserConfigDescription);
  eraser.set("support_ms", 32).set("frequency_smoothing_iterations", 1).set_int("eraser_type", 0)
      .set_int("eraser_data_type", 1);
  StructEncoder full(sonmira::kEchoCancellerConfigDescription);
  full.set_struct("aligner_config", aligner).set_struct("eraser_config", eraser)
      .set("sample_buffer_history_ms", 16);
  StructEncoder precomputed(sonmira::kEchoCancellerConfigDescription);
  // This seed sets an alignment and no aligner configuration. The fuzz target's mixed signal is
  // the reference delayed by 37 samples and halved, so the number agrees with the signal the seed
  // will be run on.
  precomputed.set("precomputed_alignment", 37).set_struct("eraser_config", eraser);
  StructEncoder lpc(sonmira::kEraserConfigDescription);
  // The LPC seed is kept although building it is refused: it leads mutations to the refusal path.
  // Unlike the endpointer seeds, these are returned without a trial load, which this one would
  // fail.
  lpc.set_int("eraser_type", 1);
  StructEncoder with_lpc(sonmira::kEchoCancellerConfigDescription);
  with_lpc.set_struct("eraser_config", lpc);
  return {defaults.encode(), full.encode(), precomputed.encode(), with_lpc.encode()};
}

// Endpointer data files that load and build a stream: the energy scorer
// alone; with contexts and a stacker step; every machine setting and a
// sealed model id; a network with a delayed layer whose speech output is
// index 1; and a frontend with noise reduction, gain control and PCAN on.
// Empty when one of them no longer loads (a seed that does not load would
// leave the fuzzer far from the engine).
std::vector<std::vector<uint8_t>> endpointer_seeds() {
  using sonmira::testing::EndpointerFileOptions;
  EndpointerFileOptions plain;
  EndpointerFileOptions stacked;
  stacked.left_context = 3;
  stacked.right_context = 1;
  stacked.stacker_step = 2;
  EndpointerFileOptions sealed = sonmira::testing::scene_endpointer_options();
  // Assigning the list replaces whatever machine settings the scene options came with, while their
  // other options stay.
  sealed.machine = {{"endpoint_margin", 5}, {"onset_window", 6}, {"speech_on_window", 9},
                    {"offset_window", 7}, {"onset_detect_dur", 3}, {"onset_confirm_dur", 2},
                    {"on_maintain_dur", 4}, {"offset_confirm_dur", 5}};
  EndpointerFileOptions delayed;
  std::vector<sonmira::testing::EndpointerTestLayer> layers =
      sonmira::testing::energy_network_layers(sonmira::testing::kEnergyChannels, 1, 0, 400);
  // The delay goes on the second layer, so the network returned above must have at least two.
  layers[1].delay = 2;
  delayed.network = layers;
  delayed.target_class = 1;
  delayed.threshold = 0.25f;
  const EndpointerFileOptions options[] = {plain, stacked, sealed, delayed};
  std::vector<std::vector<uint8_t>> seeds;
  for (const EndpointerFileOptions& o : options) {
    seeds.push_back(sonmira::testing::endpointer_file_bytes(o));
  }
  {
    using sonmira::StructEncoder;
    // The last seed is encoded by hand instead of through the options. The structs are built from
    // the inside out, because set_struct needs the inner encoder filled first: filterbank, gain
    // control and PCAN go into the frontend, that into the configuration, and that into the file.
    StructEncoder filterbank(sonmira::kFilterbankConfigDescription);
    filterbank.set("channels", sonmira::testing::kEnergyChannels)
        .set("upper_band_limit", 7000.0)
        .set("lower_band_limit", 100.0)
        .set("output_scale", 64);
    StructEncoder agc(sonmira::kAutoGainControlConfigDescription);
    agc.set_int("enabled", 1).set("buffer_ms", 60.0);
    StructEncoder pcan(sonmira::kPcanAutoGainControlConfigDescription);
    pcan.set_int("mode", 2);
    StructEncoder frontend(sonmira::kFrontendConfigDescription);
    frontend.set("frame_step_ms", 10)
        .set("frame_size_ms", 30)
        .set("window_preemp", 0.97)
        .set("stacker_left_context", 1)
        .set("stacker_right_context", 0)
        .set("OBSOLETE_stacker_step", 1)
        .set_struct("filterbank_config", filterbank)
        .set_struct("spectral_subtraction_config",
                    StructEncoder(sonmira::kSpectralSubtractionConfigDescription))
        .set_struct("auto_gain_control_config", agc)
        .set_struct("pcan_auto_gain_control_config", pcan);
    StructEncoder config(sonmira::kDnnEndpointerConfigDescription);
    config.set("threshold", 0.5)
        .set_struct("frontend_config", frontend)
        .set_struct("ep_machine_config",
                    StructEncoder(sonmira::kEndpointerMachineConfigDescription));
    StructEncoder file(sonmira::kDnnEndpointerDataFileDescription);
    file.set_struct("config", config)
        .set_struct("ep_nn_config",
                    sonmira::testing::endpointer_network_encoder(
                        sonmira::testing::energy_network_layers(sonmira::testing::kEnergyChannels,
                                                                2, 1, 400),
                        1));
    seeds.push_back(file.encode());
  }
  // Every seed goes through the same two steps as in the fuzz target, a load at 16 kHz and a
  // stream build. One failure discards the whole set, so a broken seed is noticed instead of
  // quietly missing.
  for (size_t i = 0; i < seeds.size(); ++i) {
    const sonmira::testing::AlignedBytes aligned(seeds[i]);
    sonmira::LoadedEndpointerData* loaded =
        sonmira::endpointer_data_load(aligned.data(), aligned.size(), 16000);
    sonmira::EndpointerStream* stream =
        loaded != nullptr ? sonmira::endpointer_stream_build(loaded->data) : nullptr;
    const bool builds = stream != nullptr;
    // The stream goes before the data it was built on. Both calls also run when loading or
    // building failed, and are then given a null pointer.
    sonmira::endpointer_stream_free(stream);
    sonmira::loaded_endpointer_data_free(loaded);
    if (!builds) {
      fprintf(stderr, "fuzz_seeds: endpointer seed %zu does not load\n", i);
      // An empty list is the failure signal: write_all turns it into false, and the program exits
      // with 1.
      return {};
    }
  }
  return seeds;
}

// The tool's JSON dump of a file of `struct_name`.
std::string json_dump(const char* struct_name, const std::vector<uint8_t>& bytes) {
  using namespace sonmira::tool;
  // The name is looked up at run time, so a misspelt or unregistered struct shows up as a null
  // entry and gives an empty string, as does a file that cannot be dumped. The null test comes
  // first because the dump dereferences the entry.
  const RegisteredStruct* entry = tool_struct_registry().find(struct_name);
  const sonmira::testing::AlignedBytes aligned(bytes);
  Json document;
  size_t end = 0;
  if (entry == nullptr || !datafile_to_json(*entry, aligned.data(), aligned.size(), &document, &end)) {
    return "";
  }
  return json_print(document);
}

// Programs of natives calls: each engine created, fed buffers of the ideal
// size and of odd sizes (and arguments the natives must refuse), flushed or
// reset, closed.
std::vector<std::vector<uint8_t>> natives_seeds(const std::vector<std::vector<uint8_t>>& configs,
                                                const std::vector<std::vector<uint8_t>>& files) {
  using sonmira::fuzz::NativesProgram;
  std::vector<std::vector<uint8_t>> seeds;
  // Each row holds the input rate, the output rate and the samples in one buffer, which is 20 ms
  // at the input rate: 44100 * 0.02 = 882. The rows cover whole ratios such as 48000 to 16000 and
  // uneven ones such as 96000 to 11025.
  const int32_t conversions[][3] = {{16000, 8000, 320},  {48000, 16000, 960}, {44100, 16000, 882},
                                    {32000, 16000, 640}, {22050, 16000, 441}, {96000, 11025, 1920}};
  for (const auto& c : conversions) {
    NativesProgram p(sonmira::fuzz::kDecimator);
    p.i32(c[0]).i32(c[1]).i32(c[2]);
    for (int call = 0; call < 6; ++call) {
      // Lengths are in bytes, two for each 16-bit sample, so 320 samples make 640. The fourth call
      // passes just 7 samples, 14 bytes, to break the regular rhythm. The largest buffer is 3840
      // bytes, well within uint16_t.
      const uint16_t in = static_cast<uint16_t>(call == 3 ? 7 * 2 : 2 * c[2]);
      p.u8(sonmira::fuzz::kDecimatorProcess).array(in, static_cast<uint8_t>(call + 3)).i32(in);
      p.array(in).i32(0).i32(in);
    }
    // The stated length of 66 bytes is larger than the 64-byte array, so this call must be
    // refused.
    p.u8(sonmira::fuzz::kDecimatorProcess).array(64, 1).i32(66).array(64).i32(0).i32(64);
    p.u8(sonmira::fuzz::kDecimatorExtraSamples);
    seeds.push_back(p.bytes());
  }
  for (const std::vector<uint8_t>& config : configs) {
    NativesProgram p(sonmira::fuzz::kEchoCanceller);
    p.i32(16000).blob(config);
    for (int call = 0; call < 24; ++call) {
      // Every fifth call has 49 samples instead of 1600, so buffers stop lining up with the
      // engine's own blocks. Over 24 calls that is 20 * 1600 + 4 * 49 = 32196 samples, about two
      // seconds at 16 kHz.
      const uint16_t n = static_cast<uint16_t>(call % 5 == 4 ? 98 : 3200);
      p.u8(sonmira::fuzz::kEchoProcess).array(n, 5).i32(n).array(n, 5).i32(n);
      // The output array has twice the input's size, which leaves room for more than one buffer's
      // worth of samples when the engine catches up.
      p.array(2 * n).i32(0).i32(2 * n);
    }
    // The flush writes at an offset of 2 and not at the start of the array. 2 + 8000 stays below
    // 8192, so the range is valid.
    p.u8(sonmira::fuzz::kEchoFlush).array(8192).i32(2).i32(8000);
    p.u8(sonmira::fuzz::kEchoIdealOutput);
    seeds.push_back(p.bytes());
  }
  for (const std::vector<uint8_t>& file : files) {
    NativesProgram p(sonmira::fuzz::kEndpointer);
    p.i32(16000).blob(file).u8(1);
    p.u8(sonmira::fuzz::kEndpointerIdealBytes).u8(sonmira::fuzz::kEndpointerModelId);
    for (int call = 0; call < 40; ++call) {
      // Most buffers are 20 ms, 320 samples in 640 bytes, and every seventh has 17 samples. The 35
      // long ones make up 700 ms.
      const uint16_t n = static_cast<uint16_t>(call % 7 == 6 ? 34 : 640);
      p.u8(sonmira::fuzz::kEndpointerProcess).u8(static_cast<uint8_t>(call)).array(n, 9).i32(0).i32(n);
      // The reset comes in the middle of the program, right after one of the short buffers, so the
      // stream is reset with a partly filled hop and then has 19 more calls to run.
      if (call == 20) p.u8(sonmira::fuzz::kEndpointerReset).u8(0);
    }
    seeds.push_back(p.bytes());
  }
  return seeds;
}

// Writes the seeds as stem plus index, such as config0 and config1. An empty list counts as a
// failure, since endpointer_seeds uses it to report one. Writing stops at the first file that
// fails and leaves the earlier ones in place.
bool write_all(const std::string& folder, const char* stem,
               const std::vector<std::vector<uint8_t>>& seeds) {
  if (seeds.empty()) return false;
  for (size_t i = 0; i < seeds.size(); ++i) {
    if (!write_file(folder + "/" + stem + std::to_string(i), seeds[i])) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The exit code tells the cases apart: 2 for a wrong call or an unknown target, 1 for a seed
  // that cannot be made or written, 0 for success.
  if (argc != 3) {
    fprintf(stderr, "usage: fuzz_seeds <target> <folder>\n");
    return 2;
  }
  const std::string target = argv[1];
  const std::string folder = argv[2];
  if (target == "tflite_model") {
    const std::vector<uint8_t> models[] = {dense_model(),           recurrent_model(),
                                           image_model(),           elementwise_model(),
                                           quantized_keyword_model(), quantized_image_model(),
                                           quantized_lstm_model()};
    // The names go with the models by position, so a new model has to be added at the same place
    // in both lists. The loop takes its count from the models alone.
    const char* names[] = {"dense.tflite",           "recurrent.tflite",
                           "image.tflite",           "elementwise.tflite",
                           "quantized_keyword.tflite", "quantized_image.tflite",
                           "quantized_lstm.tflite"};
    for (size_t i = 0; i < sizeof(models) / sizeof(models[0]); ++i) {
      // A seed that no longer builds would leave the fuzzer far from the kernels.
      sonmira::TfliteInterpreter* model = sonmira::tflite_interpreter_create(
          models[i].data(), static_cast<int32_t>(models[i].size()));
      // The inputs are not filled before the run. The point is that every operator can be prepared
      // and invoked, and the results are not looked at.
      const bool runs = model != nullptr && sonmira::tflite_interpreter_invoke(model);
      sonmira::tflite_interpreter_destroy(model);
      if (!runs) {
        fprintf(stderr, "fuzz_seeds: seed %s does not run\n", names[i]);
        return 1;
      }
      if (!write_file(folder + "/" + names[i], models[i])) return 1;
    }
    return 0;
  }
  if (target == "echo_canceller_config") {
    return write_all(folder, "config", echo_canceller_seeds()) ? 0 : 1;
  }
  if (target == "endpointer_data") {
    return write_all(folder, "endpointer", endpointer_seeds()) ? 0 : 1;
  }
  if (target == "datafile_json") {
    std::vector<std::vector<uint8_t>> seeds;
    // The demo sources come first and so become document0 and document1, with the dumps following.
    // A missing or empty source ends the run with 1.
    for (const char* name : {"endpointer.json", "echo_canceller.json"}) {
      seeds.push_back(read_file(std::string(SONMIRA_SOURCE_DIR) + "/demo/" + name));
      if (seeds.back().empty()) return 1;
    }
    const auto dump_all = [&](const char* struct_name,
                              const std::vector<std::vector<uint8_t>>& files) {
      for (const std::vector<uint8_t>& file : files) {
        const std::string text = json_dump(struct_name, file);
        // A file without a dump is skipped, so the numbering of the written documents stays
        // without gaps.
        if (!text.empty()) seeds.emplace_back(text.begin(), text.end());
      }
    };
    dump_all("DnnEndpointerDataFile", endpointer_seeds());
    dump_all("EchoCancellerConfig", echo_canceller_seeds());
    return write_all(folder, "document", seeds) ? 0 : 1;
  }
  if (target == "natives") {
    return write_all(folder, "program", natives_seeds(echo_canceller_seeds(), endpointer_seeds()))
               ? 0
               : 1;
  }
  if (target == "hotword_data") {
    using sonmira::testing::HotwordFileOptions;
    using sonmira::testing::HotwordTestHotword;
    using sonmira::testing::HotwordTestTarget;
    HotwordFileOptions plain;
    // Every stage and a sealed model id.
    HotwordFileOptions full;
    // The three targets are what the ids 0, 1 and 2 in the next line refer to. A shorter list
    // would leave an id pointing at nothing.
    full.main.targets.assign(3, HotwordTestTarget{2, 0.05});
    full.main.hotwords[0].target_ids = {0, 1, 2};
    full.main.hotwords[0].phrase = "ok sonmira";
    full.main.hotwords[0].fields = {{"lower_threshold", 0.3}, {"hotword_score_history_size", 4}};
    // The optional parts have to be created with emplace before their fields are set, because
    // using -> on an empty optional is undefined. Leaving out the emplace is how the plain file
    // goes without them.
    full.main.input.emplace();
    full.main.input->left_context = 1;
    full.coarse.emplace();
    full.coarse->hotwords[0].threshold = 0.2;
    full.reference.emplace();
    full.speaker.emplace();
    full.speaker->fields.push_back({"offset_from_last_hotword_target_for_rewind", 1});
    full.speaker->intervals = {{{"label", 2}, {"left_boundary_inclusive", 0.5},
                                {"right_boundary_exclusive", 1.0}}};
    full.speaker->input.emplace();
    full.speaker->input->rewind_steps = 2;
    full.speaker->input->process_steps = 3;
    full.config_fields = {{"rewind_frames", 20}, {"coarse_pad_frames", 2}};
    full.model_id = "fuzz-seed";
    // A legacy file whose speaker network loses its last layer, with the
    // verifier's rewind frames rewriting its stacker.
    HotwordFileOptions legacy;
    // Taking out the minor version is what makes the file a legacy one.
    legacy.minor_version.reset();
    legacy.speaker.emplace();
    legacy.speaker->network =
        sonmira::testing::band_network_layers(sonmira::testing::kHotwordChannels, 1, 0, 4);
    // The last layer is added twice because loading a legacy file drops one, which leaves the band
    // network whole. Passing the vector its own last element is allowed even if it has to
    // reallocate.
    legacy.speaker->network->push_back(legacy.speaker->network->back());
    legacy.speaker->fields.push_back({"OBSOLETE_rewind_frames", 2});
    legacy.speaker->input.emplace();
    // Two input channels, three steps rewound by two, a stacker step of 2.
    HotwordFileOptions steps;
    steps.left_context = 1;
    steps.stacker_step = 2;
    steps.main.targets.assign(2, HotwordTestTarget{});
    // The ids run against the order of the targets, so an engine that mixed up position and id
    // would behave differently here.
    steps.main.hotwords[0].target_ids = {1, 0};
    steps.main.input.emplace();
    steps.main.input->channels = 2;
    steps.main.input->rewind_steps = 2;
    steps.main.input->process_steps = 3;
    // A delayed last layer, a threshold table and near misses on two hotwords.
    HotwordFileOptions tables;
    std::vector<sonmira::testing::EndpointerTestLayer> layers =
        sonmira::testing::band_network_layers(sonmira::testing::kHotwordChannels, 1, 0, 2);
    // Index 1 is the last layer, so band_network_layers must give two layers for these arguments.
    layers[1].delay = 2;
    tables.main.network = layers;
    tables.main.targets.assign(2, HotwordTestTarget{4, 0.0});
    HotwordTestHotword a;
    a.target_ids = {0, 1};
    a.fields = {{"near_miss_threshold", 0.1}, {"near_miss_min_frame_separation", 2},
                {"near_miss_max_frame_separation", 9}, {"near_miss_timeout_frames", 4}};
    a.threshold_table = {{{"threshold", 0.4}}};
    HotwordTestHotword b;
    // Target 1 belongs to both hotwords, so the seed has two hotwords reading the same score.
    b.target_ids = {1};
    b.fields = {{"score_target_id", 0}};
    b.threshold_table = {{{"threshold", 0.7}, {"lower_threshold", 0.5}}};
    // This replaces the default hotword list, whereas the options above edit its first entry.
    tables.main.hotwords = {a, b};
    tables.main.sliding_window_size = 30;
    // The array holds copies, so any change to an option has to be made before this line. The
    // index in it also gives the file its number.
    const HotwordFileOptions options[] = {plain, full, legacy, steps, tables};
    for (size_t i = 0; i < sizeof(options) / sizeof(options[0]); ++i) {
      const std::vector<uint8_t> bytes = sonmira::testing::hotword_file_bytes(options[i]);
      const sonmira::testing::AlignedBytes aligned(bytes);
      sonmira::LoadedHotwordData* loaded = sonmira::hotword_data_load(
          aligned.data(), aligned.size(), 16000, nullptr, nullptr, 1);
      const bool loads = loaded != nullptr;
      // The data is released before the result is tested, so both outcomes share one release. The
      // flag has to be taken first, as the pointer must not be used afterwards.
      sonmira::hotword_data_release(loaded);
      if (!loads) {
        fprintf(stderr, "fuzz_seeds: hotword seed %zu does not load\n", i);
        return 1;
      }
      // Each file is written right after its own check, so a later seed that fails leaves the
      // earlier files in the folder.
      if (!write_file(folder + "/hotword" + std::to_string(i) + ".data", bytes)) return 1;
    }
    return 0;
  }
  if (target == "speaker_model") {
    using sonmira::testing::SpeakerModelOptions;
    // The lengths 10, 1 and 33 are not multiples of 8, while 0 and 8 are. An empty dvector_type
    // differs from 0: the field is then left out instead of being written with a zero.
    const struct {
      int32_t length;
      int32_t train_count;
      std::optional<int32_t> dvector_type;
    } models[] = {{10, 3, 0}, {0, 0, 1}, {8, 1, std::nullopt}, {1, 7, 2}, {33, 2, 0}};
    size_t index = 0;
    for (const auto& m : models) {
      SpeakerModelOptions options;
      options.train_count = m.train_count;
      options.dvector_type = m.dvector_type;
      for (int32_t i = 0; i < m.length; ++i) {
        // Wrapping at 256 covers the whole int8 range, wider than ramp8: -128, -91, -54 and so on,
        // with 7 * 37 = 259 wrapping to 3 - 128 = -125. 37 is odd, so the 33 values of the longest
        // model all differ.
        options.activations.push_back(static_cast<int8_t>((i * 37) % 256 - 128));
      }
      // The magnitude is a constant and is not worked out from the activations, so it is the same
      // even for the model with none.
      options.magnitude = 200;
      const std::vector<uint8_t> bytes = sonmira::testing::speaker_model_bytes(options);
      // A seed that no longer reads would leave the fuzzer far from the slots.
      sonmira::StructArena none = sonmira::arena_init_fixed(nullptr, 0);
      sonmira::SpeakerModelSlot read;
      // The reader is given an arena of zero bytes, so the seed passes only if reading it needs no
      // arena memory.
      if (sonmira::speaker_model_read(bytes.data(), bytes.size(), &read, &none) == nullptr) {
        fprintf(stderr, "fuzz_seeds: speaker model seed %zu does not read\n", index);
        return 1;
      }
      // The index moves on only here, after the read check, so the message above names the same
      // number that the file would have had.
      if (!write_file(folder + "/model" + std::to_string(index++), bytes)) return 1;
    }
    return 0;
  }
  // The target name must match exactly. Whatever gets this far matched no branch, and nothing has
  // been written.
  fprintf(stderr, "fuzz_seeds: unknown target %s\n", target.c_str());
  return 2;
}
