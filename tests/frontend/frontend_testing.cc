#include "frontend/frontend_testing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sonmira/support/struct_encoder.h"
#include "sonmira/support/struct_reader.h"

namespace sonmira::testing {

FrontendConfig default_frontend_config() {
  StructEncoder filterbank(kFilterbankConfigDescription);
  filterbank.set("channels", 40)
      .set("upper_band_limit", 7500.0)
      .set("lower_band_limit", 125.0)
      .set("output_scale", 64);
  StructEncoder frontend(kFrontendConfigDescription);
  frontend.set("frame_step_ms", 10)
      .set("frame_size_ms", 25)
      .set("window_preemp", 0.0)
      .set("stacker_left_context", 0)
      .set("stacker_right_context", 0)
      .set("OBSOLETE_stacker_step", 1)
      .set_struct("filterbank_config", filterbank);
  const std::vector<uint8_t> bytes = frontend.encode();
  FrontendConfig config{};
  StructArena arena = arena_init_fixed(nullptr, 0);
  StructReader reader = struct_reader_over(bytes.data(), bytes.size());
  int ok = 0;
  struct_read_as(kFrontendConfigDescription, &reader, &config, &ok, &arena);
  EXPECT_EQ(ok, 1);
  return config;
}

BuiltFrontend::BuiltFrontend(const FrontendConfig& config, uint32_t sample_rate,
                             int32_t extra_frames, int32_t left_override, int32_t right_override)
    : arena(arena_init_heap()) {
  data = frontend_data_build(&config, sample_rate, left_override, right_override, nullptr, &arena);
  if (data != nullptr) state = frontend_state_build(data, extra_frames, nullptr, &arena);
}

BuiltFrontend::~BuiltFrontend() { arena_free_all(&arena); }

std::vector<int16_t> newest_frame(const FrontendState* state, int32_t channels) {
  const SampleRing* ring = &state->feature_ring;
  const uint64_t end = ring->write_index == 0 ? ring->capacity : ring->write_index;
  return std::vector<int16_t>(ring->data + end - channels, ring->data + end);
}

std::vector<std::vector<int16_t>> run_frames(BuiltFrontend* frontend,
                                             const std::vector<int16_t>& samples,
                                             const std::vector<size_t>& block_sizes) {
  std::vector<std::vector<int16_t>> frames;
  size_t pos = 0;
  size_t block = 0;
  while (pos < samples.size()) {
    size_t n = samples.size() - pos;
    if (!block_sizes.empty()) {
      n = std::min(n, block_sizes[block % block_sizes.size()]);
      ++block;
    }
    size_t offered = 0;
    while (offered < n) {
      offered += frontend_push_samples(samples.data() + pos + offered, n - offered,
                                       frontend->data, frontend->state);
      while (frontend_run_until_ready(frontend->data, frontend->state) == 1) {
        frames.push_back(newest_frame(frontend->state, frontend->channels()));
        frontend_advance(frontend->data, frontend->state);
      }
    }
    pos += n;
  }
  return frames;
}

std::vector<int16_t> tone(double frequency, double amplitude, size_t n, uint32_t sample_rate) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / sample_rate)));
  }
  return out;
}

std::vector<int16_t> synthetic_audio(double seconds) {
  const uint32_t rate = 16000;
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> out(n);
  uint32_t lcg = 12345;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0.0;
    // Quiet background: two steady tones.
    v += 600.0 * std::sin(2.0 * M_PI * 440.0 * t);
    v += 300.0 * std::sin(2.0 * M_PI * 2500.0 * t);
    // A chirp from 200 Hz to 6 kHz over the whole signal.
    const double f0 = 200.0, f1 = 6000.0;
    const double k = (f1 - f0) / seconds;
    v += 1500.0 * std::sin(2.0 * M_PI * (f0 * t + 0.5 * k * t * t));
    // A loud burst in the middle: a 150 Hz tone with harmonics, modulated at 4 Hz.
    if (t > 0.4 * seconds && t < 0.7 * seconds) {
      const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
      double voiced = 0.0;
      for (int h = 1; h <= 8; ++h) voiced += std::sin(2.0 * M_PI * 150.0 * h * t) / h;
      v += 9000.0 * envelope * voiced;
    }
    // Low noise.
    lcg = lcg * 1664525u + 1013904223u;
    v += static_cast<double>(static_cast<int32_t>(lcg >> 16) - 32768) / 32768.0 * 200.0;
    out[i] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
  }
  return out;
}

}  // namespace sonmira::testing
