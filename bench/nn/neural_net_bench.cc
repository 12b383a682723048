// Speed of neural_net_evaluate on a typical small keyword-spotting network:
// a first layer of 40 × (15 + 1 + 5) stacked filterbank values to 128, two
// hidden layers of 128, 4 outputs and the integer softmax. Reports the time
// per evaluation and multiply-accumulates per nanosecond (goal: at least 8 on
// one core), and the dot-product kernels alone, scalar against vector. Each
// benchmark runs 10 repetitions; the summary at the end gives the fastest and
// the median repetition (on a shared host the fastest is the closest to the
// machine's own speed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sonmira/nn/layer_kernels.h"
#include "sonmira/nn/neural_net.h"
#include "sonmira/nn/neural_net_config.h"
#include "sonmira/support/arena.h"
#include "testing/struct_encoder.h"
#include "sonmira/support/struct_reader.h"

namespace {

using namespace sonmira;

// Takes the address-free minimum by dereferencing min_element, so v must hold at least one value;
// the library calls it with one time per repetition.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The statistic name "min" is the key that SummaryReporter looks for; the median beside it comes
// from the library's own aggregates, so renaming "min" here would empty part of the summary.
void repeated(benchmark::internal::Benchmark* b) {
  b->Repetitions(10)->DisplayAggregatesOnly(true)->ComputeStatistics("min", minimum);
}

constexpr int32_t kInput = 40 * (15 + 1 + 5);
constexpr int32_t kHidden = 128;
constexpr int32_t kOutputs = 4;
// Multiply-accumulates of one evaluation (the rounding to groups adds none here).
constexpr double kMacs = double{kInput} * kHidden + 2.0 * kHidden * kHidden + kHidden * kOutputs;

// The generator starts from the seed, so the same seed and size give the same weights in each run
// and timings stay comparable.
std::vector<int8_t> weights(size_t n, uint32_t seed) {
  std::vector<int8_t> w(n);
  for (int8_t& v : w) {
    seed = seed * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of a generator modulo 2^32 repeat after very short
    // cycles. The cast covers the whole int8 range: byte 200 becomes -56.
    v = static_cast<int8_t>(seed >> 24);
  }
  return w;
}

StructEncoder dense(int32_t in, int32_t out, int32_t scale, uint32_t seed) {
  StructEncoder e(kLayerConfigDescription);
  const std::vector<int8_t> w = weights(static_cast<size_t>(in) * out, seed);
  std::vector<int32_t> b(static_cast<size_t>(out));
  // Spreads the biases over -2000..2000 without a generator: j = 0 gives -2000, and j = 1 gives
  // 7919 % 4001 - 2000 = 1918.
  for (int32_t j = 0; j < out; ++j) b[j] = (j * 7919) % 4001 - 2000;
  // The byte counts must match the element types of the vectors: 1 for int8 weights, 4 for int32
  // biases. The stride equals the input dimension, so the rows lie back to back.
  e.set_int("bytes_per_weight", 1).set_blob("weights", w);
  e.set_int("bytes_per_bias", 4).set_blob("biases", b);
  e.set_int("output_scale", scale).set_int("input_dimension", in);
  e.set_int("output_dimension", out).set_int("weights_stride", in);
  return e;
}

struct Network {
  std::vector<uint8_t> bytes;
  StructArena arena = arena_init_heap();
  NeuralNetData* data = nullptr;
  NeuralNetState* state = nullptr;

