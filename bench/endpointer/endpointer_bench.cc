// The endpointer's cost per second of audio on one core: frontend, network
// and state machine through endpointer_process, on the speech-like scene of
// the end-to-end tests (6.1 s at 16 kHz, 25 ms windows every 10 ms, 16
// log-mel channels, the log-mel energy network), fed in ideal buffers (one
// evaluation per call) and in 100 ms buffers. realtime_x is the audio
// seconds processed per CPU second; the goal is at least 1000. A wider
// variant (40 channels, 2 + 1 + 2 frames of context) shows how the cost
// grows with a larger stacked window.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "endpointer/endpointer_testing.h"
#include "sonmira/endpointer/endpointer.h"

namespace sonmira {
namespace {

constexpr uint32_t kSampleRate = 16000;

struct Endpointer {
  explicit Endpointer(const testing::EndpointerFileOptions& options)
      : bytes(testing::endpointer_file_bytes(options)),
        loaded(endpointer_data_load(bytes.data(), bytes.size(), kSampleRate)),
        stream(loaded != nullptr ? endpointer_stream_build(loaded->data) : nullptr) {}
  ~Endpointer() {
    endpointer_stream_free(stream);
    loaded_endpointer_data_free(loaded);
  }
  testing::AlignedBytes bytes;
  LoadedEndpointerData* loaded;
  EndpointerStream* stream;
};

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// range(0): samples per call (0: the ideal buffer); range(1): 1 for the wide
// variant.
void BM_EndpointerProcess(benchmark::State& state) {
  testing::EndpointerFileOptions options = testing::scene_endpointer_options();
  if (state.range(1) == 1) {
    options.channels = 40;
    options.left_context = 2;
    options.right_context = 2;
  }
  Endpointer e(options);
  if (e.stream == nullptr) {
    state.SkipWithError("endpointer data did not load");
    return;
  }
  const std::vector<int16_t> audio =
      testing::speech_like_audio(testing::endpointer_test_scene(), kSampleRate);
  const size_t block =
      state.range(0) > 0
          ? static_cast<size_t>(state.range(0))
          : static_cast<size_t>(e.loaded->data->frontend.frame_step) * e.loaded->data->frontend.stacker_step;
  int64_t samples = 0;
  int64_t evaluations = 0;
  for (auto _ : state) {
    endpointer_state_reset(e.stream->state);
    int32_t event = 0;
    int64_t timestamp = 0;
    size_t pos = 0;
    while (pos < audio.size()) {
      uint64_t consumed = 0;
      evaluations += endpointer_process(e.stream->state, audio.data() + pos,
                                        std::min(block, audio.size() - pos), &consumed, &event,
                                        &timestamp);
      pos += consumed;
    }
    benchmark::DoNotOptimize(event);
    benchmark::DoNotOptimize(timestamp);
    samples += static_cast<int64_t>(audio.size());
  }
  const double seconds = static_cast<double>(samples) / kSampleRate;
  // us_per_audio_second: CPU time per second of audio.
  state.counters["us_per_audio_second"] =
      benchmark::Counter(seconds * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_x"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
  state.counters["ns_per_evaluation"] = benchmark::Counter(
      static_cast<double>(evaluations) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// On a shared machine the least disturbed repetition is the best estimate:
// run with --benchmark_repetitions=N and read the _max row of realtime_x.
BENCHMARK(BM_EndpointerProcess)
    ->Args({0, 0})
    ->Args({1600, 0})
    ->Args({0, 1})
    ->ArgNames({"block", "wide"})
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum);

}  // namespace
}  // namespace sonmira

BENCHMARK_MAIN();
