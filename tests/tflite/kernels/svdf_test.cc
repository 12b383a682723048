// SVDF (builtin): float and hybrid evaluation over several steps against a
// scalar reference, ranks 1 and 2, bias, activation and variable reset.
#include <gtest/gtest.h>

#include "testing/random.h"
#include "tflite/model_testing.h"
#include "tflite/quantized_testing.h"
#include "tflite/svdf_reference_testing.h"

namespace sonmira::tflite {
namespace {

using testing::expect_near;
using testing::OpModel;
using testing::SvdfReference;
using testing::TestInterpreter;

std::vector<float> random_values(sonmira::testing::SeededRandom& random, size_t n, int32_t range) {
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(random.uniform(-range, range)) / 100.0f;
  return v;
}

struct SvdfCase {
  const char* label;
  int32_t batch, inputs, filters, memory, rank;
  bool bias;
  int8_t activation;
};

TEST(Svdf, FloatMatchesReferenceOverSteps) {
  const SvdfCase cases[] = {
      {"rank 1 with bias", 1, 3, 4, 5, 1, true, kFileActivationNone},
      {"rank 2 relu, two batch rows", 2, 4, 6, 3, 2, true, kFileActivationRelu},
      {"memory 1 without bias", 1, 2, 2, 1, 1, false, kFileActivationNone},
  };
  sonmira::testing::SeededRandom random;
  for (const SvdfCase& c : cases) {
    SCOPED_TRACE(c.label);
    SvdfReference ref;
    ref.filters = c.filters;
    ref.memory = c.memory;
    ref.inputs = c.inputs;
    ref.rank = c.rank;
    ref.weights_feature = random_values(random, c.filters * c.inputs, 100);
    ref.weights_time = random_values(random, c.filters * c.memory, 100);
    if (c.bias) ref.bias = random_values(random, c.filters / c.rank, 100);
    ref.relu = c.activation == kFileActivationRelu;
    OpModel m;
    const int32_t x = m.input({c.batch, c.inputs});
    const int32_t wf = m.constant({c.filters, c.inputs}, ref.weights_feature);
    const int32_t wt = m.constant({c.filters, c.memory}, ref.weights_time);
    const int32_t b = c.bias ? m.constant({c.filters / c.rank}, ref.bias) : -1;
    const int32_t state = m.writer.add_variable(kFileFloat32, {c.batch, c.filters * c.memory});
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinSvdf, 1, {x, wf, wt, b, state}, {out},
                          m.writer.svdf_options(c.rank, c.activation));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> outputs;
    for (int step = 0; step < 7; ++step) {
      inputs.push_back(random_values(random, c.batch * c.inputs, 300));
      interpreter.set_input(0, inputs.back());
      ASSERT_TRUE(interpreter.invoke());
      outputs.push_back(interpreter.output(0));
      EXPECT_EQ(interpreter.output_shape(0), (std::vector<int32_t>{c.batch, c.filters / c.rank}));
      expect_near(outputs.back(), ref.step(inputs.back(), c.batch), 1e-4f);
    }
    // After a reset the state is zero again: the first output repeats.
    interpreter_reset_variable_tensors(interpreter.get());
    interpreter.set_input(0, inputs[0]);
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(interpreter.output(0), outputs[0]);
  }
}

TEST(Svdf, HybridMatchesDequantisedReference) {
  // Inputs on the quantisation grid: each row's largest magnitude is 1.27.
  const std::vector<std::vector<float>> steps = {
      {1.27f, -0.5f, 0.25f}, {0.0f, 0.0f, 0.0f}, {-1.27f, 0.01f, 1.0f}, {0.3f, 1.27f, -0.7f}};
  const std::vector<int8_t> wf = {100, -50, 25, 0, 127, -127, 3, 7, -9, 60, 60, -60};  // 4 x 3
  const std::vector<int8_t> wt = {10, 20, 30, -40, 50, 60, 70, 80};                   // 4 x 2
  const float wf_scale = 0.01f;
  const float wt_scale = 0.05f;
  SvdfReference ref;
  ref.filters = 4;
  ref.memory = 2;
  ref.inputs = 3;
  ref.rank = 2;
  for (int8_t v : wf) ref.weights_feature.push_back(v * wf_scale);
  for (int8_t v : wt) ref.weights_time.push_back(wt_scale * v);
  ref.bias = {0.5f, -0.25f};
  OpModel m;
  const int32_t x = m.input({1, 3});
  WriterQuantization qf;
  qf.scale = {wf_scale};
  qf.zero_point = {0};
  WriterQuantization qt;
  qt.scale = {wt_scale};
  qt.zero_point = {0};
  const int32_t f = m.writer.add_constant(kFileInt8, {4, 3}, wf.data(), wf.size(), "wf", &qf);
  const int32_t t = m.writer.add_constant(kFileInt8, {4, 2}, wt.data(), wt.size(), "wt", &qt);
  const int32_t b = m.constant({2}, ref.bias);
  const int32_t state = m.writer.add_variable(kFileFloat32, {1, 8});
  const int32_t out = m.output();
  m.writer.add_operator(kBuiltinSvdf, 4, {x, f, t, b, state}, {out}, m.writer.svdf_options(2));
  TestInterpreter interpreter(m.finish());
  ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
  for (const std::vector<float>& step : steps) {
    interpreter.set_input(0, step);
    ASSERT_TRUE(interpreter.invoke());
    expect_near(interpreter.output(0), ref.step(step, 1), 1e-4f);
  }
}

TEST(Svdf, RefusesInconsistentShapes) {
  struct Bad {
    const char* label;
    int32_t rank;
    std::vector<int32_t> state_shape;
    const char* message;
  };
  const Bad cases[] = {
      {"rank does not divide the filters", 3, {1, 8}, "num_filters % rank != 0 (1 != 0)"},
      {"rank 0 (no options)", 0, {1, 8}, "rank >= 1 was not true."},
      {"state of the wrong size", 1, {1, 6}, "tensor_dim(state, 1) != int64_t{memory_size} * num_filters (6 != 8)"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    OpModel m;
    const int32_t x = m.input({1, 2});
    const int32_t wf = m.constant({4, 2}, std::vector<float>(8, 1.0f));
    const int32_t wt = m.constant({4, 2}, std::vector<float>(8, 1.0f));
    const int32_t state = m.writer.add_variable(kFileFloat32, c.state_shape);
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinSvdf, 1, {x, wf, wt, -1, state}, {out},
                          m.writer.svdf_options(c.rank));
    TestInterpreter interpreter(m.finish());
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find(c.message), std::string::npos) << interpreter.messages();
  }
}

