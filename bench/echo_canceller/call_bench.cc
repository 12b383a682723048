// The echo canceller's configuration levers on call scenes, beside speexdsp.
//
// A call scene: two synthesised voices (pulse trains through formant
// resonators, echo_scene_testing.h), the far end played by the loudspeaker
// and heard by the microphone 50 ms later through a room with one
// reflection, 10 dB down, plus the near talker and a little sensor noise.
// The far end pauses twice while the near end talks alone (single talk), and
// the near end also talks twice over the far end (double talk). Three such
// scenes with other voices and seeds are measured and their figures
// averaged.
//
// Figures, each from 3 s on (after every canceller has adapted):
//   echo removed: microphone power over output power where only the far end
//     talks (ERLE, dB);
//   near end, single talk: the near talker's power over the power of
//     output - near talker where only the near end talks (SDR, dB): what the
//     canceller distorts of a near talker with no echo to remove;
//   near end, double talk: the same where both talk; the raw microphone's
//     figure (near talker over echo and noise) is the bar to beat.
// CPU: this thread's time per second of audio over the whole stream
// (aligning and erasing). Latency: how far the output lags the microphone
// (the eraser's hop, support_ms / 2; speexdsp's frame).
//
// With SONMIRA_CALL_VOICES naming a folder written by make_call_voices.sh
// the scene is instead one call of two espeak-ng voices with the demo's
// echo (README: "Echo cancellation on a call").
//
// The echo canceller is read through the stream driver (as the Java stream
// reads it) with each configuration in the table; speexdsp's MDF canceller
// gets the reference as played, frames of 256 samples and a 2048-tap
// (128 ms) filter covering the delay and the room, with its residual echo
// suppression (the preprocessor) off and on.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "echo_canceller/echo_scene_testing.h"
#include "echo_canceller/echo_stream_testing.h"
#include "sonmira/echo_canceller/echo_canceller.h"
#include "sonmira/support/struct_reader.h"

