// LSTM (full kernel, float): the plain gate equations over several steps for
// the basic cell, CIFG with peephole, projection with clipping, layer
// normalisation and the legacy 20-input form. The integer form: bit for bit
// against its step written out, and close to the float equations over the
// dequantised weights for every variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "sonmira/tflite/kernels/fixed_point.h"
#include "testing/random.h"
#include "tflite/model_testing.h"
#include "tflite/quantized_testing.h"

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

// ---- integer form --------------------------------------------------------------

// An LstmSetup quantised: int8 weights (one scale each), int16 peephole and
// layer-norm weights, int32 biases, int8 input and output state, an int16
// cell state of scale 2^-11. The setup's float values are replaced by their
// dequantised ones, so the float equations describe the same network.
struct IntegerLstm {
  float sx = 1.0f / 120, sh = 1.0f / 128, hidden_scale = 1.0f / 128;
  int64_t zx = 5, zh = -3, hidden_zero_point = -3;
  float gate_scales[4] = {1.0f / 1024, 1.0f / 1024, 1.0f / 1024, 1.0f / 1024};  // with layer norm
  std::vector<int8_t> w[4], r[4], proj;
  std::vector<int16_t> p[3], l[4];
  std::vector<int32_t> b[4], proj_b;
  float sw[4], sr[4], sp[3], sl[4], sproj;
};

float max_abs(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m > 0.0f ? m : 1.0f;
}

template <typename T>
std::vector<T> quantize_into(std::vector<float>& v, float scale, int64_t limit) {
  std::vector<T> q;
  for (float& x : v) {
    q.push_back(static_cast<T>(testing::clamp64(std::llround(x / scale), -limit, limit)));
    x = q.back() * scale;
  }
  return q;
}

std::vector<uint8_t> integer_lstm_model(LstmSetup& s, IntegerLstm& q) {
  using testing::quant;
  OpModel m;
  std::vector<int32_t> in(24, -1);
  const WriterQuantization qx = quant(q.sx, q.zx);
  in[0] = m.input({s.batch, s.n_input}, kFileInt8, &qx);
  if (s.projection) {
    q.sh = 3.0f / 128;
    q.zh = 2;
    if (!s.projection_bias) s.proj_b.assign(size_t(s.n_output), 0.0f);
  } else {
    q.sh = q.hidden_scale;
    q.zh = q.hidden_zero_point;
  }
  for (int g = 0; g < 4; ++g) {
    if (g == 0 && s.cifg) continue;
    q.sw[g] = max_abs(s.w[g]) / 127;
    q.sr[g] = max_abs(s.r[g]) / 127;
    q.w[g] = quantize_into<int8_t>(s.w[g], q.sw[g], 127);
    q.r[g] = quantize_into<int8_t>(s.r[g], q.sr[g], 127);
    const WriterQuantization qw = quant(q.sw[g]), qr = quant(q.sr[g]);
    in[1 + g] = m.writer.add_constant_int8({s.n_cell, s.n_input}, q.w[g], &qw);
    in[5 + g] = m.writer.add_constant_int8({s.n_cell, s.n_output}, q.r[g], &qr);
    float bias_scale = q.sw[g] * q.sx;
    if (s.layer_norm) {
      q.sl[g] = max_abs(s.l[g]) / 32767;
      q.l[g] = quantize_into<int16_t>(s.l[g], q.sl[g], 32767);
      const WriterQuantization ql = quant(q.sl[g]);
      in[20 + g] = m.writer.add_constant_int16({s.n_cell}, q.l[g], &ql);
      bias_scale = q.sl[g] / 1024;
    }
    q.b[g] = quantize_into<int32_t>(s.b[g], bias_scale, INT32_MAX);
    const WriterQuantization qb = quant(bias_scale);
    in[12 + g] = m.writer.add_constant_int32({s.n_cell}, q.b[g], &qb);
  }
  if (s.peephole) {
    for (int k = 0; k < 3; ++k) {
      if (k == 0 && s.cifg) continue;
      q.sp[k] = max_abs(s.p[k]) / 32767;
      q.p[k] = quantize_into<int16_t>(s.p[k], q.sp[k], 32767);
      const WriterQuantization qp = quant(q.sp[k]);
      in[9 + k] = m.writer.add_constant_int16({s.n_cell}, q.p[k], &qp);
    }
  }
  if (s.projection) {
    q.sproj = max_abs(s.proj) / 127;
    q.proj = quantize_into<int8_t>(s.proj, q.sproj, 127);
    const WriterQuantization qp = quant(q.sproj);
    in[16] = m.writer.add_constant_int8({s.n_output, s.n_cell}, q.proj, &qp);
    const float bias_scale = q.sproj * q.hidden_scale;
    q.proj_b = quantize_into<int32_t>(s.proj_b, bias_scale, INT32_MAX);
    if (s.projection_bias) {
      const WriterQuantization qb = quant(bias_scale);
      in[17] = m.writer.add_constant_int32({s.n_output}, q.proj_b, &qb);
    }
  }
  const WriterQuantization qh = quant(q.sh, q.zh);
  const WriterQuantization qc = quant(1.0f / 2048);
  in[18] = m.writer.add_variable(kFileInt8, {s.batch, s.n_output}, "output_state", &qh);
  in[19] = m.writer.add_variable(kFileInt16, {s.batch, s.n_cell}, "cell_state", &qc);
  std::vector<int32_t> intermediates;
  for (int g = 0; g < 4; ++g) {
    const WriterQuantization qg = quant(q.gate_scales[g]);
    intermediates.push_back(m.writer.add_tensor(kFileInt16, {}, "gate", &qg));
  }
  const WriterQuantization qhid = quant(q.hidden_scale, q.hidden_zero_point);
  intermediates.push_back(m.writer.add_tensor(kFileInt8, {}, "hidden", &qhid));
  const int32_t out = m.output({}, kFileInt8, &qh);
  m.writer.add_operator(kBuiltinLstm, 1, in, {out},
                        m.writer.lstm_options(kFileActivationTanh, s.cell_clip, s.proj_clip),
                        intermediates);
  return m.finish();
}

