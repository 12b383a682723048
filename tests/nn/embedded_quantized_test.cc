// A fully quantised keyword network embedded in a NeuralNetConfig, the form
// the converter writes: int16 features -> QUANTIZE (int8) -> SVDF (int8,
// int16 state) -> FULLY_CONNECTED (int8, per-channel weights) -> SOFTMAX
// (int8, scale 1/256). Through neural_net_evaluate with model_type 2 and 3
// its scores equal a plain integer reference of the same chain, frame after
// frame, after a reset, and without allocating.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nn/embedded_testing.h"
#include "nn/nn_testing.h"
#include "sonmira/nn/neural_net.h"
#include "testing/model_writer.h"
#include "testing/alloc_counter.h"
#include "testing/quantized_reference.h"

namespace sonmira {
namespace {

using namespace tflite;
using testing::clamp64;
using testing::ref_multiplier;
using testing::ref_requantize;

constexpr int32_t kFeatures = 16;
constexpr int32_t kFilters = 8;
constexpr int32_t kMemory = 4;
constexpr int32_t kClasses = 3;
constexpr int32_t kInputScale = 256;  // features carry 8 fractional bits

// Scales and zero points of the chain.
constexpr float kQuantizedScale = 0.08f;
// The test features run from 0 to at most 3800, which is about 14.8 after the input scale. That
// lands between -100 and 86, so the int8 range is not exceeded.
constexpr int64_t kQuantizedZero = -100;
constexpr float kFeatureWeightScale = 0.01f;
constexpr float kTimeWeightScale = 1.0f / 2000;
constexpr float kStateScale = 1.0f / 256;
constexpr float kSvdfScale = 2.0f;
constexpr int64_t kSvdfZero = -30;
// One scale for each output class; the list must keep kClasses entries because the reference
// indexes it by class.
const std::vector<float> kClassWeightScales = {6e-5f, 4e-5f, 8e-5f};
constexpr float kLogitScale = 0.1f;
constexpr int64_t kLogitZero = 4;

// A linear congruential generator on wrapping 32-bit arithmetic, so a seed gives the same values
// on every run. The low 8 bits are dropped because they repeat with short periods. Both bounds are
// included: -127 to 127 is a modulus of 255.
template <typename T>
std::vector<T> values(size_t n, int64_t lo, int64_t hi, uint32_t seed) {
  std::vector<T> v(n);
  uint32_t s = seed;
  for (T& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<T>(lo + static_cast<int64_t>((s >> 8) % static_cast<uint32_t>(hi - lo + 1)));
  }
  return v;
}

// The model writer and the reference both read these arrays, so a mismatch in scores points to the
// arithmetic and not to the weights. The int8 weights leave out -128, as TFLite's symmetric weight
// range does.
struct KeywordWeights {
  std::vector<int8_t> feature = values<int8_t>(kFilters * kFeatures, -127, 127, 1);
  std::vector<int16_t> time = values<int16_t>(kFilters * kMemory, -3000, 3000, 2);
  std::vector<int32_t> svdf_bias = values<int32_t>(kFilters, -5000, 5000, 3);
  std::vector<int8_t> classes = values<int8_t>(kClasses * kFilters, -127, 127, 4);
  std::vector<int32_t> class_bias = values<int32_t>(kClasses, -3000, 3000, 5);
};

tflite::WriterQuantization quant(float scale, int64_t zero_point = 0) {
  return testing::quantization(scale, zero_point);
}

// Writes the four operators in the order data flows, with the output tensor of one as the input of
// the next. The scales given here must be the ones the reference uses.
std::vector<uint8_t> keyword_model(const KeywordWeights& w) {
  ModelWriter m;
  const WriterQuantization q_in = quant(1.0f / kInputScale);
  const WriterQuantization q_q = quant(kQuantizedScale, kQuantizedZero);
  const WriterQuantization q_wf = quant(kFeatureWeightScale);
  const WriterQuantization q_wt = quant(kTimeWeightScale);
  const WriterQuantization q_state = quant(kStateScale);
  // The bias shares the scale of state times time weight, so it can be added to that sum without
  // rescaling.
  const WriterQuantization q_svdf_bias = quant(kStateScale * kTimeWeightScale);
  const WriterQuantization q_svdf = quant(kSvdfScale, kSvdfZero);
  // Per-channel form: the scale and zero point lists have one entry for each class, and the zero
  // points are all 0.
  WriterQuantization q_classes;
  q_classes.scale = kClassWeightScales;
  q_classes.zero_point.assign(kClassWeightScales.size(), 0);
  const WriterQuantization q_logits = quant(kLogitScale, kLogitZero);
  // A probability p is stored as 256p - 128, so 0 becomes -128 and 1 would be 128, one past the
  // int8 range.
  const WriterQuantization q_scores = quant(1.0f / 256, -128);
  const int32_t x = m.add_tensor(kFileInt16, {1, kFeatures}, "features", &q_in);
  const int32_t q = m.add_tensor(kFileInt8, {1, kFeatures}, "quantized", &q_q);
  m.add_operator(kBuiltinQuantize, 1, {x}, {q}, m.quantize_options());
  const int32_t svdf = m.add_tensor(kFileInt8, {1, kFilters}, "svdf", &q_svdf);
  // The state is a variable tensor, so the filter memory lasts from one evaluation to the next.
  m.add_operator(kBuiltinSvdf, 3,
                 {q, m.add_constant_int8({kFilters, kFeatures}, w.feature, &q_wf),
                  m.add_constant_int16({kFilters, kMemory}, w.time, &q_wt),
                  m.add_constant_int32({kFilters}, w.svdf_bias, &q_svdf_bias),
                  m.add_variable(kFileInt16, {1, kFilters * kMemory}, "state", &q_state)},
                 {svdf}, m.svdf_options(1, kFileActivationRelu));
  const int32_t logits = m.add_tensor(kFileInt8, {1, kClasses}, "logits", &q_logits);
  m.add_operator(kBuiltinFullyConnected, 4,
                 {svdf, m.add_constant_int8({kClasses, kFilters}, w.classes, &q_classes),
                  m.add_constant_int32({kClasses}, w.class_bias)},
                 {logits}, m.fully_connected_options());
  const int32_t scores = m.add_tensor(kFileInt8, {1, kClasses}, "scores", &q_scores);
  m.add_operator(kBuiltinSoftmax, 2, {logits}, {scores}, m.softmax_options(1.0f));
  m.set_inputs({x});
  m.set_outputs({scores});
  return m.finish();
}

// The chain written out in integers (the softmax's exponentials in float,
// as its 256-entry table holds them).
class KeywordReference {
 public:
  // The state has zero point 0, so a memory of zeros stands for silence in real values too.
  explicit KeywordReference(const KeywordWeights& w) : w_(w), state_(kFilters * kMemory, 0) {}

