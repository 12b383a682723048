// Evaluations per second of embedded TensorFlow Lite networks through
// neural_net_evaluate (int16 features in, int16 scores out, as the engines
// call it), and of the closest network the own quantized evaluator can run.
//
// The keyword model is SVDF-based and of typical size: 40 features -> SVDF
// 128 units (memory 32) -> SVDF 128 (memory 16) -> SVDF 64 (memory 16) ->
// FULLY_CONNECTED 3 -> SOFTMAX, one evaluation per 10 ms frame; variants with
// float weights, hybrid int8 weights, the middle layer as a two-channel
// Svdf3D, and fully quantised as the converter writes it (int16 features ->
// QUANTIZE -> int8 SVDFs with int16 memories -> int8 FULLY_CONNECTED ->
// int8 SOFTMAX). The own evaluator has no SVDF layer, so the comparison runs the
// same fully connected stack 40 -> 128 -> 128 -> 64 -> 3 (the keyword
// model's feature projections without its time filters) on both evaluators:
// int8 layers on the own one, float and hybrid FULLY_CONNECTED embedded.
// Each benchmark runs 10 repetitions; the summary uses the fastest one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sonmira/nn/neural_net.h"
#include "sonmira/nn/neural_net_config.h"
#include "sonmira/support/arena.h"
#include "testing/struct_encoder.h"
#include "sonmira/support/struct_reader.h"
#include "testing/model_writer.h"

