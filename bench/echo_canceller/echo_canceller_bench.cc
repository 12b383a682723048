// The echo-cancelling stream (float and fixed eraser) against speexdsp's echo
// canceller (MDF, with its preprocessor's residual echo suppression on and
// off), on one synthetic scene: a speech-shaped far end, its echo delayed by
// 1900 samples through a 25 ms room, and a near-end talker in two intervals.
//
// Timing: CPU time of this thread per second of audio, for our stream once
// latched and while aligning (a run against an unrelated reference, which
// never latches, so every 100 ms carries one 65536-point correlation), and
// for speexdsp over the whole scene. Quality: ERLE (microphone power over
// output power) on the far-end-only stretches after 3 s, and the near end's
// signal-to-distortion ratio during double talk.
//
// speexdsp does not estimate the delay: it is given either the reference
// delayed by the true 1900 samples with a 1024-tap filter (64 ms, covering
// the room), or the reference as played with a 4096-tap filter covering
// delay and room.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "echo_canceller/echo_scene_testing.h"
#include "echo_canceller/echo_stream_testing.h"
#include "sonmira/echo_canceller/echo_canceller.h"
#include "sonmira/support/struct_reader.h"

namespace {

using sonmira::testing::EchoScene;

// A double, so dividing sample counts by it gives fractional seconds. run_ours and BM_Speex pass
// 16000 to the cancellers as their own literals; all three have to agree.
constexpr double kRate = 16000;
// Both quality figures start here: measure passes it to the ERLE mask and begins its near-end sum
// at the same sample.
constexpr size_t kErleBegin = 48000;  // 3 s: every canceller has adapted by then

// Built on the first call and kept for the whole program, so each benchmark sees identical samples
// and the returned reference stays valid.
const EchoScene& scene() {
  static const EchoScene s = [] {
    sonmira::testing::EchoSceneConfig config;
    config.seconds = 20;
    config.near_end = {{5.0, 7.0}, {11.0, 12.5}, {16.0, 17.0}};
    return sonmira::testing::make_echo_scene(config);
  }();
  return s;
}

double audio_seconds() { return static_cast<double>(scene().microphone.size()) / kRate; }

// Counts only the CPU time of the calling thread, so time spent preempted is left out, and so is
// work done on other threads. The value means something only as a difference between two calls.
double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Quality {
  double erle_db;
  double near_end_sdr_db;
};

// Expects output to line up sample for sample with the microphone, since output[i] is compared
// with near_end[i]; a constant shift would count as distortion. An output shorter than the scene
// is scored over what it holds.
Quality measure(const std::vector<int16_t>& output) {
  const EchoScene& s = scene();
  const std::vector<uint8_t> mask = sonmira::testing::far_end_only(s, kErleBegin, 2048);
  double near = 0, distortion = 0;
  for (size_t i = kErleBegin; i < output.size() && i + 4096 < s.microphone.size(); ++i) {
    if (!s.near_end_active[i]) continue;
    near += s.near_end[i] * s.near_end[i];
    // Whatever differs from the clean talker counts, lost speech as well as leftover echo. An
    // output holding the talker at half amplitude gives d = -s/2, so distortion is a quarter of
    // near and the ratio is about 6 dB.
    const double d = output[i] - s.near_end[i];
    distortion += d * d;
  }
  // The 1e-9 keeps the division finite when the output matches the near end exactly.
  return {sonmira::testing::erle_db(s.microphone, output, mask),
          10 * std::log10(near / (distortion + 1e-9))};
}

// --- the echo-cancelling stream -------------------------------------------------------------

struct OurRun {
  std::vector<int16_t> output;
  double aligning_seconds = 0;  // CPU in calls made before the latch
  double latched_seconds = 0;   // CPU in calls made after it (and the flush)
  // Stays 0 when the alignment never latches, so read it together with latched.
  size_t latched_at = 0;        // mixed samples taken when the alignment latched
  int32_t alignment_index = 0;
  bool latched = false;
};

// Reads the scene through the stream driver (as the Java stream reads it),
// the sources handing out up to 1024 samples at a time.
OurRun run_ours(int32_t data_type, const std::vector<int16_t>& reference,
                int32_t support_ms = 128) {
  const EchoScene& s = scene();
  sonmira::EchoCancellerConfig config;
  // The defaults fill the whole config, so the two overrides below have to come after this call.
  sonmira::struct_read_defaults(&sonmira::kEchoCancellerConfigDescription, &config, nullptr);
  config.eraser_config.eraser_data_type = data_type;
  config.eraser_config.support_ms = support_ms;
  // One arena backs the data, the state and the stream, and the single arena_free_all at the end
  // releases them together.
  sonmira::StructArena arena = sonmira::arena_init_heap();
  const sonmira::EchoCancellerCreationConfig params{16000};
  const sonmira::EchoCancellerData* data =
      sonmira::echo_canceller_data_build(&config, &params, nullptr, &arena);
  sonmira::EchoCancellerState* state = sonmira::echo_canceller_state_build(data, nullptr, &arena);
  sonmira::testing::VectorSource microphone(s.microphone, 1024, 1);
  sonmira::testing::VectorSource far(reference, 1024, 2);
  sonmira::EchoStreamState* stream =
      sonmira::echo_stream_build(&sonmira::kEchoStreamJavaConfig, data, state,
                                 microphone.source(), far.source(), nullptr, &arena);
  OurRun run;
  run.output.reserve(s.microphone.size());
  std::vector<int16_t> out(4096);
  for (;;) {
    // Sampled before the read, so the call during which the latch happens is still charged to
    // aligning_seconds. Copying into run.output falls outside the timed span.
    const bool was_latched = state->result.latched != 0;
    const double start = thread_seconds();
    const int64_t n = sonmira::echo_stream_read(stream, out.data(), out.size());
    (was_latched ? run.latched_seconds : run.aligning_seconds) += thread_seconds() - start;
    // Zero or a negative count ends the run. The time of that last call has already been added
    // above.
    if (n <= 0) break;
    run.output.insert(run.output.end(), out.begin(), out.begin() + n);
    // True for the call in which the flag goes from clear to set, so latched_at is only as fine as
    // one read of up to 4096 samples.
    if (!was_latched && state->result.latched) {
      run.latched_at = static_cast<size_t>(state->aligner_state.mixed_samples_taken);
    }
  }
  // These fields are read before the arena is freed, because state lives in it; run owns its own
  // copies.
  run.latched = state->result.latched != 0;
  run.alignment_index = sonmira::echo_canceller_alignment_index(state);
  sonmira::arena_free_all(&arena);
  return run;
}

// A reference that has nothing to do with the microphone: the aligner never
// latches and keeps estimating.
const std::vector<int16_t>& unrelated_reference() {
  // The different seed is what makes this speech unrelated to scene(). The length matches the
  // scene's 20 s, because BM_StreamAligning divides its cost by audio_seconds().
  static const std::vector<int16_t> r = [] {
    sonmira::testing::EchoSceneConfig config;
    config.seconds = 20;
    config.seed = 7;
    return sonmira::testing::make_echo_scene(config).reference;
  }();
  return r;
}

// The aligning benchmarks leave quality at zero, and print_summary shows dashes for them instead.
struct Figures {
  double cpu_per_audio_second = 0;  // seconds of CPU per second of audio
  Quality quality{};
  std::string note;
};
// Carries results from the benchmark functions to print_summary, keyed by the strings in kOrder.
// The library may call a benchmark function several times while choosing an iteration count; each
// call overwrites the entry, so the last one is reported.
std::map<std::string, Figures>& figures() {
  static std::map<std::string, Figures> f;
  return f;
}

void BM_StreamLatched(benchmark::State& bench, int32_t data_type, int32_t support_ms,
                      const char* name) {
  double cpu = 0, audio = 0;
  OurRun last;
  for (auto _ : bench) {
    last = run_ours(data_type, scene().reference, support_ms);
    cpu += last.latched_seconds;
    // Only audio after the latch is counted, to match latched_seconds. With a latch at 48000 of
    // 320000 samples, 272000 remain, which is 17 s.
    audio += (static_cast<double>(scene().microphone.size() - last.latched_at)) / kRate;
    bench.SetIterationTime(last.latched_seconds);
  }
  Figures& f = figures()[name];
  f.cpu_per_audio_second = cpu / audio;
  f.quality = measure(last.output);
  char note[160];
  snprintf(note, sizeof(note), "latched after %.2f s, alignment index %d%s",
           static_cast<double>(last.latched_at) / kRate, last.alignment_index,
           last.latched ? "" : " (NOT LATCHED)");
  f.note = note;
  // The reciprocal of the cost: 0.01 s of CPU per second of audio is 100 times real time.
  bench.counters["x_realtime"] = 1 / f.cpu_per_audio_second;
  bench.counters["ERLE_dB"] = f.quality.erle_db;
}

void BM_StreamAligning(benchmark::State& bench, int32_t data_type, const char* name) {
  double cpu = 0;
  int iterations = 0;
  for (auto _ : bench) {
    const OurRun run = run_ours(data_type, unrelated_reference());
    // After a latch, further CPU time would go to latched_seconds, and aligning_seconds would no
    // longer cover the whole scene that the division below assumes.
    if (run.latched) bench.SkipWithError("the unrelated reference latched");
    cpu += run.aligning_seconds;
    ++iterations;
    bench.SetIterationTime(run.aligning_seconds);
  }
  Figures& f = figures()[name];
  f.cpu_per_audio_second = cpu / (iterations * audio_seconds());
  f.note = "never latches: one 65536-point correlation per 100 ms";
  bench.counters["x_realtime"] = 1 / f.cpu_per_audio_second;
}

// --- speexdsp --------------------------------------------------------------------------------

void BM_Speex(benchmark::State& bench, bool aligned, bool residual_suppression,
              const char* name) {
  const EchoScene& s = scene();
  // 256 samples are 16 ms at 16 kHz. The echo state and the preprocessor are both created with
  // this size, and the loop steps by it.
  const int frame = 256;
  // The echo path spans about 1900 + 400 = 2300 samples (25 ms of room is 400), which fits in 4096
  // taps but not in 1024. The short filter therefore works only with the delay already removed.
  const int filter = aligned ? 1024 : 4096;
  std::vector<int16_t> played(s.reference.size(), 0);
  for (size_t i = 0; i < played.size(); ++i) {
    // Signed, because the difference is negative at the start. With a delay of 1900, i = 1899
    // gives j = -1 and silence, and i = 1900 gives the first reference sample.
    const int64_t j = static_cast<int64_t>(i) - (aligned ? s.delay : 0);
    played[i] = j >= 0 ? s.reference[static_cast<size_t>(j)] : 0;
  }
  std::vector<int16_t> output;
  double cpu = 0;
  int iterations = 0;
  for (auto _ : bench) {
    // Output and canceller state are renewed each iteration, so each run adapts from scratch.
    // Setup and teardown stay outside the timed span.
    output.assign(s.microphone.size(), 0);
    SpeexEchoState* echo = speex_echo_state_init(frame, filter);
    int rate = 16000;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pre = nullptr;
    if (residual_suppression) {
      pre = speex_preprocess_state_init(frame, rate);
      // Denoising, gain control and dereverberation are switched off so that the preprocessor
      // contributes its residual echo suppression, which it derives from the linked echo state.
      int off = 0;
      speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &off);
      speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &off);
      speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DEREVERB, &off);
      speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    }
    const double start = thread_seconds();
    // Only whole frames are processed; a shorter tail would keep the zeros assigned above. The
    // reference must be at least as long as the microphone signal, since played is read at the
    // same offsets.
    for (size_t at = 0; at + frame <= s.microphone.size(); at += frame) {
      speex_echo_cancellation(echo, s.microphone.data() + at, played.data() + at,
                              output.data() + at);
      // Works in place on the frame just cancelled, and must follow the cancellation because it
      // uses the echo state's estimate for that frame.
      if (pre != nullptr) speex_preprocess_run(pre, output.data() + at);
    }
    const double elapsed = thread_seconds() - start;
    cpu += elapsed;
    ++iterations;
    bench.SetIterationTime(elapsed);
    // The preprocessor holds a pointer to the echo state, so it goes first.
    if (pre != nullptr) speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
  }
  Figures& f = figures()[name];
  f.cpu_per_audio_second = cpu / (iterations * audio_seconds());
  f.quality = measure(output);
  char note[96];
  snprintf(note, sizeof(note), "frame %d, %d taps%s", frame, filter,
           aligned ? ", given the true delay" : "");
  f.note = note;
  bench.counters["x_realtime"] = 1 / f.cpu_per_audio_second;
  bench.counters["ERLE_dB"] = f.quality.erle_db;
}

