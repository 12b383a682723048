// Networks of model_type 2 and 3 through neural_net_*: model checks at the
// build, input conversion by tensor type, output conversion and saturation,
// state tensors fed back and cleared, reset of variable tensors, refused
// models, and the same network on the own evaluator and as an embedded model.
#include "sonmira/nn/tflite_c_wrappers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "nn/embedded_testing.h"
#include "nn/nn_testing.h"
#include "sonmira/nn/neural_net.h"
#include "sonmira/tflite/kernel_api.h"
#include "testing/alloc_counter.h"
#include "testing/log_capture.h"
#include "testing/random.h"

namespace sonmira {
namespace {

using namespace tflite;
using testing::EmbeddedNetwork;
using testing::LogCapture;
using testing::TestModel;
using testing::TestNetwork;

// Builds the network of `model` with the given fields; false on a failed build.
bool build(TestNetwork* net, std::vector<uint8_t> model, EmbeddedNetwork fields = {}) {
  // The fields were taken by value, so replacing their model leaves the caller's copy as it was; a
  // model set there beforehand is ignored.
  fields.model = std::move(model);
  return net->build(testing::embedded_network_bytes(fields));
}

// Gives access to the tensor inside the interpreter, so after an evaluation a test can read what
// the int16 inputs were converted to.
Tensor* input_tensor(TestNetwork& net, int32_t index) {
  return tflite_interpreter_input(net.state->interpreter, index);
}

// Copies the int32 values from before the output function, where scaling and saturation are still
// visible; the int16 results may have lost the high bits.
std::vector<int32_t> raw_outputs(const TestNetwork& net) {
  return std::vector<int32_t>(net.state->outputs, net.state->outputs + net.state->num_outputs);
}

TEST(EmbeddedNetwork, BuildTakesDimensionsFromTheModel) {
  for (uint32_t type : {2u, 3u}) {
    TestNetwork net;
    EmbeddedNetwork fields;
    fields.model_type = type;
    fields.input_scale = 256;
    fields.output_scale = 7;
    // The negative fraction tells truncation from rounding down: −2.9 becomes −2 in the built
    // data, not −3.
    fields.model_output_scale = -2.9f;
    ASSERT_TRUE(build(&net, testing::relu_model(kFileFloat32, 6), fields));
    const NeuralNetData* data = net.data;
    EXPECT_EQ(data->model_type, static_cast<int32_t>(type));
    EXPECT_EQ(data->num_layers, 2u);
    EXPECT_EQ(data->model_output_scale, -2);
    EXPECT_EQ(data->model, net.config->external_model);
    // The two placeholder layers split the description: layer 0 carries the input dimension and
    // input scale, layer 1 the output dimension and output scale. Both dimensions are 6 because
    // relu_model was asked for six values; the fields set no dimension.
    EXPECT_EQ(data->layers[0].input_dimension, 6);
    EXPECT_EQ(data->layers[0].output_scale, 256);
    EXPECT_EQ(data->layers[0].bytes_per_weight, 1);
    EXPECT_EQ(data->layers[0].bytes_per_bias, 4);
    EXPECT_EQ(data->layers[1].output_dimension, 6);
    EXPECT_EQ(data->layers[1].output_scale, 7);
    EXPECT_EQ(data->layers[1].layer_index, 1);
    EXPECT_EQ(neural_net_input_size(data), 6);
    EXPECT_EQ(neural_net_output_size(data), 6);
    EXPECT_EQ(net.state->activations_size, 1);
    EXPECT_NE(net.state->interpreter, nullptr);
  }
}

TEST(EmbeddedNetwork, HeaderAndLayerCountAreChecked) {
  const std::vector<uint8_t> good = testing::relu_model(kFileFloat32, 2);
  EXPECT_TRUE(tflite_model_header_ok(good.data(), good.size()));
  std::vector<uint8_t> other_identifier = good;
  // A FlatBuffer starts with the 32-bit root offset in bytes 0 to 3, followed by the file
  // identifier in bytes 4 to 7.
  memcpy(other_identifier.data() + 4, "TFL2", 4);
  std::vector<uint8_t> root_outside = good;
  // The buffer size is the smallest offset that lies outside the buffer, which makes this the
  // boundary case of the range check.
  const uint32_t root = static_cast<uint32_t>(good.size());
  memcpy(root_outside.data(), &root, 4);
  // Apart from the version the model is an ordinary RELU network, so a refusal can come from
  // nothing but the version field.
  auto with_version = [](uint32_t version) {
    TestModel m;
    const int32_t x = m.input({2});
    m.writer.add_operator(kBuiltinRelu, 1, {x}, {m.output({2})});
    return m.finish(version);
  };
  struct Case {
    const char* label;
    std::vector<uint8_t> model;
  };
  // Seven bytes are one short of the root offset plus identifier, so the length has to be checked
  // before the identifier is read.
  const Case cases[] = {{"identifier TFL2", other_identifier},
                        {"version 2", with_version(2)},
                        {"version field absent", with_version(0)},
                        {"root offset past the end", root_outside},
                        {"seven bytes", std::vector<uint8_t>(good.begin(), good.begin() + 7)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(tflite_model_header_ok(c.model.data(), c.model.size()));
    TestNetwork net;
    LogCapture log;
    EXPECT_FALSE(build(&net, c.model));
    // Comparing the whole log shows that the build stops at the header: a later stage that also
    // ran and complained would add text.
    EXPECT_EQ(log.text(),
              "Embedded model is not a TensorFlow Lite model (identifier \"TFL3\", schema "
              "version 3)\n");
  }
  // Three placeholder layers: the layer-count check line.
  TestNetwork net;
  LogCapture log;
  EmbeddedNetwork fields;
  fields.model = good;
  fields.num_layers = 3;
  EXPECT_FALSE(net.build(testing::embedded_network_bytes(fields)));
  // rfind with position 0 is a prefix test. The source line number that follows the path is left
  // out of the comparison, so edits to that source file do not break this test.
  EXPECT_EQ(log.text().rfind("nn/structs_alloc.cc:", 0), 0u) << log.text();
  EXPECT_NE(log.text().find(" CHECK_UINT_EQ(config->num_layers, 2)\nconfig->num_layers=3\n2=2\n"),
            std::string::npos)
      << log.text();
}

TEST(EmbeddedNetwork, OneOrTwoOutputsBesidesTheStateTensors) {
  struct Case {
    uint32_t state_tensors;
    bool builds;
    int32_t output_dimension;
  };
  // accumulator_model(true) has three outputs of two values each.
  const Case cases[] = {{0, false, 0}, {1, true, 4}, {2, true, 2}, {3, false, 0}, {9, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state_tensors);
    TestNetwork net;
    LogCapture log;
    EmbeddedNetwork fields;
    fields.num_state_tensors = c.state_tensors;
    ASSERT_EQ(build(&net, testing::accumulator_model(true), fields), c.builds) << log.text();
    if (c.builds) {
      EXPECT_EQ(neural_net_output_size(net.data), c.output_dimension);
    } else {
      EXPECT_EQ(log.text().rfind("nn/structs_alloc.cc:", 0), 0u) << log.text();
      EXPECT_NE(log.text().find(" CHECK_TRUE(output_tensors == 1 || output_tensors == 2)\n"),
                std::string::npos)
          << log.text();
    }
  }
}

TEST(EmbeddedNetwork, FloatInputIsDividedByTheInputScale) {
  TestNetwork net;
  EmbeddedNetwork fields;
  fields.input_scale = 256;
  fields.model_output_scale = 1000.0f;
  ASSERT_TRUE(build(&net, testing::relu_model(kFileFloat32, 3), fields));
  // 512 / 256 = 2, −256 / 256 = −1 and 100 / 256 = 0.390625 are exact in float, so the comparisons
  // below need no tolerance.
  const std::vector<int16_t> out = net.evaluate_values({512, -256, 100});
  const float* in = tensor_data<float>(input_tensor(net, 0));
  EXPECT_EQ(in[0], 2.0f);
  EXPECT_EQ(in[1], -1.0f);
  EXPECT_EQ(in[2], 100.0f / 256.0f);
  // RELU, then × 1000 truncated; output function 4 keeps the low 16 bits.
  EXPECT_EQ(raw_outputs(net), (std::vector<int32_t>{2000, 0, 390}));
  EXPECT_EQ(out, (std::vector<int16_t>{2000, 0, 390}));
}

TEST(EmbeddedNetwork, Int8InputIsOffsetByMinus128InStepsOf128) {
  struct Case {
    int16_t x;
    int8_t q;
  };
  // For inputs from zero up, 64 is added for rounding, the sum is divided by 128 and 128 is
  // subtracted: 63 gives 0 − 128, 64 gives 1 − 128 = −127. At 32704 the result would be 256 − 128
  // = 128, which is held at 127.
  const Case cases[] = {{0, -128},     {63, -128},   {64, -127},   {191, -127},
                        {192, -126},   {16383, 0},   {32703, 127}, {32704, 127},
                        {32767, 127},  {-64, -128},  {-65, 127},   {-32768, -128}};
  TestNetwork net;
  EmbeddedNetwork fields;
  fields.input_scale = 128;
  // The model's 12 values must match the number of cases, because the whole table goes through the
  // network as one input vector.
  ASSERT_TRUE(build(&net, testing::relu_model(kFileInt8, 12, 0.5f), fields));
  std::vector<int16_t> x;
  for (const Case& c : cases) x.push_back(c.x);
  ASSERT_FALSE(net.evaluate_values(x).empty());
  const int8_t* in = tensor_data<int8_t>(input_tensor(net, 0));
  for (size_t i = 0; i < x.size(); ++i) {
    SCOPED_TRACE(cases[i].x);
    EXPECT_EQ(in[i], cases[i].q);
    // The direct call takes nothing but x, so neither the input scale of 128 nor the tensor's
    // scale of 0.5 has a part in the result.
    EXPECT_EQ(tflite_input_to_int8(cases[i].x), cases[i].q);
  }
}

TEST(EmbeddedNetwork, Int16InputNeedsTheExactScale) {
  {
    TestNetwork net;
    EmbeddedNetwork fields;
    // 1 / 256 is a power of two and equals the tensor's scale exactly. The integers can then be
    // copied unchanged, since both sides give them the same meaning.
    fields.input_scale = 256;
    ASSERT_TRUE(build(&net, testing::relu_model(kFileInt16, 2, 1.0f / 256.0f), fields));
    EXPECT_FALSE(net.evaluate_values({300, -7}).empty());
    const int16_t* in = tensor_data<int16_t>(input_tensor(net, 0));
    EXPECT_EQ(in[0], 300);
    EXPECT_EQ(in[1], -7);
  }
  {
    TestNetwork net;
    EmbeddedNetwork fields;
    // 1 / 255 differs from 1 / 256 by about 0.0000153. The tolerance is zero, so even this small
    // mismatch refuses the evaluation although the build succeeded.
    fields.input_scale = 255;
    ASSERT_TRUE(build(&net, testing::relu_model(kFileInt16, 2, 1.0f / 256.0f), fields));
    // The second round shows that the check runs again and logs its message in full, rather than
    // reporting just once per network.
    for (int attempt = 0; attempt < 2; ++attempt) {
      LogCapture log;
      EXPECT_EQ(net.evaluate({300, -7}), nullptr);
      const std::string text = log.text();
      EXPECT_EQ(text.rfind("nn/tflite_c_wrappers.cc:", 0), 0u) << text;
      EXPECT_NE(text.find(" CHECK_FLOAT_NEAR(tensor->params.scale, 1.0f / input_scale, 0.0f)\n"
                          "tensor->params.scale = 0.003906250000000\n"
                          "1.0f / input_scale = 0.003921568859369\n"
                          "0.0f = 0.000000000000000\n"
                          "diff = 0.000015318859369"),
                std::string::npos)
          << text;
    }
  }
  {
    // A NaN scale passes the comparison.
    TestNetwork net;
    EmbeddedNetwork fields;
    fields.input_scale = 3;
    ASSERT_TRUE(build(&net, testing::relu_model(kFileInt16, 2, std::nanf("")), fields));
    EXPECT_FALSE(net.evaluate_values({1, 2}).empty());
  }
}

TEST(EmbeddedNetwork, OtherInputTypesAreRefusedAtEachEvaluation) {
  TestNetwork net;
  // The build accepts the uint8 model: the input type is not looked at until values have to be
  // converted, so a caller must be ready for a null result from a network that built.
  ASSERT_TRUE(build(&net, testing::relu_model(kFileUInt8, 2, 0.5f)));
  for (int attempt = 0; attempt < 2; ++attempt) {
    LogCapture log;
    EXPECT_EQ(net.evaluate({1, 2}), nullptr);
    EXPECT_EQ(log.text(), "Unsupported input tensor type.");
  }
}

TEST(EmbeddedNetwork, FloatOutputsAreScaledAndSaturated) {
  // y = x × (1, 1e10, −1e10, 1) with x = input / 4.
  TestModel m;
  const int32_t x = m.input({4});
  const int32_t c = m.writer.add_constant_float({4}, {1.0f, 1e10f, -1e10f, 1.0f});
  // Multiplying by constants lets one evaluation reach both ends of the int32 range: 4 / 4 · 1e10
  // · 1000 = 1e13 lies far above it, and the negated constant far below.
  m.writer.add_operator(kBuiltinMul, 1, {x, c}, {m.output({4})}, m.writer.mul_options());
  TestNetwork net;
  EmbeddedNetwork fields;
  fields.input_scale = 4;
  fields.model_output_scale = 1000.0f;
  ASSERT_TRUE(build(&net, m.finish(), fields));
  ASSERT_NE(net.evaluate({3, 4, 4, -3}), nullptr);
  // The minimum is written as −2147483647 − 1 because 2147483648 does not fit an int, so negating
  // it would not yield an int constant.
  EXPECT_EQ(raw_outputs(net), (std::vector<int32_t>{750, 2147483647, -2147483647 - 1, -750}));

  struct Case {
    float v;
    int32_t scale;
    int32_t expected;
  };
  // Casting a float outside the int32 range, or a NaN, is undefined in C++, so these values need
  // handling before the cast. 2147483648.0f is the tightest upper case, since float cannot
  // represent 2147483647. In range, the product is truncated toward zero: −0.999 gives 0 and 2.9
  // gives 2.
  const Case cases[] = {{0.75f, 1000, 750},
                        {1e10f, 1, 2147483647},
                        {2147483648.0f, 1, 2147483647},
                        {-2147483648.0f, 1, -2147483647 - 1},
                        {-0.999f, 1, 0},
                        {-1.5f, 2, -3},
                        {2.9f, 1, 2},
                        {std::numeric_limits<float>::quiet_NaN(), 1, 0},
                        {std::numeric_limits<float>::infinity(), 1, 2147483647}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.v);
    EXPECT_EQ(tflite_output_from_float(k.v, k.scale), k.expected);
  }
}

TEST(EmbeddedNetwork, Int8AndInt32OutputsAndOtherTypes) {
  struct Case {
    int8_t type;
    std::vector<int32_t> expected;  // empty: refused
  };
  // An int8 output is multiplied by 256, so 3 becomes 768; int32 values pass through unchanged, 2
  // · 3 = 6 and −1 · 4 = −4. An int16 output has no conversion here and is refused.
  const Case cases[] = {{kFileInt8, {3 * 256, -2 * 256}}, {kFileInt32, {6, -4}}, {kFileInt16, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TestModel m;
    const WriterQuantization q = testing::quantization(1.0f);
    const int32_t x = m.input({2});
    if (c.type == kFileInt32) {
      // No operator turns float into int32: the output is a product of
      // constants, beside a node on the input.
      const int32_t a = m.writer.add_constant_int32({2}, {2, -1});
      const int32_t b = m.writer.add_constant_int32({2}, {3, 4});
      m.writer.add_operator(kBuiltinMul, 1, {a, b}, {m.output({2}, kFileInt32)},
                            m.writer.mul_options());
      m.writer.add_operator(kBuiltinRelu, 1, {x}, {m.hidden({2})});
    } else {
      // With a quantization scale of 1 the stored int8 equals the float input, so the factor 256
      // in the expected values comes from the output conversion alone.
      m.writer.add_operator(kBuiltinQuantize, 1, {x}, {m.output({2}, c.type, &q)},
                            m.writer.quantize_options());
    }
    TestNetwork net;
    LogCapture build_log;
    ASSERT_TRUE(build(&net, m.finish())) << build_log.text();
    // A new capture begins after the build, because the refused case compares the complete text
    // logged by the evaluation.
    LogCapture log;
    const int16_t* out = net.evaluate({3, -2});
    if (c.expected.empty()) {
      // As with inputs, an unsupported output type passes the build and shows up as a null result
      // at evaluation.
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(log.text(), "Unsupported output tensor type.");
    } else {
      ASSERT_NE(out, nullptr) << log.text();
      EXPECT_EQ(raw_outputs(net), c.expected);
    }
  }
}

TEST(EmbeddedNetwork, TwoOutputsWithOneStateTensor) {
  TestNetwork net;
  EmbeddedNetwork fields;
  fields.input_scale = 2;
  fields.num_state_tensors = 1;
  ASSERT_TRUE(build(&net, testing::accumulator_model(false), fields));
  ASSERT_EQ(neural_net_output_size(net.data), 2);
  std::vector<int16_t> seen;
  // The halved input {1, 3} is added to the state at each step, giving {1, 3}, {2, 6} and {3, 9}.
  // The sums can grow only if output 1 comes back as input 1.
  for (int step = 0; step < 3; ++step) {
    const std::vector<int16_t> out = net.evaluate_values({2, 6});
    seen.insert(seen.end(), out.begin(), out.end());
  }
  // Only output 0 is read; output 1 (relu of it) returns as input 1.
  EXPECT_EQ(seen, (std::vector<int16_t>{1, 3, 2, 6, 3, 9}));

  // Reset leaves the state tensors alone.
  neural_net_state_reset(net.state);
  EXPECT_EQ(net.evaluate_values({2, 6}), (std::vector<int16_t>{4, 12}));

  // After clearing them the next run starts from zeros.
  neural_net_clear_state_tensors(net.data, net.state);
  EXPECT_EQ(net.evaluate_values({2, 6}), (std::vector<int16_t>{1, 3}));
  // Input 1 still holds zeros although the run has just produced {1, 3} in output 1. The copy from
  // output to input thus belongs to the start of the next evaluation, not to the end of this one.
  const float* state_in = tensor_data<float>(input_tensor(net, 1));
  EXPECT_EQ(state_in[0], 0.0f);
  EXPECT_EQ(state_in[1], 0.0f);
  // Here the number of state tensors is passed directly instead of being taken from the network
  // data. With 1 the sum restarts at {2, 1}; with 0 nothing is cleared and the next run reaches
  // {4, 2}.
  neural_net_clear_state_tensor_count(1, net.state);
  EXPECT_EQ(net.evaluate_values({4, 2}), (std::vector<int16_t>{2, 1}));
  neural_net_clear_state_tensor_count(0, net.state);
  EXPECT_EQ(net.evaluate_values({4, 2}), (std::vector<int16_t>{4, 2}));
}

TEST(EmbeddedNetwork, EachStateOwnsItsInterpreter) {
  TestNetwork net;
  EmbeddedNetwork fields;
  fields.num_state_tensors = 1;
  ASSERT_TRUE(build(&net, testing::accumulator_model(false), fields));
  const NNInputSpec input_spec{};
  // The second state shares the network data and lives in the same arena, but its interpreter is
  // separate, and with it the tensors that hold the accumulated sums.
  NeuralNetState* other = neural_net_state_build(&input_spec, net.data, net.arena());
  ASSERT_NE(other, nullptr);
  ASSERT_NE(other->interpreter, net.state->interpreter);
  // neural_net_evaluate is called without the helper that pads inputs, so the two values are
  // padded to four by hand.
  const int16_t x[4] = {1, 2, 0, 0};
  // Three runs bring the first state to {3, 6}. The other state still answers {1, 2}, as a first
  // run does; with shared tensors it would give {4, 8}.
  for (int step = 0; step < 3; ++step) ASSERT_NE(net.evaluate({1, 2}), nullptr);
  const int16_t* out = neural_net_evaluate(x, net.data, other);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::vector<int16_t>(out, out + 2), (std::vector<int16_t>{1, 2}));
  // Release drops the interpreter and sets its pointer to null, which is what lets the second call
  // find nothing to do. The struct itself stays in the arena and can still be read.
  neural_net_state_release(other);
  EXPECT_EQ(other->interpreter, nullptr);
  neural_net_state_release(other);  // a second release does nothing
}

TEST(EmbeddedNetwork, SecondOutputIsAppendedWhenItIsNotState) {
  TestNetwork net;
  EmbeddedNetwork fields;
  fields.input_scale = 2;
  fields.num_state_tensors = 1;
  fields.model_output_scale = 10.0f;
  ASSERT_TRUE(build(&net, testing::accumulator_model(true), fields));
  ASSERT_NE(net.evaluate({2, 6}), nullptr);
  // The first two values are output 0, {1, 3} · 10, and the next two are output 1, {2, 6} · 10.
  // The third output is the state tensor and is not among them.
  EXPECT_EQ(raw_outputs(net), (std::vector<int32_t>{10, 30, 20, 60}));
  // Without state tensors both outputs of a two-output model are read.
  TestNetwork two;
  ASSERT_TRUE(build(&two, testing::accumulator_model(false)));
  ASSERT_NE(two.evaluate({2, 6}), nullptr);
  // With no state tensors nothing is fed back, so input 1 stays zero and output 0 is the plain
  // input {2, 6}. Its relu, output 1, repeats the same values.
  EXPECT_EQ(raw_outputs(two), (std::vector<int32_t>{2, 6, 2, 6}));
}

TEST(EmbeddedNetwork, CopyStateStopsAtMissingTensors) {
  const std::vector<uint8_t> model = testing::accumulator_model(false);
  TfliteInterpreter* interpreter =
      tflite_interpreter_create(model.data(), static_cast<int32_t>(model.size()));
  ASSERT_NE(interpreter, nullptr);
  float* state_in = tensor_data<float>(tflite_interpreter_input(interpreter, 1));
  // The marker 5 differs from the zeros the outputs hold before any run, so it shows whether a
  // copy took place.
  state_in[0] = 5.0f;
  // k = 3 with two outputs: output −1 does not exist, nothing is copied.
  tflite_interpreter_copy_state(interpreter, 3);
  EXPECT_EQ(state_in[0], 5.0f);
  // With k = 1 the last output, index 1, is copied to the last input. The network has not run yet,
  // so that output is zero and overwrites the marker.
  tflite_interpreter_copy_state(interpreter, 1);
  EXPECT_EQ(state_in[0], 0.0f);
  // The difference has to be taken in signed 64 bits. In 32 unsigned bits 2 − 4294967295 would
  // wrap to 3, and an absurd state count would look like a plausible number of outputs.
  EXPECT_EQ(tflite_interpreter_non_state_outputs(interpreter, 0xFFFFFFFFu), 2 - 4294967295LL);
  tflite_interpreter_destroy(interpreter);
  tflite_interpreter_destroy(nullptr);
}

// x [1, 4] -> SVDF (2 filters, memory 3, relu) -> output [1, 2]: the output
// depends on the last three inputs through the variable activation state.
std::vector<uint8_t> svdf_model() {
  TestModel m;
  const int32_t x = m.input({1, 4});
  // One row of four weights per filter. Multiplied with the current input, a row yields the single
  // projection that enters that filter's memory.
  const int32_t wf = m.writer.add_constant_float({2, 4}, {0.5f, -0.25f, 1.0f, 0.0f,  //
                                                          0.25f, 0.5f, -0.5f, 1.0f});
  const int32_t wt = m.writer.add_constant_float({2, 3}, {0.5f, 1.0f, 2.0f, -1.0f, 0.5f, 1.0f});
  // The state needs 2 filters · 3 steps = 6 values. Being a variable tensor it keeps them between
  // runs without appearing among the network's inputs or outputs.
  const int32_t state = m.writer.add_variable(kFileFloat32, {1, 6});
  // Index −1 marks the optional bias as absent. Rank 1 makes each filter its own output unit, so
  // two filters give the output width of 2.
  m.writer.add_operator(kBuiltinSvdf, 1, {x, wf, wt, -1, state}, {m.output({1, 2})},
                        m.writer.svdf_options(1, kFileActivationRelu));
  return m.finish();
}

TEST(EmbeddedNetwork, ResetClearsVariableTensors) {
  TestNetwork net;
  EmbeddedNetwork fields;
  fields.input_scale = 16;
  fields.model_output_scale = 1024.0f;
  ASSERT_TRUE(build(&net, svdf_model(), fields));
  const std::vector<std::vector<int16_t>> inputs = {{16, 32, -16, 8}, {64, 0, 16, 16},
                                                    {-32, 48, 32, 0}};
  std::vector<std::vector<int16_t>> first;
  for (const auto& x : inputs) first.push_back(net.evaluate_values(x));
  // Projections wf · x / 16 per step: filter 0: −1, 3, 0.25; filter 1: 2.25,
  // 1.5, 0. Memory (oldest first) weighted by wf: filter 0 (0.5, 1, 2),
  // filter 1 (−1, 0.5, 1); relu; × 1024.
  //   step 1: (−2 → 0, 2.25); step 2: (5, 2.625); step 3: (3, −1.5 → 0).
  EXPECT_EQ(first, (std::vector<std::vector<int16_t>>{{0, 2304}, {5120, 2688}, {3072, 0}}));
  neural_net_state_reset(net.state);
  // The replay must match from the first step. Without the reset, filter 1 would still remember
  // 1.5 and 0, and step 0 would give −1.5 + 0 + 2.25 = 0.75, so 768 instead of 2304.
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(net.evaluate_values(inputs[i]), first[i]) << "step " << i;
  }
}

TEST(EmbeddedNetwork, MalformedModelsFailTheBuildWithAMessage) {
  const std::vector<uint8_t> good = svdf_model();
  // Builds one node on a four-wide input, with no bias. Weights of {3, 4} fit that input, so the
  // cases using them fail through operator code or version; {3, 5} fails through its shape.
  auto single = [](int32_t code, int32_t version, const std::vector<int32_t>& weights_shape) {
    TestModel m;
    const int32_t x = m.input({1, 4});
    const int32_t w = m.writer.add_constant_float(
        weights_shape, std::vector<float>(static_cast<size_t>(weights_shape[0] * weights_shape[1]),
                                          0.5f));
    m.writer.add_operator(code, version, {x, w, -1}, {m.output({1, 3})},
                          m.writer.fully_connected_options());
    return m.finish();
  };
  auto svdf_3d = [](const char* activation) {
    TestModel m;
    const int32_t x = m.input({1, 4});
    const int32_t wf = m.writer.add_constant_float({1, 2, 4}, std::vector<float>(8, 0.5f));
    const int32_t wt = m.writer.add_constant_float({1, 2, 3}, std::vector<float>(6, 0.5f));
    const int32_t state = m.writer.add_variable(kFileFloat32, {1, 1, 6});
    m.writer.add_custom_operator("Svdf3D", 1, {x, wf, wt, -1, state}, {m.output({1, 2})},
                                 tflite::svdf_3d_options(1, activation));
    return m.finish();
  };
  // Both factors are the same constant, which gives a model that has an operator and an output but
  // nothing to feed.
  auto without_input = [] {
    TestModel m;
    const int32_t a = m.writer.add_constant_float({2}, {1.0f, 2.0f});
    m.writer.add_operator(kBuiltinMul, 1, {a, a}, {m.output({2})}, m.writer.mul_options());
    return m.finish();
  };
  std::vector<uint8_t> offset_outside = good;
  // The first uoffset of the root table (past the version field) pointed far away.
  {
    uint32_t root;
    memcpy(&root, offset_outside.data(), 4);
    const uint32_t far = 0x7FFFFFF0u;
    // Up to four consecutive words are overwritten, with the buffer size as the limit. The value
    // is far larger than the model, so following it as an offset leaves the buffer.
    for (uint32_t at = root + 8; at + 4 <= offset_outside.size() && at < root + 24; at += 4) {
      memcpy(offset_outside.data() + at, &far, 4);
    }
  }
  // The header check still passes, so the failure expected below has to come from the check of the
  // model's structure.
  EXPECT_TRUE(tflite_model_header_ok(offset_outside.data(), offset_outside.size()));
  struct Case {
    const char* label;
    std::vector<uint8_t> model;
    const char* message;  // part of what the build logs
  };
  const Case cases[] = {
      {"truncated to half", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2),
       "model structure is invalid"},
      {"offsets out of range", offset_outside, "model structure is invalid"},
      {"weights of another shape", single(kBuiltinFullyConnected, 1, {3, 5}),
       "Node number 0 (FULLY_CONNECTED) failed to prepare.\n"},
      {"unknown operator", single(kBuiltinPlaceholderForGreaterOpCodes - 1, 1, {3, 4}),
       "builtin operator 126 (unknown) version 1 is not registered (input types FLOAT32, "
       "FLOAT32, none; output types FLOAT32); not registered at any version\n"},
      {"unknown version", single(kBuiltinFullyConnected, 10, {3, 4}),
       "builtin operator 9 (FULLY_CONNECTED) version 10 is not registered (input types "
       "FLOAT32, FLOAT32, none; output types FLOAT32); registered versions: 1 to 9\n"},
      {"Svdf3D with TANH", svdf_3d("TANH"), "Node number 0 (Svdf3D) failed to prepare.\n"},
      {"no input tensor", without_input(), "Embedded model has no input tensor\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestNetwork net;
    LogCapture log;
    EXPECT_FALSE(build(&net, c.model));
    // A substring is enough, because other messages may stand before or after the one that names
    // the cause.
    EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
  }
  // The same Svdf3D network with a valid activation builds.
  TestNetwork relu;
  // This is the counterpart to the TANH case: the two models differ in the activation string
  // alone, so the refusal above is due to it and not to the operator or its shapes.
  EXPECT_TRUE(build(&relu, svdf_3d("RELU")));
}

// The own evaluator and an embedded model computing the same fully connected
// stack 40 → 32 → 16 → 4 from the same integer weights. The own layers divide
// by their output scale truncating and saturate to int8; the model reproduces
// that exactly in float: FC with RELU, minus (s − 1) / 2, QUANTIZE with scale
// s (round to nearest gives ⌊x / s⌋ for x ≥ 0), DEQUANTIZE and × 1 / s. Every
// intermediate value is an integer or half-integer below 2^23, so float holds
// it exactly; the scales are powers of two.
TEST(EmbeddedNetwork, SameOutputsAsTheOwnEvaluatorForAFullyConnectedStack) {
  const int32_t dims[] = {40, 32, 16, 4};
  const int32_t scales[] = {2048, 256, 64};  // the last one is the output function's a
  std::vector<testing::TestLayer> layers;
  for (int i = 0; i < 3; ++i) {
    testing::TestLayer l;
    l.input_dimension = dims[i];
    l.output_dimension = dims[i + 1];
    // The widths 40, 32 and 16 are multiples of 8, so the rows need no padding and the stride
    // equals the input dimension.
    l.weights_stride = dims[i];
    l.output_scale = scales[i];
    l.weights = testing::test_weights(static_cast<size_t>(dims[i] * dims[i + 1]), 11 + i);
    l.biases = testing::test_biases(static_cast<size_t>(dims[i + 1]), 21 + i, -3000, 3000);
    l.activation_type = i < 2 ? 0u : 1u;  // rectifier, identity for the last layer
    layers.push_back(l);
  }
  const uint32_t output_function = 1;  // integer softmax

  TestModel m;
  int32_t h = m.input({1, dims[0]});
  for (int i = 0; i < 3; ++i) {
    const testing::TestLayer& l = layers[i];
    const std::vector<float> w(l.weights.begin(), l.weights.end());
    const std::vector<float> b(l.biases.begin(), l.biases.end());
    const bool last = i == 2;
    // The last layer writes straight to the model output. Its scale of 64 is not applied inside
    // the model; both networks hand it to the output function, so their raw outputs stay
    // comparable.
    const int32_t fc = last ? m.output({1, dims[i + 1]}) : m.hidden({1, dims[i + 1]});
    m.writer.add_operator(kBuiltinFullyConnected, 1,
                          {h, m.writer.add_constant_float({dims[i + 1], dims[i]}, w),
                           m.writer.add_constant_float({dims[i + 1]}, b)},
                          {fc},
                          m.writer.fully_connected_options(last ? kFileActivationNone
                                                                : kFileActivationRelu));
    if (last) break;
    const float s = static_cast<float>(l.output_scale);
    const int32_t shifted = m.hidden({1, dims[i + 1]});
    // Subtracting (s − 1) / 2 turns rounding to nearest into rounding down. With s = 2048 the
    // shift is 1023.5: 2047 becomes 1023.5 / 2048, just under one half, and gives 0, while 2048
    // becomes 1024.5 / 2048 and gives 1.
    m.writer.add_operator(kBuiltinAdd, 1, {fc, m.writer.add_constant_float({1}, {-(s - 1) / 2})},
                          {shifted}, m.writer.add_options());
    const WriterQuantization q = testing::quantization(s);
    // The int8 type supplies the upper clamp: quotients above 127 saturate here just as they do
    // between the own layers.
    const int32_t quantised = m.writer.add_tensor(kFileInt8, {1, dims[i + 1]}, "q", &q);
    m.writer.add_operator(kBuiltinQuantize, 1, {shifted}, {quantised},
                          m.writer.quantize_options());
    const int32_t dequantised = m.hidden({1, dims[i + 1]});
    m.writer.add_operator(kBuiltinDequantize, 2, {quantised}, {dequantised},
                          m.writer.dequantize_options());
    // Dequantising gives q · s, and multiplying by 1 / s, exact for a power of two, restores q.
    // The result replaces h and feeds the next layer.
    h = m.hidden({1, dims[i + 1]});
    m.writer.add_operator(kBuiltinMul, 1,
                          {dequantised, m.writer.add_constant_float({1}, {1.0f / s})}, {h},
                          m.writer.mul_options());
  }

  TestNetwork own;
  ASSERT_TRUE(own.build(testing::network_bytes(layers, output_function)));
  TestNetwork embedded;
  EmbeddedNetwork fields;
  // Scale 1 passes the int16 inputs on as the same numbers in float, matching the own evaluator,
  // which works on the integers directly.
  fields.input_scale = 1;
  fields.output_scale = scales[2];
  fields.output_function = output_function;
  ASSERT_TRUE(build(&embedded, m.finish(), fields));
  ASSERT_EQ(neural_net_input_size(embedded.data), dims[0]);
  ASSERT_EQ(neural_net_output_size(embedded.data), dims[3]);

  testing::SeededRandom random;
  int saturated = 0;
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE(step);
    // The range keeps the first layer exact in float: 40 inputs · 1023 · 128 plus a bias of 3000
    // is about 5.24 million, below 2^23. Wider inputs could break the equality.
    const std::vector<int16_t> x = random.int16_values(dims[0], 0, 1023);
    const std::vector<int16_t> expected = own.evaluate_values(x);
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(embedded.evaluate_values(x), expected);
    // The raw values are compared too, because softmax can map different inputs to the same
    // result, for instance when one output dominates and gets 32767.
    EXPECT_EQ(raw_outputs(embedded), raw_outputs(own));
    // The comparison adds 0 or 1 per value. The total confirms that the runs exercised the clamp
    // and did not agree merely because no value reached it.
    for (int32_t k = 0; k < dims[1]; ++k) saturated += own.state->layer_inputs[0][k] == 127;
  }
  // The inputs reach the int8 clamp of the first layer now and then.
  EXPECT_GT(saturated, 0);
}

