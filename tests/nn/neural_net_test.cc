/*
 * Checks how a network is built from layer descriptions and how it then runs, one input per call.
 * The usual path goes from layers to encoded bytes, to a config, to the network data, and then to
 * a state that holds buffers and counters. Evaluation returns null on calls that give no output,
 * so tests with delays depend on the order and number of calls since the build or the last reset.
 * Refusals are checked through the log text, so a LogCapture has to be alive before the call that
 * logs.
 */
#include "testing/alloc_counter.h"
#include "sonmira/nn/neural_net.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "embedded_testing.h"
#include "nn_testing.h"
#include "sonmira/math/fixed_point.h"
#include "sonmira/nn/layer_kernels.h"
#include "testing/log_capture.h"
#include "testing/random.h"

namespace sonmira {
namespace {

using testing::dense_layer;
using testing::LogCapture;
using testing::network_bytes;
using testing::SeededRandom;
using testing::TestLayer;
using testing::TestNetwork;

using testing::pass_layer;

// A window layer: reads `window` values, passes them through.
TestLayer window_layer(int32_t window, int16_t delay, int32_t partial = 0) {
  // The delay decides how often the layer runs and the window decides how many values it sees.
  // With window 5 and delay 2, each run sees 3 values of the run before and 2 new ones.
  TestLayer l = pass_layer(window, 8, delay);
  l.use_partial_input = partial;
  return l;
}

TEST(NeuralNet, ThreeLayersWithoutDelaysOutputEveryCall) {
  TestNetwork net;
  ASSERT_TRUE(net.build({dense_layer(40, 64, 1), dense_layer(64, 64, 2), dense_layer(64, 3, 3)}));
  // The buffers hold the inputs of layers 1 and 2, 64 + 64 = 128 values. The 40 network inputs are
  // not part of this count.
  EXPECT_EQ(net.state->activations_size, 128);
  EXPECT_EQ(net.state->layer_inputs[1] - net.state->layer_inputs[0], 64);
  EXPECT_EQ(net.state->num_outputs, 3);
  EXPECT_EQ(neural_net_input_size(net.data), 40);
  EXPECT_EQ(neural_net_output_size(net.data), 3);
  EXPECT_EQ(neural_net_delay_product(net.data), 1);
  SeededRandom random;
  for (int call = 0; call < 5; ++call) {
    EXPECT_NE(net.evaluate(random.int16_values(40, -2000, 2000)), nullptr) << call;
    // Without a delay no call leaves a partial count behind, so the counter must be back at 0 each
    // time.
    EXPECT_EQ(net.state->counters[0], 0);
  }
}

TEST(NeuralNet, DelayedLayerSeesTheLastWindowOfLowerOutputs) {
  // Layer 0 passes one value per call; layer 1 holds 5 of them and runs every 2nd call.
  TestNetwork net;
  ASSERT_TRUE(net.build({pass_layer(1, 4), window_layer(5, 2)}));
  // The counter starts at delay minus window, 2 - 5 = -3. It therefore takes five values to reach
  // the delay of 2, and the first run sees a full window.
  EXPECT_EQ(net.state->initial_counters[1], -3);
  EXPECT_EQ(neural_net_delay_product(net.data), 2);
  std::vector<std::vector<int16_t>> outputs;
  for (int16_t k = 1; k <= 9; ++k) outputs.push_back(net.evaluate_values({k}));
  // Empty entries stand for calls that returned null. The first output comes at call 5, when the
  // window is full, and then at calls 7 and 9, each time with the window moved on by 2 values.
  const std::vector<std::vector<int16_t>> expected = {
      {}, {}, {}, {}, {1, 2, 3, 4, 5}, {}, {3, 4, 5, 6, 7}, {}, {5, 6, 7, 8, 9}};
  EXPECT_EQ(outputs, expected);

  // Reset replays the same sequence.
  neural_net_state_reset(net.state);
  // A reset must restore the negative start count, not just zero. With a zero count, layer 1 would
  // already run at call 2.
  for (int16_t k = 1; k <= 9; ++k) {
    EXPECT_EQ(net.evaluate_values({k}), expected[k - 1]) << "after reset, call " << k;
  }
}

TEST(NeuralNet, FirstLayerDelayDependsOnTheStackingContext) {
  struct Case {
    int16_t left, right;
    int first_output_call;  // 0: the state build fails
  };
  // The first layer has a delay of 4, and the expected first output comes at call left + right +
  // 1: 2 + 1 + 1 = 4 and 3 + 1 + 1 = 5. With 1 and 1 the sum is 3, less than the delay, and the
  // state build refuses it.
  for (const Case c : {Case{2, 1, 4}, Case{3, 1, 5}, Case{1, 1, 0}}) {
    SCOPED_TRACE(::testing::Message() << "left " << c.left << " right " << c.right);
    NNInputSpec input_spec{};
    input_spec.left_context = c.left;
    input_spec.right_context = c.right;
    TestNetwork net;
    LogCapture log;
    const bool built = net.build(network_bytes({pass_layer(1, 4, 4), pass_layer(1, 8)}), 0, input_spec);
    if (c.first_output_call == 0) {
      // The log is compared as a whole, so the message must appear once and with nothing else
      // around it.
      EXPECT_FALSE(built);
      EXPECT_EQ(log.text(), "Invalid initial delay generated - invalid stacker config?\n");
      continue;
    }
    ASSERT_TRUE(built);
    int first = 0;
    // The search stops at the first output, which leaves the network at the start of a new period
    // for the check below. If no output comes within 9 calls, `first` stays 0 and the comparison
    // fails.
    for (int call = 1; call <= 9 && first == 0; ++call) {
      if (net.evaluate({1}) != nullptr) first = call;
    }
    EXPECT_EQ(first, c.first_output_call);
    // Then every 4th call.
    for (int call = 1; call <= 4; ++call) EXPECT_EQ(net.evaluate({1}) != nullptr, call == 4);
  }
}

TEST(NeuralNet, BuildFailuresOfTheLayerChain) {
  struct Case {
    const char* label;
    std::vector<TestLayer> layers;
    int32_t stacker_step;
    const char* log;
  };
  // Its 2 outputs do not divide the 5 inputs of the next layer in the second case, because a
  // window must hold a whole number of lower outputs.
  TestLayer halves = dense_layer(4, 2, 1);
  const Case cases[] = {
      {"output wider than next input", {dense_layer(4, 6, 1), dense_layer(4, 2, 2)}, 0,
       "Layer index 0 has an output dimension 6, which is greater than the input dimension 4 "
       "of the subsequent layer\n"},
      {"not a divisor", {halves, dense_layer(5, 2, 2)}, 0,
       "Layer index 0's output dimension (2) is not a divisor of the subsequent layer's input "
       "dimension (5)\n"},
      {"delay with stacker step 3", {pass_layer(4, 4), pass_layer(4, 8, 2)}, 3,
       "Layer 1 requires a delay_before_output, but this is only supported with stacker_step "
       "of 1\n"},
      {"delay longer than the window", {pass_layer(1, 4), window_layer(2, 3)}, 0,
       "Layer index 1 runs once per 3 inputs, but its input window holds only 2 outputs of the "
       "previous layer\n"},
      {"partial input, delay longer than the window", {pass_layer(1, 4), window_layer(2, 3, 1)},
       0,
       "Layer index 1 runs once per 3 inputs, but its input window holds only 2 outputs of the "
       "previous layer\n"},
      {"one layer", {dense_layer(4, 2, 1)}, 0,
       "A network of model_type 0 needs at least two layers, but this one has 1\n"},
      {"no layers", {}, 0,
       "A network of model_type 0 needs at least two layers, but this one has 0\n"},
  };
  // Each case gets a fresh network and log, so messages and arena contents do not carry over
  // between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestNetwork net;
    LogCapture log;
    EXPECT_FALSE(net.build(network_bytes(c.layers), c.stacker_step));
    EXPECT_EQ(log.text(), c.log);
  }
  // Stacker step 3 without delays builds, and stacker step 1 allows delays.
  TestNetwork plain;
  // The same stacker step of 3 was refused above together with a delay of 2, so this shows that
  // the combination is what fails, not the step alone.
  EXPECT_TRUE(plain.build(network_bytes({pass_layer(4, 4), pass_layer(4, 8)}), 3));
  TestNetwork delayed;
  EXPECT_TRUE(delayed.build(network_bytes({pass_layer(4, 4), pass_layer(4, 8, 2)}), 1));
  // A window as long as the delay is fine, with partial input too.
  TestNetwork partial;
  // Window 3 with delay 3 is the boundary: consecutive runs share no values but also skip none.
  // With window 2, one of every 3 lower outputs would never be seen.
  EXPECT_TRUE(partial.build({pass_layer(1, 4), window_layer(3, 3, 1)}));
}

TEST(NeuralNet, ModelTypes) {
  const std::vector<TestLayer> two = {dense_layer(4, 2, 1), dense_layer(2, 2, 2)};
  for (uint32_t type : {1u, 4u, 255u}) {
    TestNetwork net;
    LogCapture log;
    // Reading accepts an unknown type; the refusal belongs to the data build. That is why these
    // cases use read() and call the data build themselves.
    ASSERT_TRUE(net.read(network_bytes(two, 4, type)));
    EXPECT_EQ(neural_net_data_build(0, net.config, nullptr, net.arena()), nullptr);
    EXPECT_EQ(log.text(), "Invalid model type: " + std::to_string(type) + "\n");
  }
  {
    // Embedded models need exactly two placeholder layers.
    TestNetwork net;
    LogCapture log;
    ASSERT_TRUE(net.read(network_bytes({two[0], two[1], two[1]}, 4, 2)));
    EXPECT_EQ(neural_net_data_build(0, net.config, nullptr, net.arena()), nullptr);
    const std::string text = log.text();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The line number that follows the file name is left open, so that edits to that file do not
    // break the test.
    EXPECT_EQ(text.rfind("nn/structs_alloc.cc:", 0), 0u) << text;
    EXPECT_NE(text.find(" CHECK_UINT_EQ(config->num_layers, 2)\nconfig->num_layers=3\n2=2\n"),
              std::string::npos)
        << text;
  }
  for (uint32_t type : {2u, 3u}) {
    TestNetwork net;
    LogCapture log;
    // Two layers satisfy the layer count for embedded types, so the build gets past that check and
    // fails on the absent model instead.
    ASSERT_TRUE(net.read(network_bytes(two, 4, type)));
    EXPECT_EQ(neural_net_data_build(0, net.config, nullptr, net.arena()), nullptr);
    // Without an external_model there is nothing to run.
    EXPECT_EQ(log.text(),
              "Embedded model is not a TensorFlow Lite model (identifier \"TFL3\", schema "
              "version 3)\n");
  }
}

TEST(NeuralNet, ModelOutputScaleIsTruncatedTowardZero) {
  struct Case {
    float scale;
    int32_t expected;
  };
  // The cases cover both signs, because rounding down would give -3 for -2.9, and values beyond
  // the int32 range, which must saturate. NaN has no integer value and is mapped to 0.
  for (const Case c : {Case{2.9f, 2}, Case{-2.9f, -2}, Case{1e10f, INT32_MAX},
                       Case{-1e10f, INT32_MIN}, Case{NAN, 0}}) {
    // The network is encoded by hand because network_bytes has no parameter for the scale.
    StructEncoder net(kNeuralNetConfigDescription);
    net.set_array("layers", {testing::layer_encoder(pass_layer(2, 4)),
                             testing::layer_encoder(pass_layer(2, 8))});
    net.set_int("weight_type", 0).set_int("bias_type", 0).set_int("flags", 0);
    net.set("model_output_scale", c.scale);
    TestNetwork built;
    ASSERT_TRUE(built.build(net.encode()));
    EXPECT_EQ(built.data->model_output_scale, c.expected) << c.scale;
  }
}

TEST(NeuralNet, UnknownOutputFunctionGivesNoOutput) {
  TestNetwork net;
  // An unknown output function does not stop the build. It shows only when the network is
  // evaluated, as a null result and a log message.
  ASSERT_TRUE(net.build({pass_layer(2, 4), pass_layer(2, 8)}, /*output_function=*/6));
  LogCapture log;
  EXPECT_EQ(net.evaluate({1, 2}), nullptr);
  EXPECT_EQ(log.text(), "Unknown network output function 6\n");
}

TEST(NeuralNet, InputSizeOfPatchLayersAndDelayProduct) {
  // Patches of 3 × 2 = 6 values: 8 values per patch in the input.
  TestLayer patches;
  patches.filter_type = kFilterPatches;
  // Each patch has 3 · 2 = 6 values, so 24 inputs make 4 patches, and 8 outputs spread over 4
  // patches give a depth of 2.
  patches.patch = TwoDPatchConfig{3, 2, 3, 2, 0, 0, 0};
  patches.input_dimension = 24;  // 4 patches
  patches.output_dimension = 8;  // depth 2
  patches.weights_stride = 8;
  patches.weights = testing::test_weights(64, 3);
  patches.delay = 3;
  TestLayer mid = pass_layer(8, 8, 0);
  TestLayer last = pass_layer(8, 8, 2);
  NNInputSpec input_spec{};
  // With one frame on each side the context covers 1 + 1 + 1 = 3 calls, just enough for the first
  // layer's delay of 3. Less context would make the state build fail.
  input_spec.left_context = 1;
  input_spec.right_context = 1;
  TestNetwork net;
  ASSERT_TRUE(net.build(network_bytes({patches, mid, last}), 1, input_spec));
  const LayerData& first = net.data->layers[0];
  EXPECT_EQ(first.patch_size, 6);
  EXPECT_EQ(first.num_patches, 4);
  EXPECT_EQ(first.patch_node_depth, 2);
  EXPECT_EQ(net.state->first_input_stride, 8);
  // Callers must supply the padded patches: 4 patches at a stride of 8 make 32 values, although
  // the layer's input dimension is 24.
  EXPECT_EQ(neural_net_input_size(net.data), 32);
  // The middle layer has delay 0 and runs on each of its inputs, so it counts as a factor of 1. A
  // plain product of the delays would be 0.
  EXPECT_EQ(neural_net_delay_product(net.data), 6);  // 3 · 1 · 2
}

// Shapes that would make a kernel read or write outside its blobs and buffers
// are refused when the network is built.
TEST(NeuralNet, ShapesOutsideTheBuffersAreRefused) {
  struct Case {
    const char* label;
    std::vector<TestLayer> layers;
    int32_t stacker_step;
    const char* log;
  };
  std::vector<Case> cases;
  {
    TestLayer l = dense_layer(8, 4, 1);
    // dense_layer gives 4 rows with a stride of 8, which is 32 weights. Dropping to 24 takes away
    // the last row.
    l.weights.resize(24);
    cases.push_back({"weights short", {l, pass_layer(4, 8)}, 0,
                     "Layer 0 reads 32 weight bytes, but its weights hold 24\n"});
  }
  {
    TestLayer l = dense_layer(8, 4, 1);
    l.biases.resize(3);
    cases.push_back({"biases short", {l, pass_layer(4, 8)}, 0,
                     "Layer 0 reads 4 biases, but its biases hold 3\n"});
  }
  {
    TestLayer l = dense_layer(8, 2, 1);
    // The dimension is changed after dense_layer has run, because that helper sizes its weights
    // from the dimensions it is given.
    l.input_dimension = -8;
    cases.push_back({"negative dimension", {pass_layer(8, 4), l}, 0,
                     "Layer 1 has a negative dimension (input -8, output 2)\n"});
  }
  {
    TestLayer l = dense_layer(8, 4, 1);
    l.weights_stride = -8;
    cases.push_back({"rows going backwards", {l, pass_layer(4, 8)}, 0,
                     "Layer 0's weight rows would start before its first weight\n"});
  }
  {
    TestLayer l;
    l.filter_type = kFilterTapped;
    l.input_dimension = 8;
    l.output_dimension = 4;
    // The highest index has j = 3 and t = 2: 3 + 2 · 4 = 11. The layer would need 12 input values
    // and has 8.
    l.weights_stride = 3;  // taps: reads x[j + t · 4] up to index 11
    l.weights = testing::test_weights(16, 2);
    cases.push_back({"taps past the input", {l, pass_layer(4, 8)}, 0,
                     "Layer 0 reads 12 input values, but its input holds 8\n"});
  }
  {
    // 5 input rows, 3-row patches without padding: 3 output rows of 1 filter.
    TestLayer l;
    l.filter_type = kFilterConvolution;
    // Without padding, a 3-row patch fits into 5 rows at 5 - 3 + 1 = 3 places. One filter then
    // writes 3 values into room for 2.
    l.patch = TwoDPatchConfig{3, 1, 1, 1, 1, 5, 0};
    l.input_dimension = 5;
    l.output_dimension = 2;
    l.weights_stride = 3;
    l.weights = {1, 1, 1};
    cases.push_back({"more output rows than outputs", {l, pass_layer(2, 8)}, 0,
                     "Layer 0 writes 3 values, but its output dimension is 2\n"});
  }
  {
    // A hidden convolution whose 3 × 4 window exceeds weights_stride + 4 × filters.
    TestLayer l;
    l.filter_type = kFilterConvolution;
    // The window takes 3 · 1 · 4 = 12 bytes, while the weights imply a stride of 4 and one filter,
    // so the scratch is 4 + 4 · 1 = 8.
    l.patch = TwoDPatchConfig{3, 1, 1, 1, 4, 3, 0};
    l.input_dimension = 12;
    l.output_dimension = 1;
    l.weights_stride = 4;
    l.weights = {1, 1, 1, 1};
    cases.push_back({"window larger than scratch", {pass_layer(12, 4), l, pass_layer(1, 8)}, 0,
                     "Layer 1 needs 12 bytes of scratch, but the network has 8\n"});
  }
  {
    TestLayer l;
    l.filter_type = kFilterStreamingConvolution;
    l.patch = TwoDPatchConfig{1, 4, 1, 4, 1, 0, 0};
    l.input_dimension = 24;
    // With one filter, 3 outputs hold 3 positions. A stacker step of 4 would add more new
    // positions per call than the layer can keep.
    l.output_dimension = 3;
    l.weights_stride = 4;
    l.weights = {1, 1, 1, 1};
    cases.push_back({"stacker step beyond the positions", {l, pass_layer(3, 8)}, 4,
                     "Layer 0 computes 4 positions per call, but holds only 3\n"});
  }
  {
    // Pooling of 4 rows with 0-row patches: output row 4 would start past the rows.
    TestLayer l;
    l.filter_type = kFilterMaxPooling;
    // With a stride of 1 row and depth 1, the 5 outputs are rows 0 to 4. Input rows end at 3, so
    // row 4 has nowhere to start, even though a patch of 0 rows reads nothing.
    l.patch = TwoDPatchConfig{0, 1, 1, 1, 1, 4, 0};
    l.input_dimension = 4;
    l.output_dimension = 5;
    cases.push_back({"pooling rows outside", {pass_layer(4, 4), l, pass_layer(5, 8)}, 0,
                     "Layer 1 pools rows beyond its 4 input rows\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestNetwork net;
    LogCapture log;
    EXPECT_FALSE(net.build(network_bytes(c.layers), c.stacker_step));
    EXPECT_EQ(log.text(), c.log);
  }
}

// Random layer shapes, built directly as configs over blobs of exactly their
// padded size: every network that builds must evaluate inside its buffers.
// (Most meaningful in the sanitizer build, which sees any stray access.)
// Sizes that no weights back (a layer dimension, the layer count, the state
// all layers need together) are bounded, so that a small file cannot make a
// stream allocate gigabytes.
TEST(NeuralNet, SizesAboveTheirBoundsAreRefusedAtTheDataBuild) {
  TestLayer unbacked;  // no weights: 2 inputs, 2^31 - 1 outputs
  unbacked.input_dimension = 2;
  unbacked.output_dimension = 2147483647;
  // The outputs of one such layer divide the inputs of the next, so the chain is valid and each
  // dimension is exactly at its bound. Only the sum is too large: 69 inputs of 262144 values
  // already make 18087936, above 16777216.
  TestLayer wide;  // 262144 inputs of one output, no weights
  wide.input_dimension = 262144;
  wide.output_dimension = 1;
  struct Case {
    const char* label;
    std::vector<TestLayer> layers;
    std::string log;  // exact, or after '*' a regular expression
  };
  const Case cases[] = {
      {"output dimension", {dense_layer(4, 2, 1), unbacked},
       "LayerConfig.output_dimension is 2147483647, above its bound of 262144 values.\n"},
      {"layer count", std::vector<TestLayer>(257, pass_layer(1, 8)),
       "NeuralNetConfig.num_layers is 257, above its bound of 256 layers.\n"},
      {"state of 70 layers of 262144 inputs", std::vector<TestLayer>(70, wide),
       "*Network state \\(activations, scratch and outputs\\) is [0-9]+, above its bound of "
       "16777216 bytes\\.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestNetwork net;
    ASSERT_TRUE(net.read(network_bytes(c.layers)));
    LogCapture log;
    EXPECT_EQ(neural_net_data_build(0, net.config, nullptr, net.arena()), nullptr);
    // The state's total depends on how it is laid out, so that case matches a pattern. regex_match
    // must cover the whole text, which keeps it as strict as the equality check about extra
    // messages.
    if (c.log[0] == '*') {
      EXPECT_TRUE(std::regex_match(log.text(), std::regex(c.log.substr(1)))) << log.text();
    } else {
      EXPECT_EQ(log.text(), c.log);
    }
  }
  // An embedded model's tensors count as layer dimensions too.
  TestNetwork embedded;
  testing::EmbeddedNetwork network;
  // 262145 is one above the bound, so this pins the limit itself and not just some large size.
  network.model = testing::relu_model(tflite::kFileFloat32, 262145);
  ASSERT_TRUE(embedded.read(testing::embedded_network_bytes(network)));
  LogCapture log;
  EXPECT_EQ(neural_net_data_build(0, embedded.config, nullptr, embedded.arena()), nullptr);
  EXPECT_EQ(log.text(),
            "Embedded model input (values of input tensor 0) is 262145, above its bound of 262144 "
            "values.\n");
}

TEST(NeuralNet, RandomShapesThatBuildEvaluateWithinBounds) {
  SeededRandom random;
  int built = 0;
  for (int trial = 0; trial < 10000; ++trial) {
    const int n = static_cast<int>(random.uniform(2, 4));
    std::vector<LayerConfig> layers(n);
    std::vector<std::vector<int8_t>> weights(n);
    std::vector<std::vector<int32_t>> biases(n);
    int32_t previous_output = static_cast<int32_t>(random.uniform(1, 24));
    for (int i = 0; i < n; ++i) {
      LayerConfig& l = layers[i];
      l = LayerConfig{};
      l.filter_type = static_cast<int32_t>(random.uniform(0, 6));
      // Later layers take a multiple of the previous output as input. Otherwise nearly all chains
      // would fail the divisor check and little would be evaluated.
      l.input_dimension = i == 0 ? static_cast<int32_t>(random.uniform(0, 40))
                                 : previous_output * static_cast<int32_t>(random.uniform(1, 3));
      l.output_dimension = static_cast<int32_t>(random.uniform(0, 24));
      if (i + 1 < n) previous_output = l.output_dimension;
      l.weights_stride = static_cast<int32_t>(random.uniform(-2, 24));
      l.bytes_per_weight = static_cast<int8_t>(random.uniform(0, 4) == 0 ? random.uniform(-1, 8) : 1);
      l.bytes_per_bias = 4;
      l.output_scale = static_cast<int32_t>(random.uniform(-3, 50));
      l.activation_type = static_cast<uint32_t>(random.uniform(0, 3));
      l.patch_dimension_DEPRECATED = static_cast<int8_t>(random.uniform(0, 8) == 0 ? random.uniform(1, 4) : 0);
      l.patch_info.patch_rows = static_cast<uint8_t>(random.uniform(0, 5));
      l.patch_info.patch_cols = static_cast<uint8_t>(random.uniform(0, 5));
      l.patch_info.stride_rows = static_cast<uint8_t>(random.uniform(0, 3));
      l.patch_info.stride_cols = static_cast<uint8_t>(random.uniform(0, 5));
      l.patch_info.patch_node_depth = static_cast<int16_t>(random.uniform(-1, 6));
      l.patch_info.input_rows = static_cast<int16_t>(random.uniform(0, 3) == 0 ? 0 : random.uniform(-1, 10));
      l.patch_info.padding_type = static_cast<uint32_t>(random.uniform(0, 2));
      l.delay_before_output = static_cast<int16_t>(random.uniform(0, 3) == 0 ? random.uniform(0, 4) : 0);
      l.use_partial_input = static_cast<int32_t>(random.uniform(0, 4) == 0);
      if ((l.filter_type == kFilterConvolution || l.filter_type == kFilterMaxPooling) &&
          random.uniform(0, 1) == 0) {
        // A consistent matrix-shaped input, so that these kinds often build.
        TwoDPatchConfig& p = l.patch_info;
        p.patch_node_depth = static_cast<int16_t>(random.uniform(1, 4));
        p.input_rows = static_cast<int16_t>(random.uniform(1, 8));
        p.patch_cols = static_cast<uint8_t>(random.uniform(1, 3));
        p.stride_rows = static_cast<uint8_t>(random.uniform(1, 2));
        // The dimensions follow from the patch: 2 columns, 5 rows and depth 3 give 30 inputs.
        // Fully random numbers would rarely agree like this.
        l.input_dimension = p.patch_cols * p.input_rows * p.patch_node_depth;
        l.weights_stride = p.patch_cols * p.patch_rows * p.patch_node_depth;
        l.output_dimension = static_cast<int32_t>(random.uniform(0, 40));
        l.use_partial_input = 1;
        l.bytes_per_weight = 1;
        l.delay_before_output = 0;
        // The output dimension was drawn again just above, so the value for the next layer has to
        // be taken again too.
        if (i + 1 < n) previous_output = l.output_dimension;
      }
      l.weights_size = static_cast<uint32_t>(random.uniform(0, 400));
      const int width = l.bytes_per_weight > 0 ? l.bytes_per_weight : 0;
      // The blob has exactly its padded size, with no slack to hide a stray read. For example, 13
      // weights of 2 bytes round up to 16 and take 32 bytes.
      weights[i].resize(static_cast<size_t>((l.weights_size + 7) / 8 * 8 * width));
      for (int8_t& w : weights[i]) w = static_cast<int8_t>(random.uniform(-128, 127));
      l.weights = l.weights_size != 0 ? weights[i].data() : nullptr;
      l.biases_size = random.uniform(0, 2) == 0 ? 0 : static_cast<uint32_t>(random.uniform(0, 30));
      biases[i].resize(l.biases_size);
      for (int32_t& b : biases[i]) b = static_cast<int32_t>(random.uniform(-5000, 5000));
      l.biases = l.biases_size != 0 ? biases[i].data() : nullptr;
    }
    NeuralNetConfig config{};
    config.num_layers = static_cast<uint32_t>(n);
    config.layers = layers.data();
    config.output_function = static_cast<uint32_t>(random.uniform(0, 5));
    config.model_output_scale = 1.0f;
    const int32_t stacker_step = static_cast<int32_t>(random.uniform(0, 3));
    NNInputSpec input_spec{};
    input_spec.left_context = static_cast<int16_t>(random.uniform(0, 4));
    input_spec.right_context = static_cast<int16_t>(random.uniform(0, 2));

    // Refusals are expected here and write to the log, so it is captured to keep the test output
    // readable.
    LogCapture quiet;
    StructArena arena = arena_init_heap();
    const NeuralNetData* data = neural_net_data_build(stacker_step, &config, nullptr, &arena);
    NeuralNetState* state = data != nullptr ? neural_net_state_build(&input_spec, data, &arena) : nullptr;
    if (state != nullptr) {
      ++built;
      const int32_t size = neural_net_input_size(data);
      for (int call = 0; call < 6; ++call) {
        // Exactly the input the contract promises: the input size rounded up to 4.
        std::vector<int16_t> input = random.int16_values(static_cast<size_t>(round_up(size, 4)));
        neural_net_evaluate(input.data(), data, state);
      }
    }
    arena_free_all(&arena);
  }
  // Guards against the test passing while checking little, for instance if a new build rule
  // refused nearly all random shapes.
  EXPECT_GT(built, 1500);
}

TEST(NeuralNet, EvaluationAllocatesNothing) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "allocator not replaceable here";
  {
    // The counter sees the system allocator.
    testing::AllocationCounter counter;
    // Calling through a volatile pointer keeps the compiler from removing the unused malloc and
    // free pair, which would leave the count at 0.
    void* (*volatile allocate)(size_t) = &malloc;
    free(allocate(32));
    EXPECT_EQ(counter.count(), 1u);
  }
  // A network with a delayed window, a convolution, pooling and integer softmax.
  TestLayer conv;
  conv.filter_type = kFilterConvolution;
  // With padding, all 8 rows are kept, and the 6 weights at a stride of 3 make 2 filters: 8 · 2 =
  // 16 outputs.
  conv.patch = TwoDPatchConfig{3, 1, 1, 1, 1, 8, 1};
  conv.input_dimension = 8;
  conv.output_dimension = 16;
  conv.weights_stride = 3;
  conv.weights = testing::test_weights(6, 9);
  conv.biases = {5, -5};
  conv.output_scale = 40;
  TestLayer pool;
  pool.filter_type = kFilterMaxPooling;
  // Patches of 2 rows with a stride of 2 halve the 8 rows to 4. With depth 2 that gives 8 outputs.
  pool.patch = TwoDPatchConfig{2, 1, 2, 1, 2, 8, 0};
  pool.input_dimension = 16;
  pool.output_dimension = 8;
  // The window takes 16 values, two pooling outputs of 8, and with a delay of 2 it runs on every
  // second call.
  TestLayer window = dense_layer(16, 4, 4, 30);
  window.delay = 2;
  TestNetwork net;
  ASSERT_TRUE(net.build(network_bytes({conv, pool, window}, 1)));
  SeededRandom random;
  std::vector<std::vector<int16_t>> inputs;
  // All inputs are made before the counter starts, because creating these vectors allocates. For
  // the same reason the loop calls neural_net_evaluate directly and not the helper, which fills a
  // vector of its own.
  for (int i = 0; i < 50; ++i) inputs.push_back(random.int16_values(8, -3000, 3000));
  int outputs = 0;
  testing::AllocationCounter counter;
  for (const std::vector<int16_t>& input : inputs) {
    outputs += neural_net_evaluate(input.data(), net.data, net.state) != nullptr;
  }
  neural_net_state_reset(net.state);
  EXPECT_EQ(counter.count(), 0u);
  // 50 calls with one output per 2 calls give 25, which shows that the whole network ran while
  // nothing was allocated.
  EXPECT_EQ(outputs, 25);
}

}  // namespace
}  // namespace sonmira
