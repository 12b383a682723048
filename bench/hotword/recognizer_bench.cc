// The whole hotword recognizer on one core: frontend, coarse gate, main
// stage, speaker verification and the filter through hotword_process_audio,
// fed ideal buffers of 12 s of speech-like audio at 16 kHz, as the natives
// are fed. The networks have typical sizes: 40 log-mel channels stacked
// over 20 frames (15 before, 4 after the current one) into a main network
// of three layers of 128 units and a softmax over 4 targets (int8 weights,
// one output per stacker step); a coarse network of one layer of 32 units;
// a speaker network of 128 units and a 64-value dvector over 41 inputs
// reaching 80 frames back. The main threshold is chosen, by a first pass
// over the audio, so that about one step per second fires; every detection
// runs speaker verification against two trained slots. The coarse gate is
// either always open (its threshold 0, the costly case) or never opens.
//
// realtime_x is the audio seconds processed per CPU second; the goal is at
// least 1000 with every stage on. After the runs a table gives the split of
// the all-stages time between the stages, from the differences of the
// variants (frontend alone; with the main stage; with the coarse gate; with
// speaker verification).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "endpointer/endpointer_testing.h"
#include "hotword/hotword_testing.h"
#include "sonmira/frontend/frontend.h"
#include "sonmira/hotword/hotword.h"

