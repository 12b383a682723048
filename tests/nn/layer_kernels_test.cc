#include "sonmira/nn/layer_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nn_testing.h"
#include "sonmira/math/fixed_point.h"
#include "testing/log_capture.h"
#include "testing/random.h"

namespace sonmira {
namespace {

using testing::LogCapture;
using testing::SeededRandom;
using testing::TestLayer;
using testing::TestNetwork;

using testing::pass_layer;

TEST(LayerKernels, ActivationAndOutput) {
  struct Case {
    uint32_t type;
    int32_t x;
    int32_t act;
  };
  const Case acts[] = {{2, -7, -1}, {2, -4, 0}, {2, 9, 9}, {2, 0, 0},
                       {2, INT32_MIN, -429496729}, {0, -7, 0}, {0, 9, 9}, {1, -7, -7},
                       {7, INT32_MIN, INT32_MIN}};
  for (const Case& c : acts) {
    EXPECT_EQ(layer_activate(c.type, c.x), c.act) << "type " << c.type << " x " << c.x;
  }
  struct OutCase {
    int32_t scale;
    int32_t x;
    int8_t out;
  };
  const OutCase outs[] = {{4, 600, 127}, {4, -13, -3}, {4, -600, -128}, {4, 13, 3},
                          {0, 600, 0},   {-1, INT32_MIN, 127}, {-4, 13, -3}};
  for (const OutCase& c : outs) {
    EXPECT_EQ(layer_output(1, c.scale, c.x), c.out) << "scale " << c.scale << " x " << c.x;
  }
  EXPECT_EQ(layer_output(0, 4, -600), 0);

  // The division truncates toward zero exactly, for every int32 pair.
  SeededRandom random;
  auto exact = [](int32_t scale, int32_t x) {
    const int64_t q = int64_t{x} / scale;
    return static_cast<int8_t>(q < -128 ? -128 : (q > 127 ? 127 : q));
  };
  for (int i = 0; i < 200000; ++i) {
    const int32_t scale = static_cast<int32_t>(
        random.uniform(0, 1) ? random.uniform(-300, 300) : random.uniform(INT32_MIN, INT32_MAX));
    if (scale == 0) continue;
    // Values near multiples of the scale, where truncation errors would show.
    const int64_t k = random.uniform(-130, 130);
    const int64_t x = std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, k * scale + random.uniform(-2, 2)));
    ASSERT_EQ(layer_output(1, scale, static_cast<int32_t>(x)), exact(scale, static_cast<int32_t>(x)))
        << x << " / " << scale;
  }
  for (int32_t scale : {1, -1, 2, -2, 127, INT32_MAX, INT32_MIN}) {
    for (int32_t x : {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX}) {
      EXPECT_EQ(layer_output(1, scale, x), exact(scale, x)) << x << " / " << scale;
    }
  }
}

#if defined(__SSE2__)
TEST(LayerKernels, VectorDotProductsMatchScalar) {
  if (!kDotRowsVectorised) GTEST_SKIP() << "no vector dot products on this target";
  SeededRandom random;
  for (int32_t length = 0; length <= 40; ++length) {
    for (int32_t rows = 0; rows <= 13; ++rows) {  // blocks of 8, 4 and 1 rows
      for (int32_t extra : {0, 3, 21}) {
        const int32_t n16 = length < 1 ? 0 : round_up(length, 4);
        const int32_t n8 = length < 1 ? 0 : round_up(length, 8);
        for (int pass = 0; pass < 2; ++pass) {
          const bool wide = pass == 0;
          const int32_t n = wide ? n16 : n8;
          const ptrdiff_t step = n + extra;
          // Exactly the bytes the contract allows, so that sanitizers see overreads.
          std::vector<int16_t> x16(static_cast<size_t>(n16));
          std::vector<int8_t> x8(static_cast<size_t>(n8));
          std::vector<int8_t> w(rows > 0 && n > 0 ? static_cast<size_t>((rows - 1) * step + n) : 0);
          const bool extremes = random.uniform(0, 3) == 0;
          for (int16_t& v : x16) v = extremes ? -32768 : static_cast<int16_t>(random.uniform(-32768, 32767));
          for (int8_t& v : x8) v = extremes ? -128 : static_cast<int8_t>(random.uniform(-128, 127));
          for (int8_t& v : w) v = extremes ? -128 : static_cast<int8_t>(random.uniform(-128, 127));
          std::vector<int32_t> scalar(rows + 1, 7), vector(rows + 1, 7);
          if (wide) {
            dot_rows_int16_int8_scalar(x16.data(), w.data(), step, rows, length, scalar.data());
            dot_rows_int16_int8_sse2(x16.data(), w.data(), step, rows, length, vector.data());
          } else {
            dot_rows_int8_int8_scalar(x8.data(), w.data(), step, rows, length, scalar.data());
            dot_rows_int8_int8_sse2(x8.data(), w.data(), step, rows, length, vector.data());
          }
          ASSERT_EQ(scalar, vector) << (wide ? "int16" : "int8") << " length " << length
                                    << " rows " << rows << " step " << step;
          EXPECT_EQ(vector[rows], 7);  // nothing written past the rows
        }
      }
    }
  }
  // Overlapping rows (step 0 and 1) and a sum that wraps past 2^31.
  std::vector<int16_t> x(1024, -32768);
  std::vector<int8_t> w(1024 + 8, -128);
  for (ptrdiff_t step : {0, 1}) {
    int32_t scalar[5], vector[5];
    dot_rows_int16_int8_scalar(x.data(), w.data(), step, 5, 1024, scalar);
    dot_rows_int16_int8_sse2(x.data(), w.data(), step, 5, 1024, vector);
    EXPECT_EQ(std::vector<int32_t>(scalar, scalar + 5), std::vector<int32_t>(vector, vector + 5));
    EXPECT_EQ(scalar[0], 0);  // 1024 · 2^22 = 2^32 wraps to 0
  }
}
#endif  // __SSE2__

