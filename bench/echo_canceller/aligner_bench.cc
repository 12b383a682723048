// The aligner's step, today's code against the code before its faster
// transforms (aligner_baseline.cc), side by side in one run, on the
// synthetic echo scene (a speech-shaped far end, its echo 1900 samples late
// through a 25 ms room, near-end talk) with a latch threshold above 1 so
// that it estimates every step to the end. For each configuration: CPU time
// of this thread per estimate and per second of audio (x real time), the
// ratio against the baseline, and whether every estimate (lag and score)
// came out identical. "portable" forces the portable kernels, which is what
// a CPU without AVX2 (or an arm64 phone, until NEON kernels exist) runs.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "echo_canceller/aligner_baseline.h"
#include "echo_canceller/echo_scene_testing.h"
#include "sonmira/echo_canceller/aligner/aligner.h"
#include "sonmira/support/struct_reader.h"

namespace {

using sonmira::AlignerConfig;
using sonmira::AlignerData;
using sonmira::AlignerState;
using sonmira::AlignmentResult;

constexpr double kRate = 16000;

const sonmira::testing::EchoScene& scene() {
  static const sonmira::testing::EchoScene s = [] {
    sonmira::testing::EchoSceneConfig config;
    config.seconds = 20;
    config.near_end = {{5.0, 7.0}, {11.0, 12.5}, {16.0, 17.0}};
    return sonmira::testing::make_echo_scene(config);
  }();
  return s;
}

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Setup {
  const char* name;
  int32_t min_reference_ms, max_reference_ms, min_mixed_ms, max_mixed_ms, step_ms, slide;
};

constexpr Setup kSetups[] = {
    {"default (65536 points)", 1200, 1200, 900, 900, 100, 0},
    {"sliding reference", 1200, 1200, 900, 900, 100, 1},
    // 12800 + 9600 - 1 lags: 32768 points, where the baseline's forward
    // transforms are the fast ones of support/fft_fast.
    {"800/600 ms windows (32768)", 800, 800, 600, 600, 100, 0},
};

enum Code { kBaseline, kToday, kTodayPortable };
const char* const kCodeNames[] = {"baseline", "today", "today portable"};

struct Run {
  double seconds = 0;     // CPU in steps
  int estimates = 0;
  double audio_seconds = 0;
  std::vector<std::pair<int32_t, int32_t>> results;  // lag, score per estimate
};

Run run(const Setup& setup, Code code) {
  const sonmira::testing::EchoScene& s = scene();
  AlignerConfig config;
  sonmira::struct_read_defaults(&sonmira::kAlignerConfigDescription, &config, nullptr);
  config.min_reference_signal_ms = setup.min_reference_ms;
  config.max_reference_signal_ms = setup.max_reference_ms;
  config.min_mixed_signal_ms = setup.min_mixed_ms;
  config.max_mixed_signal_ms = setup.max_mixed_ms;
  config.signal_step_ms = setup.step_ms;
  config.slide_reference_signal = setup.slide;
  config.latch_threshold = 2.0f;  // never latches: one estimate per step to the end
  sonmira::StructArena arena = sonmira::arena_init_heap();
  const sonmira::EchoCancellerCreationConfig params{16000};
  AlignerData* data = sonmira::aligner_data_build(&config, &params, nullptr, &arena);
  if (code == kTodayPortable) {
    for (int32_t i = 0; i < data->num_fft_levels; ++i) {
      if (data->forward_transforms[i] != nullptr) {
        data->forward_transforms[i]->level = sonmira::kAlignerFftPortable;
        data->inverse_transforms[i]->level = sonmira::kAlignerFftPortable;
      }
    }
  }
  AlignerState* state = sonmira::aligner_state_build(data, nullptr, &arena);
  AlignmentResult result;
  sonmira::alignment_result_reset(&result);
  Run out;
  size_t reference_at = 0, mixed_at = 0;
  const size_t n = s.microphone.size();
  while (reference_at < n && mixed_at < n) {
    size_t r = 0, m = 0;
    const size_t rn = std::min<size_t>(1024, n - reference_at);
    const size_t mn = std::min<size_t>(1024, n - mixed_at);
    const double start = thread_seconds();
    const int32_t made =
        code == kBaseline
            ? sonmira::baseline::baseline_aligner_step(s.reference.data() + reference_at, rn,
                                                       s.microphone.data() + mixed_at, mn, data,
                                                       state, &result, &r, &m)
            : sonmira::aligner_step(s.reference.data() + reference_at, rn,
                                    s.microphone.data() + mixed_at, mn, data, state, &result, &r,
                                    &m);
    out.seconds += thread_seconds() - start;
    if (made) {
      ++out.estimates;
      out.results.emplace_back(result.lag, result.score);
    }
    reference_at += r;
    mixed_at += m;
    if (r == 0 && m == 0) break;
  }
  out.audio_seconds = static_cast<double>(mixed_at) / kRate;
  sonmira::arena_free_all(&arena);
  return out;
}

// Best (least) CPU per estimate of each setup and code over the iterations.
std::map<std::pair<int, int>, Run>& best_runs() {
  static std::map<std::pair<int, int>, Run> runs;
  return runs;
}

void BM_Aligner(benchmark::State& bench, int setup, Code code) {
  for (auto _ : bench) {
    Run r = run(kSetups[setup], code);
    bench.SetIterationTime(r.seconds);
    auto key = std::make_pair(setup, static_cast<int>(code));
    auto it = best_runs().find(key);
    if (it == best_runs().end() || r.seconds < it->second.seconds) best_runs()[key] = std::move(r);
  }
  const Run& best = best_runs()[std::make_pair(setup, static_cast<int>(code))];
  bench.counters["us_per_estimate"] = 1e6 * best.seconds / best.estimates;
  bench.counters["x_realtime"] = best.audio_seconds / best.seconds;
}

void print_summary() {
  printf("\nAligner step, %.0f s echo scene at 16 kHz, every step an estimate "
         "(least CPU of the repetitions)\n",
         static_cast<double>(scene().microphone.size()) / kRate);
  printf("%-30s %-15s %12s %12s %10s  %s\n", "", "", "us/estimate", "x realtime", "speed-up",
         "results");
  for (int setup = 0; setup < static_cast<int>(std::size(kSetups)); ++setup) {
    const Run& base = best_runs()[std::make_pair(setup, static_cast<int>(kBaseline))];
    for (int code = kBaseline; code <= kTodayPortable; ++code) {
      const Run& r = best_runs()[std::make_pair(setup, code)];
      const bool same = r.results == base.results;
      printf("%-30s %-15s %12.1f %12.0f %9.2fx  %s\n", code == kBaseline ? kSetups[setup].name : "",
             kCodeNames[code], 1e6 * r.seconds / r.estimates, r.audio_seconds / r.seconds,
             base.seconds / r.seconds,
             code == kBaseline ? "" : (same ? "identical to the baseline" : "DIFFERENT"));
    }
  }
  const Run& today = best_runs()[std::make_pair(0, static_cast<int>(kToday))];
  printf("\nGoal: the aligning phase at least 300x real time with identical results: %.0fx [%s]\n",
         today.audio_seconds / today.seconds,
         today.audio_seconds / today.seconds >= 300 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  scene();
  for (int setup = 0; setup < static_cast<int>(std::size(kSetups)); ++setup) {
    for (int code = kBaseline; code <= kTodayPortable; ++code) {
      const std::string name =
          std::string("aligner/") + kSetups[setup].name + "/" + kCodeNames[code];
      benchmark::RegisterBenchmark(name.c_str(), BM_Aligner, setup, static_cast<Code>(code))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
