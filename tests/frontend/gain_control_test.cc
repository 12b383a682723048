// The look-ahead input gain control, with values worked out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "frontend/frontend_testing.h"

namespace sonmira::testing {
namespace {

class GainControl : public ::testing::Test {
 protected:
  GainControl() {
    FrontendConfig config = default_frontend_config();
    config.auto_gain_control_config.enabled = 1;
    frontend_ = std::make_unique<BuiltFrontend>(config);
    agc_ = &frontend_->data->agc;
    state_ = &frontend_->state->agc_state;
    // A large plain ring to collect the output.
    sample_ring_configure(&out_, 1 << 16, false);
    sample_ring_alloc(&out_, &frontend_->arena);
  }

  std::vector<int16_t> process(const std::vector<int16_t>& in) {
    agc_process(in.data(), static_cast<int32_t>(in.size()), agc_, state_, &out_);
    std::vector<int16_t> result(in.size());
    sample_ring_read(&out_, result.data(), in.size());
    return result;
  }

  std::unique_ptr<BuiltFrontend> frontend_;
  const AgcData* agc_;
  AgcState* state_;
  SampleRing out_{};
};

std::vector<int16_t> alternating(int16_t amplitude, size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(i % 2 ? -amplitude : amplitude);
  return v;
}

TEST_F(GainControl, SilenceStaysSilentAndLeavesTheLevelsAlone) {
  const auto out = process(std::vector<int16_t>(16000, 0));
  for (int16_t v : out) ASSERT_EQ(v, 0);
  EXPECT_EQ(state_->levels_initialized, 0);
  EXPECT_EQ(state_->target_gain, 512u);
  EXPECT_EQ(state_->gain, 512);
  EXPECT_EQ(state_->upper_variance, 1073741u);
}

TEST_F(GainControl, OutputIsTheInputDelayedAtUnitGain) {
  // Every block peaks at full scale, which holds the target at 512 (a higher
  // gain would clip the peak) and stays just below the clip guard.
  std::vector<int16_t> in(8000);
  for (size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<int16_t>(i % 400 == 0 ? 32767 : static_cast<int>((i * 7919) % 20001) - 10000);
  }
  const auto out = process(in);
  for (size_t i = 0; i < 1600; ++i) ASSERT_EQ(out[i], 0) << i;  // the primed delay line
  for (size_t i = 1600; i < in.size(); ++i) ASSERT_EQ(out[i], in[i - 1600]) << i;
  EXPECT_EQ(state_->gain, 512);
  EXPECT_EQ(state_->levels_initialized, 1);
}

// One block of peak 1000, worked out by hand: the levels start at 1000 with
// variance 10^6; p lies between the levels with equal distances, so the lower
// tracker moves (weight 3): variance 2 * 333333 = 666666, level 1000. Inflate
// by (500000 + 333333) >> 5 = 26041: 1026041 and 692707, roots 1013 (1012
// plus rounding: 1026041 - 1012^2 = 1897 > 1012) and 832. The levels overlap:
// target 2^24 / (min(2013, 1832) * 10) = 915. At the same sample the gain
// moves 160 * (915 - 512) / 1600 = 40 toward it.
TEST_F(GainControl, FirstBlockByHand) {
  auto out = process(alternating(1000, 1599));
  EXPECT_EQ(state_->gain, 512);
  EXPECT_EQ(state_->target_gain, 512u);
  EXPECT_EQ(state_->levels_initialized, 0);
  out = process(alternating(1000, 1));
  EXPECT_EQ(state_->levels_initialized, 1);
  EXPECT_EQ(state_->upper_level, 1000);
  EXPECT_EQ(state_->lower_level, 1000);
  EXPECT_EQ(state_->upper_variance, 1026041u);
  EXPECT_EQ(state_->lower_variance, 692707u);
  EXPECT_EQ(state_->target_gain, 915u);
  EXPECT_EQ(state_->gain, 552);
  EXPECT_EQ(state_->clip_flag, 0);
  EXPECT_EQ(state_->block_count, 0);
  EXPECT_EQ(state_->block_peak, 0);
  // The next 159 delayed samples (the first input, ±1000) get gain 552:
  // 1000 * 552 >> 9 = 1078, -1000 * 552 >> 9 = -1079 (floor); the 160th
  // sample is a gain update: 552 + 160 * 363 / 1600 = 588.
  out = process(alternating(1000, 160));
  EXPECT_EQ(out[0], 1078);
  EXPECT_EQ(out[1], -1079);
  EXPECT_EQ(out[158], 1078);
  EXPECT_EQ(state_->gain, 588);
  EXPECT_EQ(out[159], -1149);  // -1000 * 588 >> 9 = -1148.4, floored
}

TEST_F(GainControl, ALoudSampleLowersTheTargetAtOnceAndSpeedsTheRamp) {
  process(alternating(1000, 1600));
  ASSERT_EQ(state_->gain, 552);
  // 552 * 32767 > 2^24: target min(915, 4 * (2^24 / 32767) / 5) = 409.
  std::vector<int16_t> in(160, 0);
  in[10] = 32767;
  process(std::vector<int16_t>(in.begin(), in.begin() + 11));
  EXPECT_EQ(state_->target_gain, 409u);
  EXPECT_EQ(state_->clip_flag, 1);
  EXPECT_EQ(state_->gain, 552);
  // The update at sample 160 of the block moves 5 times faster:
  // 552 + 5 * 160 * (409 - 552) / 1600 = 552 - 71.
  process(std::vector<int16_t>(in.begin() + 11, in.end()));
  EXPECT_EQ(state_->gain, 481);
}

TEST_F(GainControl, GainApplicationSaturates) {
  // Hold the gain at 2.0: target equal to the gain, and no level block closes.
  process(alternating(20000, 1600));
  state_->gain = 1024;
  state_->target_gain = 1024;
  state_->block_count = -100000;
  // These go into the delay line (none triggers the clip guard at gain 2.0)
  // while the delayed ±20000 come out doubled and saturated.
  const std::vector<int16_t> probe = {16383, 16384, -16384, -16383};
  EXPECT_EQ(process(probe), (std::vector<int16_t>{32767, -32768, 32767, -32768}));
  process(std::vector<int16_t>(1596, 0));
  // 16383 * 1024 = 16776192 fits; 16384 * 1024 = 2^24 exceeds 16777215;
  // -16384 * 1024 = -2^24 is not below -2^24 and shifts to -32768.
  EXPECT_EQ(process(std::vector<int16_t>(4, 0)), (std::vector<int16_t>{32766, 32767, -32768, -32766}));
  EXPECT_EQ(state_->gain, 1024);
}

TEST_F(GainControl, ChunkingDoesNotChangeTheOutput) {
  std::vector<int16_t> in = synthetic_audio(2.0);
  const auto whole = process(in);
  agc_state_reset(state_);
  std::vector<int16_t> pieces;
  size_t pos = 0;
  const size_t sizes[] = {1, 159, 160, 1599, 1600, 1601, 3333, 7};
  for (int i = 0; pos < in.size(); ++i) {
    const size_t n = std::min(sizes[i % 8], in.size() - pos);
    const auto part = process(std::vector<int16_t>(in.begin() + pos, in.begin() + pos + n));
    pieces.insert(pieces.end(), part.begin(), part.end());
    pos += n;
  }
  EXPECT_EQ(whole, pieces);
}

}  // namespace
}  // namespace sonmira::testing
