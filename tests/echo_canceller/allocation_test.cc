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
  // -1 leaves the delay to the aligner; 1900 supplies it up front, which takes the stream through
  // the passthrough path instead of the search.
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
  // Data, state and stream are built before a counter exists, so what the arena takes from the
  // heap for them is not held against processing.
  const EchoCancellerData* data = echo_canceller_data_build(&config, &params, nullptr, &arena);
  ASSERT_NE(data, nullptr);
  EchoCancellerState* state = echo_canceller_state_build(data, nullptr, &arena);
  ASSERT_NE(state, nullptr);
  // The stream driver makes the processing and flushing calls as the Java
  // stream does; the sources hand out what they hold without allocating.
  testing::VectorSource microphone(scene.microphone, 1000, 1);
  testing::VectorSource reference(scene.reference, 1000, 2);
  EchoStreamState* stream = echo_stream_build(&kEchoStreamJavaConfig, data, state,
                                              microphone.source(), reference.source(), nullptr,
                                              &arena);
  ASSERT_NE(stream, nullptr);
  std::vector<int16_t> output(1500);
  size_t allocations = 0, written = 0;
  for (;;) {
    int64_t n = 0;
    {
      // The counter's scope holds the read and nothing else, and its count is added up before it
      // ends. The next pass starts again from zero.
      testing::AllocationCounter counter;
      n = echo_stream_read(stream, output.data(), output.size());
      allocations += counter.count();
    }
    // Zero and negative results both end the loop; a stream that stopped early then shows up as a
    // shortfall in written.
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Without a latch the run would have exercised aligning alone, and a zero count would say
  // nothing about erasing.
  EXPECT_EQ(state->result.latched, 1);
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(written, scene.microphone.size());
  arena_free_all(&arena);
}

INSTANTIATE_TEST_SUITE_P(Variants, ProcessingAllocatesNothing,
                         ::testing::Values(Case{"float_aligned", kEraserDataTypeFloat, -1},
                                           Case{"fixed_aligned", kEraserDataTypeFixed, -1},
                                           Case{"float_precomputed", kEraserDataTypeFloat, 1900}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // The label becomes part of a GoogleTest name, so it may hold just
                           // letters, digits and underscores.
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace sonmira
