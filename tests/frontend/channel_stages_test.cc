// Noise reduction, PCAN and log compression on hand-made magnitudes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "frontend/frontend_testing.h"
#include "sonmira/math/frontend_math.h"
#include "sonmira/math/wide_dynamic_function.h"

namespace sonmira::testing {
namespace {

NoiseReductionData default_noise_reduction(uint16_t bits = 0, uint32_t clamping = 0) {
  // smoothing 0.04 and 0.05 kept, as frontend_data_build computes them.
  return NoiseReductionData{655, 15729, 819, clamping, bits, 655, 15729};
}

TEST(NoiseReduction, ConstantSignalByHand) {
  const NoiseReductionData nr = default_noise_reduction();
  uint32_t noise = 0;
  uint32_t signal = 1000;
  // e = (1000 * 655) >> 14 = 39: 961 remains (above the kept 1000 * 819 >> 14 = 49).
  frontend_noise_reduction(&nr, 1, &noise, &signal);
  EXPECT_EQ(noise, 39u);
  EXPECT_EQ(signal, 961u);
  // e = (655000 + 39 * 15729) >> 14 = 77.
  signal = 1000;
  frontend_noise_reduction(&nr, 1, &noise, &signal);
  EXPECT_EQ(noise, 77u);
  EXPECT_EQ(signal, 923u);
  // The estimate rises toward the signal and stalls where the truncation
  // stops it: (655000 + 15729 e) >> 14 = e first holds at e = 975. The output
  // falls to the kept share.
  uint32_t previous = noise;
  for (int i = 0; i < 400; ++i) {
    signal = 1000;
    frontend_noise_reduction(&nr, 1, &noise, &signal);
    ASSERT_GE(noise, previous);
    previous = noise;
  }
  EXPECT_EQ(noise, 975u);
  EXPECT_EQ(signal, 49u);
}

TEST(NoiseReduction, PrecisionBitsOddChannelsAndClamping) {
  NoiseReductionData nr = default_noise_reduction(4);
  nr.odd_smoothing = 1638;  // 0.1
  nr.one_minus_odd_smoothing = 14746;
  uint32_t noise[2] = {0, 0};
  uint32_t signal[2] = {1000, 1000};
  frontend_noise_reduction(&nr, 2, noise, signal);
  // up = 16000: even (16000 * 655) >> 14 = 639, odd (16000 * 1638) >> 14 = 1599.
  EXPECT_EQ(noise[0], 639u);
  EXPECT_EQ(noise[1], 1599u);
  EXPECT_EQ(signal[0], (16000u - 639) >> 4);  // 960
  EXPECT_EQ(signal[1], (16000u - 1599) >> 4);  // 900
  // A drop below the estimate: nothing is subtracted, the kept share remains;
  // with clamping the stored estimate follows the scaled signal down.
  for (uint32_t clamping : {0u, 1u}) {
    nr.clamping = clamping;
    uint32_t n = 50000;
    uint32_t s = 100;
    frontend_noise_reduction(&nr, 1, &n, &s);
    const uint32_t smoothed = static_cast<uint32_t>((1600ull * 655 + 50000ull * 15729) >> 14);
    EXPECT_EQ(n, clamping ? 1600u : smoothed) << clamping;
    EXPECT_EQ(s, (100u * 819) >> 14) << clamping;  // 4: only the kept share
  }
}

class Stages : public ::testing::Test {
 protected:
  Stages() {
    FrontendConfig config = default_frontend_config();
    frontend_ = std::make_unique<BuiltFrontend>(config);
    data_ = *frontend_->data;  // a copy whose stage constants the tests set
    data_.filterbank.num_channels = 1;
  }
  std::unique_ptr<BuiltFrontend> frontend_;
  FrontendData data_;
};

TEST_F(Stages, PcanTableOutputAroundTheKnee) {
  // A table that is 1 everywhere, with no shift: snr is the magnitude itself.
  int16_t table[kWideDynamicTableSize] = {};
  for (int i = 0; i < 3; ++i) table[i] = 1;
  for (int i = 0; i <= 30; ++i) table[4 * i + 2] = 1;
  data_.pcan.mode = 2;
  data_.pcan.table = table;
  data_.pcan.snr_shift = 0;
  struct Case {
    uint32_t signal, expected;
  };
  // Below 8192 the square over 2^20; from 8192 on linear: 8192 >> 6 - 64 = 64.
  const Case cases[] = {{0, 0}, {1024, 1}, {8191, 63}, {8192, 64}, {100000, 1498}, {4294967295u, 67108799}};
  for (const Case& c : cases) {
    uint32_t noise = 12345;
    uint32_t signal = c.signal;
    frontend_pcan(&data_, &noise, &signal);
    EXPECT_EQ(signal, c.expected) << c.signal;
  }
  // The gain multiplies before the shift: gain 3, shift 1.
  for (int i = 0; i <= 30; ++i) table[4 * i + 2] = 3;
  data_.pcan.snr_shift = 1;
  uint32_t noise = 99;
  uint32_t signal = 6000;  // 18000 >> 1 = 9000: linear part, 9000 >> 6 - 64 = 76
  frontend_pcan(&data_, &noise, &signal);
  EXPECT_EQ(signal, 76u);
}

TEST_F(Stages, PcanFloatByHand) {
  // Strength 0 makes the gain 1: a = 1 * 2^3, f = 64 + 2, r = sqrt(66) - sqrt(2),
  // 6.7098 * 64 + 0.5 = 429.9, truncated.
  data_.pcan.mode = 1;
  data_.pcan.strength = 0.0f;
  data_.pcan.offset = 0.001f;
  uint32_t noise = 777;
  uint32_t signal = 1;
  frontend_pcan(&data_, &noise, &signal);
  EXPECT_EQ(signal, 429u);
  signal = 0;  // sqrt(2) minus its float rounding leaves 2.4e-8: rounds to 0
  frontend_pcan(&data_, &noise, &signal);
  EXPECT_EQ(signal, 0u);
  // Strength 1, offset 0, noise equal to the signal (noise estimate with 0
  // smoothing bits): a * g = 1, r = sqrt(3) - sqrt(2) = 0.31784, * 64 = 20.8.
  data_.pcan.strength = 1.0f;
  data_.pcan.offset = 0.0f;
  data_.noise_reduction.smoothing_bits = 0;
  noise = 5000;
  signal = 5000;
  frontend_pcan(&data_, &noise, &signal);
  EXPECT_EQ(signal, 20u);
  data_.pcan.mode = 3;  // other modes change nothing
  signal = 5000;
  frontend_pcan(&data_, &noise, &signal);
  EXPECT_EQ(signal, 5000u);
}

TEST_F(Stages, LogCompressionAndSaturation) {
  data_.filterbank.num_channels = 6;
  data_.input_correction_bits = 0;
  data_.output_scale = 64;
  data_.apply_log = 1;
  const uint32_t signal[6] = {0, 1, 2, 1000, 4294967295u, 3};
  int16_t features[6];
  frontend_log_compression(&data_, signal, features);
  EXPECT_EQ(features[0], 0);
  EXPECT_EQ(features[1], 0);  // v < 2
  EXPECT_EQ(features[2], static_cast<int16_t>(frontend_log(2, 64)));
  EXPECT_EQ(features[3], 442);
  EXPECT_EQ(features[4], 1420);
  // The correction bits scale before the log: 1 << 3 = 8.
  data_.input_correction_bits = 3;
  frontend_log_compression(&data_, signal, features);
  EXPECT_EQ(features[1], static_cast<int16_t>(frontend_log(8, 64)));
  EXPECT_EQ(features[1], 133);  // 64 ln 8
  // A large scale saturates at 32767 (64 ln 1000 * 5000 / 64 = 34539).
  data_.output_scale = 5000;
  frontend_log_compression(&data_, signal, features);
  EXPECT_EQ(features[3], 32767);
  // Without log compression: saturation only.
  data_.apply_log = 0;
  frontend_log_compression(&data_, signal, features);
  EXPECT_EQ(features[3], 1000);
  EXPECT_EQ(features[4], 32767);
  EXPECT_EQ(features[5], 3);
}

}  // namespace
}  // namespace sonmira::testing
