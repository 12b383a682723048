// The fast int16 real FFT against the library's own run, bit for bit, for
// every size it covers, in each of its instruction-set forms; and fft_run
// takes the fast path exactly for those sizes.
#include "sonmira/support/fft_fast.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/random.h"

namespace sonmira {
namespace {

TEST(FastFft, BitIdenticalToTheLibrary) {
  testing::SeededRandom random;
  for (int32_t size = 64; size <= 32768; size *= 2) {
    SCOPED_TRACE(size);
    StructArena arena = arena_init_heap();
    FftData* data = fft_data_build(size, nullptr, &arena);
    FftState* library = fft_state_build(data, nullptr, &arena);
    FastFftData* plan = fast_fft_data_build(size, &arena);
    ASSERT_NE(plan, nullptr);
    ASSERT_NE(library->fast, nullptr);
    std::vector<FftComplex16> out(size / 2 + 1);
    const int trials = size <= 4096 ? 40 : 4;
    for (int trial = 0; trial < trials; ++trial) {
      // Full-scale noise, quiet noise, extremes and a sparse impulse train.
      const int kind = trial % 4;
      for (int32_t i = 0; i < size; ++i) {
        int16_t v;
        switch (kind) {
          case 0: v = static_cast<int16_t>(random.uniform(-32768, 32767)); break;
          case 1: v = static_cast<int16_t>(random.uniform(-40, 40)); break;
          case 2: v = random.uniform(0, 1) ? 32767 : -32768; break;
          default: v = i % 37 == 0 ? static_cast<int16_t>(random.uniform(-32768, 32767)) : 0; break;
        }
        library->input[i] = v;
      }
      fft_run_library(library);
      for (int32_t isa = kFftPortable; isa <= fft_best_isa(); ++isa) {
        std::fill(out.begin(), out.end(), FftComplex16{7, 7});
        fast_fft_run_isa(plan, isa, library->input, out.data());
        for (int32_t k = 0; k <= size / 2; ++k) {
          ASSERT_EQ(out[k].real, library->output[k].real) << "isa " << isa << " bin " << k << " kind " << kind;
          ASSERT_EQ(out[k].imag, library->output[k].imag) << "isa " << isa << " bin " << k << " kind " << kind;
        }
      }
      fast_fft_run(plan, library->input, out.data());
      ASSERT_EQ(memcmp(out.data(), library->output, sizeof(FftComplex16) * out.size()), 0);
      std::vector<FftComplex16> expected(library->output, library->output + out.size());
      fft_run(library);  // the state's own fast path
      ASSERT_EQ(memcmp(expected.data(), library->output, sizeof(FftComplex16) * out.size()), 0);
    }
    arena_free_all(&arena);
  }
}

TEST(FastFft, UsesTheBestInstructionSetOfTheCpu) {
  StructArena arena = arena_init_heap();
  const FastFftData* plan = fast_fft_data_build(512, &arena);
  EXPECT_EQ(plan->isa, fft_best_isa());
#if defined(__SSE2__)
  EXPECT_GE(plan->isa, kFftSse2);  // so the test above covered SSE2 and, where present, SSE4.1
#endif
  arena_free_all(&arena);
}

TEST(FastFft, CoversPowersOfTwoFrom64To32768) {
  StructArena arena = arena_init_heap();
  EXPECT_EQ(fast_fft_data_build(32, &arena), nullptr);
  EXPECT_EQ(fast_fft_data_build(65536, &arena), nullptr);
  EXPECT_EQ(fast_fft_data_build(384, &arena), nullptr);
  // Other sizes keep the library's run.
  EXPECT_EQ(fft_data_build(32, nullptr, &arena)->fast, nullptr);
  EXPECT_EQ(fft_data_build(384, nullptr, &arena)->fast, nullptr);
  arena_free_all(&arena);
}

}  // namespace
}  // namespace sonmira
