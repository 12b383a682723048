// Processing allocates nothing: the allocations made while decimator_process
// runs are counted in every mode, over streams that exercise windows, buffers
// and room limits. Sanitizer builds keep their own allocator and skip it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decimation/decimator_testing.h"
#include "sonmira/decimation/decimator.h"
#include "testing/alloc_counter.h"
#include "testing/random.h"

namespace sonmira {
namespace {

TEST(DecimatorAllocation, ProcessingAllocatesNothing) {
  if (!testing::AllocationCounter::available()) {
    GTEST_SKIP() << "the sanitizer runtime owns the allocator";
  }
  {
    // The counter itself works.
    testing::AllocationCounter probe_counter;
    void* volatile probe = malloc(16);
    free(probe);
    ASSERT_EQ(probe_counter.count(), 1u);
  }

  testing::SeededRandom random;
  const struct {
    int32_t in, out;
  } conversions[] = {{16000, 8000}, {24000, 16000}, {44100, 16000}, {48000, 16000},
                     {44100, 8000}, {48000, 8000},  {48000, 24000}};
  for (const auto& c : conversions) {
    SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out);
    testing::TestDecimator d(c.in, c.out, 441);
    const std::vector<int16_t> x = random.int16_values(20000);
    std::vector<int16_t> out(4096);
    int32_t offset = 0;
    size_t calls = 0;
    int32_t rooms[] = {0, 1, 5, 64, 4096};
    for (int step = 0; offset < static_cast<int32_t>(x.size()); ++step) {
      const int32_t n = std::min<int32_t>(448, static_cast<int32_t>(x.size()) - offset);
      const int32_t m = rooms[step % 5];
      int32_t consumed = 0;
      int32_t produced = 0;
      testing::AllocationCounter counter;
      decimator_process(x.data() + offset, n, d.data(), d.state(), &consumed, out.data(), m,
                        &produced);
      calls += counter.count();
      offset += consumed;
      if (consumed == 0 && produced == 0 && m == 4096) break;  // the tail it cannot use
    }
    EXPECT_EQ(calls, 0u);
  }
}

}  // namespace
}  // namespace sonmira
