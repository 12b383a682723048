// End to end: the golden input through a frontend with every stage on,
// against the checked-in frames (tests/data/frontend, written by the direct
// model, which builds its own tables and runs the KISS FFT itself); a pure
// tone lands in its own channel; block sizes do not matter.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "frontend/frontend_testing.h"
#include "frontend/golden_input.h"
#include "frontend/reference_frontend_testing.h"
#include "sonmira/support/struct_reader.h"
#include "testing/random.h"

namespace sonmira::testing {
namespace {

FrontendConfig golden_config() {
  const std::vector<uint8_t> bytes = golden_config_bytes();
  FrontendConfig config{};
  StructArena arena = arena_init_fixed(nullptr, 0);
  StructReader reader = struct_reader_over(bytes.data(), bytes.size());
  int ok = 0;
  struct_read_as(kFrontendConfigDescription, &reader, &config, &ok, &arena);
  EXPECT_EQ(ok, 1);
  return config;
}

std::vector<std::vector<int16_t>> read_golden() {
  std::ifstream in(std::string(SONMIRA_TEST_DATA_DIR) + "/frontend/golden_features.txt");
  EXPECT_TRUE(in.good());
  std::vector<std::vector<int16_t>> frames;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream values(line);
    std::vector<int16_t> frame;
    int v;
    while (values >> v) frame.push_back(static_cast<int16_t>(v));
    frames.push_back(frame);
  }
  return frames;
}

TEST(FrontendGolden, FramesMatchTheReferenceFile) {
  BuiltFrontend frontend(golden_config(), kGoldenSampleRate);
  ASSERT_TRUE(frontend.ok());
  ASSERT_TRUE(frontend.data->agc.enabled && frontend.data->pcan.mode == 2 &&
              frontend.data->noise_reduction.smoothing_bits == 10);
  const std::vector<int16_t> audio = synthetic_audio(kGoldenSeconds);
  const auto frames = run_frames(&frontend, audio);
  const auto golden = read_golden();
  ASSERT_EQ(frames.size(), 398u);  // (64000 - 400) / 160 + 1
  ASSERT_EQ(golden.size(), frames.size());
  for (size_t f = 0; f < frames.size(); ++f) ASSERT_EQ(frames[f], golden[f]) << "frame " << f;
  // The file was made by the direct model; it still gives the same frames.
  ReferenceFrontend reference(golden_config(), kGoldenSampleRate);
  EXPECT_EQ(reference.feed(audio), golden);
  size_t nonzero = 0;
  for (const auto& frame : golden) {
    for (int16_t v : frame) nonzero += v != 0;
  }
  EXPECT_GT(nonzero, 4000u);  // the file carries real structure (4504 values)
}

TEST(FrontendGolden, BlockSizesDoNotChangeTheFrames) {
  const std::vector<int16_t> audio = synthetic_audio(kGoldenSeconds);
  BuiltFrontend whole(golden_config(), kGoldenSampleRate);
  ASSERT_TRUE(whole.ok());
  const auto expected = run_frames(&whole, audio);
  SeededRandom random;
  for (int trial = 0; trial < 4; ++trial) {
    std::vector<size_t> blocks;
    for (int i = 0; i < 64; ++i) {
      blocks.push_back(static_cast<size_t>(random.uniform(1, trial == 0 ? 8 : 3000)));
    }
    BuiltFrontend streamed(golden_config(), kGoldenSampleRate);
    ASSERT_TRUE(streamed.ok());
    EXPECT_EQ(run_frames(&streamed, audio, blocks), expected) << "trial " << trial;
  }
}

// A pure tone at a channel's centre frequency peaks in that channel.
TEST(FrontendGolden, PureToneLandsInItsChannel) {
  FrontendConfig config = default_frontend_config();
  config.spectral_subtraction_config.min_signal_remaining = 1.0f;  // noise reduction off
  BuiltFrontend frontend(config);
  ASSERT_TRUE(frontend.ok());
  auto mel = [](double f) { return 1127.0 * std::log1p(f / 700.0); };
  auto hz = [](double m) { return 700.0 * std::expm1(m / 1127.0); };
  const double low = mel(125.0);
  const double spacing = (mel(7500.0) - low) / 41.0;
  for (int channel : {4, 10, 17, 25, 32, 39}) {
    // Channel i peaks at the upper edge of band i: centre[i] = low + spacing (i + 1).
    const double frequency = hz(low + spacing * (channel + 1));
    frontend_state_reset(frontend.state);
    const auto frames = run_frames(&frontend, tone(frequency, 8000, 4000));
    ASSERT_FALSE(frames.empty());
    const std::vector<int16_t>& last = frames.back();
    const int strongest = static_cast<int>(std::max_element(last.begin(), last.end()) - last.begin());
    EXPECT_EQ(strongest, channel) << frequency << " Hz";
  }
}

}  // namespace
}  // namespace sonmira::testing
