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
  for (int32_t size = 64; size <= 32768; size *= 2) {
    SCOPED_TRACE(size);
    StructArena arena = arena_init_heap();
    FftData* data = fft_data_build(size, nullptr, &arena);
    FftState* library = fft_state_build(data, nullptr, &arena);
    FrontendFftPlan* plan = frontend_fft_plan_build(size, &arena);
    ASSERT_NE(plan, nullptr);
    std::vector<FftComplex16> fast(size / 2 + 1), portable(size / 2 + 1);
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
      frontend_fft_run(plan, library->input, fast.data());
      frontend_fft_run_portable(plan, library->input, portable.data());
      for (int32_t k = 0; k <= size / 2; ++k) {
        ASSERT_EQ(fast[k].real, library->output[k].real) << "bin " << k << " kind " << kind;
        ASSERT_EQ(fast[k].imag, library->output[k].imag) << "bin " << k << " kind " << kind;
        ASSERT_EQ(portable[k].real, library->output[k].real) << "bin " << k << " kind " << kind;
        ASSERT_EQ(portable[k].imag, library->output[k].imag) << "bin " << k << " kind " << kind;
      }
    }
    arena_free_all(&arena);
  }
}

TEST(FrontendFft, RefusesSizesOutsideTheFrontendsRange) {
  StructArena arena = arena_init_heap();
  EXPECT_EQ(frontend_fft_plan_build(32, &arena), nullptr);
  EXPECT_EQ(frontend_fft_plan_build(65536, &arena), nullptr);
  EXPECT_EQ(frontend_fft_plan_build(384, &arena), nullptr);
  arena_free_all(&arena);
}

}  // namespace
}  // namespace sonmira