namespace {

using sonmira::testing::speech_like;
using sonmira::testing::to_int16;

constexpr double kRate = 16000;
constexpr double kSeconds = 30;
constexpr int32_t kDelay = 800;  // 50 ms
constexpr size_t kBegin = 48000;  // 3 s

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct CallScene {
  std::vector<int16_t> reference;   // the far end as played
  std::vector<int16_t> microphone;  // echo + near end + noise
  std::vector<double> near;         // the near talker in the microphone
  std::vector<double> echo;         // the echo in the microphone
  std::vector<uint8_t> far_only, near_only, both;  // where to measure
};

bool inside(double t, const std::vector<std::pair<double, double>>& intervals) {
  for (const auto& i : intervals) {
    if (t >= i.first && t < i.second) return true;
  }
  return false;
}

CallScene make_call(uint64_t seed, double far_pitch, double near_pitch) {
  CallScene s;
  const size_t n = static_cast<size_t>(kSeconds * kRate);
  std::vector<uint8_t> far_words, near_words;
  std::vector<double> far = speech_like(n, kRate, far_pitch, 4000, seed, &far_words);
  std::vector<double> near = speech_like(n, kRate, near_pitch, 4000, seed + 1, &near_words);
  const std::vector<std::pair<double, double>> far_talks = {{0, 8}, {11, 19}, {22, 30}};
  const std::vector<std::pair<double, double>> near_talks = {{8.2, 10.8}, {14, 17}, {19.2, 21.8},
                                                             {25, 28}};
  std::vector<uint8_t> far_on(n), near_on(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    far_on[i] = inside(t, far_talks) && far_words[i];
    near_on[i] = inside(t, near_talks) && near_words[i];
    if (!inside(t, far_talks)) far[i] = 0;
    if (!inside(t, near_talks)) near[i] = 0;
  }
  s.reference.resize(n);
  for (size_t i = 0; i < n; ++i) s.reference[i] = to_int16(far[i]);
  // The room: the direct path and one reflection 15 ms later, 10 dB down
  // overall.
  const size_t reflection = static_cast<size_t>(0.015 * kRate);
  sonmira::testing::SceneRandom random(seed + 2);
  s.echo.assign(n, 0.0);
  s.microphone.resize(n);
  for (size_t i = 0; i < n; ++i) {
    double e = 0;
    if (i >= static_cast<size_t>(kDelay)) e += s.reference[i - kDelay];
    if (i >= kDelay + reflection) e += 0.5 * s.reference[i - kDelay - reflection];
    s.echo[i] = 0.3 * e;
    s.microphone[i] = to_int16(s.echo[i] + near[i] + 4 * random.normal());
  }
  s.near = std::move(near);
  // Measure where a talker is heard (its words, the echo's delayed), with
  // 100 ms of margin around the other talker's words.
  const size_t margin = static_cast<size_t>(0.1 * kRate);
  auto near_by = [&](size_t i, const std::vector<uint8_t>& on) {
    const size_t from = i > margin ? i - margin : 0, to = std::min(n, i + margin);
    for (size_t j = from; j < to; j += 16) {
      if (on[j]) return true;
    }
    return false;
  };
  s.far_only.assign(n, 0);
  s.near_only.assign(n, 0);
  s.both.assign(n, 0);
  for (size_t i = kBegin; i + 2 * margin < n; ++i) {
    const bool echo = i >= static_cast<size_t>(kDelay) && far_on[i - kDelay];
    const bool echo_near = i >= static_cast<size_t>(kDelay) + margin &&
                           near_by(i - kDelay, far_on);
    s.far_only[i] = echo && !near_by(i, near_on);
    s.near_only[i] = near_on[i] && !echo_near;
    s.both[i] = near_on[i] && echo;
  }
  return s;
}

// Where a signal is heard: 20 ms frames whose RMS reaches 100.
std::vector<uint8_t> active(const std::vector<double>& x) {
  std::vector<uint8_t> on(x.size(), 0);
  const size_t frame = 320;
  for (size_t at = 0; at < x.size(); at += frame) {
    const size_t end = std::min(x.size(), at + frame);
    double sum = 0;
    for (size_t i = at; i < end; ++i) sum += x[i] * x[i];
    const bool loud = sum / static_cast<double>(end - at) >= 100.0 * 100.0;
    for (size_t i = at; i < end; ++i) on[i] = loud;
  }
  return on;
}

std::vector<double> read_raw(const std::string& path) {
  std::vector<double> x;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return x;
  int16_t v;
  while (fread(&v, sizeof(v), 1, f) == 1) x.push_back(v);
  fclose(f);
  return x;
}

// The espeak-ng call of make_call_voices.sh, when its files are in `dir`.
bool read_voices(const std::string& dir, CallScene* s) {
  const std::vector<double> reference = read_raw(dir + "/reference.raw");
  const std::vector<double> microphone = read_raw(dir + "/microphone.raw");
  s->near = read_raw(dir + "/near.raw");
  s->echo = read_raw(dir + "/echo.raw");
  const size_t n = reference.size();
  if (n == 0 || microphone.size() != n || s->near.size() != n || s->echo.size() != n) {
    return false;
  }
  s->reference.assign(reference.begin(), reference.end());
  s->microphone.assign(microphone.begin(), microphone.end());
  const std::vector<uint8_t> far_on = active(reference), near_on = active(s->near);
  const size_t margin = static_cast<size_t>(0.1 * kRate);
  auto near_by = [&](size_t i, const std::vector<uint8_t>& on) {
    const size_t from = i > margin ? i - margin : 0, to = std::min(n, i + margin);
    for (size_t j = from; j < to; j += 16) {
      if (on[j]) return true;
    }
    return false;
  };
  s->far_only.assign(n, 0);
  s->near_only.assign(n, 0);
  s->both.assign(n, 0);
  for (size_t i = kBegin; i < n; ++i) {
    const bool echo = i >= static_cast<size_t>(kDelay) && far_on[i - kDelay];
    const bool echo_near = i >= static_cast<size_t>(kDelay) + margin && near_by(i - kDelay, far_on);
    s->far_only[i] = echo && !near_by(i, near_on);
    s->near_only[i] = near_on[i] && !echo_near;
    s->both[i] = near_on[i] && echo;
  }
  return true;
}

// The synthesised scenes, or with SONMIRA_CALL_VOICES naming the folder of
// make_call_voices.sh's files, the espeak-ng call.
bool& use_voices() {
  static bool voices = false;
  return voices;
}

const std::vector<CallScene>& scenes() {
  static const std::vector<CallScene> all = [] {
    const char* dir = getenv("SONMIRA_CALL_VOICES");
    CallScene voices;
    if (dir != nullptr && read_voices(dir, &voices)) {
      use_voices() = true;
      return std::vector<CallScene>{voices};
    }
    return std::vector<CallScene>{make_call(101, 110, 190), make_call(202, 130, 220),
                                  make_call(303, 95, 170)};
  }();
  return all;
}

struct Quality {
  double erle = 0;        // dB, echo removed where only the far end talks
  double single_sdr = 0;  // dB, near talker over distortion where it talks alone
  double double_sdr = 0;  // dB, the same in double talk
  double raw_double_sdr = 0;  // the microphone's double-talk figure
};

Quality measure(const CallScene& s, const std::vector<int16_t>& out) {
  double mic = 0, far_out = 0, near1 = 0, d1 = 0, near2 = 0, d2 = 0, raw2 = 0;
  for (size_t i = 0; i < out.size() && i < s.microphone.size(); ++i) {
    const double o = out[i];
    if (s.far_only[i]) {
      mic += static_cast<double>(s.microphone[i]) * s.microphone[i];
      far_out += o * o;
    }
    if (s.near_only[i]) {
      near1 += s.near[i] * s.near[i];
      d1 += (o - s.near[i]) * (o - s.near[i]);
    }
    if (s.both[i]) {
      near2 += s.near[i] * s.near[i];
      d2 += (o - s.near[i]) * (o - s.near[i]);
      const double r = s.microphone[i] - s.near[i];
      raw2 += r * r;
    }
  }
  auto db = [](double a, double b) { return 10 * std::log10((a + 1e-9) / (b + 1e-9)); };
  return {db(mic, far_out), db(near1, d1), db(near2, d2), db(near2, raw2)};
}

struct Lever {
  std::string name;
  int32_t support_ms = 128;
  int32_t smoothing = 3;
  int32_t data_type = sonmira::kEraserDataTypeFloat;
  int32_t slide = 0;
  int32_t min_reference_ms = 1200, max_reference_ms = 1200, min_mixed_ms = 900,
          max_mixed_ms = 900;
};

struct Row {
  std::string name;
  Quality q;
  double cpu_per_second = 0;
  std::string note;
  double latency_ms = 0;  // how far the output lags the microphone
};
std::vector<Row>& rows() {
  static std::vector<Row> r;
  return r;
}

Row run_lever(const Lever& lever) {
  sonmira::EchoCancellerConfig config;
  sonmira::struct_read_defaults(&sonmira::kEchoCancellerConfigDescription, &config, nullptr);
  config.eraser_config.support_ms = lever.support_ms;
  config.eraser_config.frequency_smoothing_iterations = lever.smoothing;
  config.eraser_config.eraser_data_type = lever.data_type;
  config.aligner_config.slide_reference_signal = lever.slide;
  config.aligner_config.min_reference_signal_ms = lever.min_reference_ms;
  config.aligner_config.max_reference_signal_ms = lever.max_reference_ms;
  config.aligner_config.min_mixed_signal_ms = lever.min_mixed_ms;
  config.aligner_config.max_mixed_signal_ms = lever.max_mixed_ms;
  // The eraser's output lags its input by one hop, support_ms / 2.
  Row row{lever.name, {}, 0, "", lever.support_ms / 2.0};
  double cpu = 0, audio = 0;
  int latched = 0, right_delay = 0;
  for (const CallScene& s : scenes()) {
    const double start = thread_seconds();
    const sonmira::testing::EchoStreamRun run = sonmira::testing::run_echo_stream(
        config, s.microphone, s.reference, 16000, sonmira::kEchoStreamJavaConfig, 1, 1024, 4096);
    cpu += thread_seconds() - start;
    audio += static_cast<double>(s.microphone.size()) / kRate;
    const Quality q = measure(s, run.output);
    row.q.erle += q.erle / scenes().size();
    row.q.single_sdr += q.single_sdr / scenes().size();
    row.q.double_sdr += q.double_sdr / scenes().size();
    row.q.raw_double_sdr += q.raw_double_sdr / scenes().size();
    latched += run.latched;
    right_delay += run.latched && std::abs(run.alignment_index + kDelay) <= 8;
  }
  row.cpu_per_second = cpu / audio;
  char note[64];
  snprintf(note, sizeof(note), "latched %d/%zu at the delay", right_delay, scenes().size());
  row.note = note;
  (void)latched;
  return row;
}

Row run_speex(bool residual_suppression) {
  Row row{residual_suppression ? "speexdsp 2048 taps, RES on" : "speexdsp 2048 taps, RES off",
          {}, 0, "frame 256, reference as played", 256 / 16.0};
  double cpu = 0, audio = 0;
  for (const CallScene& s : scenes()) {
    const int frame = 256;
    std::vector<int16_t> out(s.microphone.size(), 0);
    SpeexEchoState* echo = speex_echo_state_init(frame, 2048);
    int rate = 16000;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pre = nullptr;
    if (residual_suppression) {
      pre = speex_preprocess_state_init(frame, rate);
      int off = 0;
      speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &off);
      speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &off);
      speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DEREVERB, &off);
      speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    }
    const double start = thread_seconds();
    for (size_t at = 0; at + frame <= s.microphone.size(); at += frame) {
      speex_echo_cancellation(echo, s.microphone.data() + at, s.reference.data() + at,
                              out.data() + at);
      if (pre != nullptr) speex_preprocess_run(pre, out.data() + at);
    }
    cpu += thread_seconds() - start;
    audio += static_cast<double>(s.microphone.size()) / kRate;
    if (pre != nullptr) speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
    const Quality q = measure(s, out);
    row.q.erle += q.erle / scenes().size();
    row.q.single_sdr += q.single_sdr / scenes().size();
    row.q.double_sdr += q.double_sdr / scenes().size();
    row.q.raw_double_sdr += q.raw_double_sdr / scenes().size();
  }
  row.cpu_per_second = cpu / audio;
  return row;
}

