// Svdf3D: against the scalar SVDF per channel, against the builtin SVDF with
// one channel, its option handling, every prepare check with its exact
// message, the invoke-time type refusal and hybrid evaluation.
#include "sonmira/tflite/kernels/svdf_3d.h"

#include <gtest/gtest.h>

#include "testing/random.h"
#include "tflite/model_testing.h"
#include "tflite/svdf_reference_testing.h"

namespace sonmira::tflite {
namespace {

using testing::expect_near;
using testing::OpModel;
using testing::SvdfReference;
using testing::TestInterpreter;

struct Svdf3dSetup {
  int32_t batch = 1, channels = 1, slice = 2, filters = 2, memory = 3, rank = 1;
  const char* activation = "NONE";
  bool bias = true;
  std::vector<float> wf, wt, b;  // [C, F, u], [C, F, M], [C x U]
  // Overrides for malformed models (empty: derived from the fields above).
  std::vector<int32_t> input_shape, wf_shape, wt_shape, bias_shape, state_shape;
  int8_t input_type = kFileFloat32;
  int8_t wf_type = kFileFloat32;
  int32_t extra_outputs = 0;
  bool drop_state_input = false;
  std::vector<uint8_t> options;  // empty: svdf_3d_options(rank, activation)
};

std::vector<float> random_values(sonmira::testing::SeededRandom& random, size_t n) {
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(random.uniform(-100, 100)) / 100.0f;
  return v;
}

void fill_weights(Svdf3dSetup* s, sonmira::testing::SeededRandom& random) {
  s->wf = random_values(random, static_cast<size_t>(s->channels * s->filters * s->slice));
  s->wt = random_values(random, static_cast<size_t>(s->channels * s->filters * s->memory));
  s->b = random_values(random, static_cast<size_t>(s->channels * s->filters / s->rank));
}

template <typename T>
std::vector<T> or_default(const std::vector<T>& v, std::vector<T> fallback) {
  return v.empty() ? fallback : v;
}

// `values` resized to the element count of `shape` (new entries 0.1).
std::vector<float> sized(std::vector<float> values, const std::vector<int32_t>& shape) {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  values.resize(n, 0.1f);
  return values;
}

std::vector<uint8_t> svdf_3d_model(const Svdf3dSetup& s) {
  OpModel m;
  const int32_t units = s.filters / (s.rank > 0 ? s.rank : 1);
  const int32_t x = m.input(or_default(s.input_shape, {s.batch, s.channels * s.slice}), s.input_type);
  const std::vector<int32_t> wf_shape = or_default(s.wf_shape, {s.channels, s.filters, s.slice});
  int32_t wf;
  if (s.wf_type == kFileInt16) {
    std::vector<int16_t> w(s.wf.size(), 1);
    wf = m.writer.add_constant(kFileInt16, wf_shape, w.data(), w.size() * 2);
  } else {
    wf = m.constant(wf_shape, sized(s.wf, wf_shape));
  }
  const std::vector<int32_t> wt_shape = or_default(s.wt_shape, {s.channels, s.filters, s.memory});
  const int32_t wt = m.constant(wt_shape, sized(s.wt, wt_shape));
  const std::vector<int32_t> bias_shape = or_default(s.bias_shape, {s.channels * units});
  const int32_t b = s.bias ? m.constant(bias_shape, sized(s.b, bias_shape)) : -1;
  const int32_t state = m.writer.add_variable(
      kFileFloat32, or_default(s.state_shape, {s.channels, s.batch, s.memory * s.filters}));
  const int32_t out = m.output();
  std::vector<int32_t> outputs = {out};
  for (int32_t i = 0; i < s.extra_outputs; ++i) outputs.push_back(m.output());
  std::vector<int32_t> inputs = {x, wf, wt, b, state};
  if (s.drop_state_input) inputs.pop_back();
  m.writer.add_custom_operator("Svdf3D", 1, inputs, outputs,
                               s.options.empty() ? svdf_3d_options(s.rank, s.activation) : s.options);
  return m.finish();
}

// Per channel: one scalar SVDF over its slice of the input and weights.
struct Svdf3dReference {
  std::vector<SvdfReference> channels;
  int32_t slice = 0;