std::vector<int8_t> quantize_input(std::vector<float>& x, const IntegerLstm& q) {
  std::vector<int8_t> v;
  for (float& f : x) {
    v.push_back(static_cast<int8_t>(testing::clamp64(std::llround(f / q.sx) + q.zx, -128, 127)));
    f = (v.back() - q.zx) * q.sx;
  }
  return v;
}

// The integer step of a cell without layer norm or projection, written out:
// gates in Q3.12 from products with zero points folded in, 16-bit sigmoid
// and tanh, the cell in Q4.11 and the int8 hidden value.
std::vector<int8_t> integer_reference_step(const LstmSetup& s, const IntegerLstm& q,
                                           const std::vector<int8_t>& x, std::vector<int8_t>& h,
                                           std::vector<int16_t>& c) {
  using testing::ref_multiplier;
  using testing::ref_requantize;
  const float gate_scale = 1.0f / 4096;
  std::vector<int8_t> new_h(h.size());
  for (int32_t b = 0; b < s.batch; ++b) {
    std::vector<int64_t> gate[4];
    for (int g = 0; g < 4; ++g) {
      gate[g].assign(size_t(s.n_cell), 0);
      if (g == 0 && s.cifg) continue;
      const testing::RefMultiplier mw = ref_multiplier(q.sw[g] * q.sx / gate_scale);
      const testing::RefMultiplier mr = ref_multiplier(q.sr[g] * q.sh / gate_scale);
      for (int32_t k = 0; k < s.n_cell; ++k) {
        int64_t ax = q.b[g][k], ah = 0;
        for (int32_t i = 0; i < s.n_input; ++i) ax += int64_t{q.w[g][k * s.n_input + i]} * (x[b * s.n_input + i] - q.zx);
        for (int32_t j = 0; j < s.n_output; ++j) ah += int64_t{q.r[g][k * s.n_output + j]} * (h[b * s.n_output + j] - q.zh);
        gate[g][k] = testing::clamp64(ref_requantize(ax, mw), -32768, 32767);
        gate[g][k] = testing::clamp64(gate[g][k] + ref_requantize(ah, mr), -32768, 32767);
      }
    }
    auto peephole = [&](int g, int k_index, const std::vector<int16_t>& cell) {
      const testing::RefMultiplier mp =
          ref_multiplier(static_cast<float>(std::pow(2.0, -11) * q.sp[k_index] / gate_scale));
      for (int32_t k = 0; k < s.n_cell; ++k) {
        const int64_t product = int64_t{q.p[k_index][k]} * cell[b * s.n_cell + k];
        gate[g][k] = testing::clamp64(gate[g][k] + ref_requantize(product, mp), -32768, 32767);
      }
    };
    if (s.peephole) {
      if (!s.cifg) peephole(0, 0, c);
      peephole(1, 1, c);
    }
    std::vector<int64_t> f(size_t(s.n_cell)), i(size_t(s.n_cell)), g(size_t(s.n_cell));
    for (int32_t k = 0; k < s.n_cell; ++k) {
      f[k] = FixedPoint16::logistic(static_cast<int16_t>(gate[1][k]), 3);
      g[k] = FixedPoint16::tanh(static_cast<int16_t>(gate[2][k]), 3);
      i[k] = s.cifg ? 32767 - f[k] : FixedPoint16::logistic(static_cast<int16_t>(gate[0][k]), 3);
      // f c / 2^15 and i g / 2^(30 - 11), each rounded away from zero, summed with saturation.
      const int64_t cell = testing::round_away_div_pot(f[k] * c[b * s.n_cell + k], 15) +
                           testing::round_away_div_pot(i[k] * g[k], 19);
      c[b * s.n_cell + k] = static_cast<int16_t>(testing::clamp64(cell, -32768, 32767));
    }
    if (s.peephole) peephole(3, 2, c);
    const testing::RefMultiplier mh =
        ref_multiplier(static_cast<float>(std::pow(2.0, -15) / q.hidden_scale * std::pow(2.0, -15)));
    for (int32_t k = 0; k < s.n_cell; ++k) {
      const int64_t o = FixedPoint16::logistic(static_cast<int16_t>(gate[3][k]), 3);
      const int64_t t = FixedPoint16::tanh(c[b * s.n_cell + k], 4);
      new_h[b * s.n_output + k] = static_cast<int8_t>(
          testing::clamp64(ref_requantize(o * t, mh) + q.hidden_zero_point, -128, 127));
    }
  }
  h = new_h;
  return new_h;
}

