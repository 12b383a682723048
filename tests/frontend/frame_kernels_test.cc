// The SSE2 and SSE4.1 forms of the per-frame loops against their scalar
// definitions, bit for bit, on random and extreme inputs of many lengths.
#include "sonmira/frontend/frame_kernels.h"

#include <gtest/gtest.h>

#include <vector>

#include "sonmira/support/fft_fast.h"
#include "testing/random.h"

namespace sonmira {
namespace {

// The scalar kernels supply the expected results, and each vector form compiled in must reproduce
// them exactly on the same input. This helper makes the 16-bit inputs: kind 0 spans the full
// range, kind 1 holds only the two extremes, and other kinds stay within 300 of zero. The window
// and auto-scale tests draw from it, while the energy and magnitude tests build their own complex
// bins and 64-bit values.
std::vector<int16_t> samples(testing::SeededRandom* random, size_t n, int kind) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0: v[i] = static_cast<int16_t>(random->uniform(-32768, 32767)); break;
      case 1: v[i] = random->uniform(0, 1) ? 32767 : -32768; break;
      default: v[i] = static_cast<int16_t>(random->uniform(-300, 300)); break;
    }
  }
  return v;
}

TEST(FrameKernels, WindowsMatchTheScalarForms) {
  const bool sse41 = fft_best_isa() >= kFftSse41;
  testing::SeededRandom random;
  // An SSE register holds eight 16-bit samples, so these lengths cover less than one register,
  // exact multiples, and tails of one (9, 17, 401) or seven (1103 = 137 * 8 + 7).
  for (int32_t n : {1, 7, 8, 9, 17, 400, 401, 1103}) {
    for (int kind = 0; kind < 3; ++kind) {
      const std::vector<int16_t> x = samples(&random, n, kind);
      std::vector<int16_t> w = samples(&random, n, 2);
      for (int16_t& v : w) v = static_cast<int16_t>(std::abs(v) * 13);  // Q12 weights up to 3900
      w[0] = 4096;
      // The two factors sum to 4096. The extremes push the second one far out: p = -32768 gives
      // 36864, which no longer fits in 16 bits.
      for (int32_t p : {3973, 4096, -2048, 32767, -32768, 1}) {
        std::vector<int16_t> expected(n), got(n, 1);
        frame_window_preemphasis_scalar(x.data(), w.data(), n, p, 4096 - p, expected.data());
#if defined(__x86_64__) || defined(__i386__)
        if (sse41) {
          frame_window_preemphasis_sse41(x.data(), w.data(), n, p, 4096 - p, got.data());
          ASSERT_EQ(got, expected) << "n " << n << " kind " << kind << " p " << p;
        }
#endif
      }
      std::vector<int16_t> expected(n), got(n, 1);
      frame_window_plain_scalar(x.data(), w.data(), n, expected.data());
#if defined(__SSE2__)
      frame_window_plain_sse2(x.data(), w.data(), n, got.data());
      ASSERT_EQ(got, expected) << "n " << n << " kind " << kind;
#endif
    }
  }
  // The skip comes last because GTEST_SKIP returns from the test; placed earlier, it would drop
  // the SSE2 comparisons too.
  if (!sse41) GTEST_SKIP() << "no SSE4.1 on this CPU: only the SSE2 forms were compared";
}

TEST(FrameKernels, AutoScaleMatchesTheScalarForm) {
  testing::SeededRandom random;
  for (int32_t n : {8, 13, 400}) {
    for (int32_t peak : {0, 1, 100, -100, 16383, 16384, -16384, -32768, 32767}) {
      std::vector<int16_t> y = samples(&random, n, 2);
      // The remainder keeps each magnitude at or below the peak: for peak 100, 250 % 101 = 48. The
      // next line then plants the peak itself at a random index, so it can fall in any lane or in
      // the tail.
      for (int16_t& v : y) v = static_cast<int16_t>(peak == 0 ? 0 : v % (std::abs(peak) + 1));
      y[random.uniform(0, n - 1)] = static_cast<int16_t>(peak);
      // The kernel rescales its buffer in place, so each form needs its own copy; both the return
      // value and the samples are compared.
      std::vector<int16_t> a = y, b = y;
      [[maybe_unused]] const int32_t expected = frame_auto_scale_scalar(a.data(), n);
#if defined(__SSE2__)
      EXPECT_EQ(frame_auto_scale_sse2(b.data(), n), expected) << n << " " << peak;
      EXPECT_EQ(a, b) << n << " " << peak;
#endif
    }
  }
}