  explicit Svdf3dReference(const Svdf3dSetup& s) : slice(s.slice) {
    const int32_t units = s.filters / s.rank;
    for (int32_t c = 0; c < s.channels; ++c) {
      SvdfReference r;
      r.filters = s.filters;
      r.memory = s.memory;
      r.inputs = s.slice;
      r.rank = s.rank;
      r.relu = std::string(s.activation) == "RELU";
      r.weights_feature.assign(s.wf.begin() + c * s.filters * s.slice,
                               s.wf.begin() + (c + 1) * s.filters * s.slice);
      r.weights_time.assign(s.wt.begin() + c * s.filters * s.memory,
                            s.wt.begin() + (c + 1) * s.filters * s.memory);
      if (s.bias) r.bias.assign(s.b.begin() + c * units, s.b.begin() + (c + 1) * units);
      channels.push_back(r);
    }
  }

  std::vector<float> step(const std::vector<float>& x, int32_t batch) {
    const int32_t c_count = static_cast<int32_t>(channels.size());
    std::vector<std::vector<float>> per_channel;
    for (int32_t c = 0; c < c_count; ++c) {
      std::vector<float> part;
      for (int32_t b = 0; b < batch; ++b) {
        const float* row = x.data() + (b * c_count + c) * slice;
        part.insert(part.end(), row, row + slice);
      }
      per_channel.push_back(channels[c].step(part, batch));
    }
    std::vector<float> y;
    for (int32_t b = 0; b < batch; ++b) {
      for (int32_t c = 0; c < c_count; ++c) {
        const size_t units = per_channel[c].size() / batch;
        y.insert(y.end(), per_channel[c].begin() + b * units, per_channel[c].begin() + (b + 1) * units);
      }
    }
    return y;
  }
};

TEST(Svdf3d, MatchesPerChannelReference) {
  struct Case {
    const char* label;
    int32_t batch, channels, slice, filters, memory, rank;
    const char* activation;
    bool bias;
  };
  const Case cases[] = {
      {"rank 2 with 8 filters: 4 units per channel", 2, 2, 3, 8, 4, 2, "RELU", true},
      {"three channels, rank 1, no bias", 1, 3, 2, 3, 5, 1, "NONE", false},
      {"one channel", 1, 1, 4, 4, 3, 1, "NONE", true},
  };
  sonmira::testing::SeededRandom random;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Svdf3dSetup s;
    s.batch = c.batch;
    s.channels = c.channels;
    s.slice = c.slice;
    s.filters = c.filters;
    s.memory = c.memory;
    s.rank = c.rank;
    s.activation = c.activation;
    s.bias = c.bias;
    fill_weights(&s, random);
    Svdf3dReference reference(s);
    TestInterpreter interpreter(svdf_3d_model(s));
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    std::vector<float> first;
    std::vector<float> first_input;
    for (int step = 0; step < 6; ++step) {
      const std::vector<float> x =
          random_values(random, static_cast<size_t>(c.batch * c.channels * c.slice));
      interpreter.set_input(0, x);
      ASSERT_TRUE(interpreter.invoke()) << interpreter.messages();
      EXPECT_EQ(interpreter.output_shape(0),
                (std::vector<int32_t>{c.batch, c.filters / c.rank * c.channels}));
      const std::vector<float> y = interpreter.output(0);
      expect_near(y, reference.step(x, c.batch), 1e-5f);
      if (step == 0) {
        first = y;
        first_input = x;
      }
    }
    interpreter_reset_variable_tensors(interpreter.get());
    interpreter.set_input(0, first_input);
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output(0), first);
  }
}

TEST(Svdf3d, OneChannelEqualsThePlainSvdf) {
  sonmira::testing::SeededRandom random;
  Svdf3dSetup s;
  s.slice = 5;
  s.filters = 6;
  s.memory = 4;
  s.rank = 2;
  s.activation = "RELU";
  fill_weights(&s, random);
  OpModel plain;
  const int32_t x = plain.input({1, 5});
  const int32_t wf = plain.constant({6, 5}, s.wf);
  const int32_t wt = plain.constant({6, 4}, s.wt);
  const int32_t b = plain.constant({3}, s.b);
  const int32_t state = plain.writer.add_variable(kFileFloat32, {1, 24});
  const int32_t out = plain.output();
  plain.writer.add_operator(kBuiltinSvdf, 1, {x, wf, wt, b, state}, {out},
                            plain.writer.svdf_options(2, kFileActivationRelu));
  TestInterpreter svdf(plain.finish());
  TestInterpreter svdf_3d(svdf_3d_model(s));
  ASSERT_TRUE(svdf.ok()) << svdf.messages();
  ASSERT_TRUE(svdf_3d.ok()) << svdf_3d.messages();
  for (int step = 0; step < 8; ++step) {
    const std::vector<float> input = random_values(random, 5);
    svdf.set_input(0, input);
    svdf_3d.set_input(0, input);
    ASSERT_TRUE(svdf.invoke());
    ASSERT_TRUE(svdf_3d.invoke());
    EXPECT_EQ(svdf_3d.output(0), svdf.output(0));
  }
}