namespace {

using namespace sonmira;
using namespace sonmira::tflite;

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// With aggregates only, the reporter below gets no single repetitions; it finds the fastest one
// through the "min" statistic added here, so that name must stay the same in both places.
void repeated(benchmark::internal::Benchmark* b) {
  b->Repetitions(10)->DisplayAggregatesOnly(true)->ComputeStatistics("min", minimum);
}

constexpr int32_t kFeatures = 40;
// Neighbouring entries are the input and output width of one layer, so five entries describe four
// layers. Both the embedded and the own stack read their sizes here, which keeps the comparison
// between equal shapes.
constexpr int32_t kStack[] = {kFeatures, 128, 128, 64, 3};

std::vector<float> weights(size_t n, float scale, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t s = seed;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    // s >> 8 leaves 24 bits, which a float holds exactly. Dividing by 2^23 and subtracting 1 maps
    // them to [-1, 1) before scaling: 4194304 gives -0.5, or -0.1 at scale 0.2.
    x = scale * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

// Adds one constant tensor, in float or as int8, from the same seeded values. The float and hybrid
// variants therefore run the same network apart from rounding.
int32_t weight_tensor(ModelWriter& w, const std::vector<int32_t>& shape, float scale, uint32_t seed,
                      bool hybrid) {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  const std::vector<float> values = weights(n, scale, seed);
  if (!hybrid) return w.add_constant_float(shape, values);
  std::vector<int8_t> q(n);
  for (size_t i = 0; i < n; ++i) {
    // Dividing by scale brings the value into [-1, 1], so the result stays within -127..127 and
    // the zero point can be 0. With scale 0.2, a weight of 0.05 becomes 31.75, rounded to 32, and
    // reads back as 32 * 0.2 / 127 = 0.0504.
    q[i] = static_cast<int8_t>(std::lround(values[i] / scale * 127.0f));
  }
  return w.add_constant_int8(shape, q, scale / 127.0f);
}

// Adds one SVDF layer with float input and output and returns its output tensor, which the caller
// passes on as the next layer's input. It uses seeds seed to seed + 2, so callers space their
// seeds further apart than that to keep the layers different.
int32_t svdf(ModelWriter& w, int32_t input, int32_t inputs, int32_t units, int32_t memory,
             uint32_t seed, bool hybrid) {
  const int32_t out = w.add_tensor(kFileFloat32, {1, units});
  const int32_t wf = weight_tensor(w, {units, inputs}, 0.2f, seed, hybrid);
  const int32_t wt = weight_tensor(w, {units, memory}, 0.2f, seed + 1, hybrid);
  // The bias, like the state and the output, stays float in the hybrid variant; the two weight
  // tensors alone become int8.
  const int32_t bias = w.add_constant_float({units}, weights(units, 0.1f, seed + 2));
  // A variable tensor keeps its content between evaluations: memory past values for each unit, 128
  // * 32 = 4096 floats in the first layer.
  const int32_t state = w.add_variable(kFileFloat32, {1, units * memory});
  w.add_operator(kBuiltinSvdf, hybrid ? 4 : 1, {input, wf, wt, bias, state}, {out},
                 w.svdf_options(1, kFileActivationRelu));
  return out;
}

// The first three share the float graph in keyword_model and differ in its weights or its middle
// layer; kInt8 has a builder of its own because its tensors and quantization differ throughout.
enum Variant { kFloat, kHybrid, kSvdf3dMiddle, kInt8 };

// One scale and one zero point describe the whole tensor, with real value = scale * (q -
// zero_point). At scale 0.05 and zero point -20, q = -20 stands for 0 and q = 127 for 7.35.
WriterQuantization quantization(float scale, int64_t zero_point = 0) {
  WriterQuantization q;
  q.scale = {scale};
  q.zero_point = {zero_point};
  return q;
}

// Seeded integers in [-limit, limit].
template <typename T>
std::vector<T> quantized_weights(size_t n, uint32_t seed, int32_t limit) {
  // Values in [-1, 1) times limit round to at most limit in magnitude, so T must be able to hold
  // limit: 127 for int8_t, 32767 for int16_t.
  const std::vector<float> v = weights(n, 1.0f, seed);
  std::vector<T> q(n);
  for (size_t i = 0; i < n; ++i) q[i] = static_cast<T>(std::lround(v[i] * limit));
  return q;
}

// One integer SVDF layer: int8 in and out, int16 time weights and memory.
int32_t int8_svdf(ModelWriter& w, int32_t input, int32_t inputs, int32_t units, int32_t memory,
                  uint32_t seed) {
  const WriterQuantization q_out = quantization(0.05f, -20);
  // The weight scales put the largest integer at 0.2, the same range the float layers draw their
  // weights from: 127 here and 32767 for the time weights.
  const WriterQuantization q_wf = quantization(0.2f / 127);
  const WriterQuantization q_wt = quantization(0.2f / 32767);
  // An int16 at this scale reaches about 64 in either direction (32767 / 512).
  const WriterQuantization q_state = quantization(1.0f / 512);
  const int32_t out = w.add_tensor(kFileInt8, {1, units}, "", &q_out);
  const int32_t wf = w.add_constant_int8({units, inputs}, quantized_weights<int8_t>(size_t(units) * inputs, seed, 127), &q_wf);
  const int32_t wt = w.add_constant_int16({units, memory}, quantized_weights<int16_t>(size_t(units) * memory, seed + 1, 32767), &q_wt);
  const int32_t bias = w.add_constant_int32({units}, quantized_weights<int32_t>(size_t(units), seed + 2, 10000));
  // Same layout as in the float layer, units * memory values kept between evaluations, but as
  // int16.
  const int32_t state = w.add_variable(kFileInt16, {1, units * memory}, "", &q_state);
  w.add_operator(kBuiltinSvdf, 3, {input, wf, wt, bias, state}, {out},
                 w.svdf_options(1, kFileActivationRelu));
  return out;
}

// Builds the keyword model with integer tensors from input to output. The layer sizes and memories
// match keyword_model, so the variants differ in arithmetic and not in shape.
std::vector<uint8_t> int8_keyword_model() {
  ModelWriter w;
  const WriterQuantization q_features = quantization(1.0f / 256);
  const WriterQuantization q_input = quantization(0.05f, -100);
  const int32_t x = w.add_tensor(kFileInt16, {1, kFeatures}, "", &q_features);
  int32_t h = w.add_tensor(kFileInt8, {1, kFeatures}, "", &q_input);
  // Rescales the int16 features to the int8 the first SVDF layer takes. A feature of 2560 is 2560
  // / 256 = 10.0, which becomes 10.0 / 0.05 - 100 = 100.
  w.add_operator(kBuiltinQuantize, 1, {x}, {h}, w.quantize_options());
  h = int8_svdf(w, h, kFeatures, 128, 32, 10);
  h = int8_svdf(w, h, 128, 128, 16, 20);
  h = int8_svdf(w, h, 128, 64, 16, 30);
  const WriterQuantization q_w = quantization(0.3f / 127);
  const WriterQuantization q_logits = quantization(0.1f, 0);
  const int32_t logits = w.add_tensor(kFileInt8, {1, 3}, "", &q_logits);
  w.add_operator(kBuiltinFullyConnected, 4,
                 {h, w.add_constant_int8({3, 64}, quantized_weights<int8_t>(3 * 64, 40, 127), &q_w),
                  w.add_constant_int32({3}, quantized_weights<int32_t>(3, 41, 1000))},
                 {logits}, w.fully_connected_options());
  // TensorFlow Lite fixes this output quantization for an int8 softmax: -128 stands for 0 and 127
  // for 255 / 256, so probabilities use the full int8 range.
  const WriterQuantization q_scores = quantization(1.0f / 256, -128);
  const int32_t y = w.add_tensor(kFileInt8, {1, 3}, "", &q_scores);
  w.add_operator(kBuiltinSoftmax, 2, {logits}, {y}, w.softmax_options(1.0f));
  w.set_inputs({x});
  w.set_outputs({y});
  return w.finish();
}

// Builds the model as a chain in which h is the output tensor of the last layer added, so the
// middle layer can be swapped without touching the layers around it.
std::vector<uint8_t> keyword_model(Variant variant) {
  if (variant == kInt8) return int8_keyword_model();
  // The Svdf3D variant keeps float weights, so its time is to be read against the float variant
  // and not the hybrid one.
  const bool hybrid = variant == kHybrid;
  ModelWriter w;
  const int32_t x = w.add_tensor(kFileFloat32, {1, kFeatures});
  int32_t h = svdf(w, x, kFeatures, 128, 32, 10, hybrid);
  if (variant == kSvdf3dMiddle) {
    // Two channels of 64 units over the two halves of the 128 values.
    const int32_t out = w.add_tensor(kFileFloat32, {1, 128});
    // Each channel sees just its own 64 inputs, so there are 2 * 64 * 64 = 8192 feature weights,
    // half of the 128 * 128 in the layer it replaces. Time weights and state keep the same count,
    // 2 * 64 * 16 = 2048.
    const int32_t wf = weight_tensor(w, {2, 64, 64}, 0.2f, 20, false);
    const int32_t wt = weight_tensor(w, {2, 64, 16}, 0.2f, 21, false);
    const int32_t bias = w.add_constant_float({128}, weights(128, 0.1f, 22));
    const int32_t state = w.add_variable(kFileFloat32, {2, 1, 16 * 64});
    w.add_custom_operator("Svdf3D", 1, {h, wf, wt, bias, state}, {out}, svdf_3d_options(1, "RELU"));
    // Hands the 128 values on in the same shape the plain layer gives, so the last SVDF layer is
    // the same for both.
    h = out;
  } else {
    h = svdf(w, h, 128, 128, 16, 20, hybrid);
  }
  h = svdf(w, h, 128, 64, 16, 30, hybrid);
  const int32_t logits = w.add_tensor(kFileFloat32, {1, 3});
  // The weight shape is outputs by inputs. The braced list is evaluated left to right, so the
  // weights are added to the writer before the bias.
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

// The fully connected stack as an embedded model: RELU between the layers,
// raw scores out (the network's output function does the softmax).
std::vector<uint8_t> stack_model(bool hybrid) {
  ModelWriter w;
  const int32_t x = w.add_tensor(kFileFloat32, {1, kFeatures});
  int32_t h = x;
  // Step i joins kStack[i] to kStack[i + 1]: i = 0 makes weights of {128, 40}, i = 3 of {3, 64}.
  // Weight seeds run from 50 and bias seeds from 60, so no two tensors share a seed.
  for (int i = 0; i < 4; ++i) {
    const int32_t out = w.add_tensor(kFileFloat32, {1, kStack[i + 1]});
    const bool last = i == 3;
    w.add_operator(kBuiltinFullyConnected, hybrid ? 3 : 1,
                   {h, weight_tensor(w, {kStack[i + 1], kStack[i]}, 0.2f, 50 + i, hybrid),
                    w.add_constant_float({kStack[i + 1]}, weights(kStack[i + 1], 0.1f, 60 + i))},
                   {out},
                   w.fully_connected_options(last ? kFileActivationNone : kFileActivationRelu));
    h = out;
  }
  w.set_inputs({x});
  w.set_outputs({h});
  return w.finish();
}

// A layer entry with zero dimensions and empty blobs; its output_scale is the one value that
// differs between the entries made here.
StructEncoder placeholder_layer(int32_t output_scale) {
  StructEncoder e(kLayerConfigDescription);
  const std::vector<int8_t> none;
  e.set_int("weights_size", 0).set_int("bytes_per_weight", 1).set_blob("weights", none);
  e.set_int("biases_size", 0).set_int("bytes_per_bias", 4).set_blob("biases", none);
  e.set_int("output_scale", output_scale).set_int("input_dimension", 0);
  e.set_int("output_dimension", 0).set_int("weights_stride", 0);
  return e;
}

// Wraps a finished model file in the same config format the own networks use, so run_network can
// read and time both kinds in the same way.
std::vector<uint8_t> embedded_config(const std::vector<uint8_t>& model, float output_scale,
                                     uint32_t output_function) {
  StructEncoder net(kNeuralNetConfigDescription);
  // Features of about 8 bits above the binary point, as the frontend makes them.
  net.set_array("layers", {placeholder_layer(256), placeholder_layer(1024)});
  net.set_int("weight_type", 1).set_int("bias_type", 2).set_int("flags", 0);
  net.set_int("model_type", 2).set_blob("external_model", model);
  // The callers choose this by what the model puts out: 32767 for a model ending in a softmax,
  // whose values lie in 0..1, and 1024 for raw scores, which can exceed 1 or be negative.
  net.set("model_output_scale", output_scale);
  net.set_int("output_function", output_function);
  return net.encode();
}

StructEncoder dense(int32_t in, int32_t out, int32_t scale, uint32_t seed, bool last) {
  StructEncoder e(kLayerConfigDescription);
  std::vector<int8_t> w(static_cast<size_t>(in) * out);
  for (int8_t& v : w) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte has the longest cycle of the generator's bits and, once cast, spans -128..127.
    v = static_cast<int8_t>(seed >> 24);
  }
  std::vector<int32_t> b(static_cast<size_t>(out));
  for (int32_t j = 0; j < out; ++j) b[j] = (j * 7919) % 4001 - 2000;
  e.set_int("bytes_per_weight", 1).set_blob("weights", w);
  e.set_int("bytes_per_bias", 4).set_blob("biases", b);
  e.set_int("output_scale", scale).set_int("input_dimension", in);
  e.set_int("output_dimension", out).set_int("weights_stride", in);
  // Set on the output layer alone, so that it differs from the hidden layers as the last layer of
  // the embedded stack does; the other layers leave the field out.
  if (last) e.set_int("activation_type", 1);
  return e;
}

// Takes its widths from kStack and ends in output function 1, the same one BM_EmbeddedStack
// passes, so both evaluators do the same work after the last layer.
std::vector<uint8_t> own_stack_config() {
  StructEncoder net(kNeuralNetConfigDescription);
  net.set_array("layers", {dense(kStack[0], kStack[1], 4096, 1, false),
                           dense(kStack[1], kStack[2], 256, 2, false),
                           dense(kStack[2], kStack[3], 256, 3, false),
                           dense(kStack[3], kStack[4], 64, 4, true)});
  net.set_int("weight_type", 1).set_int("bias_type", 2).set_int("flags", 0);
  net.set_int("output_function", 1);
  return net.encode();
}

// One network read, built and ready to evaluate, in its own arena.
struct Network {
  std::vector<uint8_t> bytes;
  StructArena arena = arena_init_heap();
  NeuralNetData* data = nullptr;
  NeuralNetState* state = nullptr;

  // Takes the config by value and moves it into bytes, which the reader then points into; as a
  // member it lives as long as the data and state built from it. A failed step leaves state null
  // for the caller to test.
  explicit Network(std::vector<uint8_t> config) : bytes(std::move(config)) {
    StructReader reader = struct_reader_over(bytes.data(), bytes.size());
    int ok = 0;
    NeuralNetConfig* parsed = neural_net_config_read(&reader, nullptr, &ok, &arena);
    NNInputSpec input_spec{};
    if (parsed != nullptr) data = neural_net_data_build(0, parsed, nullptr, &arena);
    if (data != nullptr) state = neural_net_state_build(&input_spec, data, &arena);
  }
  ~Network() {
    // The state must be released before the arena goes, because the state itself was built in that
    // arena.
    if (state != nullptr) neural_net_state_release(state);
    arena_free_all(&arena);
  }
};

std::vector<int16_t> feature_frames() {
  std::vector<int16_t> features(kFeatures * 64);
  for (size_t i = 0; i < features.size(); ++i) {
    // The sine lies in -1..1, so values stay within 0..4000 and fit int16. One period is about 90
    // values, not a multiple of the 40 in a frame, so neighbouring frames differ.
    features[i] = static_cast<int16_t>(2000.0 * (1.0 + std::sin(0.07 * static_cast<double>(i))));
  }
  return features;
}

// Builds the network outside the timed loop and then evaluates it once per iteration. One state
// serves the whole run, so the SVDF memories carry over from frame to frame as in a live stream.
void run_network(benchmark::State& st, std::vector<uint8_t> config) {
  Network net(std::move(config));
  if (net.state == nullptr) {
    st.SkipWithError("network build failed");
    return;
  }
  const std::vector<int16_t> features = feature_frames();
  size_t frame = 0;
  int64_t produced = 0;
  for (auto _ : st) {
    // Walks through the 64 frames and starts again: frame 65 reads at offset 40 * 1, and the last
    // offset, 40 * 63, still leaves a full frame in the buffer.
    const int16_t* out =
        neural_net_evaluate(features.data() + kFeatures * (frame++ % 64), net.data, net.state);
    produced += out != nullptr;
    benchmark::DoNotOptimize(out);
  }
  // An evaluation that returns null may finish early and would pass for a very fast one, so a
  // single missing result marks the whole run as an error.
  if (produced != static_cast<int64_t>(st.iterations())) st.SkipWithError("an evaluation failed");
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_SvdfKeyword(benchmark::State& st, Variant variant) {
  run_network(st, embedded_config(keyword_model(variant), 32767.0f, 4));
}
void BM_EmbeddedStack(benchmark::State& st, bool hybrid) {
  run_network(st, embedded_config(stack_model(hybrid), 1024.0f, 1));
}
void BM_OwnStack(benchmark::State& st) { run_network(st, own_stack_config()); }

// The second argument becomes part of the name, here "BM_SvdfKeyword/float", and print_summary
// looks the time up by exactly that string.
BENCHMARK_CAPTURE(BM_SvdfKeyword, float, kFloat)->Apply(repeated);
BENCHMARK_CAPTURE(BM_SvdfKeyword, hybrid, kHybrid)->Apply(repeated);
BENCHMARK_CAPTURE(BM_SvdfKeyword, svdf3d_middle, kSvdf3dMiddle)->Apply(repeated);
BENCHMARK_CAPTURE(BM_SvdfKeyword, int8, kInt8)->Apply(repeated);
BENCHMARK_CAPTURE(BM_EmbeddedStack, float, false)->Apply(repeated);
BENCHMARK_CAPTURE(BM_EmbeddedStack, hybrid, true)->Apply(repeated);
BENCHMARK(BM_OwnStack)->Apply(repeated);

// Collects the fastest repetition of every benchmark (ns per evaluation).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "min") {
        // function_name is free of the repetition suffix, which lets the summary use the
        // registered names as keys.
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // A benchmark that did not run, for example under a filter, yields 0, since operator[] inserts a
  // zero entry; print_summary tests for that before dividing.
  double time(const std::string& name) { return times_[name]; }

 private:
  std::map<std::string, double> times_;
};

void print_summary(SummaryReporter* r) {
  const double own = r->time("BM_OwnStack");
  const struct {
    const char* label;
    const char* name;
  } rows[] = {
      {"SVDF keyword model, float weights", "BM_SvdfKeyword/float"},
      {"SVDF keyword model, hybrid int8 weights", "BM_SvdfKeyword/hybrid"},
      {"SVDF keyword model, Svdf3D middle layer", "BM_SvdfKeyword/svdf3d_middle"},
      {"SVDF keyword model, fully quantised int8", "BM_SvdfKeyword/int8"},
      {"FC stack 40-128-128-64-3 embedded, float", "BM_EmbeddedStack/float"},
      {"FC stack 40-128-128-64-3 embedded, hybrid", "BM_EmbeddedStack/hybrid"},
      {"FC stack 40-128-128-64-3 own evaluator", "BM_OwnStack"},
  };
  std::printf("\nneural_net_evaluate, fastest of 10 repetitions:\n");
  for (const auto& row : rows) {
    const double t = r->time(row.name);
    if (t <= 0) continue;
    // t is in nanoseconds and a second of audio has 100 frames: 5000 ns gives 200000
    // evaluations/s, or 2000 times real time.
    std::printf("  %-44s %9.0f evaluations/s  %7.1f x real time (10 ms frames)", row.label,
                1e9 / t, 1e9 / t / 100.0);
    // Speed is the inverse of time, so own speed over this speed is t / own: 5000 ns against 2500
    // ns prints 2.00, the own evaluator being twice as fast. The own stack's row prints 1.00.
    if (own > 0) std::printf("  own FC stack speed / this speed: %.2f", t / own);
    const double float_keyword = r->time("BM_SvdfKeyword/float");
    // rfind with position 0 tests for a prefix, which limits this ratio to the SVDF models; the
    // fully connected stacks are a different network and have no float keyword model to compare
    // with.
    if (float_keyword > 0 && std::string(row.name).rfind("BM_SvdfKeyword/", 0) == 0) {
      std::printf("  this speed / float keyword speed: %.2f", float_keyword / t);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to come after the run, which fills the reporter's times through ReportRuns.
  print_summary(&reporter);
  benchmark::Shutdown();
  return 0;
}