// ---- full integer ----------------------------------------------------------------

// The integer SVDF written out per filter: each memory shifts by one and
// takes the new projection sum w_f (x - z_in), scaled into the int16 state
// and saturated; the time products sum over rank, plus the bias, scaled into
// the int8 output. Both scales are ratios formed in float.
struct IntegerSvdfReference {
  int32_t batch, inputs, filters, memory, rank;
  float si, swf, swt, sst, so;
  int64_t zi, zo;
  std::vector<int8_t> wf;    // filters x inputs
  std::vector<int16_t> wt;   // filters x memory
  std::vector<int32_t> bias; // units, or empty
  std::vector<int64_t> state;  // batch x filters x memory

  std::vector<int8_t> step(const std::vector<int8_t>& x) {
    if (state.empty()) state.assign(size_t(batch * filters * memory), 0);
    const testing::RefMultiplier to_state = testing::ref_multiplier(si * swf / sst);
    const testing::RefMultiplier to_output = testing::ref_multiplier(sst * swt / so);
    const int32_t units = filters / rank;
    std::vector<int8_t> y;
    for (int32_t b = 0; b < batch; ++b) {
      std::vector<int64_t> time_sums(static_cast<size_t>(filters), 0);
      for (int32_t f = 0; f < filters; ++f) {
        int64_t* memory_row = &state[size_t((b * filters + f) * memory)];
        for (int32_t m = 0; m + 1 < memory; ++m) memory_row[m] = memory_row[m + 1];
        int64_t dot = 0;
        for (int32_t i = 0; i < inputs; ++i) dot += int64_t{wf[f * inputs + i]} * (x[b * inputs + i] - zi);
        memory_row[memory - 1] = testing::clamp64(testing::ref_requantize(dot, to_state), -32768, 32767);
        for (int32_t m = 0; m < memory; ++m) time_sums[f] += int64_t{wt[f * memory + m]} * memory_row[m];
      }
      for (int32_t u = 0; u < units; ++u) {
        int64_t sum = bias.empty() ? 0 : bias[u];
        for (int32_t r = 0; r < rank; ++r) sum += time_sums[u * rank + r];
        y.push_back(static_cast<int8_t>(testing::clamp64(zo + testing::ref_requantize(sum, to_output), -128, 127)));
      }
    }
    return y;
  }
};

