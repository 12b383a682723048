// Throughput of the decimator on seven conversions, against speexdsp's
// resampler (quality 3 and 0), libsamplerate (SRC_SINC_FASTEST) and soxr
// (quick) on the same conversions and the same 60 s of audio.
//
// Every engine is fed the way DecimatingInputStream feeds ours: blocks of
// 20 ms of input, int16 in and out (libsamplerate converts to and from float
// around each call, as a user of its float API has to). After the runs the
// program prints each of our conversions' speed (seconds of audio per second)
// and our speed divided by each peer's.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sonmira/decimation/decimator.h"
#include "sonmira/support/arena.h"

namespace {

// Every runner fetches its input before the timed loop, then in each iteration builds a fresh
// engine, pushes the whole signal through it and frees it, so setup counts towards the measured
// time. Registration, the reporter and the closing table are tied together only by the benchmark
// name, which serves as the lookup key. This constant sets both the signal's length and the
// numerator of the printed speeds, so the two stay in step when it changes.
constexpr int kSeconds = 60;

struct Conversion {
  int in;
  int out;
  const char* name;
};

const Conversion kConversions[] = {
    {16000, 8000, "16k->8k"},   {32000, 16000, "32k->16k"}, {24000, 16000, "24k->16k"},
    {44100, 16000, "44.1k->16k"}, {48000, 16000, "48k->16k"}, {44100, 8000, "44.1k->8k"},
    {48000, 8000, "48k->8k"},
};

// Entry 0 is ours and the table's peer loops start at 1. Each string has to equal the one
// registered in main, or its column shows only a dash.
const char* const kEngines[] = {"sonmira", "speex_q3", "speex_q0", "src_sinc_fastest",
                                "soxr_quick"};

// 60 s of speech-band tones, a slow chirp and noise, the same signal at
// every rate (deterministic: fixed frequencies and a fixed noise generator).
const std::vector<int16_t>& audio(int rate) {
  // References into a std::map survive later insertions, so a caller may keep the returned vector
  // while other rates are added.
  static std::map<int, std::vector<int16_t>> cache;
  auto it = cache.find(rate);
  if (it != cache.end()) return it->second;
  std::vector<int16_t> x(static_cast<size_t>(rate) * kSeconds);
  uint32_t noise = 12345;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // The last term's phase is (100 + 60t)t, so its instantaneous frequency is 100 + 120t Hz: 7300
    // Hz at the end, still below half of the lowest input rate (8000 Hz). It passes 4000 Hz at t =
    // 32.5 s, after which an 8 kHz output can no longer represent it.
    double v = 5000 * std::sin(2 * M_PI * 220 * t) + 3000 * std::sin(2 * M_PI * 1250 * t) +
               2000 * std::sin(2 * M_PI * 3100 * t) +
               2000 * std::sin(2 * M_PI * (100 + 60 * t) * t);
    // Unsigned arithmetic wraps modulo 2^32 by definition, which this generator relies on. The
    // next line uses the upper 16 bits, centred and divided by 16, giving noise within about
    // +/-2048.
    noise = noise * 1664525u + 1013904223u;
    v += static_cast<double>(static_cast<int32_t>(noise >> 16) - 32768) / 16;
    // The tones add up to at most 12000 and the noise to 2048, so the sum stays near 14000 and the
    // clamp is only a guard should the amplitudes be raised.
    x[i] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
  }
  return cache.emplace(rate, std::move(x)).first->second;
}

// Exact for every input rate in the table: 16000 gives 320 samples and 44100 gives 882.
int block_samples(int rate) { return rate / 50; }