// These strings are the keys of figures() and also the printed labels. main picks them by index,
// and print_summary searches them for "aligning" and spells several out again, so a rename or
// reorder has to be carried through there.
const char* const kOrder[] = {
    "sonmira float, latched",      "sonmira float, aligning",
    "sonmira fixed, latched",      "sonmira fixed, aligning",
    "sonmira float, 256 ms",       "speexdsp aligned, RES off",
    "speexdsp aligned, RES on",    "speexdsp 4096 taps, RES off",
    "speexdsp 4096 taps, RES on",
};

void print_summary() {
  printf("\nEcho cancellation, %.0f s scene at 16 kHz (echo delay %d samples, 25 ms room)\n",
         audio_seconds(), scene().delay);
  printf("%-29s %12s %12s %10s %12s  %s\n", "", "CPU ms/s", "x realtime", "ERLE dB",
         "near SDR dB", "");
  for (const char* name : kOrder) {
    auto it = figures().find(name);
    // Benchmarks left out by a command-line filter have no entry and get no row.
    if (it == figures().end()) continue;
    const Figures& f = it->second;
    const bool timed_only = std::string(name).find("aligning") != std::string::npos;
    // Near SDR: the near-end talker over what else the output holds while it
    // talks (residual echo and distortion).
    if (timed_only) {
      printf("%-29s %12.2f %12.0f %10s %12s  %s\n", name, 1000 * f.cpu_per_audio_second,
             1 / f.cpu_per_audio_second, "-", "-", f.note.c_str());
    } else {
      printf("%-29s %12.2f %12.0f %10.1f %12.1f  %s\n", name, 1000 * f.cpu_per_audio_second,
             1 / f.cpu_per_audio_second, f.quality.erle_db, f.quality.near_end_sdr_db,
             f.note.c_str());
    }
  }
  // Returns a copy, and a name without an entry yields zeros. The goal lines below therefore need
  // the float and fixed rows and the four speexdsp rows to have run.
  auto get = [](const char* name) { return figures()[name]; };
  // Compares against the better of speexdsp's two settings, with or without residual suppression,
  // for each way of handling the delay.
  auto best_erle = [&](const char* a, const char* b) {
    return std::max(get(a).quality.erle_db, get(b).quality.erle_db);
  };
  const double speex_aligned =
      best_erle("speexdsp aligned, RES off", "speexdsp aligned, RES on");
  const double speex_unaligned =
      best_erle("speexdsp 4096 taps, RES off", "speexdsp 4096 taps, RES on");
  // Taken as the fastest because it has the shorter filter and no preprocessor pass; it is not
  // searched for among the measured rows.
  const double speex_fastest = get("speexdsp aligned, RES off").cpu_per_audio_second;
  printf("\nGoals: ERLE >= speexdsp's; >= 50x real time latched, >= 10x aligning.\n");
  for (const char* variant : {"float", "fixed"}) {
    const Figures latched = get((std::string("sonmira ") + variant + ", latched").c_str());
    const Figures aligning = get((std::string("sonmira ") + variant + ", aligning").c_str());
    const double erle = latched.quality.erle_db;
    // A positive difference means our ERLE is higher. The speed goals of 50x and 10x correspond to
    // at most 20 ms and 100 ms of CPU per second of audio.
    printf("  %s: ERLE %+.1f dB vs speexdsp 4096 taps [%s], %+.1f dB vs speexdsp given the "
           "delay [%s]; latched %.0fx [%s]; aligning %.0fx [%s]; latched CPU %.2fx of "
           "speexdsp's fastest\n",
           variant, erle - speex_unaligned, erle >= speex_unaligned ? "met" : "MISSED",
           erle - speex_aligned, erle >= speex_aligned ? "met" : "MISSED",
           1 / latched.cpu_per_audio_second,
           1 / latched.cpu_per_audio_second >= 50 ? "met" : "MISSED",
           1 / aligning.cpu_per_audio_second,
           1 / aligning.cpu_per_audio_second >= 10 ? "met" : "MISSED",
           latched.cpu_per_audio_second / speex_fastest);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Builds both cached scenes up front, so no benchmark has to synthesize them during its own run.
  scene();
  unrelated_reference();
  using sonmira::kEraserDataTypeFixed;
  using sonmira::kEraserDataTypeFloat;
  // UseManualTime makes the library report the values given to SetIterationTime, which leave out
  // setup and, here, the calls made before the latch. The kOrder entry must match the variant
  // registered.
  benchmark::RegisterBenchmark("stream/float/latched", BM_StreamLatched, kEraserDataTypeFloat,
                               128, kOrder[0])->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("stream/float/aligning", BM_StreamAligning, kEraserDataTypeFloat,
                               kOrder[1])->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("stream/fixed/latched", BM_StreamLatched, kEraserDataTypeFixed,
                               128, kOrder[2])->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("stream/fixed/aligning", BM_StreamAligning, kEraserDataTypeFixed,
                               kOrder[3])->UseManualTime()->Unit(benchmark::kMillisecond);
  // Differs from the first benchmark only in the support length, 256 ms instead of 128, so the two
  // rows show what the longer support costs and gains.
  benchmark::RegisterBenchmark("stream/float/latched/support_256ms", BM_StreamLatched,
                               kEraserDataTypeFloat, 256, kOrder[4])
      ->UseManualTime()->Unit(benchmark::kMillisecond);
  // The two flags are aligned, then residual_suppression.
  benchmark::RegisterBenchmark("speexdsp/aligned/res_off", BM_Speex, true, false, kOrder[5])
      ->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("speexdsp/aligned/res_on", BM_Speex, true, true, kOrder[6])
      ->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("speexdsp/4096/res_off", BM_Speex, false, false, kOrder[7])
      ->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("speexdsp/4096/res_on", BM_Speex, false, true, kOrder[8])
      ->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Has to follow the run, which is what fills figures().
  print_summary();
  benchmark::Shutdown();
  return 0;
}