TEST(EmbeddedNetwork, EvaluationAllocatesNothing) {
  // Without a replaceable allocator nothing could be counted, and a count of zero would prove
  // nothing.
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "allocator not replaceable here";
  TestNetwork net;
  EmbeddedNetwork fields;
  fields.input_scale = 16;
  fields.model_output_scale = 1024.0f;
  fields.output_function = 1;
  ASSERT_TRUE(build(&net, svdf_model(), fields));
  testing::SeededRandom random;
  std::vector<std::vector<int16_t>> inputs;
  // The inputs are generated before the counter exists, since their vectors allocate. They hold
  // four values, so they can be passed without padding.
  for (int i = 0; i < 20; ++i) inputs.push_back(random.int16_values(4, -500, 500));
  int outputs = 0;
  testing::AllocationCounter counter;
  for (const std::vector<int16_t>& x : inputs) {
    // The evaluator is called directly because evaluate_values returns a vector, whose allocation
    // would be counted. Successes are summed and checked after the loop, which keeps test
    // assertions out of the counted stretch.
    outputs += neural_net_evaluate(x.data(), net.data, net.state) != nullptr;
  }
  neural_net_state_reset(net.state);
  neural_net_clear_state_tensors(net.data, net.state);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(outputs, 20);
}

}  // namespace
}  // namespace sonmira