// Ours, exactly as the stream's native drives it: an input array of the
// ideal buffer plus the mode's extra samples, compacted after every call.
void run_sonmira(benchmark::State& state, const Conversion& c) {
  const std::vector<int16_t>& x = audio(c.in);
  const int ideal = block_samples(c.in);
  std::vector<int16_t> out(static_cast<size_t>(ideal) * 2 + 64);
  int64_t total = 0;
  for (auto _ : state) {
    sonmira::StructArena arena = sonmira::arena_init_heap();
    const sonmira::DecimatorParams params = sonmira::decimator_compute_params(c.in, c.out, 4);
    sonmira::DecimatorData* data = sonmira::decimator_data_alloc(&params, nullptr, &arena);
    sonmira::DecimatorState* st = sonmira::decimator_state_alloc(data, ideal, nullptr, &arena);
    // The extra samples let a full block fit beside the input that the decimator has left
    // unconsumed.
    const int capacity = ideal + sonmira::decimator_extra_samples_needed(data);
    std::vector<int16_t> input(static_cast<size_t>(capacity));
    int fill = 0;
    size_t pos = 0;
    while (pos < x.size()) {
      // Tops the buffer up to capacity: the first pass loads a full buffer, later ones only as
      // much as the previous pass consumed, and the last whatever audio is left.
      const int take = static_cast<int>(std::min<size_t>(capacity - fill, x.size() - pos));
      memcpy(input.data() + fill, x.data() + pos, static_cast<size_t>(take) * 2);
      fill += take;
      pos += static_cast<size_t>(take);
      int32_t consumed = 0;
      int32_t produced = 0;
      const int32_t room = static_cast<int32_t>(out.size());
      // One call may consume without producing or the reverse, so the block is finished only when
      // both counts are zero.
      for (;;) {
        int32_t cn = 0;
        int32_t pn = 0;
        sonmira::decimator_process(input.data() + consumed, fill - consumed, data, st, &cn,
                                   out.data() + produced, room - produced, &pn);
        if (cn == 0 && pn == 0) break;
        consumed += cn;
        produced += pn;
      }
      // The unconsumed tail has to lead the next block. Source and destination can overlap, hence
      // memmove and not memcpy.
      memmove(input.data(), input.data() + consumed, static_cast<size_t>(fill - consumed) * 2);
      fill -= consumed;
      total += produced;
      benchmark::DoNotOptimize(out.data());
    }
    // Releases the decimator's data and state together, since both were allocated from this arena.
    sonmira::arena_free_all(&arena);
  }
  // Output samples per iteration, to check that the engines did comparable work: 16k->8k should
  // come near 60 * 8000 = 480000. The max avoids a division by zero.
  state.counters["out_samples"] = static_cast<double>(total / std::max<int64_t>(state.iterations(), 1));
}

void run_speex(benchmark::State& state, const Conversion& c, int quality) {
  const std::vector<int16_t>& x = audio(c.in);
  const int block = block_samples(c.in);
  // Every conversion lowers the rate, so a block yields fewer samples than it holds, and 64 more
  // leave slack.
  std::vector<int16_t> out(static_cast<size_t>(block) + 64);
  int64_t total = 0;
  for (auto _ : state) {
    int err = 0;
    SpeexResamplerState* s = speex_resampler_init(1, c.in, c.out, quality, &err);
    if (s == nullptr) {
      state.SkipWithError("speex_resampler_init failed");
      return;
    }
    for (size_t pos = 0; pos < x.size();) {
      // Both lengths work in two directions: they go in as samples offered and room available, and
      // come back as samples consumed and written. Advancing by the returned count offers any
      // leftover again.
      spx_uint32_t in_len = static_cast<spx_uint32_t>(std::min<size_t>(block, x.size() - pos));
      spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size());
      speex_resampler_process_int(s, 0, x.data() + pos, &in_len, out.data(), &out_len);
      pos += in_len;
      total += out_len;
      benchmark::DoNotOptimize(out.data());
    }
    speex_resampler_destroy(s);
  }
  state.counters["out_samples"] = static_cast<double>(total / std::max<int64_t>(state.iterations(), 1));
}

void run_libsamplerate(benchmark::State& state, const Conversion& c) {
  const std::vector<int16_t>& x = audio(c.in);
  const int block = block_samples(c.in);
  std::vector<float> in_f(static_cast<size_t>(block));
  std::vector<float> out_f(static_cast<size_t>(block) + 64);
  std::vector<int16_t> out(out_f.size());
  int64_t total = 0;
  for (auto _ : state) {
    int err = 0;
    SRC_STATE* s = src_new(SRC_SINC_FASTEST, 1, &err);
    if (s == nullptr) {
      state.SkipWithError("src_new failed");
      return;
    }
    for (size_t pos = 0; pos < x.size();) {
      const int n = static_cast<int>(std::min<size_t>(block, x.size() - pos));
      src_short_to_float_array(x.data() + pos, in_f.data(), n);
      int offset = 0;
      // A call may use only part of the block, so the remainder is offered again from offset.
      while (offset < n) {
        // Zero initialisation leaves end_of_input at 0, so the converter treats the audio as a
        // continuing stream.
        SRC_DATA d{};
        d.data_in = in_f.data() + offset;
        d.input_frames = n - offset;
        d.data_out = out_f.data();
        d.output_frames = static_cast<long>(out_f.size());
        // libsamplerate defines the ratio as output over input, so 48k->16k is 0.333.
        d.src_ratio = static_cast<double>(c.out) / c.in;
        src_process(s, &d);
        src_float_to_short_array(out_f.data(), out.data(), static_cast<int>(d.output_frames_gen));
        total += d.output_frames_gen;
        offset += static_cast<int>(d.input_frames_used);
        // Without this exit a call that makes no progress would repeat forever.
        if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
      }
      pos += static_cast<size_t>(n);
      benchmark::DoNotOptimize(out.data());
    }
    src_delete(s);
  }
  state.counters["out_samples"] = static_cast<double>(total / std::max<int64_t>(state.iterations(), 1));
}

