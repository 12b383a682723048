// The frontend's real FFT against the library's (fft_run), bit for bit, for
// every size the frontend uses, in its portable and its SSE2 form.
#include "sonmira/frontend/real_fft.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/random.h"

namespace sonmira {
namespace {

TEST(FrontendFft, BitIdenticalToTheLibrary) {
  testing::SeededRandom random;
  // Doubling from 64 to 32768 covers ten sizes, each with its own arena, plan and library state.
  for (int32_t size = 64; size <= 32768; size *= 2) {
    SCOPED_TRACE(size);
    StructArena arena = arena_init_heap();
    FftData* data = fft_data_build(size, nullptr, &arena);
    FftState* library = fft_state_build(data, nullptr, &arena);
    FrontendFftPlan* plan = frontend_fft_plan_build(size, &arena);
    ASSERT_NE(plan, nullptr);
    // A real input of N samples has N / 2 + 1 distinct bins, from zero frequency up to half the
    // sample rate; the rest mirror them.
    std::vector<FftComplex16> out(size / 2 + 1);
    // Four trials is the least that still runs each kind of input once.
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
      fft_run(library);
      // The loop relies on the instruction set values being consecutive and ordered, with each one
      // up to the best usable on this CPU.
      for (int32_t isa = kFftPortable; isa <= frontend_fft_best_isa(); ++isa) {
        // Refilling the output keeps a bin that one variant fails to write from passing on the
        // previous variant's correct value.
        std::fill(out.begin(), out.end(), FftComplex16{7, 7});
        frontend_fft_run_isa(plan, isa, library->input, out.data());
        for (int32_t k = 0; k <= size / 2; ++k) {
          ASSERT_EQ(out[k].real, library->output[k].real) << "isa " << isa << " bin " << k << " kind " << kind;
          ASSERT_EQ(out[k].imag, library->output[k].imag) << "isa " << isa << " bin " << k << " kind " << kind;
        }
      }
      // The plain entry point picks the variant itself, so it is compared once more, over the
      // whole output at once.
      frontend_fft_run(plan, library->input, out.data());
      ASSERT_EQ(memcmp(out.data(), library->output, sizeof(FftComplex16) * out.size()), 0);
    }
    arena_free_all(&arena);
  }
}

TEST(FrontendFft, UsesTheBestInstructionSetOfTheCpu) {
  StructArena arena = arena_init_heap();
  const FrontendFftPlan* plan = frontend_fft_plan_build(512, &arena);
  EXPECT_EQ(plan->isa, frontend_fft_best_isa());
#if defined(__SSE2__)
  EXPECT_GE(plan->isa, kFftSse2);  // so the test above covered SSE2 and, where present, SSE4.1
#endif
  arena_free_all(&arena);
}

TEST(FrontendFft, RefusesSizesOutsideTheFrontendsRange) {
  StructArena arena = arena_init_heap();
  // 32 lies below the smallest size and 65536 above the largest; 384 is inside the range but is 3
  // * 128, not a power of two.
  EXPECT_EQ(frontend_fft_plan_build(32, &arena), nullptr);
  EXPECT_EQ(frontend_fft_plan_build(65536, &arena), nullptr);
  EXPECT_EQ(frontend_fft_plan_build(384, &arena), nullptr);
  arena_free_all(&arena);
}

}  // namespace
}  // namespace sonmira