std::vector<Lever> levers() {
  std::vector<Lever> all;
  all.push_back({"default"});
  {
    // demo/echo_canceller.json.
    Lever l{"demo: support 512, smoothing 12"};
    l.support_ms = 512;
    l.smoothing = 12;
    all.push_back(l);
  }
  // Frames of 2 x support_ms x 16 samples; 96 and 192 ms give frames that
  // are not a power of two, which the eraser low-passes and scales.
  for (int32_t support : {64, 96, 192, 256, 512}) {
    Lever l{"support_ms " + std::to_string(support)};
    l.support_ms = support;
    all.push_back(l);
  }
  for (int32_t smoothing : {0, 1, 2, 5, 8, 12, 16, 24}) {
    Lever l{"smoothing " + std::to_string(smoothing)};
    l.smoothing = smoothing;
    all.push_back(l);
  }
  {
    Lever l{"fixed point"};
    l.data_type = sonmira::kEraserDataTypeFixed;
    all.push_back(l);
  }
  {
    Lever l{"sliding reference"};
    l.slide = 1;
    all.push_back(l);
  }
  for (int32_t ms : {600, 1500}) {
    Lever l{"windows " + std::to_string(ms) + "/" + std::to_string(ms * 3 / 4) + " ms"};
    l.min_reference_ms = l.max_reference_ms = ms;
    l.min_mixed_ms = l.max_mixed_ms = ms * 3 / 4;
    all.push_back(l);
  }
  // Support and smoothing together.
  for (int32_t support : {64, 256, 512}) {
    for (int32_t smoothing : {2, 3, 4, 5, 6, 8, 12, 16, 24}) {
      Lever l{"support " + std::to_string(support) + ", smoothing " + std::to_string(smoothing)};
      l.support_ms = support;
      l.smoothing = smoothing;
      all.push_back(l);
    }
  }
  return all;
}

