// Embedded-model evaluations per second for an SVDF keyword model of typical
// size: 40 features -> SVDF 128 units (memory 32) -> SVDF 128 (memory 16)
// -> SVDF 64 (memory 16) -> FULLY_CONNECTED 3 -> SOFTMAX, one evaluation per
// 10 ms frame. Variants: float weights, hybrid int8 weights, and the middle
// layer as a two-channel Svdf3D. Each evaluation goes through the embedded
// model path the network evaluator uses (int16 features in, int32 scores out).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "sonmira/tflite/embedded_model.h"
#include "sonmira/tflite/model_writer.h"

namespace {

using namespace sonmira::tflite;

enum Variant { kFloat, kHybrid, kSvdf3dMiddle };

std::vector<float> weights(size_t n, float scale, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t s = seed;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = scale * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

int32_t weight_tensor(ModelWriter& w, const std::vector<int32_t>& shape, float scale, uint32_t seed,
                      bool hybrid) {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  const std::vector<float> values = weights(n, scale, seed);
  if (!hybrid) return w.add_constant_float(shape, values);
  std::vector<int8_t> q(n);
  for (size_t i = 0; i < n; ++i) q[i] = static_cast<int8_t>(std::lround(values[i] / scale * 127.0f));
  return w.add_constant_int8(shape, q, scale / 127.0f);
}

int32_t svdf(ModelWriter& w, int32_t input, int32_t inputs, int32_t units, int32_t memory,
             uint32_t seed, bool hybrid) {
  const int32_t out = w.add_tensor(kFileFloat32, {1, units});
  const int32_t wf = weight_tensor(w, {units, inputs}, 0.2f, seed, hybrid);
  const int32_t wt = weight_tensor(w, {units, memory}, 0.2f, seed + 1, hybrid);
  const int32_t bias = w.add_constant_float({units}, weights(units, 0.1f, seed + 2));
  const int32_t state = w.add_variable(kFileFloat32, {1, units * memory});
  w.add_operator(kBuiltinSvdf, hybrid ? 4 : 1, {input, wf, wt, bias, state}, {out},
                 w.svdf_options(1, kFileActivationRelu));
  return out;
}

std::vector<uint8_t> keyword_model(Variant variant) {
  const bool hybrid = variant == kHybrid;
  ModelWriter w;
  const int32_t x = w.add_tensor(kFileFloat32, {1, 40});
  int32_t h = svdf(w, x, 40, 128, 32, 10, hybrid);
  if (variant == kSvdf3dMiddle) {
    // Two channels of 64 units over the two halves of the 128 values.
    const int32_t out = w.add_tensor(kFileFloat32, {1, 128});
    const int32_t wf = weight_tensor(w, {2, 64, 64}, 0.2f, 20, false);
    const int32_t wt = weight_tensor(w, {2, 64, 16}, 0.2f, 21, false);
    const int32_t bias = w.add_constant_float({128}, weights(128, 0.1f, 22));
    const int32_t state = w.add_variable(kFileFloat32, {2, 1, 16 * 64});
    w.add_custom_operator("Svdf3D", 1, {h, wf, wt, bias, state}, {out}, svdf_3d_options(1, "RELU"));
    h = out;
  } else {
    h = svdf(w, h, 128, 128, 16, 20, hybrid);
  }
  h = svdf(w, h, 128, 64, 16, 30, hybrid);
  const int32_t logits = w.add_tensor(kFileFloat32, {1, 3});
  w.add_operator(kBuiltinFullyConnected, 1,
                 {h, weight_tensor(w, {3, 64}, 0.3f, 40, hybrid),
                  w.add_constant_float({3}, weights(3, 0.1f, 41))},
                 {logits}, w.fully_connected_options());
  const int32_t y = w.add_tensor(kFileFloat32, {1, 3});
  w.add_operator(kBuiltinSoftmax, 1, {logits}, {y}, w.softmax_options(1.0f));
  w.set_inputs({x});
  w.set_outputs({y});
  return w.finish();
}

void run_keyword(benchmark::State& state, Variant variant) {
  const std::vector<uint8_t> model = keyword_model(variant);
  EmbeddedModel* handle = embedded_model_create(model.data(), model.size());
  if (handle == nullptr) {
    state.SkipWithError("model did not build");
    return;
  }
  std::vector<int16_t> features(40 * 64);
  for (size_t i = 0; i < features.size(); ++i) {
    features[i] = static_cast<int16_t>(2000.0 * (1.0 + std::sin(0.07 * static_cast<double>(i))));
  }
  int32_t scores[3];
  size_t frame = 0;
  for (auto _ : state) {
    embedded_model_set_input(handle, features.data() + 40 * (frame++ % 64), 40, 256);
    embedded_model_invoke(handle);
    embedded_model_read_outputs(handle, scores, 3, 0, 32768);
    benchmark::DoNotOptimize(scores);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // One evaluation per 10 ms frame: evaluations per second / 100 is the
  // factor by which the model runs faster than real time.
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / 100.0, benchmark::Counter::kIsRate);
  embedded_model_destroy(handle);
}

void BM_SvdfKeywordFloat(benchmark::State& state) { run_keyword(state, kFloat); }
void BM_SvdfKeywordHybrid(benchmark::State& state) { run_keyword(state, kHybrid); }
void BM_SvdfKeywordSvdf3dMiddle(benchmark::State& state) { run_keyword(state, kSvdf3dMiddle); }

BENCHMARK(BM_SvdfKeywordFloat);
BENCHMARK(BM_SvdfKeywordHybrid);
BENCHMARK(BM_SvdfKeywordSvdf3dMiddle);

}  // namespace

BENCHMARK_MAIN();