void run_soxr(benchmark::State& state, const Conversion& c) {
  const std::vector<int16_t>& x = audio(c.in);
  const int block = block_samples(c.in);
  std::vector<int16_t> out(static_cast<size_t>(block) + 64);
  int64_t total = 0;
  for (auto _ : state) {
    // soxr reports errors as strings, with null meaning success.
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_QQ, 0);
    // One thread, so that soxr is timed on a single core like the others.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t s = soxr_create(c.in, c.out, 1, &err, &io, &quality, &runtime);
    if (s == nullptr || err != nullptr) {
      state.SkipWithError("soxr_create failed");
      return;
    }
    for (size_t pos = 0; pos < x.size();) {
      const size_t n = std::min<size_t>(block, x.size() - pos);
      size_t done_in = 0;
      size_t done_out = 0;
      soxr_process(s, x.data() + pos, n, &done_in, out.data(), out.size(), &done_out);
      pos += done_in;
      total += static_cast<int64_t>(done_out);
      benchmark::DoNotOptimize(out.data());
    }
    soxr_delete(s);
  }
  state.counters["out_samples"] = static_cast<double>(total / std::max<int64_t>(state.iterations(), 1));
}

// Keeps every run's time per iteration (seconds) while printing as usual.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Failed runs get no entry, and the table copes with missing names.
      if (run.error_occurred || run.iterations == 0) continue;
      // The accumulated time is wall-clock seconds over all iterations, whatever display unit was
      // registered. A repeated run with the same name replaces the earlier figure.
      seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& seconds() const { return seconds_; }

 private:
  std::map<std::string, double> seconds_;
};

// Builds keys such as "16k->8k/speex_q3", used both to register a benchmark and to find its time
// afterwards.
std::string benchmark_name(const Conversion& c, const char* engine) {
  return std::string(c.name) + "/" + engine;
}

}  // namespace

int main(int argc, char** argv) {
  for (const Conversion& c : kConversions) {
    benchmark::RegisterBenchmark(benchmark_name(c, "sonmira").c_str(),
                                 [c](benchmark::State& s) { run_sonmira(s, c); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(benchmark_name(c, "speex_q3").c_str(),
                                 [c](benchmark::State& s) { run_speex(s, c, 3); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(benchmark_name(c, "speex_q0").c_str(),
                                 [c](benchmark::State& s) { run_speex(s, c, 0); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(benchmark_name(c, "src_sinc_fastest").c_str(),
                                 [c](benchmark::State& s) { run_libsamplerate(s, c); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(benchmark_name(c, "soxr_quick").c_str(),
                                 [c](benchmark::State& s) { run_soxr(s, c); })
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const std::map<std::string, double>& t = reporter.seconds();
  printf("\nThroughput on %d s of audio per conversion (x realtime), and ours / peer:\n", kSeconds);
  printf("%-12s %12s", "conversion", "sonmira");
  for (size_t e = 1; e < std::size(kEngines); ++e) printf(" %18s", kEngines[e]);
  printf("\n");
  for (const Conversion& c : kConversions) {
    auto ours = t.find(benchmark_name(c, "sonmira"));
    // Without our own time, for example when a filter excluded it, no ratio can be formed, so the
    // row is dropped.
    if (ours == t.end()) continue;
    printf("%-12s %11.0fx", c.name, kSeconds / ours->second);
    for (size_t e = 1; e < std::size(kEngines); ++e) {
      auto peer = t.find(benchmark_name(c, kEngines[e]));
      if (peer == t.end()) {
        printf(" %18s", "-");
      } else {
        // Speed is the inverse of time, so peer time over our time is our speed-up: 0.30 s against
        // 0.10 s prints 3.00x, and values below 1 mean the peer is faster.
        printf(" %17.2fx", peer->second / ours->second);
      }
    }
    printf("\n");
  }
  // The goals are printed for the reader to compare; missing them doesn't change the exit status.
  printf("Goals: >= 3x speex_q3 on 16k->8k and 48k->16k, >= 2x on 44.1k->16k.\n");
  return 0;
}