TEST(LayerKernels, FirstLayerRowOfSixReadsEightValues) {
  TestLayer first;
  first.input_dimension = 6;
  first.output_dimension = 1;
  first.weights_stride = 8;
  first.weights = {1, 1, 1, 1, 1, 1, 100, 1};
  first.activation_type = 1;
  first.output_scale = 10;
  TestNetwork net;
  ASSERT_TRUE(net.build({first, pass_layer(1, 8)}));
  EXPECT_EQ(neural_net_input_size(net.data), 6);
  // The input buffer's two padding values take part: (21 + 700 + 8) / 10.
  const int16_t input[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const int16_t* out = neural_net_evaluate(input, net.data, net.state);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[0], 72);
}

TEST(LayerKernels, RoundedRowsNeverReadPastTheWeightBlob) {
  // A tight 4 × 6 matrix (24 bytes, no filler): each row reads 8 values, so
  // rows 0 … 2 take two weights of the next row, and row 3's last two
  // positions, past the blob, count as zero weights.
  TestLayer first;
  first.input_dimension = 6;
  first.output_dimension = 4;
  first.weights_stride = 6;
  first.weights = testing::test_weights(24, 8, -9, 9);
  first.biases = {1, 2, 3, 4};  // nonzero bytes right after the weights
  first.activation_type = 1;
  TestNetwork net;
  ASSERT_TRUE(net.build({first, pass_layer(4, 8)}));
  const std::vector<int16_t> x = {1, -2, 3, -4, 5, -6, 7, 8};
  std::vector<int16_t> expected;
  for (int row = 0; row < 4; ++row) {
    int32_t sum = first.biases[row];
    for (int i = 0; i < 8; ++i) {
      const int at = row * 6 + i;
      if (at < 24) sum += x[i] * first.weights[at];
    }
    expected.push_back(static_cast<int16_t>(std::max(-128, std::min(127, sum))));
  }
  const int16_t* out = neural_net_evaluate(x.data(), net.data, net.state);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::vector<int16_t>(out, out + 4), expected);
}

TEST(LayerKernels, ConvolutionWithZeroPaddingSeesAZeroRowFirst) {
  // One column block of 5 rows, depth 1; 3-row patches, stride 1, padding 1.
  TestLayer conv;
  conv.filter_type = kFilterConvolution;
  conv.patch = TwoDPatchConfig{3, 1, 1, 1, 1, 5, 1};
  conv.input_dimension = 5;
  conv.output_dimension = 5;
  conv.weights_stride = 3;
  conv.weights = {1, 2, 3};
  conv.activation_type = 1;
  TestNetwork net;
  ASSERT_TRUE(net.build({conv, pass_layer(5, 8)}));
  const LayerData& layer = net.data->layers[0];
  EXPECT_EQ(layer.output_rows, 5);
  EXPECT_EQ(layer.pad_top, 1);
  EXPECT_EQ(layer.num_patches, 1);  // weights_size / weights_stride filters
  EXPECT_EQ(net.state->first_input_stride, 0);
  // Row i sees input rows i − 1, i, i + 1 (zeros outside).
  EXPECT_EQ(net.evaluate_values({1, 2, 3, 4, 5}), (std::vector<int16_t>{8, 14, 20, 26, 14}));
}

