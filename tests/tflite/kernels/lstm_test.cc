// LSTM (full kernel, float): the plain gate equations over several steps for
// the basic cell, CIFG with peephole, projection with clipping, layer
// normalisation and the legacy 20-input form.
#include <gtest/gtest.h>

#include <cmath>

#include "testing/random.h"
#include "tflite/model_testing.h"

namespace sonmira::tflite {
namespace {

using testing::expect_near;
using testing::OpModel;
using testing::TestInterpreter;

struct LstmSetup {
  int32_t batch = 1, n_input = 2, n_cell = 3, n_output = 3;
  bool cifg = false, peephole = false, projection = false, projection_bias = false;
  bool layer_norm = false, legacy = false;
  float cell_clip = 0.0f, proj_clip = 0.0f;
  // Weights: W[g] [n_cell, n_input], R[g] [n_cell, n_output], peephole P[g]
  // [n_cell] (input, forget, output), bias B[g], layer norm L[g].
  std::vector<float> w[4], r[4], p[3], b[4], l[4], proj, proj_b;
};

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// One step of the gate equations; h and c are updated.
std::vector<float> reference_step(const LstmSetup& s, const std::vector<float>& x,
                                  std::vector<float>& h, std::vector<float>& c) {
  std::vector<float> out;
  std::vector<float> new_c(c.size());
  std::vector<float> new_h(h.size());
  for (int32_t b = 0; b < s.batch; ++b) {
    std::vector<float> a[4];
    for (int g = 0; g < 4; ++g) {
      a[g].assign(s.n_cell, 0.0f);
      if (g == 0 && s.cifg) continue;
      for (int32_t k = 0; k < s.n_cell; ++k) {
        double v = s.layer_norm ? 0.0 : s.b[g][k];
        for (int32_t i = 0; i < s.n_input; ++i) v += s.w[g][k * s.n_input + i] * x[b * s.n_input + i];
        for (int32_t j = 0; j < s.n_output; ++j) v += s.r[g][k * s.n_output + j] * h[b * s.n_output + j];
        a[g][k] = static_cast<float>(v);
      }
    }
    const float* cell = &c[b * s.n_cell];
    if (s.peephole) {
      for (int32_t k = 0; k < s.n_cell; ++k) {
        if (!s.cifg) a[0][k] += s.p[0][k] * cell[k];
        a[1][k] += s.p[1][k] * cell[k];
      }
    }
    auto normalize = [&](int g) {
      double mean = 0.0;
      for (float v : a[g]) mean += v;
      mean /= s.n_cell;
      double var = 0.0;
      for (float v : a[g]) var += (v - mean) * (v - mean);
      var /= s.n_cell;
      for (int32_t k = 0; k < s.n_cell; ++k) {
        a[g][k] = static_cast<float>(s.l[g][k] * ((a[g][k] - mean) / std::sqrt(var + 1e-8)) + s.b[g][k]);
      }
    };
    if (s.layer_norm) {
      for (int g = s.cifg ? 1 : 0; g < 3; ++g) normalize(g);
    }
    std::vector<float> m(s.n_cell);
    for (int32_t k = 0; k < s.n_cell; ++k) {
      const float f = sigmoid(a[1][k]);
      const float i = s.cifg ? 1.0f - f : sigmoid(a[0][k]);
      float cn = f * cell[k] + i * std::tanh(a[2][k]);
      if (s.cell_clip > 0) cn = std::fmax(-s.cell_clip, std::fmin(s.cell_clip, cn));
      new_c[b * s.n_cell + k] = cn;
      if (s.peephole) a[3][k] += s.p[2][k] * cn;
    }
    if (s.layer_norm) normalize(3);
    for (int32_t k = 0; k < s.n_cell; ++k) {
      m[k] = sigmoid(a[3][k]) * std::tanh(new_c[b * s.n_cell + k]);
    }
    for (int32_t j = 0; j < s.n_output; ++j) {
      float v;
      if (s.projection) {
        double sum = s.projection_bias ? s.proj_b[j] : 0.0;
        for (int32_t k = 0; k < s.n_cell; ++k) sum += s.proj[j * s.n_cell + k] * m[k];
        v = static_cast<float>(sum);
        if (s.proj_clip > 0) v = std::fmax(-s.proj_clip, std::fmin(s.proj_clip, v));
      } else {
        v = m[j];
      }
      new_h[b * s.n_output + j] = v;
      out.push_back(v);
    }
  }
  h = new_h;
  c = new_c;
  return out;
}

std::vector<float> random_values(sonmira::testing::SeededRandom& random, size_t n) {
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(random.uniform(-100, 100)) / 100.0f;
  return v;
}

std::vector<uint8_t> lstm_model(LstmSetup& s, sonmira::testing::SeededRandom& random) {
  OpModel m;
  std::vector<int32_t> in(24, -1);
  in[0] = m.input({s.batch, s.n_input});
  for (int g = 0; g < 4; ++g) {
    s.w[g] = random_values(random, s.n_cell * s.n_input);
    s.r[g] = random_values(random, s.n_cell * s.n_output);
    s.b[g] = random_values(random, s.n_cell);
    s.l[g] = random_values(random, s.n_cell);
    if (g == 0 && s.cifg) continue;
    in[1 + g] = m.constant({s.n_cell, s.n_input}, s.w[g]);
    in[5 + g] = m.constant({s.n_cell, s.n_output}, s.r[g]);
    in[12 + g] = m.constant({s.n_cell}, s.b[g]);
    if (s.layer_norm) in[20 + g] = m.constant({s.n_cell}, s.l[g]);
  }
  if (s.peephole) {
    for (int k = 0; k < 3; ++k) {
      s.p[k] = random_values(random, s.n_cell);
      if (k == 0 && s.cifg) continue;
      in[9 + k] = m.constant({s.n_cell}, s.p[k]);
    }
  }
  if (s.projection) {
    s.proj = random_values(random, s.n_output * s.n_cell);
    in[16] = m.constant({s.n_output, s.n_cell}, s.proj);
    if (s.projection_bias) {
      s.proj_b = random_values(random, s.n_output);
      in[17] = m.constant({s.n_output}, s.proj_b);
    }
  }
  in[18] = m.writer.add_variable(kFileFloat32, {s.batch, s.n_output});
  in[19] = m.writer.add_variable(kFileFloat32, {s.batch, s.n_cell});
  if (s.legacy) in.resize(20);
  const int32_t out = m.output();
  m.writer.add_operator(kBuiltinLstm, 1, in, {out},
                        m.writer.lstm_options(kFileActivationTanh, s.cell_clip, s.proj_clip));
  return m.finish();
}

TEST(Lstm, MatchesGateEquationsOverSteps) {
  struct Case {
    const char* label;
    void (*edit)(LstmSetup*);
  };
  const Case cases[] = {
      {"basic cell", [](LstmSetup*) {}},
      {"legacy 20 inputs", [](LstmSetup* s) { s->legacy = true; }},
      {"cifg with peephole, two batch rows",
       [](LstmSetup* s) {
         s->cifg = true;
         s->peephole = true;
         s->batch = 2;
       }},
      {"peephole without cifg", [](LstmSetup* s) { s->peephole = true; }},
      {"projection with bias and clipping",
       [](LstmSetup* s) {
         s->projection = true;
         s->projection_bias = true;
         s->n_output = 2;
         s->n_cell = 4;
         s->cell_clip = 0.3f;
         s->proj_clip = 0.2f;
       }},
      {"layer norm", [](LstmSetup* s) { s->layer_norm = true; }},
      {"layer norm with cifg and peephole",
       [](LstmSetup* s) {
         s->layer_norm = true;
         s->cifg = true;
         s->peephole = true;
       }},
  };
  sonmira::testing::SeededRandom random;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LstmSetup s;
    c.edit(&s);
    TestInterpreter interpreter(lstm_model(s, random));
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    std::vector<float> h(s.batch * s.n_output, 0.0f);
    std::vector<float> cell(s.batch * s.n_cell, 0.0f);
    for (int step = 0; step < 5; ++step) {
      const std::vector<float> x = random_values(random, s.batch * s.n_input);
      interpreter.set_input(0, x);
      ASSERT_TRUE(interpreter.invoke()) << interpreter.messages();
      EXPECT_EQ(interpreter.output_shape(0), (std::vector<int32_t>{s.batch, s.n_output}));
      expect_near(interpreter.output(0), reference_step(s, x, h, cell), 2e-5f);
    }
  }
}

TEST(Lstm, Refusals) {
  sonmira::testing::SeededRandom random;
  {
    OpModel m;
    std::vector<int32_t> in(24, -1);
    in[0] = m.input({1, 2});
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinLstm, 1, in, {out}, m.writer.lstm_options(kFileActivationTanh));
    TestInterpreter interpreter(m.finish());
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find("node_input(context, node, i) != nullptr was not true."),
              std::string::npos)
        << interpreter.messages();
  }
  {
    OpModel m;
    const int32_t x = m.input({1, 2});
    const int32_t out = m.output();
    m.writer.add_operator(kBuiltinLstm, 1, {x}, {out});
    TestInterpreter interpreter(m.finish());
    EXPECT_FALSE(interpreter.ok());
    EXPECT_NE(interpreter.messages().find("operator 0 (LSTM) has no options table"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace sonmira::tflite
