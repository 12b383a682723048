// The vector half-band cores against their scalar references: identical
// outputs, consumption and accumulator on random input of every length 0..64,
// read from buffers of exactly that length so that an overread shows under
// the sanitizers.
#include "sonmira/decimation/halfband.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testing/random.h"

namespace sonmira {
namespace {

#if defined(SONMIRA_DECIMATION_HAVE_SSE2)

// Random samples, every fourth run at full scale to reach the saturation.
std::vector<int16_t> input_for(int32_t n, int run, testing::SeededRandom* random) {
  if (run % 4 == 3) {
    std::vector<int16_t> x(static_cast<size_t>(n));
    // The signs are drawn per sample because a constant would not saturate H7: its taps sum to
    // 8191 of 8192, but their magnitudes sum to 9223, so only signs that follow the taps exceed 16
    // bits.
    for (auto& v : x) v = random->uniform(0, 1) ? 32767 : -32768;
    return x;
  }
  return random->int16_values(static_cast<size_t>(n));
}

TEST(HalfbandCores, Sse2MatchesScalarFifteenTap) {
  testing::SeededRandom random;
  for (int32_t n = 0; n <= 64; ++n) {
    for (int run = 0; run < 8; ++run) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " run " << run);
      const std::vector<int16_t> x = input_for(n, run, &random);
      // The guard is needed because division truncates towards zero: for n = 14, (14 - 15) / 2 + 1
      // would be 1, an output whose window lacks a sample. 15 and 16 samples give one output, 17
      // give two.
      const int32_t count = n >= 15 ? (n - 15) / 2 + 1 : 0;
      // The spare last element holds 1 in both buffers, so comparing whole vectors also exposes a
      // core that writes a different value just past its count.
      std::vector<int16_t> scalar(static_cast<size_t>(count) + 1, 1);
      std::vector<int16_t> vector(static_cast<size_t>(count) + 1, 1);
      halfband15_filter_scalar(x.data(), count, scalar.data());
      halfband15_filter_sse2(x.data(), count, vector.data());
      ASSERT_EQ(vector, scalar);
    }
  }
}

TEST(HalfbandCores, Sse2MatchesScalarHalving) {
  testing::SeededRandom random;
  for (int32_t n = 0; n <= 64; ++n) {
    for (int run = 0; run < 8; ++run) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " run " << run);
      const std::vector<int16_t> x = input_for(n, run, &random);
      const int32_t count = n >= 7 ? (n - 7) / 2 + 1 : 0;
      std::vector<int16_t> scalar(static_cast<size_t>(count) + 1, 1);
      std::vector<int16_t> vector(static_cast<size_t>(count) + 1, 1);
      halfband7_halve_scalar(x.data(), count, scalar.data());
      halfband7_halve_sse2(x.data(), count, vector.data());
      ASSERT_EQ(vector, scalar);

      // In place, as the cascade runs it: outputs over the input's own front.
      std::vector<int16_t> in_place = x;
      // Output i lands at index i while the next output reads from 2i + 2 on, so writing never
      // overtakes the input still needed, provided that a block is loaded before its results are
      // stored. Past count the buffer still holds input, so only the front is compared.
      halfband7_halve_sse2(in_place.data(), count, in_place.data());
      ASSERT_TRUE(std::equal(scalar.begin(), scalar.begin() + count, in_place.begin()));
    }
  }
}

TEST(HalfbandCores, Sse2MatchesScalarRational) {
  testing::SeededRandom random;
  // A position advances by 1 + excess / denominator. The pairs cover a step of always 1 (7, 0),
  // always 2 (1, 1), nearly always 2 (10000, 9999), seldom 2 (9791, 82) and regular mixtures.
  const struct {
    int32_t denominator, excess;
  } steps[] = {{320, 121}, {2, 1}, {1, 1}, {7, 0}, {10000, 9999}, {9791, 82}};
  for (int32_t n = 0; n <= 64; ++n) {
    for (const auto& step : steps) {
      for (int run = 0; run < 4; ++run) {
        const std::vector<int16_t> x = input_for(n, run, &random);
        // Room ranges from none to more than n samples could fill, so runs end both by lack of
        // room and by lack of input.
        const int32_t m = static_cast<int32_t>(random.uniform(0, n + 1));
        // The accumulator is carried between calls and stays below the denominator, so a call may
        // begin at any of these values.
        const int32_t start = static_cast<int32_t>(random.uniform(0, step.denominator - 1));
        SCOPED_TRACE(::testing::Message() << "n " << n << " m " << m << " step " << step.excess
                                          << "/" << step.denominator << " start " << start);
        std::vector<int16_t> scalar(static_cast<size_t>(m) + 1, 1);
        std::vector<int16_t> vector(static_cast<size_t>(m) + 1, 1);
        int32_t acc_scalar = start;
        int32_t acc_vector = start;
        int32_t consumed_scalar = -1;
        int32_t consumed_vector = -1;
        const int32_t k_scalar =
            halfband7_rational_scalar(x.data(), n, m, step.denominator, step.excess, &acc_scalar,
                                      scalar.data(), &consumed_scalar);
        const int32_t k_vector =
            halfband7_rational_sse2(x.data(), n, m, step.denominator, step.excess, &acc_vector,
                                    vector.data(), &consumed_vector);
        ASSERT_EQ(k_vector, k_scalar);
        ASSERT_EQ(consumed_vector, consumed_scalar);
        // Matching outputs are not enough: the next call in a stream resumes from the consumed
        // count and the accumulator, so a difference there would shift later positions.
        ASSERT_EQ(acc_vector, acc_scalar);
        ASSERT_EQ(vector, scalar);
        // Equality alone would also hold if both cores did nothing. Seven samples and room for one
        // output must give at least one.
        if (n >= 7 && m > 0) {
          ASSERT_GT(k_scalar, 0);
        }
      }
    }
  }
}

#endif  // SONMIRA_DECIMATION_HAVE_SSE2

TEST(HalfbandCores, ScalarRationalPicksIntegerPositions) {
  // With 3/2, positions advance 1, 2, 1, 2, ...: outputs at 0, 1, 3, 4, 6.
  std::vector<int16_t> x(13, 0);
  for (int32_t i = 0; i < 13; ++i) x[i] = static_cast<int16_t>(100 * i);
  // H over a ramp is the centre value times 8191/8192, truncated.
  std::vector<int16_t> out(8);
  int32_t acc = 0;
  int32_t consumed = 0;
  // Room for 8 is more than needed, so the input sets the count: the last window that fits in 13
  // samples starts at 6.
  const int32_t k = halfband7_rational_scalar(x.data(), 13, 8, 2, 1, &acc, out.data(), &consumed);
  ASSERT_EQ(k, 5);
  EXPECT_EQ(consumed, 7);  // the last output at 6 advanced to 7 (6 + 7 > 13 stops)
  const int16_t centres[] = {300, 400, 600, 700, 900};
  // The window at position p is centred on x[p + 3], and on a ramp the symmetric taps leave only
  // the centre times their sum. Position 0 gives 300 * 8191 / 8192, truncated to 299.
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(out[i], centres[i] * 8191 / 8192) << i;
  // Five steps of excess 1 over denominator 2 take the accumulator through 1, 0, 1, 0, 1.
  EXPECT_EQ(acc, 1);
}

}  // namespace
}  // namespace sonmira
