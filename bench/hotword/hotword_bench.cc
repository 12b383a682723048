// The cost of the hotword decision on one core: hotword_decide per network
// output for the shapes of real detectors (a few targets per hotword, a
// sliding window of one to two seconds of 10 ms outputs), on a stream of
// score vectors with hotword-like bursts. The path search is O(targets ×
// window) per hotword per output. realtime_x is the seconds of audio (one
// output per 10 ms frame) decided per CPU second; the decision must stay a
// small part of a stage step, whose network costs far more.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "hotword/hotword_testing.h"
#include "sonmira/hotword/deep_hotword.h"

namespace sonmira {
namespace {

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// range(0): targets of the hotword; range(1): sliding window in outputs;
// range(2): hotwords (each over all targets).
void BM_HotwordDecide(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  testing::HotwordTestStage stage;
  stage.targets.assign(static_cast<size_t>(targets), testing::HotwordTestTarget{3, 0.05});
  std::vector<int16_t> ids;
  for (int t = 0; t < targets; ++t) ids.push_back(static_cast<int16_t>(t));
  testing::HotwordTestHotword hotword;
  hotword.target_ids = ids;
  hotword.fields = {{"lower_threshold", 0.3},
                    {"near_miss_threshold", 0.2},
                    {"near_miss_min_frame_separation", 10},
                    {"near_miss_max_frame_separation", 50}};
  stage.hotwords.assign(static_cast<size_t>(state.range(2)), hotword);
  stage.sliding_window_size = static_cast<int32_t>(state.range(1));
  testing::HotwordDecisionFixture f(stage);
  if (f.state() == nullptr) {
    state.SkipWithError("decision data did not build");
    return;
  }
  // 1000 outputs: a burst every 50, its targets peaking 5 outputs apart.
  std::vector<uint16_t> scores(1000 * static_cast<size_t>(targets));
  for (size_t i = 0; i < 1000; ++i) {
    for (int t = 0; t < targets; ++t) {
      const int phase = static_cast<int>(i % 50) - 10 - 5 * t;
      const int peak = phase >= -3 && phase <= 3 ? 30000 - 8000 * std::abs(phase) : 0;
      scores[i * static_cast<size_t>(targets) + static_cast<size_t>(t)] =
          static_cast<uint16_t>(std::max(peak, static_cast<int>((i * 37 + t * 11) % 900)));
    }
  }
  int64_t outputs = 0;
  int64_t frame = 0;
  for (auto _ : state) {
    StageDecisions out{};
    for (size_t i = 0; i < 1000; ++i) {
      benchmark::DoNotOptimize(hotword_decide(&scores[i * static_cast<size_t>(targets)], frame++,
                                              f.data(), f.state(), &out));
    }
    outputs += 1000;
  }
  const double seconds = static_cast<double>(outputs) * 0.010;
  state.counters["ns_per_output"] =
      benchmark::Counter(static_cast<double>(outputs) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_x"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
// On a shared machine the least disturbed repetition is the best estimate:
// run with --benchmark_repetitions=N and read the _max row of realtime_x.
BENCHMARK(BM_HotwordDecide)
    ->Args({1, 100, 1})
    ->Args({3, 100, 1})
    ->Args({5, 200, 1})
    ->Args({3, 100, 4})
    ->ArgNames({"targets", "window", "hotwords"})
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum);

}  // namespace
}  // namespace sonmira

BENCHMARK_MAIN();
