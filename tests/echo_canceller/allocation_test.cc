// Processing and flushing allocate nothing: every buffer is taken from the
// instance's arena when it is built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "testing/alloc_counter.h"
#include "echo_canceller/echo_canceller_testing.h"
#include "echo_canceller/echo_scene_testing.h"

namespace sonmira {
namespace {

struct Case {
  const char* label;
  int32_t data_type;
  int32_t precomputed_alignment;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class ProcessingAllocatesNothing : public ::testing::TestWithParam<Case> {};

TEST_P(ProcessingAllocatesNothing, OverAWholeScene) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "AddressSanitizer build";
  const Case& c = GetParam();
  testing::EchoSceneConfig scene_config;
  scene_config.seconds = 6;
  const testing::EchoScene scene = testing::make_echo_scene(scene_config);
  EchoCancellerConfig config = testing::default_echo_canceller_config();
  config.eraser_config.eraser_data_type = c.data_type;
  config.precomputed_alignment = c.precomputed_alignment;
  StructArena arena = arena_init_heap();
  const EchoCancellerCreationConfig params{16000};
  const EchoCancellerData* data = echo_canceller_data_build(&config, &params, nullptr, &arena);
  ASSERT_NE(data, nullptr);
  EchoCancellerState* state = echo_canceller_state_build(data, nullptr, &arena);
  ASSERT_NE(state, nullptr);

  // The caller's buffers, as Java holds them.
  std::vector<int16_t> reference(8192), mixed(8192), output(1500);
  size_t reference_fill = 0, mixed_fill = 0, fed = 0, written_total = 0;
  size_t allocations = 0;
  while (fed < scene.microphone.size()) {
    const size_t n = std::min<size_t>({1000, scene.microphone.size() - fed,
                                       reference.size() - reference_fill,
                                       mixed.size() - mixed_fill});
    std::copy_n(scene.reference.data() + fed, n, reference.data() + reference_fill);
    std::copy_n(scene.microphone.data() + fed, n, mixed.data() + mixed_fill);
    reference_fill += n;
    mixed_fill += n;
    fed += n;
    size_t reference_taken = 0, mixed_taken = 0, written = 0;
    {
      testing::AllocationCounter counter;
      written = echo_canceller_process(reference.data(), reference_fill, mixed.data(), mixed_fill,
                                       data, state, output.data(), output.size(),
                                       &reference_taken, &mixed_taken);
      allocations += counter.count();
    }
    written_total += written;
    std::copy(reference.begin() + reference_taken, reference.begin() + reference_fill,
              reference.begin());
    std::copy(mixed.begin() + mixed_taken, mixed.begin() + mixed_fill, mixed.begin());
    reference_fill -= reference_taken;
    mixed_fill -= mixed_taken;
    if (n == 0 && reference_taken == 0 && mixed_taken == 0 && written == 0) break;
  }
  EXPECT_EQ(state->result.latched, 1);
  for (;;) {
    testing::AllocationCounter counter;
    const size_t written = echo_canceller_flush(data, state, output.data(), output.size());
    allocations += counter.count();
    written_total += written;
    if (written == 0) break;
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(written_total, scene.microphone.size() / 2);
  arena_free_all(&arena);
}

INSTANTIATE_TEST_SUITE_P(Variants, ProcessingAllocatesNothing,
                         ::testing::Values(Case{"float_aligned", kEraserDataTypeFloat, -1},
                                           Case{"fixed_aligned", kEraserDataTypeFixed, -1},
                                           Case{"float_precomputed", kEraserDataTypeFloat, 1900}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace sonmira