  // One frame: the int8 scores.
  std::vector<int64_t> step(const std::vector<int16_t>& features) {
    std::vector<int64_t> q(kFeatures);
    const auto to_int8 = ref_multiplier(double{1.0f / kInputScale} / double{kQuantizedScale});
    for (int32_t i = 0; i < kFeatures; ++i) {
      // A feature of 1500 is 5.86 in real terms, or 73 steps of 0.08, and is stored as -27.
      q[i] = clamp64(kQuantizedZero + ref_requantize(features[i], to_int8), -128, 127);
    }
    // This ratio and the next are formed in float, while the input and class ratios widen to
    // double first. Changing the types can alter the last bits of a multiplier and so a rounded
    // result.
    const auto to_state = ref_multiplier(kQuantizedScale * kFeatureWeightScale / kStateScale);
    const auto to_svdf = ref_multiplier(kStateScale * kTimeWeightScale / kSvdfScale);
    std::vector<int64_t> svdf(kFilters);
    for (int32_t f = 0; f < kFilters; ++f) {
      int64_t* memory = &state_[size_t(f * kMemory)];
      // Moves the filter's memory one place towards the front. The oldest value drops out, and the
      // new one goes in last, so the last time weight applies to the current frame.
      for (int32_t m = 0; m + 1 < kMemory; ++m) memory[m] = memory[m + 1];
      int64_t dot = 0;
      // Subtracting the zero point makes a real input of zero add nothing to the sum. The products
      // are added in 64 bits.
      for (int32_t i = 0; i < kFeatures; ++i) dot += int64_t{w_.feature[f * kFeatures + i]} * (q[i] - kQuantizedZero);
      // The factor is 0.08 * 0.01 * 256 = 0.2048, so a sum of 10000 is remembered as 2048. Large
      // sums saturate at the int16 limits.
      memory[kMemory - 1] = clamp64(ref_requantize(dot, to_state), -32768, 32767);
      // One output step takes 256 * 2000 * 2 = 1024000 in this sum, bias included.
      int64_t sum = w_.svdf_bias[f];
      for (int32_t m = 0; m < kMemory; ++m) sum += int64_t{w_.time[f * kMemory + m]} * memory[m];
      svdf[f] = clamp64(kSvdfZero + ref_requantize(sum, to_svdf), -128, 127);
    }
    std::vector<int64_t> logits(kClasses);
    for (int32_t c = 0; c < kClasses; ++c) {
      int64_t acc = w_.class_bias[c];
      for (int32_t f = 0; f < kFilters; ++f) acc += int64_t{w_.classes[c * kFilters + f]} * (svdf[f] - kSvdfZero);
      // Each class has its own weight scale and so its own multiplier; for class 0 it is 2 *
      // 0.00006 / 0.1 = 0.0012.
      const auto m = ref_multiplier(double{kSvdfScale} * kClassWeightScales[c] / kLogitScale);
      logits[c] = clamp64(kLogitZero + ref_requantize(acc, m), -128, 127);
    }
    // Measuring from the largest logit keeps the exponentials at 1 or below. The logit zero point
    // cancels in the difference.
    int64_t max = logits[0];
    for (int64_t v : logits) max = std::max(max, v);
    std::vector<float> e(kClasses);
    float sum = 0.0f;
    for (int32_t c = 0; c < kClasses; ++c) {
      e[c] = std::exp(-kLogitScale * 1.0f * static_cast<float>(max - logits[c]));
      sum += e[c];
    }
    // Folds the output scale into the normalisation. Three equal logits give a sum of 3 and an
    // inverse of 85.33, so each score is 85 - 128 = -43.
    const float inverse = 1.0f / (sum * (1.0f / 256));
    std::vector<int64_t> scores(kClasses);
    for (int32_t c = 0; c < kClasses; ++c) {
      // A class that takes all the weight reaches 128, which the clamp turns into 127.
      scores[c] = clamp64(std::lround(e[c] * inverse) - 128, -128, 127);
    }
    return scores;
  }