TEST(LayerKernels, MaxPooling) {
  // Without input rows: dest[p] = max(x[2p], x[2p + 1]).
  TestLayer pool;
  pool.filter_type = kFilterMaxPooling;
  pool.patch = TwoDPatchConfig{1, 2, 1, 2, 0, 0, 0};
  pool.input_dimension = 8;
  pool.output_dimension = 4;
  {
    TestNetwork net;
    ASSERT_TRUE(net.build({pass_layer(8, 4), pool, pass_layer(4, 8)}));
    EXPECT_EQ(net.data->layers[1].num_patches, 4);
    EXPECT_EQ(net.data->layers[1].patch_node_depth, 1);
    EXPECT_EQ(net.evaluate_values({1, -5, 7, 3, -2, -9, 0, 127}),
              (std::vector<int16_t>{1, 7, -2, 127}));
  }
  // With input rows: 2 column blocks of 4 rows × depth 2; maxima over the
  // blocks, then over 2-row patches with stride 2.
  pool.patch = TwoDPatchConfig{2, 2, 2, 1, 2, 4, 0};
  pool.input_dimension = 16;
  pool.output_dimension = 4;
  TestNetwork net;
  ASSERT_TRUE(net.build({pass_layer(16, 4), pool, pass_layer(4, 8)}));
  EXPECT_EQ(net.data->layers[1].output_rows, 2);
  EXPECT_EQ(net.state->scratch_size, 8);
  const std::vector<int16_t> input = {
      // block 0: rows 0 … 3, two values each
      1, 10, 2, 20, 3, 30, 4, 40,
      // block 1
      5, -1, 0, 0, -7, 50, 0, 0};
  // M = {5,10}, {2,20}, {3,50}, {4,40}; rows 0-1 → {5,20}; rows 2-3 → {4,50}.
  EXPECT_EQ(net.evaluate_values(input), (std::vector<int16_t>{5, 20, 4, 50}));
}

TEST(LayerKernels, StreamingConvolutionKeepsTheNewestPositions) {
  // K = 1, P = 3 positions, depth 2, blocks of 4 values 8 apart.
  TestLayer stream;
  stream.filter_type = kFilterStreamingConvolution;
  stream.patch = TwoDPatchConfig{1, 4, 1, 4, 2, 0, 0};
  stream.input_dimension = 24;
  stream.output_dimension = 6;
  stream.weights_stride = 4;
  stream.weights = {1, 1, 1, 1, 2, 0, 0, 0};
  stream.activation_type = 1;
  TestNetwork net;
  ASSERT_TRUE(net.build(testing::network_bytes({stream, pass_layer(6, 8)}), /*stacker_step=*/1));
  const LayerData& layer = net.data->layers[0];
  EXPECT_EQ(layer.layer_stacker_step, 1);
  EXPECT_EQ(layer.num_patches, 3);
  EXPECT_EQ(net.state->first_input_stride, 8);
  EXPECT_EQ(neural_net_input_size(net.data), 24);
  auto input_for = [](int16_t k) {
    std::vector<int16_t> in(24, 50);  // only the newest block (t = 2) is read
    for (int i = 0; i < 4; ++i) in[16 + i] = 0;
    in[16] = k;
    in[17] = 1;
    return in;
  };
  // Row 0 (sum) and row 1 (2 × first value), oldest position first.
  EXPECT_EQ(net.evaluate_values(input_for(1)), (std::vector<int16_t>{0, 0, 2, 0, 0, 2}));
  EXPECT_EQ(net.evaluate_values(input_for(2)), (std::vector<int16_t>{0, 2, 3, 0, 2, 4}));
  EXPECT_EQ(net.evaluate_values(input_for(3)), (std::vector<int16_t>{2, 3, 4, 2, 4, 6}));
  EXPECT_EQ(net.evaluate_values(input_for(4)), (std::vector<int16_t>{3, 4, 5, 4, 6, 8}));
}

TEST(LayerKernels, InvalidBytesPerWeightIsReportedAtEveryCall) {
  // Width 3: the row step is 0, so both rows use the first weights.
  TestLayer first;
  first.input_dimension = 4;
  first.output_dimension = 2;
  first.weights_stride = 4;
  first.bytes_per_weight = 3;
  first.weights = testing::test_weights(24, 5);
  first.weights[0] = 1;
  first.weights[1] = 2;
  first.weights[2] = 3;
  first.weights[3] = 4;
  first.activation_type = 1;
  TestNetwork net;
  ASSERT_TRUE(net.build({first, pass_layer(2, 8)}));
  for (int call = 0; call < 2; ++call) {
    LogCapture log;
    EXPECT_EQ(net.evaluate_values({1, 1, 1, 1}), (std::vector<int16_t>{10, 10}));
    EXPECT_EQ(log.text(), "Invalid bytes_per_weight: 3 is not a nice power of two.\n");
  }
  // Width 2: rows are weights_stride / 2 int8 elements apart.
  first.bytes_per_weight = 2;
  first.weights.assign(16, 0);
  first.weights[2] = 5;  // row 1 starts at element 4 / 2 = 2
  TestNetwork halves;
  ASSERT_TRUE(halves.build({first, pass_layer(2, 8)}));
  EXPECT_EQ(halves.evaluate_values({1, 1, 1, 1}), (std::vector<int16_t>{5, 5}));
}

}  // namespace
}  // namespace sonmira
