/*
 * Builds the frontends that the tests run and feeds them samples. The default configuration goes
 * through the schema reader, and a built frontend takes first its data, then its state, from one
 * arena. The driver alternates between pushing samples and draining ready windows, copying the
 * newest frame out before it advances.
 */
#include "frontend/frontend_testing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/struct_encoder.h"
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
  // The config is returned by value and outlives this arena, which has no storage, so reading it
  // must not need arena memory.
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
  // A write index of 0 means the ring has just wrapped: with capacity 40 and 40 channels the frame
  // is values 0 to 39. At least one frame must have been written.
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
    // A push may take only part of the block. With a 480-sample ring and 160-sample hops, the
    // first push takes 480, one frame frees 160, and the next push takes 160.
    while (offered < n) {
      offered += frontend_push_samples(samples.data() + pos + offered, n - offered,
                                       frontend->data, frontend->state);
      while (frontend_run_until_ready(frontend->data, frontend->state) == 1) {
        frames.push_back(newest_frame(frontend->state, frontend->channels()));
        // Ready stays 1 until the window is advanced, so the loop needs this to end.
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
    // At 1000 Hz and 16000 samples per second, sample 4 is the positive peak.
    out[i] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / sample_rate)));
  }
  return out;
}

}  // namespace sonmira::testing