  // Encodes a config, reads it back and builds data, then state, in the arena. Each step runs only
  // when the one before gave a pointer, so a failure anywhere leaves state null, which the
  // benchmark tests before it starts timing.
  Network() {
    StructEncoder net(kNeuralNetConfigDescription);
    net.set_array("layers", {dense(kInput, kHidden, 4096, 1), dense(kHidden, kHidden, 256, 2),
                             dense(kHidden, kHidden, 256, 3), dense(kHidden, kOutputs, 64, 4)});
    net.set_int("weight_type", 1).set_int("bias_type", 2).set_int("flags", 0);
    net.set_int("output_function", 1);
    bytes = net.encode();
    StructReader reader = struct_reader_over(bytes.data(), bytes.size());
    int ok = 0;
    NeuralNetConfig* config = neural_net_config_read(&reader, nullptr, &ok, &arena);
    NNInputSpec input_spec{};
    if (config != nullptr) data = neural_net_data_build(0, config, nullptr, &arena);
    if (data != nullptr) state = neural_net_state_build(&input_spec, data, &arena);
  }
  ~Network() { arena_free_all(&arena); }
};

std::vector<int16_t> features() {
  std::vector<int16_t> x(kInput);
  uint32_t s = 5;
  for (int16_t& v : x) {
    s = s * 1103515245u + 12345u;
    // Drops the weak low 16 bits of the generator, then keeps the value within 0..4095.
    v = static_cast<int16_t>((s >> 16) % 4096);  // log-mel values are small and positive
  }
  return x;
}

void BM_NeuralNetEvaluate(benchmark::State& st) {
  // The network and its input are built before the loop, so the measured time holds evaluations
  // and no encoding or parsing.
  Network net;
  if (net.state == nullptr) {
    st.SkipWithError("network build failed");
    return;
  }
  const std::vector<int16_t> x = features();
  for (auto _ : st) {
    const int16_t* out = neural_net_evaluate(x.data(), net.data, net.state);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NeuralNetEvaluate)->Apply(repeated);

// The first layer's dot products alone (128 rows of 840), scalar and vector.
template <bool kVector>
void BM_FirstLayerRows(benchmark::State& st) {
  const std::vector<int16_t> x = features();
  const std::vector<int8_t> w = weights(static_cast<size_t>(kInput) * kHidden, 9);
  std::vector<int32_t> out(kHidden);
  for (auto _ : st) {
#if defined(__SSE2__)
    // Without SSE2 this branch disappears together with its else, and the block below runs
    // unconditionally. Both instantiations then time the scalar kernel and the reported ratio is
    // near 1.
    if (kVector) {
      dot_rows_int16_int8_sse2(x.data(), w.data(), kInput, kHidden, kInput, out.data());
    } else
#endif
    {
      dot_rows_int16_int8_scalar(x.data(), w.data(), kInput, kHidden, kInput, out.data());
    }
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the results in out as observed, so it cannot drop the kernel's
    // stores or merge iterations.
    benchmark::ClobberMemory();
  }
}
// The names replace the template spelling and must equal the strings print_summary builds from the
// kernel name plus "/scalar" or "/vector".
BENCHMARK(BM_FirstLayerRows<false>)->Name("BM_FirstLayerRows/scalar")->Apply(repeated);
BENCHMARK(BM_FirstLayerRows<true>)->Name("BM_FirstLayerRows/vector")->Apply(repeated);

// A hidden layer's dot products alone (128 rows of 128).
template <bool kVector>
void BM_HiddenLayerRows(benchmark::State& st) {
  // The inputs are int8 here, where the first layer takes int16 features, so this times a
  // different pair of kernels.
  std::vector<int8_t> x = weights(kHidden, 11);
  const std::vector<int8_t> w = weights(static_cast<size_t>(kHidden) * kHidden, 12);
  std::vector<int32_t> out(kHidden);
  for (auto _ : st) {
#if defined(__SSE2__)
    if (kVector) {
      dot_rows_int8_int8_sse2(x.data(), w.data(), kHidden, kHidden, kHidden, out.data());
    } else
#endif
    {
      dot_rows_int8_int8_scalar(x.data(), w.data(), kHidden, kHidden, kHidden, out.data());
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HiddenLayerRows<false>)->Name("BM_HiddenLayerRows/scalar")->Apply(repeated);
BENCHMARK(BM_HiddenLayerRows<true>)->Name("BM_HiddenLayerRows/vector")->Apply(repeated);

// Collects the median and fastest repetition of every benchmark (ns per iteration).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "min" || run.aggregate_name == "median") {
        // function_name leaves out the suffix for the repetition count that the full benchmark
        // name carries, so the summary can look times up by the plain registered name.
        times_[run.run_name.function_name][run.aggregate_name] = run.GetAdjustedRealTime();
      }
    }
    // The base class still prints the usual table; without this call the console would show just
    // the summary.
    ConsoleReporter::ReportRuns(runs);
  }
  // operator[] inserts 0 for a name that did not run, for example under a filter, and
  // print_summary skips times that are not positive.
  double time(const std::string& name, const char* which) { return times_[name][which]; }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

void print_summary(SummaryReporter* r) {
  for (const char* which : {"min", "median"}) {
    const double t = r->time("BM_NeuralNetEvaluate", which);
    if (t <= 0) continue;
    // With t in nanoseconds, MACs divided by t is the rate directly: kMacs is 107520 + 32768 + 512
    // = 140800, so 14080 ns prints as 14.08 us and 10.00 MAC/ns. The second letter tells "min"
    // from "median".
    std::printf("neural_net_evaluate (%s repetition): %.2f us per evaluation, %.2f MAC/ns "
                "(%.0f MACs; goal >= 8)\n",
                which[1] == 'i' ? "fastest" : "median", t / 1000.0, kMacs / t, kMacs);
  }
  const struct {
    const char* label;
    const char* name;
    double macs;
  } kernels[] = {{"first layer 840 x 128", "BM_FirstLayerRows", double{kInput} * kHidden},
                 {"hidden layer 128 x 128", "BM_HiddenLayerRows", double{kHidden} * kHidden}};
  for (const auto& k : kernels) {
    const double scalar = r->time(std::string(k.name) + "/scalar", "min");
    const double vector = r->time(std::string(k.name) + "/vector", "min");
    if (scalar <= 0 || vector <= 0) continue;
    // The speed ratio is the inverse of the time ratio: 20000 ns scalar and 5000 ns vector over
    // 107520 MACs give 5.38 and 21.50 MAC/ns, ratio 4.00.
    std::printf("%s dot products (fastest): scalar %.2f MAC/ns, vector %.2f MAC/ns, "
                "vector / scalar speed %.2f\n",
                k.label, k.macs / scalar, k.macs / vector, scalar / vector);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken the library's own flags out of argv, so what is left over is a
  // mistyped option and ends the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, since the reporter's times are filled while the benchmarks execute.
  print_summary(&reporter);
  benchmark::Shutdown();
  return 0;
}