TEST(Svdf3d, MemorySizeOneKeepsOnlyTheNewestProjection) {
  Svdf3dSetup s;
  s.slice = 2;
  s.filters = 1;
  s.memory = 1;
  s.wf = {2.0f, -1.0f};
  s.wt = {0.5f};
  s.b = {0.25f};
  TestInterpreter interpreter(svdf_3d_model(s));
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  const float* state = nullptr;
  for (int32_t t = 0; t < interpreter_tensors_size(interpreter.get()); ++t) {
    if (interpreter_tensor(interpreter.get(), t)->is_variable) {
      state = tensor_data<float>(interpreter_tensor(interpreter.get(), t));
    }
  }
  ASSERT_NE(state, nullptr);
  const std::vector<std::vector<float>> inputs = {{1, 1}, {3, 2}, {-1, 4}};
  for (const std::vector<float>& x : inputs) {
    interpreter.set_input(0, x);
    ASSERT_TRUE(interpreter.invoke());
    const float projection = 2.0f * x[0] - x[1];
    EXPECT_EQ(state[0], projection);
    EXPECT_EQ(interpreter.output(0), std::vector<float>{0.5f * projection + 0.25f});
  }
}

TEST(Svdf3d, ActivationOtherThanReluOrNoneFailsCreation) {
  for (const char* activation : {"TANH", ""}) {
    SCOPED_TRACE(activation);
    Svdf3dSetup s;
    s.activation = activation;
    sonmira::testing::SeededRandom random;
    fill_weights(&s, random);
    ::testing::internal::CaptureStderr();
    TestInterpreter interpreter(svdf_3d_model(s));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(interpreter.ok());
    EXPECT_EQ(err, "activation_string == \"RELU\" || activation_string == \"NONE\"\n");
    EXPECT_NE(interpreter.messages().find("Node number 0 (Svdf3D) failed to prepare."),
              std::string::npos);
  }
}

