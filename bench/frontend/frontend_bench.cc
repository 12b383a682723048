// The whole frontend at 16 kHz, 25 ms windows every 10 ms, 40 channels, with
// every stage on (pre-emphasis, auto-scaled FFT input, noise reduction, gain
// control, table PCAN, log compression), and the per-frame pieces alone.
// Reports the cost per frame and the real-time factor (audio seconds
// processed per second of CPU time); the goal is at least 2000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "frontend/golden_input.h"
#include "sonmira/frontend/frontend.h"
#include "sonmira/support/struct_reader.h"

namespace sonmira {
namespace {

constexpr double kFrameSeconds = 0.010;

struct Frontend {
  Frontend(uint32_t pcan_mode) : arena(arena_init_heap()) {
    const std::vector<uint8_t> bytes = testing::golden_config_bytes();
    StructReader reader = struct_reader_over(bytes.data(), bytes.size());
    int ok = 0;
    FrontendConfig* config =
        struct_read_as<FrontendConfig>(kFrontendConfigDescription, &reader, nullptr, &ok, &arena);
    config->pcan_auto_gain_control_config.mode = pcan_mode;
    data = frontend_data_build(config, 16000, -1, -1, nullptr, &arena);
    state = frontend_state_build(data, 0, nullptr, &arena);
  }
  ~Frontend() { arena_free_all(&arena); }
  StructArena arena;
  FrontendData* data;
  FrontendState* state;
};

// ns_per_frame: CPU time per frame; realtime_x: audio seconds per CPU second.
void report(benchmark::State& state, int64_t frames) {
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(frames) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(frames) * kFrameSeconds, benchmark::Counter::kIsRate);
}

// Push, run, advance over 4 s of audio (400 frames) per iteration.
void BM_FrontendEveryStage(benchmark::State& state) {
  Frontend f(static_cast<uint32_t>(state.range(0)));
  const std::vector<int16_t> audio = testing::synthetic_audio(4.0);
  int64_t frames = 0;
  for (auto _ : state) {
    size_t pos = 0;
    while (pos < audio.size()) {
      pos += frontend_push_samples(audio.data() + pos, audio.size() - pos, f.data, f.state);
      while (frontend_run_until_ready(f.data, f.state) == 1) {
        benchmark::DoNotOptimize(f.state->feature_ring.data[0]);
        frontend_advance(f.data, f.state);
        ++frames;
      }
    }
  }
  report(state, frames);
}
// On a shared machine the least disturbed repetition is the best estimate of
// the cost: run with --benchmark_repetitions=N and read ns_per_frame of the
// _min row and realtime_x of the _max row.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_FrontendEveryStage)->Arg(2)->Arg(1)->ArgName("pcan_mode")->ComputeStatistics("min", minimum)->ComputeStatistics("max", maximum);

// The two halves of a frame: one hop of samples through the gain control and
// the windowed FFT ...
void BM_ComputeSpectrum(benchmark::State& state) {
  Frontend f(2);
  const std::vector<int16_t> audio = testing::synthetic_audio(0.05);
  int64_t frames = 0;
  for (auto _ : state) {
    frontend_push_samples(audio.data(), 160, f.data, f.state);  // keeps 400..480 buffered
    if (sample_ring_held(&f.state->input_ring) < 400) {
      frontend_push_samples(audio.data(), 480, f.data, f.state);
    }
    int32_t shift = 0;
    benchmark::DoNotOptimize(frontend_compute_spectrum(f.data, f.state, &shift));
    ++frames;
  }
  report(state, frames);
}
BENCHMARK(BM_ComputeSpectrum)->ComputeStatistics("min", minimum)->ComputeStatistics("max", maximum);

void BM_FinishFrame(benchmark::State& state) {
  Frontend f(2);
  const std::vector<int16_t> audio = testing::synthetic_audio(0.05);
  frontend_push_samples(audio.data(), 480, f.data, f.state);
  int32_t shift = 0;
  frontend_compute_spectrum(f.data, f.state, &shift);
  int64_t frames = 0;
  for (auto _ : state) {
    // ... and filterbank to features on the same spectrum (left in place).
    benchmark::DoNotOptimize(frontend_finish_frame(shift, f.data, f.state));
    sample_ring_drop(&f.state->feature_ring, 40);
    ++frames;
  }
  report(state, frames);
}
BENCHMARK(BM_FinishFrame)->ComputeStatistics("min", minimum)->ComputeStatistics("max", maximum);

}  // namespace
}  // namespace sonmira

BENCHMARK_MAIN();