TEST(Lstm, IntegerStepBitForBit) {
  struct Case {
    const char* label;
    void (*edit)(LstmSetup*);
  };
  const Case cases[] = {
      {"basic cell", [](LstmSetup*) {}},
      {"peephole, two batch rows", [](LstmSetup* s) { s->peephole = true; s->batch = 2; }},
      {"cifg with peephole", [](LstmSetup* s) { s->cifg = true; s->peephole = true; s->n_cell = s->n_output = 5; }},
  };
  sonmira::testing::SeededRandom random;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LstmSetup s;
    c.edit(&s);
    lstm_model(s, random);  // draws the weights
    IntegerLstm q;
    TestInterpreter interpreter(integer_lstm_model(s, q));
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    std::vector<int8_t> h(size_t(s.batch * s.n_output), static_cast<int8_t>(q.zh));
    std::vector<int16_t> cell(size_t(s.batch * s.n_cell), 0);
    for (int step = 0; step < 6; ++step) {
      std::vector<float> x = random_values(random, s.batch * s.n_input);
      const std::vector<int8_t> xq = quantize_input(x, q);
      testing::set_input_values(interpreter, 0, xq);
      ASSERT_TRUE(interpreter.invoke()) << interpreter.messages();
      EXPECT_EQ(testing::output_values<int8_t>(interpreter, 0), integer_reference_step(s, q, xq, h, cell))
          << "step " << step;
    }
  }
}

// Every variant of the integer form stays within one output step of the
// float equations over the same (dequantised) weights.
TEST(Lstm, IntegerFormsFollowTheFloatEquations) {
  struct Case {
    const char* label;
    void (*edit)(LstmSetup*);
  };
  const Case cases[] = {
      {"basic cell", [](LstmSetup*) {}},
      {"cifg with peephole", [](LstmSetup* s) { s->cifg = true; s->peephole = true; }},
      {"projection with bias", [](LstmSetup* s) {
         s->projection = true;
         s->projection_bias = true;
         s->n_output = 2;
         s->n_cell = 4;
       }},
      {"layer norm", [](LstmSetup* s) { s->layer_norm = true; s->n_cell = s->n_output = 4; }},
      {"layer norm, cifg, peephole, projection, two batch rows", [](LstmSetup* s) {
         s->layer_norm = true;
         s->cifg = true;
         s->peephole = true;
         s->projection = true;
         s->n_cell = 4;
         s->n_output = 3;
         s->batch = 2;
       }},
  };
  sonmira::testing::SeededRandom random;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LstmSetup s;
    c.edit(&s);
    lstm_model(s, random);
    IntegerLstm q;
    TestInterpreter interpreter(integer_lstm_model(s, q));
    ASSERT_TRUE(interpreter.ok()) << interpreter.messages();
    std::vector<float> h(size_t(s.batch * s.n_output), 0.0f);
    std::vector<float> cell(size_t(s.batch * s.n_cell), 0.0f);
    double worst = 0.0;
    for (int step = 0; step < 8; ++step) {
      std::vector<float> x = random_values(random, s.batch * s.n_input);
      testing::set_input_values(interpreter, 0, quantize_input(x, q));
      ASSERT_TRUE(interpreter.invoke()) << interpreter.messages();
      const std::vector<float> expected = reference_step(s, x, h, cell);
      const std::vector<int8_t> y = testing::output_values<int8_t>(interpreter, 0);
      ASSERT_EQ(y.size(), expected.size());
      for (size_t k = 0; k < y.size(); ++k) {
        worst = std::max(worst, std::fabs((y[k] - q.zh) * double{q.sh} - expected[k]) / q.sh);
      }
    }
    EXPECT_LE(worst, 1.0) << "in output steps";
  }
}

}  // namespace
}  // namespace sonmira::tflite
