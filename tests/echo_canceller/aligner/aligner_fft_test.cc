// The aligner's transforms against the 16-bit KISS FFT they reproduce, bit
// for bit, at every power-of-two size the aligner can use and at both kernel
// levels: random full-scale input (every wrap and rounding the library does),
// the aligner's own input (slope bits as +-16384 then zeros, constant bits as
// 0), and inverse transforms asked for only the first outputs.
#include "sonmira/echo_canceller/aligner/aligner_fft.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/random.h"

namespace sonmira {
namespace {

constexpr int32_t kLevels[] = {kAlignerFftPortable, kAlignerFftAvx2};

std::vector<int16_t> aligner_input(testing::SeededRandom* random, int32_t size) {
  std::vector<int16_t> x(size, 0);
  const int32_t held = static_cast<int32_t>(random->uniform(1, size / 2));
  for (int32_t i = 0; i < held; ++i) {
    const int64_t r = random->uniform(0, 9);
    x[i] = r == 0 ? 0 : (r < 5 ? 16384 : -16384);
  }
  return x;
}

TEST(AlignerFft, ForwardMatchesTheLibraryBitForBit) {
  testing::SeededRandom random;
  for (int32_t size = 4; size <= 65536; size *= 2) {
    SCOPED_TRACE(size);
    StructArena arena = arena_init_heap();
    const AlignerFftData* plan = aligner_fft_data_build(size, 0, nullptr, &arena);
    ASSERT_NE(plan, nullptr);
    FftState* library = fft_state_build(fft_data_build(size, nullptr, &arena), nullptr, &arena);
    std::vector<FftComplex16> out(size / 2 + 1);
    for (int trial = 0; trial < 4; ++trial) {
      const std::vector<int16_t> x =
          trial % 2 == 0 ? random.int16_values(size) : aligner_input(&random, size);
      std::copy(x.begin(), x.end(), library->input);
      fft_run_library(library);
      for (int32_t level : kLevels) {
        SCOPED_TRACE(level);
        aligner_fft_forward_at(plan, level, x.data(), out.data());
        ASSERT_EQ(0, memcmp(out.data(), library->output, sizeof(FftComplex16) * out.size()))
            << "trial " << trial;
      }
    }
    arena_free_all(&arena);
  }
}

TEST(AlignerFft, InverseMatchesTheLibraryBitForBit) {
  testing::SeededRandom random;
  for (int32_t size = 4; size <= 65536; size *= 2) {
    SCOPED_TRACE(size);
    StructArena arena = arena_init_heap();
    const AlignerFftData* plan = aligner_fft_data_build(size, 1, nullptr, &arena);
    ASSERT_NE(plan, nullptr);
    InverseFftState* library =
        inverse_fft_state_build(fft_data_build(size, nullptr, &arena), nullptr, &arena);
    const int32_t bins = size / 2 + 1;
    std::vector<int16_t> out(size);
    std::vector<FftComplex16> work(size / 2);
    for (int trial = 0; trial < 4; ++trial) {
      // Full-scale bins, or bins of the aligner's 14-bit cross spectrum.
      const int limit = trial % 2 == 0 ? 32767 : 8192;
      const std::vector<int16_t> parts =
          random.int16_values(2 * bins, -limit - (trial == 0), limit);
      std::vector<FftComplex16> spectrum(bins);
      memcpy(spectrum.data(), parts.data(), sizeof(FftComplex16) * bins);
      memcpy(library->input, spectrum.data(), sizeof(FftComplex16) * bins);
      inverse_fft_run(library);
      for (int32_t level : kLevels) {
        SCOPED_TRACE(level);
        for (int32_t needed : {size, static_cast<int32_t>(random.uniform(1, size))}) {
          SCOPED_TRACE(needed);
          std::fill(out.begin(), out.end(), 0x5a5a);
          aligner_fft_inverse_at(plan, level, spectrum.data(), out.data(), needed, work.data());
          ASSERT_EQ(0, memcmp(out.data(), library->output, sizeof(int16_t) * needed))
              << "trial " << trial;
          ASSERT_EQ(0, memcmp(spectrum.data(), library->input, sizeof(FftComplex16) * bins));
        }
      }
    }
    arena_free_all(&arena);
  }
}

TEST(AlignerFft, CrossSpectrumAndPeakLevelsAgree) {
  // The AVX2 forms against the portable ones at every length from 1 to 80
  // and a few long ones, with bins of every magnitude (so every block
  // exponent, left and right) and peaks anywhere, also at -32768.
  testing::SeededRandom random;
  std::vector<int32_t> lengths;
  for (int32_t n = 1; n <= 80; ++n) lengths.push_back(n);
  for (int32_t n : {1025, 4801, 32769}) lengths.push_back(n);
  for (int32_t n : lengths) {
    SCOPED_TRACE(n);
    const int limit = static_cast<int>(random.uniform(0, 16384));
    std::vector<FftComplex16> r(n), s(n), portable(n), avx2(n);
    const std::vector<int16_t> parts = random.int16_values(4 * n, -limit, limit);
    memcpy(r.data(), parts.data(), sizeof(FftComplex16) * n);
    memcpy(s.data(), parts.data() + 2 * n, sizeof(FftComplex16) * n);
    EXPECT_EQ(aligner_cross_spectrum_at(kAlignerFftAvx2, r.data(), s.data(), n, avx2.data()),
              aligner_cross_spectrum_at(kAlignerFftPortable, r.data(), s.data(), n,
                                        portable.data()));
    EXPECT_EQ(0, memcmp(avx2.data(), portable.data(), sizeof(FftComplex16) * n));

    std::vector<int16_t> y = random.int16_values(n, -limit, limit);
    y[random.uniform(0, n - 1)] = random.uniform(0, 1) ? -32768 : 32767;
    if (n > 3) y[random.uniform(0, n - 1)] = y[random.uniform(0, n - 1)];  // ties
    for (int32_t last : {n - 1, static_cast<int32_t>(random.uniform(0, n - 1))}) {
      const AlignerPeak a = aligner_peak_at(kAlignerFftAvx2, y.data(), last);
      const AlignerPeak b = aligner_peak_at(kAlignerFftPortable, y.data(), last);
      EXPECT_EQ(a.best, b.best) << last;
      EXPECT_EQ(a.position, b.position) << last;
      EXPECT_EQ(a.low, b.low) << last;
    }
  }
}

TEST(AlignerFft, LevelsAndSizes) {
  StructArena arena = arena_init_heap();
  for (int32_t size : {0, 2, 3, 6, 96}) {
    EXPECT_EQ(aligner_fft_data_build(size, 0, nullptr, &arena), nullptr) << size;
  }
  // Short transforms have blocks too few for eight-block steps.
  EXPECT_EQ(aligner_fft_data_build(256, 0, nullptr, &arena)->level, kAlignerFftPortable);
  const AlignerFftData* large = aligner_fft_data_build(65536, 1, nullptr, &arena);
  EXPECT_EQ(large->num_stages, 8);
  EXPECT_EQ(large->leaf_block, 8);
#if defined(__x86_64__)
  EXPECT_EQ(large->level, __builtin_cpu_supports("avx2") ? kAlignerFftAvx2 : kAlignerFftPortable);
#endif
  arena_free_all(&arena);
}

}  // namespace
}  // namespace sonmira