double audio_seconds() {
  double seconds = 0;
  for (const CallScene& s : scenes()) seconds += static_cast<double>(s.microphone.size()) / kRate;
  return seconds;
}

void BM_Lever(benchmark::State& bench, Lever lever) {
  Row row;
  for (auto _ : bench) {
    row = run_lever(lever);
    bench.SetIterationTime(row.cpu_per_second * audio_seconds());
  }
  bench.counters["ERLE_dB"] = row.q.erle;
  bench.counters["double_SDR_dB"] = row.q.double_sdr;
  rows().push_back(row);
}

void BM_Speex(benchmark::State& bench, bool residual_suppression) {
  Row row;
  for (auto _ : bench) {
    row = run_speex(residual_suppression);
    bench.SetIterationTime(row.cpu_per_second * audio_seconds());
  }
  bench.counters["ERLE_dB"] = row.q.erle;
  bench.counters["double_SDR_dB"] = row.q.double_sdr;
  rows().push_back(row);
}

void print_summary() {
  if (use_voices()) {
    printf("\nThe espeak-ng call of make_call_voices.sh (%.1f s at 16 kHz), echo 50 ms late "
           "with a reflection, 10 dB down, single and double talk\n",
           static_cast<double>(scenes()[0].microphone.size()) / kRate);
  } else {
    printf("\nCall scenes: %zu x %.0f s at 16 kHz of synthesised voices, echo 50 ms late with a "
           "reflection, 10 dB down, single and double talk (figures averaged)\n",
           scenes().size(), kSeconds);
  }
  printf("raw microphone in double talk: near end %.1f dB over the echo\n",
         rows().empty() ? 0.0 : rows()[0].q.raw_double_sdr);
  printf("%-40s %10s %12s %12s %11s %10s  %s\n", "", "echo dB", "single SDR", "double SDR",
         "latency ms", "CPU ms/s", "");
  for (const Row& r : rows()) {
    printf("%-40s %10.1f %12.1f %12.1f %11.0f %10.2f  %s\n", r.name.c_str(), r.q.erle,
           r.q.single_sdr, r.q.double_sdr, r.latency_ms, 1000 * r.cpu_per_second, r.note.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  scenes();
  for (const Lever& lever : levers()) {
    benchmark::RegisterBenchmark(("call/" + lever.name).c_str(), BM_Lever, lever)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::RegisterBenchmark("call/speexdsp/res_off", BM_Speex, false)
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("call/speexdsp/res_on", BM_Speex, true)
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