 private:
  KeywordWeights w_;
  std::vector<int64_t> state_;
};

std::vector<std::vector<int16_t>> feature_frames() {
  std::vector<std::vector<int16_t>> frames;
  for (int32_t t = 0; t < 12; ++t) {
    std::vector<int16_t> f(kFeatures);
    for (int32_t i = 0; i < kFeatures; ++i) {
      // The sine moves with both frame and feature index, and the step of 400 repeats every three
      // frames, so successive frames differ. Values are never negative.
      f[i] = static_cast<int16_t>(1500.0 * (1.0 + std::sin(0.37 * t + 0.9 * i)) + (t % 3) * 400);
    }
    frames.push_back(f);
  }
  return frames;
}

TEST(EmbeddedQuantizedNetwork, KeywordChainEqualsTheIntegerReference) {
  const KeywordWeights weights;
  const std::vector<std::vector<int16_t>> frames = feature_frames();
  // Both model types get the same bytes and must give the same scores. The network and the
  // reference are made anew for each, because both carry memory between frames.
  for (uint32_t model_type : {2u, 3u}) {
    SCOPED_TRACE(model_type);
    testing::EmbeddedNetwork fields;
    fields.model = keyword_model(weights);
    fields.model_type = model_type;
    fields.input_scale = kInputScale;
    fields.output_function = 4;  // the raw scores, value x 256, in int16
    testing::TestNetwork net;
    ASSERT_TRUE(net.build(testing::embedded_network_bytes(fields)));
    ASSERT_EQ(neural_net_output_size(net.data), kClasses);
    KeywordReference reference(weights);
    std::vector<int16_t> first;
    bool varied = false;
    for (size_t t = 0; t < frames.size(); ++t) {
      const std::vector<int16_t> scores = net.evaluate_values(frames[t]);
      std::vector<int16_t> expected;
      // Scores from -128 to 127 become -32768 to 32512, which still fits int16. The reference must
      // step once per frame, in the same order as the network, to keep the two memories equal.
      for (int64_t s : reference.step(frames[t])) expected.push_back(static_cast<int16_t>(s * 256));
      EXPECT_EQ(scores, expected) << "frame " << t;
      if (t == 0) first = scores;
      // Guards against a chain stuck at constant scores, which could match the reference without
      // exercising much.
      varied = varied || scores != first;
    }
    EXPECT_TRUE(varied);  // the scores follow the features and the memory
    // By now the memory is full of later frames, so getting the first scores back needs the state
    // cleared.
    neural_net_state_reset(net.state);
    EXPECT_EQ(net.evaluate_values(frames[0]), first) << "after reset";
  }
}

TEST(EmbeddedQuantizedNetwork, EvaluationAllocatesNothing) {
  // Without a replaceable allocator the counter would have nothing to report, so the test is
  // skipped.
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "allocator not replaceable here";
  testing::EmbeddedNetwork fields;
  fields.model = keyword_model(KeywordWeights());
  fields.input_scale = kInputScale;
  testing::TestNetwork net;
  ASSERT_TRUE(net.build(testing::embedded_network_bytes(fields)));
  const std::vector<std::vector<int16_t>> frames = feature_frames();
  int32_t produced = 0;
  // Starts after the network and frames exist, so their allocations stay out of the count.
  testing::AllocationCounter counter;
  for (const std::vector<int16_t>& frame : frames) {
    // Calls the library directly, because evaluate_values returns a vector and could allocate by
    // itself. A non-null result adds 1.
    produced += neural_net_evaluate(frame.data(), net.data, net.state) != nullptr;
  }
  neural_net_state_reset(net.state);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(produced, static_cast<int32_t>(frames.size()));
}

}  // namespace
}  // namespace sonmira