TEST(Svdf3d, OptionsThatAreNotAMapReadAsEmpty) {
  Svdf3dSetup s;
  sonmira::testing::SeededRandom random;
  fill_weights(&s, random);
  s.options = {0x01, 0x02, 0x03, 0x04, 0x05};  // not a FlexBuffer at all
  ::testing::internal::CaptureStderr();
  TestInterpreter interpreter(svdf_3d_model(s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "activation_string == \"RELU\" || activation_string == \"NONE\"\n");
  EXPECT_FALSE(interpreter.ok());
}

TEST(Svdf3d, PrepareChecksReportTheirLines) {
  struct Case {
    const char* label;
    void (*edit)(Svdf3dSetup*);
    const char* message;
  };
  const Case cases[] = {
      {"two outputs", [](Svdf3dSetup* s) { s->extra_outputs = 1; },
       "tflite/kernels/svdf_3d.cc:152 node->outputs->size != 1 (2 != 1)"},
      {"four inputs", [](Svdf3dSetup* s) { s->drop_state_input = true; },
       "tflite/kernels/svdf_3d.cc:153 node->inputs->size != 5 (4 != 5)"},
      {"int8 input", [](Svdf3dSetup* s) { s->input_type = kFileInt8; },
       "tflite/kernels/svdf_3d.cc:164 input->type != kTfLiteFloat32 (9 != 1)"},
      {"rank missing from the options",
       [](Svdf3dSetup* s) { s->options = svdf_3d_options(0, "NONE"); },
       "tflite/kernels/svdf_3d.cc:175 rank > 0 was not true."},
      {"rank 3 with 8 filters",
       [](Svdf3dSetup* s) {
         s->filters = 8;
         s->rank = 2;
         s->options = svdf_3d_options(3, "NONE");
       },
       "tflite/kernels/svdf_3d.cc:176 num_filters % rank != 0 (2 != 0)"},
      {"input size against the feature weights",
       [](Svdf3dSetup* s) { s->input_shape = {1, 5}; },
       "tflite/kernels/svdf_3d.cc:182 input->dims->data[1] != "
       "weights_feature->dims->data[2] * channel_num (5 != 4)"},
      {"time weights of another filter count",
       [](Svdf3dSetup* s) { s->wt_shape = {2, 3, 3}; },
       "tflite/kernels/svdf_3d.cc:183 weights_time->dims->data[1] != num_filters (3 != 2)"},
      {"bias of the wrong length",
       [](Svdf3dSetup* s) { s->bias_shape = {3}; },
       "tflite/kernels/svdf_3d.cc:187 bias->dims->data[0] != num_units * channel_num (3 != 4)"},
      {"state of rank 2", [](Svdf3dSetup* s) { s->state_shape = {2, 6}; },
       "tflite/kernels/svdf_3d.cc:198 NumDimensions(activation_state) != 3 (2 != 3)"},
      {"state for another channel count", [](Svdf3dSetup* s) { s->state_shape = {1, 1, 6}; },
       "tflite/kernels/svdf_3d.cc:199 SizeOfDimension(activation_state, 0) != channel_num "
       "(1 != 2)"},
      {"state for another batch", [](Svdf3dSetup* s) { s->state_shape = {2, 3, 6}; },
       "tflite/kernels/svdf_3d.cc:200 SizeOfDimension(activation_state, 1) != batch_size "
       "(3 != 1)"},
      {"state for another memory", [](Svdf3dSetup* s) { s->state_shape = {2, 1, 8}; },
       "tflite/kernels/svdf_3d.cc:202 SizeOfDimension(activation_state, 2) != "
       "memory_size * num_filters (8 != 6)"},
      {"feature weights for fewer channels",
       [](Svdf3dSetup* s) { s->wf_shape = {1, 2, 2}; },
       "tflite/kernels/svdf_3d.cc:184 weights_feature->dims->data[0] != channel_num (1 != 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Svdf3dSetup s;
    s.channels = 2;
    c.edit(&s);
    TestInterpreter interpreter(svdf_3d_model(s));
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find(std::string(c.message) + "\n"), std::string::npos)
        << interpreter.messages();
  }
}

TEST(Svdf3d, Int16FeatureWeightsFailAtInvoke) {
  Svdf3dSetup s;
  sonmira::testing::SeededRandom random;
  fill_weights(&s, random);
  s.wf_type = kFileInt16;
  TestInterpreter interpreter(svdf_3d_model(s));
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  interpreter.set_input(0, {1, 2});
  EXPECT_FALSE(interpreter.invoke());
  EXPECT_NE(interpreter.messages().find("Type 7 not currently supported.\n"), std::string::npos);
  EXPECT_NE(interpreter.messages().find("Node number 0 (Svdf3D) failed to invoke."),
            std::string::npos);
}

TEST(Svdf3d, HybridScalesEveryChannelSliceByItsOwnFactor) {
  // Channel 0 sees inputs up to 1.27 (factor 0.01), channel 1 up to 12.7
  // (factor 0.1): all on their grids, so each slice quantises exactly.
  const std::vector<std::vector<float>> steps = {
      {1.27f, -0.5f, 12.7f, 3.0f}, {0.25f, -1.27f, -12.7f, 0.1f}, {0, 0, 0, 0},
      {1.0f, 1.27f, 5.0f, -12.7f}};
  const std::vector<int8_t> wf = {100, -50, 25, 0, 127, -127, 3, 7};  // [2, 2, 2]
  const std::vector<int8_t> wt = {10, 20, -40, 50, 70, 80, -5, 1};    // [2, 2, 2]
  for (bool initialized_flag : {false, true}) {
    SCOPED_TRACE(initialized_flag);
    Svdf3dSetup s;
    s.channels = 2;
    s.slice = 2;
    s.filters = 2;
    s.memory = 2;
    for (int8_t v : wf) s.wf.push_back(v * 0.01f);
    for (int8_t v : wt) s.wt.push_back(0.05f * v);
    s.b = {0.5f, -0.25f, 0.0f, 1.0f};
    Svdf3dReference reference(s);
    OpModel m;
    WriterQuantization qf;
    qf.scale = {0.01f};
    qf.zero_point = {0};
    WriterQuantization qt;
    qt.scale = {0.05f};
    qt.zero_point = {0};
    const int32_t x = m.input({1, 4});
    const int32_t f = m.writer.add_constant(kFileInt8, {2, 2, 2}, wf.data(), 8, "wf", &qf);
    const int32_t t = m.writer.add_constant(kFileInt8, {2, 2, 2}, wt.data(), 8, "wt", &qt);
    const int32_t b = m.constant({4}, s.b);
    const int32_t state = m.writer.add_variable(kFileFloat32, {2, 1, 4});
    const int32_t out = m.output();
    m.writer.add_custom_operator("Svdf3D", 1, {x, f, t, b, state}, {out},
                                 svdf_3d_options(1, "NONE", initialized_flag));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    for (const std::vector<float>& step : steps) {
      interpreter.set_input(0, step);
      ASSERT_TRUE(interpreter.invoke());
      expect_near(interpreter.output(0), reference.step(step, 1), 1e-4f);
    }
  }
}

}  // namespace
}  // namespace sonmira::tflite