namespace sonmira {
namespace {

constexpr uint32_t kSampleRate = 16000;
constexpr int32_t kChannels = 40;
constexpr int32_t kLeft = 15;
constexpr int32_t kRight = 4;
constexpr int32_t kFrames = kLeft + kRight + 1;

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// A dense int8 layer with seeded weights in [-16, 16].
testing::EndpointerTestLayer dense(int32_t in, int32_t out, int32_t scale, uint32_t activation,
                                   uint32_t seed) {
  testing::EndpointerTestLayer layer;
  layer.input_dimension = in;
  layer.output_dimension = out;
  layer.weights_stride = (in + 7) / 8 * 8;
  layer.weights.assign(static_cast<size_t>(layer.weights_stride) * out, 0);
  uint32_t x = seed;
  for (int32_t r = 0; r < out; ++r) {
    for (int32_t i = 0; i < in; ++i) {
      x = x * 1664525u + 1013904223u;
      layer.weights[static_cast<size_t>(r * layer.weights_stride + i)] =
          static_cast<int8_t>(static_cast<int32_t>(x >> 27) - 16);
    }
  }
  layer.biases.assign(static_cast<size_t>(out), 0);
  layer.output_scale = scale;
  layer.activation_type = activation;
  return layer;
}

struct Variant {
  bool main = true;      // false: the frontend alone
  int32_t coarse = 0;    // 0 none, 1 always open, 2 never opens
  bool speaker = false;  // speaker network, verification with two slots
  int32_t stacker_step = 1;
};

testing::HotwordFileOptions options_for(const Variant& v, double threshold) {
  testing::HotwordFileOptions o;
  o.channels = kChannels;
  o.left_context = kLeft;
  o.right_context = kRight;
  o.stacker_step = v.stacker_step;
  o.main.targets.assign(4, testing::HotwordTestTarget{3, 0.0});
  o.main.hotwords[0].target_ids = {0, 1, 2};
  o.main.hotwords[0].threshold = threshold;
  o.main.sliding_window_size = 100;
  o.main.network = std::vector<testing::EndpointerTestLayer>{
      dense(kChannels * kFrames, 128, 1000, 0, 1), dense(128, 128, 50, 0, 2),
      dense(128, 128, 50, 0, 3), dense(128, 4, 2000, 1, 4)};
  o.main.output_function = 1;  // integer softmax, Q15
  if (v.coarse != 0) {
    testing::HotwordTestStage coarse;
    coarse.targets.assign(4, testing::HotwordTestTarget{1, 0.0});
    coarse.hotwords[0].threshold = v.coarse == 1 ? 0.0 : 1.0;
    coarse.network = std::vector<testing::EndpointerTestLayer>{
        dense(kChannels * kFrames, 32, 1000, 0, 5), dense(32, 4, 2000, 1, 6)};
    coarse.output_function = 1;
    o.coarse = coarse;
    o.config_fields = {{"rewind_frames", 50}, {"coarse_pad_frames", 10}};
  }
  if (v.speaker) {
    testing::HotwordTestSpeaker speaker;
    testing::HotwordTestInput input;
    input.left_context = kLeft;
    input.right_context = kRight;
    input.step = 2;
    input.rewind_steps = 40;
    input.process_steps = 41;
    speaker.input = input;
    speaker.network = std::vector<testing::EndpointerTestLayer>{
        dense(kChannels * kFrames, 128, 1000, 0, 7), dense(128, 64, 200, 1, 8)};
    speaker.output_function = 2;  // int8 outputs
    o.speaker = speaker;
  }
  return o;
}

struct Rig {
  explicit Rig(const testing::HotwordFileOptions& options)
      : bytes(testing::hotword_file_bytes(options)),
        loaded(hotword_data_load(bytes.data(), bytes.size(), kSampleRate, nullptr, nullptr, 1)),
        recognizer(loaded != nullptr
                       ? hotword_recognizer_build(loaded->data, hotword_slot_count(loaded->data, 2))
                       : nullptr) {
    if (recognizer == nullptr) return;
    HotwordState* state = recognizer->state;
    // Two trained slots of seeded activations.
    uint32_t x = 99;
    for (int32_t s = 0; s < state->num_slots; ++s) {
      SpeakerModelSlot& slot = state->slots[s];
      for (int32_t i = 0; i < slot.length; ++i) {
        x = x * 1664525u + 1013904223u;
        slot.activations[i] = static_cast<int8_t>(static_cast<int32_t>(x >> 25) - 64);
      }
      slot.magnitude = 300;
      slot.train_count = 1;
    }
    channel_buffer.assign(static_cast<size_t>(hotword_channel_buffer_values(loaded->data)), 0);
    intake = HotwordAudioIntake{1, 0, channel_buffer.empty() ? nullptr : channel_buffer.data(),
                                static_cast<int64_t>(channel_buffer.size()), nullptr};
  }
  ~Rig() {
    hotword_recognizer_free(recognizer);
    hotword_data_release(loaded);
  }
  testing::AlignedBytes bytes;
  LoadedHotwordData* loaded;
  HotwordRecognizer* recognizer;
  std::vector<int16_t> channel_buffer;
  HotwordAudioIntake intake{};
};

const std::vector<int16_t>& audio() {
  static const std::vector<int16_t> samples = testing::speech_like_audio(
      {{500, false}, {1500, true}, {700, false}, {2000, true}, {800, false}, {1800, true},
       {600, false}, {2200, true}, {900, false}, {1000, true}},
      kSampleRate, 7);
  return samples;
}

// Counts of one pass over the audio.
struct Pass {
  int64_t detections = 0;
  int64_t verifications = 0;
};

// One pass in ideal buffers, each offered again after a detection; the main
// hotword scores of every call go to `scores` when given.
Pass run_pass(Rig* rig, std::vector<int32_t>* scores) {
  HotwordState* state = rig->recognizer->state;
  hotword_recognizer_reset(state);
  const std::vector<int16_t>& samples = audio();
  const size_t ideal = static_cast<size_t>(hotword_ideal_buffer_samples(rig->loaded->data));
  Pass pass;
  for (size_t at = 0; at < samples.size(); at += ideal) {
    const size_t n = std::min(ideal, samples.size() - at);
    size_t taken = 0;
    while (taken < n) {
      ProcessResult r;
      hotword_process_audio(state, &rig->intake, samples.data() + at + taken,
                            static_cast<int64_t>(n - taken), &r);
      taken += static_cast<size_t>(r.samples_consumed);
      if (scores != nullptr && r.count > 0) scores->push_back(r.decisions[0].score);
      pass.detections += r.hotword_detected;
      pass.verifications += r.speaker != nullptr ? 1 : 0;
      if (!r.hotword_detected) break;
    }
  }
  return pass;
}

// The main threshold at which about one step per second of audio fires:
// the score that so many steps of a first pass reach.
double threshold_for(const Variant& v) {
  Variant plain = v;
  plain.coarse = 0;
  plain.speaker = false;
  Rig rig(options_for(plain, 1.0));
  if (rig.recognizer == nullptr) return 1.0;
  std::vector<int32_t> scores;
  run_pass(&rig, &scores);
  std::sort(scores.begin(), scores.end());
  const double seconds = static_cast<double>(audio().size()) / kSampleRate;
  const size_t firing = static_cast<size_t>(seconds);
  if (scores.size() <= firing) return 1.0;
  return (scores[scores.size() - firing] + 1) / 32768.0;
}

// The frontend alone, as the recognizer drives it.
double frontend_pass(const FrontendData* frontend, FrontendState* fs) {
  frontend_state_reset(fs);
  const std::vector<int16_t>& samples = audio();
  double steps = 0;
  for (size_t at = 0; at < samples.size();) {
    at += frontend_push_samples(samples.data() + at, samples.size() - at, frontend, fs);
    while (frontend_run_until_ready(frontend, fs) == 1) {
      frontend_advance(frontend, fs);
      steps += 1;
    }
  }
  return steps;
}

void report(benchmark::State& state, int64_t samples, const Pass& pass, bool counted) {
  const double seconds = static_cast<double>(samples) / kSampleRate;
  state.counters["realtime_x"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
  state.counters["us_per_audio_second"] =
      benchmark::Counter(seconds * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (counted) {
    const double audio_seconds = static_cast<double>(audio().size()) / kSampleRate;
    state.counters["detections_per_s"] = static_cast<double>(pass.detections) / audio_seconds;
    state.counters["verifications_per_s"] = static_cast<double>(pass.verifications) / audio_seconds;
  }
}

// range(0): stacker step; range(1): 0 frontend alone, 1 main, 2 main +
// coarse gate open, 3 main + speaker, 4 every stage, 5 coarse gate closed +
// speaker.
void BM_Recognizer(benchmark::State& state) {
  Variant v;
  v.stacker_step = static_cast<int32_t>(state.range(0));
  const int64_t kind = state.range(1);
  v.main = kind != 0;
  v.coarse = kind == 2 || kind == 4 ? 1 : (kind == 5 ? 2 : 0);
  v.speaker = kind >= 3;
  const double threshold = threshold_for(v);
  Rig rig(options_for(v, threshold));
  if (rig.recognizer == nullptr) {
    state.SkipWithError("hotword data did not build");
    return;
  }
  int64_t samples = 0;
  Pass pass;
  for (auto _ : state) {
    if (v.main) {
      pass = run_pass(&rig, nullptr);
    } else {
      benchmark::DoNotOptimize(
          frontend_pass(&rig.loaded->data->frontend, &rig.recognizer->state->frontends[0]));
    }
    samples += static_cast<int64_t>(audio().size());
  }
  report(state, samples, pass, v.main);
  state.counters["threshold"] = threshold;
}
BENCHMARK(BM_Recognizer)
    ->ArgsProduct({{1, 3}, {0, 1, 2, 3, 4, 5}})
    ->ArgNames({"stacker_step", "stages"})
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum);

// Records the best (least disturbed) CPU time per iteration of each run.
class SplitReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const double cpu = run.GetAdjustedCPUTime();
      auto it = best_.find(run.benchmark_name());
      if (it == best_.end() || cpu < it->second) best_[run.benchmark_name()] = cpu;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // CPU time per iteration of `stages` at `step`, or -1.
  double cost(int step, int stages) const {
    const std::string name = "BM_Recognizer/stacker_step:" + std::to_string(step) +
                             "/stages:" + std::to_string(stages);
    for (const auto& [key, value] : best_) {
      if (key.rfind(name, 0) == 0) return value;
    }
    return -1;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace
}  // namespace sonmira

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sonmira::SplitReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double audio_seconds =
      static_cast<double>(sonmira::audio().size()) / sonmira::kSampleRate;
  for (int step : {1, 3}) {
    const double frontend = reporter.cost(step, 0);
    const double main = reporter.cost(step, 1);
    const double coarse = reporter.cost(step, 2);
    const double all = reporter.cost(step, 4);
    if (frontend <= 0 || main <= 0 || coarse <= 0 || all <= 0) continue;
    // The split of the all-stages time (times are per pass, in the run's
    // time unit): frontend; main stage and filter; coarse gate (its network
    // and the catch-ups); speaker verification.
    printf("stacker step %d, every stage on: %.0f x real time; split: frontend %.0f%%, main "
           "%.0f%%, coarse %.0f%%, speaker %.0f%%\n",
           step, audio_seconds / (all * 1e-9), 100.0 * frontend / all,
           100.0 * (main - frontend) / all, 100.0 * (coarse - main) / all,
           100.0 * (all - coarse) / all);
  }
  benchmark::Shutdown();
  return 0;
}
