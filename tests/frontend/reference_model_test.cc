// The library's frontend against the direct model of reference_frontend_testing,
// frame by frame and bit for bit, over many configurations and random block
// sizes.
#include <gtest/gtest.h>

#include <string>

#include "frontend/frontend_testing.h"
#include "frontend/reference_frontend_testing.h"
#include "testing/random.h"

namespace sonmira::testing {
namespace {

struct ModelCase {
  const char* label;
  uint32_t sample_rate;
  uint32_t frame_size_ms, frame_step_ms;
  float preemphasis;
  uint32_t auto_scale;
  float min_signal_remaining;  // 1.0 with PCAN off turns noise reduction off
  uint16_t smoothing_bits;
  uint32_t clamping;
  float alternate_smoothing;
  uint32_t agc;
  uint32_t pcan_mode;
  uint32_t apply_log;
  int32_t channels;
};

const ModelCase kCases[] = {
    {"plain", 16000, 25, 10, 0.0f, 0, 0.05f, 0, 0, 0.0f, 0, 0, 1, 40},
    {"noise_reduction_off", 16000, 25, 10, 0.0f, 0, 1.0f, 0, 0, 0.0f, 0, 0, 1, 40},
    {"preemphasis_autoscale", 16000, 25, 10, 0.97f, 1, 0.05f, 0, 0, 0.0f, 0, 0, 1, 40},
    {"smoothing_bits_clamping_odd", 16000, 25, 10, 0.0f, 1, 0.05f, 5, 1, 0.1f, 0, 0, 1, 40},
    {"gain_control", 16000, 25, 10, 0.0f, 0, 0.05f, 0, 0, 0.0f, 1, 0, 1, 40},
    {"pcan_float", 16000, 25, 10, 0.0f, 1, 0.05f, 10, 0, 0.0f, 0, 1, 1, 40},
    {"pcan_table", 16000, 25, 10, 0.0f, 1, 0.05f, 10, 0, 0.0f, 0, 2, 1, 40},
    {"everything_on", 16000, 30, 10, 0.97f, 1, 0.05f, 10, 1, 0.06f, 1, 2, 1, 40},
    {"no_log", 16000, 25, 10, 0.5f, 0, 0.05f, 0, 0, 0.0f, 1, 0, 0, 32},
    {"8k_hop_equals_window", 8000, 32, 32, 0.0f, 1, 0.05f, 4, 0, 0.0f, 1, 2, 1, 20},
    {"hop_longer_than_window", 16000, 8, 12, 0.0f, 0, 0.05f, 0, 0, 0.0f, 0, 0, 1, 16},
    {"many_narrow_channels", 16000, 25, 10, 0.0f, 0, 0.05f, 0, 0, 0.0f, 0, 2, 1, 80},
};

std::vector<int16_t> model_input(SeededRandom* random, size_t n) {
  // Noise with loud and quiet stretches, so that the gain control, auto-scaling
  // and noise estimate all move.
  std::vector<int16_t> out(n);
  // Stretches of 0.15 s cycle through loud, quiet, silent and full-scale
  // levels (the quiet start makes the gain rise, the loud stretches bring it
  // down); the
  // waveform itself is partly random.
  static const double kLevels[] = {300, 300, 300, 300, 8000, 20, 15000, 0, 25000, 300};
  double level = 0.0;
  for (size_t i = 0; i < n; ++i) {
    if (i % 2400 == 0) {
      level = kLevels[(i / 2400) % 10];
    }
    const double t = static_cast<double>(i) / 16000.0;
    const double v = level * (0.6 * std::sin(2 * M_PI * 700 * t) +
                              0.4 * static_cast<double>(random->uniform(-1000, 1000)) / 1000.0);
    out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
  }
  if (n > 5000) out[5000] = -32768;  // a full-scale sample
  return out;
}

TEST(ReferenceModel, LibraryMatchesDirectModelBitForBit) {
  for (const ModelCase& c : kCases) {
    SCOPED_TRACE(c.label);
    SeededRandom random;
    FrontendConfig config = default_frontend_config();
    config.frame_size_ms = c.frame_size_ms;
    config.frame_step_ms = c.frame_step_ms;
    config.window_preemp = c.preemphasis;
    config.auto_scale_fft_input = c.auto_scale;
    config.spectral_subtraction_config.min_signal_remaining = c.min_signal_remaining;
    config.spectral_subtraction_config.smoothing_bits = c.smoothing_bits;
    config.spectral_subtraction_config.clamping = c.clamping;
    config.spectral_subtraction_config.alternate_smoothing = c.alternate_smoothing;
    config.auto_gain_control_config.enabled = c.agc;
    config.pcan_auto_gain_control_config.mode = c.pcan_mode;
    config.apply_log_to_filterbank_output = c.apply_log;
    config.filterbank_config.channels = c.channels;
    config.filterbank_config.upper_band_limit = c.sample_rate == 8000 ? 3800.0f : 7800.0f;
    config.filterbank_config.lower_band_limit = c.channels > 40 ? 60.0f : 125.0f;
    BuiltFrontend frontend(config, c.sample_rate);
    ASSERT_TRUE(frontend.ok());
    const std::vector<int16_t> input = model_input(&random, 3 * c.sample_rate);
    std::vector<size_t> blocks;
    for (int i = 0; i < 50; ++i) blocks.push_back(static_cast<size_t>(random.uniform(1, 2000)));
    const auto frames = run_frames(&frontend, input, blocks);
    ReferenceFrontend reference(config, c.sample_rate);
    const auto expected = reference.feed(input);
    ASSERT_EQ(frames.size(), expected.size());
    ASSERT_GT(frames.size(), 80u);
    for (size_t f = 0; f < frames.size(); ++f) {
      ASSERT_EQ(frames[f], expected[f]) << "frame " << f;
    }
    if (c.agc) {
      EXPECT_EQ(frontend.state->agc_state.gain, reference.gain());
      EXPECT_EQ(frontend.state->agc_state.target_gain, reference.target_gain());
      EXPECT_GT(reference.largest_gain(), 512);  // the gain control did act
    }
  }
}

}  // namespace
}  // namespace sonmira::testing