TEST(FrameKernels, EnergiesMatchTheScalarForm) {
  testing::SeededRandom random;
  std::vector<FftComplex16> bins(300);
  for (FftComplex16& b : bins) {
    b = FftComplex16{static_cast<int16_t>(random.uniform(-32768, 32767)),
                     static_cast<int16_t>(random.uniform(-32768, 32767))};
  }
  bins[10] = FftComplex16{-32768, -32768};  // 2^31: the pmaddwd overflow case
  // Both outputs start at 9, so an entry the scalar form leaves alone must also be left alone by
  // the vector form.
  std::vector<uint32_t> expected(300, 9), got(300, 9);
  frame_energies_scalar(bins.data(), 3, 257, reinterpret_cast<AliasedU32*>(expected.data()));
#if defined(__SSE2__)
  frame_energies_sse2(bins.data(), 3, 257, reinterpret_cast<AliasedU32*>(got.data()));
  EXPECT_EQ(got, expected);
#endif
  // Checks the scalar result itself: 32768 * 32768 * 2 = 2147483648, one more than a signed 32-bit
  // integer holds.
  EXPECT_EQ(expected[10], 2147483648u);
}

TEST(FrameKernels, MagnitudesMatchTheScalarForm) {
  testing::SeededRandom random;
  std::vector<uint64_t> values;
  for (uint64_t r : {0ull, 1ull, 2ull, 65535ull, 65536ull, 67108863ull, 67108864ull, 4294967295ull}) {
    for (int64_t d : {-1, 0, 1}) {
      // These lie around r * r + r, where the square root passes r + 0.5: for r = 2, the root of 6
      // is 2.449 and of 7 is 2.646. The next line adds perfect squares and the two values after
      // them. With r = 0 and d = -1 the sum wraps to UINT64_MAX, which is still a valid input.
      values.push_back(r * r + static_cast<uint64_t>(static_cast<int64_t>(r) + d));
      values.push_back(r * r + static_cast<uint64_t>(d + 1));
    }
  }
  values.push_back(4294967295ull);
  values.push_back(UINT64_MAX);
  values.push_back((uint64_t{1} << 52) - 1);
  values.push_back(uint64_t{1} << 52);
  // The random shift spreads the values over many bit lengths; without it, small ones would hardly
  // occur.
  for (int i = 0; i < 20000; ++i) values.push_back(random.engine()() >> random.uniform(0, 63));
  for (int32_t shift : {0, 3, 15, 35}) {
    std::vector<uint32_t> expected(values.size()), got(values.size());
    frame_magnitudes_scalar(values.data(), static_cast<int32_t>(values.size()), shift,
                            reinterpret_cast<AliasedU32*>(expected.data()));
#if defined(__SSE2__)
    frame_magnitudes_sse2(values.data(), static_cast<int32_t>(values.size()), shift,
                          reinterpret_cast<AliasedU32*>(got.data()));
    ASSERT_EQ(got, expected) << shift;
#endif
  }
  // In place, as finish_frame runs it.
  std::vector<uint64_t> in_place(values.begin(), values.begin() + 41);
  std::vector<uint32_t> expected(41);
  frame_magnitudes_scalar(in_place.data(), 41, 2, reinterpret_cast<AliasedU32*>(expected.data()));
#if defined(__SSE2__)
  // Input and output share one buffer. Result i starts at byte 4i and input i at byte 8i, so
  // writing front to back only overwrites inputs already read: result 4 lands on input 2.
  frame_magnitudes_sse2(in_place.data(), 41, 2, reinterpret_cast<AliasedU32*>(in_place.data()));
  EXPECT_EQ(std::vector<uint32_t>(reinterpret_cast<uint32_t*>(in_place.data()),
                                  reinterpret_cast<uint32_t*>(in_place.data()) + 41),
            expected);
#endif
}

}  // namespace
}  // namespace sonmira