TEST(Svdf, IntegerMatchesReferenceOverStepsAndReset) {
  struct Case {
    const char* label;
    int32_t batch, inputs, filters, memory, rank;
    bool bias;
    float state_scale;
  };
  const Case cases[] = {
      {"rank 1 with bias", 1, 6, 4, 5, 1, true, 1.0f / 512},
      {"rank 2, two batches, no bias", 2, 5, 6, 3, 2, false, 1.0f / 512},
      {"memory 1", 1, 4, 3, 1, 1, true, 1.0f / 512},
      {"projections saturating the int16 state", 1, 6, 4, 3, 1, true, 1.0f / 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    IntegerSvdfReference ref{c.batch, c.inputs, c.filters, c.memory, c.rank, 0.05f, 0.01f, 1.0f / 1000,
                             c.state_scale, 0.1f, -10, 3, {}, {}, {}, {}};
    ref.wf = testing::pattern<int8_t>(size_t(c.filters * c.inputs), -127, 127, 31);
    ref.wt = testing::pattern<int16_t>(size_t(c.filters * c.memory), -1000, 1000, 32);
    if (c.bias) ref.bias = testing::pattern<int32_t>(size_t(c.filters / c.rank), -20000, 20000, 33);
    OpModel m;
    const WriterQuantization qi = testing::quant(ref.si, ref.zi);
    const WriterQuantization qwf = testing::quant(ref.swf);
    const WriterQuantization qwt = testing::quant(ref.swt);
    const WriterQuantization qst = testing::quant(ref.sst);
    const WriterQuantization qo = testing::quant(ref.so, ref.zo);
    const WriterQuantization qb = testing::quant(ref.sst * ref.swt);
    const int32_t x = m.input({c.batch, c.inputs}, kFileInt8, &qi);
    const int32_t wf = m.writer.add_constant_int8({c.filters, c.inputs}, ref.wf, &qwf);
    const int32_t wt = m.writer.add_constant_int16({c.filters, c.memory}, ref.wt, &qwt);
    const int32_t bias = c.bias ? m.writer.add_constant_int32({c.filters / c.rank}, ref.bias, &qb) : -1;
    const int32_t state = m.writer.add_variable(kFileInt16, {c.batch, c.filters * c.memory}, "state", &qst);
    const int32_t out = m.output({}, kFileInt8, &qo);
    m.writer.add_operator(kBuiltinSvdf, 3, {x, wf, wt, bias, state}, {out},
                          m.writer.svdf_options(c.rank, kFileActivationRelu));
    TestInterpreter interpreter(m.finish());
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    std::vector<int8_t> first;
    for (uint32_t step = 0; step < 4; ++step) {
      const std::vector<int8_t> input = testing::pattern<int8_t>(size_t(c.batch * c.inputs), -128, 127, 40 + step);
      testing::set_input_values(interpreter, 0, input);
      ASSERT_TRUE(interpreter.invoke());
      const std::vector<int8_t> y = testing::output_values<int8_t>(interpreter, 0);
      EXPECT_EQ(y, ref.step(input)) << "step " << step;
      if (step == 0) first = y;
    }
    interpreter_reset_variable_tensors(interpreter.get());
    testing::set_input_values(interpreter, 0, testing::pattern<int8_t>(size_t(c.batch * c.inputs), -128, 127, 40));
    ASSERT_TRUE(interpreter.invoke());
    EXPECT_EQ(testing::output_values<int8_t>(interpreter, 0), first) << "after reset";
  }
}

TEST(Svdf, IntegerNeedsReluAndAnInt16State) {
  struct Bad {
    const char* label;
    int8_t activation;
    int8_t state_type;
    const char* message;
  };
  const Bad cases[] = {
      {"no activation", kFileActivationNone, kFileInt16,
       "SVDF version 3: an integer SVDF needs fused activation RELU, not 0\n"},
      {"int8 state", kFileActivationRelu, kFileInt8,
       "SVDF version 3: input types INT8, INT8, INT16, none, INT8; output types INT8: not supported\n"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    OpModel m;
    const WriterQuantization q = testing::quant(0.1f);
    const int32_t x = m.input({1, 2}, kFileInt8, &q);
    const int32_t wf = m.writer.add_constant_int8({2, 2}, {1, 2, 3, 4}, &q);
    const int32_t wt = m.writer.add_constant_int16({2, 2}, {1, 2, 3, 4}, &q);
    const int32_t state = m.writer.add_variable(c.state_type, {1, 4}, "state", &q);
    const int32_t out = m.output({}, kFileInt8, &q);
    m.writer.add_operator(kBuiltinSvdf, 3, {x, wf, wt, -1, state}, {out},
                          m.writer.svdf_options(1, c.activation));
    TestInterpreter interpreter(m.finish());
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find(c.message), std::string::npos) << interpreter.messages();
  }
}

}  // namespace
}  // namespace sonmira::tflite
